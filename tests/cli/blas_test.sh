#!/usr/bin/env bash
# The built command loads libopenblas.so.0, libblas.so.3 and liblapack.so.3
# from its BLAS folder, and no other BLAS, however the system's alternatives
# point; LD_LIBRARY_PATH still chooses another folder for one run. With
# that BLAS a tiled global fit (above 1,024 data) gives the same bytes on
# 1 and 4 threads, with OpenBLAS's own thread settings left as they are.
# Usage: blas_test.sh TESK FOLDER WORK [OTHER_FOLDER]
set -euo pipefail
tesk=$1 folder=$2 work=$3 other=${4:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
# check WANT [LD_LIBRARY_PATH]: every BLAS the loader maps comes from WANT.
check() {
  local want=$1 maps
  maps=$(env -u LD_LIBRARY_PATH ${2:+LD_LIBRARY_PATH=$2} ldd "$tesk" |
         grep -E '^\s*lib(openblas|blas|lapack)[^ ]* =>' || true)
  echo "$maps"
  for soname in libopenblas.so.0 libblas.so.3 liblapack.so.3; do
    grep -Eq "^\s*$soname => $want/$soname " <<< "$maps" ||
      fail "$soname not from $want"
  done
  [ "$(wc -l <<< "$maps")" -eq 3 ] || fail "another BLAS is mapped too"
}
check "$folder"
if [ -n "$other" ] && [ -d "$other" ]; then
  check "$other" "$other"
fi

mkdir -p "$work"
cd "$work"
awk 'BEGIN { print "x,y,z"; s = 7
  for (i = 0; i < 1500; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648; x = s / 21474836.48
    s = (s * 1103515245 + 12345) % 2147483648; y = s / 21474836.48
    printf "%.6f,%.6f,%.6f\n", x, y, sin(x / 9) + cos(y / 13) }
}' > data.csv
for threads in 1 4; do
  env -u LD_LIBRARY_PATH -u OPENBLAS_NUM_THREADS -u OMP_NUM_THREADS "$tesk" krige data.csv \
    --model "0.01 Nug + 1 Exp(20)" --trend 1 --grid 0:100:20,0:100:20 \
    --threads $threads -o "krige_$threads.csv"
done
cmp krige_1.csv krige_4.csv || fail "the tiled fit depends on the thread count"
echo "ok"
