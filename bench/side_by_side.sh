#!/usr/bin/env bash
# Runs the library (directly, through the C++ API, the tesk command and the
# R package where they are built) and its peers (gstat in R, dense NumPy/SciPy) on
# the same inputs, checks that their answers agree, and writes a report of
# the times and ratios, one thread and all cores, with the machine.
#
#   bench/side_by_side.sh [work folder, default build-side-by-side] [cv]
#
# With "cv", only the leave-one-out cross-validation runs (some minutes).
# Installs what it needs with apt-get (as root; bench/packages lists it),
# builds an optimised tree in the work folder (BUILD_JOBS=N: N jobs) and
# writes side_by_side.md, times.csv, peaks.csv and checks.csv there. Seconds are
# CPU time (user + system) on one thread and elapsed time on all cores;
# every program reports its peak resident memory during each task. Takes
# about a quarter of an hour: gstat's local kriging from 10^5 data and its
# global kriging of 4,000 points run for a minute or more each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${1:-$root/build-side-by-side}" && cd "${1:-$root/build-side-by-side}" && pwd)
build=$work/build
data=$work/data
cores=$(nproc)
part=${2:-all}
export SIDE_BY_SIDE_PART=$part

mapfile -t extra < <(grep -v '^#' "$root/bench/packages" | tr -s ' \n' '\n' | sed '/^$/d')
"$root/scripts/setup" "${extra[@]}"

# The build the packages ship (scripts/package): at -O3 (Release) the
# library's prediction ran 4 times slower from 4,000 data.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_BUILD_BENCH=ON \
  -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_FUZZ=OFF > "$work/cmake.log"
cmake --build "$build" -j "${BUILD_JOBS:-$cores}" --target tesk_side_by_side tesk_cli > "$work/build.log"
driver=$(find "$build" -name tesk_side_by_side -type f -perm -u+x | head -n 1)
tesk=$build/cli/tesk

setting() { awk -F, -v key="$1" '$1 == key { print $2 }' "$data/settings.csv"; }

# The tesk command's leave-one-out, global and local, on the driver's
# inputs: three runs each, the median time (CPU time on one thread) and
# the largest peak resident size, its answers for the peers to check.
command_cv() {
  local mode=$1 n nmax range task runs median peak
  n=$(setting cv_n) nmax=$(setting cv_nmax) range=$(setting range)
  for task in loo loo-local; do
    local hood=()
    [ "$task" = loo-local ] && hood=(--nmax "$nmax")
    runs=$work/command_runs.txt
    : > "$runs"
    for _ in 1 2 3; do
      /usr/bin/time -a -o "$runs" -f "%e %U %S %M" "$tesk" cv --model "1 Exp($range)" \
        --trend 1 "${hood[@]}" --threads "$mode" -o "$data/command_${task}_t$mode.csv" \
        "$data/cv_$n.csv" 2>> "$work/command.log"
    done
    median=$(awk -v mode="$mode" '{ print (mode == 1 ? $2 + $3 : $1) }' "$runs" | sort -g | sed -n 2p)
    peak=$(awk '$4 > p { p = $4 } END { printf "%.1f", p / 1024 }' "$runs")
    echo "command,$task,$n,$mode,$median"
    echo "peak,command,$task,$n,$mode,$peak"
  done
}

# The R package, when the checkout has it.
rlib=""
if [ -f "$root/r/DESCRIPTION" ]; then
  mkdir -p "$work/rlib"
  if TESK_SOURCE=$root MAKEFLAGS="-j${BUILD_JOBS:-$cores}" R CMD INSTALL --no-test-load --library="$work/rlib" "$root/r" \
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
peaks=$work/peaks.csv
echo "who,task,n,threads,MB" > "$peaks"
for mode in 1 0; do
  blas=$([ "$mode" = 1 ] && echo 1 || echo "$cores")
  echo "== $([ "$mode" = 1 ] && echo "one thread" || echo "all $cores cores")"
  export OPENBLAS_NUM_THREADS=$blas OMP_NUM_THREADS=$blas
  for step in "$driver $data $mode $([ "$part" = cv ] && echo cv)" \
              "command_cv $mode" \
              "/usr/bin/python3 $root/bench/side_by_side.py $data $mode" \
              "Rscript $root/bench/side_by_side.R $data $mode $rlib"; do
    $step | tee /dev/stderr | while IFS= read -r line; do
      case $line in
        check,*) echo "${line#check,}" >> "$checks" ;;
        peak,*) echo "${line#peak,}" >> "$peaks" ;;
        *,*) echo "$line" >> "$times" ;;
      esac
    done
  done 2>&1
done
unset OPENBLAS_NUM_THREADS OMP_NUM_THREADS

/usr/bin/python3 "$root/bench/side_by_side_report.py" "$times" "$checks" "$peaks" \
  > "$work/side_by_side.md"
echo
cat "$work/side_by_side.md"
echo "report: $work/side_by_side.md"
