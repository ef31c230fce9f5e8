#!/usr/bin/env bash
# The R package against the C++ API on the same work: the variogram of
# 10^4 points and local kriging (30 neighbours) of 10^4 data at 10^5
# locations, on one thread and on all cores. Prints the times and the
# package's ratio to the API; the package is meant to stay within 1.2x.
#
#   bench/r_door.sh [work folder, default build-r-door]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${1:-$root/build-r-door}" && cd "${1:-$root/build-r-door}" && pwd)
cores=$(nproc)

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_BENCH=ON \
  -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_FUZZ=OFF > "$work/cmake.log"
cmake --build "$work/build" -j "$cores" --target tesk_r_door_api > "$work/build.log"
driver=$(find "$work/build" -name tesk_r_door_api -type f -perm -u+x | head -n 1)
mkdir -p "$work/rlib"
MAKEFLAGS=-j$cores TESK_SOURCE=$root R CMD INSTALL --no-test-load --library="$work/rlib" \
  "$root/r" > "$work/r-install.log" 2>&1
(cd "$root/r" && ./cleanup)

# Inputs: uniform points on a 10 km square, a smooth value with noise.
Rscript -e '
  set.seed(1); n <- 1e4; m <- 1e5
  x <- runif(n, 0, 1e4); y <- runif(n, 0, 1e4)
  write.csv(data.frame(x, y, z = sin(x / 700) + cos(y / 900) + rnorm(n, sd = 0.3)),
            file.path(commandArgs(TRUE)[1], "data.csv"), row.names = FALSE)
  write.csv(data.frame(x = runif(m, 0, 1e4), y = runif(m, 0, 1e4)),
            file.path(commandArgs(TRUE)[1], "new.csv"), row.names = FALSE)
' "$work"

times=$work/times.csv
echo "who,task,n,threads,seconds" > "$times"
for threads in 1 0; do
  OPENBLAS_NUM_THREADS=1 "$driver" "$work/data.csv" "$work/new.csv" "$threads" >> "$times"
  OPENBLAS_NUM_THREADS=1 Rscript "$root/bench/r_door.R" "$work" "$threads" "$work/rlib" >> "$times"
done
Rscript -e '
  t <- read.csv(commandArgs(TRUE)[1])
  api <- t[t$who == "api", ]; r <- t[t$who == "r-package", ]
  m <- merge(api, r, by = c("task", "n", "threads"), suffixes = c(".api", ".r"))
  m$ratio <- m$seconds.r / m$seconds.api
  m$threads <- ifelse(m$threads == 0, "all", "1")
  print(m[, c("task", "n", "threads", "seconds.api", "seconds.r", "ratio")], row.names = FALSE)
' "$times"
