#!/usr/bin/env bash
# Conditional simulation on a 300 x 300 grid from 500 data, 10
# realisations, model 0.1 Nug + 1 Exp(40), 30 neighbours, one thread:
# gstat's sequential Gaussian simulation (krige(..., nsim = 10, nmax = 30))
# against tesk simulate (circulant embedding; the differences kriged
# globally, its default, and from 30 neighbours). Prints the times, their
# ratios, and the ensembles' mean and variance next to the kriged map's.
#
#   bench/grid_side_by_side.sh [work folder, default build-grid-side-by-side]
#
# Builds an optimised tree in the work folder (JOBS=N compile jobs, default
# all cores); gstat takes a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${1:-$root/build-grid-side-by-side}" && cd "${1:-$root/build-grid-side-by-side}" && pwd)
"$root/scripts/setup"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_TESTS=OFF \
  -DTESK_BUILD_FUZZ=OFF > "$work/cmake.log"
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" --target tesk_cli > "$work/build.log"
tesk=$work/build/cli/tesk

Rscript "$root/bench/grid_side_by_side.R" data "$work"
# tesk: global kriging of the differences (its default up to 1000 data),
# then local kriging from 30 neighbours as gstat's; both one thread, to a
# GeoTIFF.
run_tesk() {
  local start
  start=$(date +%s.%N)
  OPENBLAS_NUM_THREADS=1 "$tesk" simulate --condition "$work/data.csv" \
    --grid 0:300:300,0:300:300 --model "0.1 Nug + 1 Exp(40)" "$@" \
    --nsim 10 --seed 1 --threads 1 -o "$work/tesk.tif" 2> "$work/tesk.log"
  awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }'
}
tesk_local=$(run_tesk --nmax 30)
tesk_global=$(run_tesk)
# The table for the comparison of the ensembles (global kriging).
OPENBLAS_NUM_THREADS=1 "$tesk" simulate --condition "$work/data.csv" \
  --grid 0:300:300,0:300:300 --model "0.1 Nug + 1 Exp(40)" \
  --nsim 10 --seed 1 -o "$work/tesk.csv" 2> /dev/null
gstat_seconds=$(OPENBLAS_NUM_THREADS=1 Rscript "$root/bench/grid_side_by_side.R" gstat "$work")
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
printf 'gstat               %7.2f s (krige(..., nsim = 10, nmax = 30))\n' "$gstat_seconds"
for run in "global:$tesk_global" "nmax 30:$tesk_local"; do
  awk -v name="${run%%:*}" -v t="${run#*:}" -v g="$gstat_seconds" \
    'BEGIN { printf "tesk, %-13s %7.2f s, %5.1f times faster\n", name, t, g / t }'
done
Rscript "$root/bench/grid_side_by_side.R" compare "$work"
