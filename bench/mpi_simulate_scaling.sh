#!/usr/bin/env bash
# Strong scaling of unconditional grid simulation under MPI: one grid, 1 to
# P ranks of one thread each; each count runs 2 and 6 realisations, so
# that the time per realisation (the difference of rank 0's simulation
# times over 4) is apart from the eigenvalues'; the wall times include
# the start, the gather and rank 0's write. OUTPUT=vrt writes a VRT and
# its parts instead of one GeoTIFF (each rank its rows, nothing gathered).
# Usage:
#   [OUTPUT=vrt] bench/mpi_simulate_scaling.sh TESK [CELLS_PER_SIDE [RANKS...]]
# e.g. bench/mpi_simulate_scaling.sh build/cli/tesk 2000 1 2 4 8
set -euo pipefail
tesk=$(realpath "$1")
side=${2:-2000}
shift $(( $# < 2 ? $# : 2 ))
ranks=("$@")
[ ${#ranks[@]} -gt 0 ] || ranks=(1 2 4 8)
few=2 many=6
output=${OUTPUT:-tif}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
model="0.1 Nug + 1 Sph(600, anis = (60, 0.3))"
grid="0:$side:$side,0:$side:$side"
# One run: its wall seconds, rank 0's simulation seconds (its note), the
# CPU seconds (user + sys) of the busiest rank, and the smallest and
# largest peak resident set of a rank in MB (with one GeoTIFF rank 0
# holds the gathered realisations beside its slab).
run() {
  local p=$1 nsim=$2 start
  start=$(date +%s.%N)
  # Each rank's figures in a file of its own: lines of several ranks on
  # one standard error may interleave.
  rm -f "$work"/usage.*
  mpirun -n "$p" sh -c 'exec /usr/bin/time -f "rss %M %U %S" \
    -o "$0.$OMPI_COMM_WORLD_RANK" "$@"' "$work/usage" "$tesk" simulate \
    --model "$model" --seed 1 --nsim "$nsim" --grid "$grid" --threads 1 \
    -o "$work/out.$output" 2> "$work/notes"
  echo "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" \
    "$(sed -n 's/.*simulation on [0-9]* ranks*: \([0-9.e+-]*\) s.*/\1/p' \
      "$work/notes")" \
    "$(awk '/^rss/ { r = $2 / 1000; c = $3 + $4; if (!n++ || r < lo) lo = r;
      if (r > hi) hi = r; if (c > cpu) cpu = c } END { print cpu, lo, hi }' \
      "$work"/usage.*)"
}
echo "simulate, ${side}x$side cells to .$output, one thread per rank; $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ranks wall($few) wall($many) sim($few) sim($many) s/realisation" \
  "speed-up cpu_s/realisation(busiest) peak_MB_min peak_MB_max"
base=
for p in "${ranks[@]}"; do
  read -r w_few s_few c_few lo_few hi_few < <(run "$p" "$few")
  read -r w_many s_many c_many lo hi < <(run "$p" "$many")
  per=$(awk -v a="$s_few" -v b="$s_many" -v n=$((many - few)) \
    'BEGIN { print (b - a) / n }')
  [ -n "$base" ] || base=$per
  printf "%5d %8.2f %8.2f %7.2f %7.2f %13.3f %8.2f %12.3f %11.0f %11.0f\n" \
    "$p" "$w_few" "$w_many" "$s_few" "$s_many" "$per" \
    "$(awk -v b="$base" -v w="$per" 'BEGIN { print b / w }')" \
    "$(awk -v a="$c_few" -v b="$c_many" -v n=$((many - few)) \
      'BEGIN { print (b - a) / n }')" "$lo" "$hi"
done
