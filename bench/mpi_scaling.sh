#!/usr/bin/env bash
# Strong scaling of local kriging under MPI: one grid, one data set, 1 to
# P ranks of one thread each; the wall time and the command's own stage
# notes (rank 0's stages, the kriging time per rank). Usage:
#   bench/mpi_scaling.sh TESK [DATA [CELLS_PER_SIDE [RANKS...]]]
# e.g. bench/mpi_scaling.sh build/cli/tesk 100000 1000 1 2 4 8 15
set -euo pipefail
tesk=$(realpath "$1")
data=${2:-100000} side=${3:-1000}
shift $(( $# < 3 ? $# : 3 ))
ranks=("$@")
[ ${#ranks[@]} -gt 0 ] || ranks=(1 2 4 8 15)
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OPENBLAS_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v n="$data" 'BEGIN { srand(1); print "x,y,z";
  for (i = 0; i < n; i++) { x = rand() * 100000; y = rand() * 100000;
    printf "%.2f,%.2f,%.4f\n", x, y, x / 10000 + sin(y / 7000) + rand() } }' \
  > "$work/data.csv"
model="0.1 Nug + 1 Sph(20000)"
grid="0:100000:$side,0:100000:$side"
echo "local kriging, $data data, ${side}x$side cells, nmax 30; $(nproc) cores"
echo "ranks wall_s speedup efficiency | notes of rank 0"
base=
for p in "${ranks[@]}"; do
  start=$(date +%s.%N)
  mpirun -n "$p" "$tesk" krige "$work/data.csv" --model "$model" --nmax 30 \
    --grid "$grid" --threads 1 -o "$work/out.csv" 2> "$work/notes"
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ -n "$base" ] || base=$wall
  printf "%5d %7.2f %7.2f %10.2f | %s\n" "$p" "$wall" \
    "$(awk -v b="$base" -v w="$wall" 'BEGIN { print b / w }')" \
    "$(awk -v b="$base" -v w="$wall" -v p="$p" 'BEGIN { print b / w / p }')" \
    "$(grep -h 'kriging on' "$work/notes" | tr '\n' ' ')"
done
