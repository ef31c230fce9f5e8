#!/usr/bin/env bash
# Scaling of local kriging under MPI: one data set, 1 to P ranks of one
# thread each; the wall time and the command's own notes (rank 0's stages,
# the kriging time per rank, the data each rank holds, each rank's stages
# and peak resident set). Usage:
#   bench/mpi_scaling.sh TESK strong DATA CELLS_PER_SIDE RANKS...
#   bench/mpi_scaling.sh TESK weak DATA CELLS_PER_RANK RANKS...
#   bench/mpi_scaling.sh TESK corner DATA CELLS_PER_SIDE RANKS...
# strong: one CELLS_PER_SIDE^2 grid for every rank count; weak: a grid of
# about RANKS x CELLS_PER_RANK cells; corner: as strong, but every datum
# in the map's lower left 30 %, with --maxdist 5000 (uneven work). e.g.
#   bench/mpi_scaling.sh build/cli/tesk strong 1000000 1500 1 2 4 8 15
# OUTPUT=vrt writes a VRT and its parts (each rank its rows) instead of
# one GeoTIFF written by rank 0.
set -euo pipefail
tesk=$(realpath "$1") mode=$2 data=$3 cells=$4
shift 4
ranks=("$@")
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OPENBLAS_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
extent=100000 extra=()
if [ "$mode" = corner ]; then extent=30000 extra=(--maxdist 5000); fi
awk -v n="$data" -v e="$extent" 'BEGIN { srand(1); print "x,y,z";
  for (i = 0; i < n; i++) { x = rand() * e; y = rand() * e;
    printf "%.2f,%.2f,%.4f\n", x, y, x / 10000 + sin(y / 7000) + rand() } }' \
  > "$work/data.csv"
model="0.1 Nug + 1 Sph(20000)"
echo "local kriging ($mode), $data data, nmax 30, one thread per rank;" \
  "$(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ranks cells wall_s speedup efficiency"
base=
for p in "${ranks[@]}"; do
  if [ "$mode" = weak ]; then
    side=$(awk -v c="$cells" -v p="$p" 'BEGIN { printf "%d", sqrt(c * p) + 0.5 }')
  else
    side=$cells
  fi
  start=$(date +%s.%N)
  mpirun -n "$p" "$tesk" krige "$work/data.csv" --model "$model" --nmax 30 \
    --grid "0:100000:$side,0:100000:$side" --threads 1 -o "$work/out.${OUTPUT:-tif}" \
    "${extra[@]}" \
    2> "$work/notes"
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ -n "$base" ] || base=$wall
  # Strong: speed-up and efficiency against one rank; weak: the time of
  # one rank over the time of P ranks on P times the cells.
  printf "%5d %9d %7.2f %7.2f %10.2f   (load %s)\n" "$p" "$((side * side))" \
    "$wall" \
    "$(awk -v b="$base" -v w="$wall" -v m="$mode" -v p="$p" \
        'BEGIN { print m == "weak" ? p * b / w : b / w }')" \
    "$(awk -v b="$base" -v w="$wall" -v m="$mode" -v p="$p" \
        'BEGIN { print m == "weak" ? b / w : b / w / p }')" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  grep -h -E 'kriging on|stages on|handed out|peak resident' "$work/notes" | sed 's/^/      /' || true
done
