#!/usr/bin/env bash
# Strong scaling under MPI of the jobs that condition on data: the
# automatic map (its candidates dealt to the ranks), conditional grid
# simulation (global or local kriging of the differences, by rows) and
# conditional simulation at points (the realisations' conditioning dealt
# to the ranks). One process, then 1, 2, ... ranks of one thread each; the
# wall time (median of RUNS), the speed-up against one process, the
# largest CPU seconds (user + sys) of a rank, and the check that every
# output is the one process's bytes, and the largest peak resident set of
# a process (MB, the median run's). Usage:
#   bench/mpi_conditional_scaling.sh TESK JOB [RUNS [RANKS...]]
# JOB one of map, grid-global, grid-local, grid-many (10^5 data),
# grid-million (10^6 data), points; e.g.
#   bench/mpi_conditional_scaling.sh build/cli/tesk map 3 2 4 8
# THREADS=0 gives every process (the one process, or each rank) its share
# of the node's cores instead of one thread.
set -euo pipefail
tesk=$(realpath "$1")
job=$2
runs=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
ranks=("$@")
[ ${#ranks[@]} -gt 0 ] || ranks=(2 4 8)
threads=${THREADS:-1}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OPENBLAS_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# n points with a trend in x on a square of `scale`.
make_data() {
  awk -v n="$1" -v scale="$2" -v seed="$3" 'BEGIN {
    srand(seed); print "x,y,z";
    for (i = 0; i < n; i++) {
      x = rand() * scale; y = rand() * scale;
      printf "%.3f,%.3f,%.4f\n", x, y, x / scale * 10 + sin(y / scale * 14) + rand() }
  }' > "$4"
}
model="0.2 Nug + 1 Sph(3000)"
case $job in
  map)
    make_data 400 10000 1 data.csv
    args=(map data.csv --grid 0:10000:200,0:10000:200) ext=tif ;;
  grid-global)
    make_data 400 10000 1 data.csv
    args=(simulate --model "$model" --condition data.csv --seed 1 --nsim 4
          --grid 0:10000:1000,0:10000:1000) ext=tif ;;
  grid-local)
    make_data 5000 10000 1 data.csv
    args=(simulate --model "$model" --condition data.csv --seed 1 --nsim 4
          --nmax 30 --grid 0:10000:500,0:10000:500) ext=tif ;;
  grid-many)
    make_data 100000 10000 1 data.csv
    args=(simulate --model "$model" --condition data.csv --seed 1 --nsim 2
          --nmax 20 --grid 0:10000:400,0:10000:400) ext=tif ;;
  grid-million)
    make_data 1000000 10000 1 data.csv
    args=(simulate --model "$model" --condition data.csv --seed 1 --nsim 2
          --nmax 20 --grid 0:10000:500,0:10000:500) ext=tif ;;
  points)
    make_data 400 10000 1 data.csv
    make_data 2000 10000 2 at.csv
    args=(simulate --model "$model" --condition data.csv --trend 1 --seed 1
          --nsim 256 --at at.csv) ext=csv ;;
  *) echo "unknown job $job" >&2; exit 2 ;;
esac

# One run: wall seconds, the largest CPU seconds and peak resident set
# (MB) of a process.
once() {
  local out=$1; shift
  local start
  start=$(date +%s.%N)
  "$@" /usr/bin/time -f "cpu %U %S %M" "$tesk" "${args[@]}" --threads "$threads" \
    -o "$out" > /dev/null 2> notes
  echo "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" \
    "$(awk '/^cpu/ { c = $2 + $3; if (c > m) m = c; if ($4 > r) r = $4 }
      END { print m, r / 1024 }' notes)"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
measure() {
  local out=$1 label=$2; shift 2
  local walls=() cpus=() rss=() w c m
  for _ in $(seq "$runs"); do
    read -r w c m < <(once "$out" "$@")
    walls+=("$w") cpus+=("$c") rss+=("$m")
  done
  printf '%s\n' "${walls[@]}" | median > wall
  printf '%s\n' "${cpus[@]}" | median > cpu
  printf '%s\n' "${rss[@]}" | median > rss
  echo "$label $(cat wall) $(cat cpu) $(cat rss)"
}

echo "$job: ${args[*]}"
echo "threads per process $threads; $(nproc) cores, load" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "processes wall_s speed-up busiest_cpu_s peak_MB same_bytes"
read -r _ base cpu rss < <(measure "one.$ext" one)
printf "%9s %7.2f %8.2f %13.2f %7.0f %s\n" one "$base" 1 "$cpu" "$rss" -
for p in "${ranks[@]}"; do
  read -r _ wall cpu rss < <(measure "ranks.$ext" "$p" mpirun -n "$p")
  same=yes
  cmp -s "one.$ext" "ranks.$ext" || same=NO
  printf "%9s %7.2f %8.2f %13.2f %7.0f %s\n" "$p" "$wall" \
    "$(awk -v b="$base" -v w="$wall" 'BEGIN { print b / w }')" "$cpu" "$rss" \
    "$same"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
