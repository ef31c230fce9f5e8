#!/usr/bin/env bash
# Runs the library (directly, through the C++ API and through the R package
# where they are built) and its peers (gstat in R, dense NumPy/SciPy) on
# the same inputs, checks that their answers agree, and writes a report of
# the times and ratios, one thread and all cores, with the machine.
#
#   bench/side_by_side.sh [work folder, default build-side-by-side]
#
# Installs what it needs with apt-get (as root; bench/packages lists it),
# builds an optimised tree in the work folder and writes
# side_by_side.md and times.csv there. Takes some minutes: gstat's global
# kriging of 4,000 points alone runs for about a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${1:-$root/build-side-by-side}" && cd "${1:-$root/build-side-by-side}" && pwd)
build=$work/build
data=$work/data
cores=$(nproc)

mapfile -t extra < <(grep -v '^#' "$root/bench/packages" | tr -s ' \n' '\n' | sed '/^$/d')
"$root/scripts/setup" "${extra[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_BENCH=ON \
  -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_FUZZ=OFF > "$work/cmake.log"
cmake --build "$build" -j "$cores" --target tesk_side_by_side > "$work/build.log"
driver=$(find "$build" -name tesk_side_by_side -type f -perm -u+x | head -n 1)

# The R package, when the checkout has it.
rlib=""
if [ -f "$root/r/DESCRIPTION" ]; then
  mkdir -p "$work/rlib"
  if TESK_SOURCE=$root R CMD INSTALL --no-test-load --library="$work/rlib" "$root/r" \
      > "$work/r-install.log" 2>&1; then
    rlib=$work/rlib
  else
    echo "the R package did not install (see $work/r-install.log): skipped"
  fi
  (cd "$root/r" && [ -x ./cleanup ] && ./cleanup) > /dev/null 2>&1 || true
fi

rm -rf "$data"
times=$work/times.csv
echo "who,task,n,threads,seconds" > "$times"
checks=$work/checks.csv
: > "$checks"
for mode in 1 0; do
  blas=$([ "$mode" = 1 ] && echo 1 || echo "$cores")
  echo "== $([ "$mode" = 1 ] && echo "one thread" || echo "all $cores cores")"
  export OPENBLAS_NUM_THREADS=$blas OMP_NUM_THREADS=$blas
  for step in "$driver $data $mode" \
              "/usr/bin/python3 $root/bench/side_by_side.py $data $mode" \
              "Rscript $root/bench/side_by_side.R $data $mode $rlib"; do
    $step | tee /dev/stderr | while IFS= read -r line; do
      case $line in
        check,*) echo "${line#check,}" >> "$checks" ;;
        *,*) echo "$line" >> "$times" ;;
      esac
    done
  done 2>&1
done
unset OPENBLAS_NUM_THREADS OMP_NUM_THREADS

/usr/bin/python3 "$root/bench/side_by_side_report.py" "$times" "$checks" > "$work/side_by_side.md"
echo
cat "$work/side_by_side.md"
echo "report: $work/side_by_side.md"
