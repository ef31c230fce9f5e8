#!/usr/bin/env bash
# tesk under mpirun against the single process: byte-identical outputs on
# 1, 2 and 4 ranks, a failing or killed rank, and the balance of work on
# uneven data. Usage: mpi_test.sh TESK MPIEXEC FOLDER CASE [SIZE], CASE one
# of krige-local, krige-global, krige-points, cv-kfold, cv-loo,
# cv-summary, map, variogram, cloud, simulate-fft, simulate-other,
# simulate-conditional, simulate-conditional-slabs, simulate-points,
# failure-krige, failure-variogram, failure-cv, failure-simulate,
# failure-stdin, read-shares, balance, vrt;
# SIZE "small" (the sanitizer build) shrinks the
# grids, still several blocks per rank.
set -euo pipefail
tesk=$1 mpiexec=$2 folder=$3 case=$4 size=${5:-full}
mkdir -p "$folder"
cd "$folder"
# As root (CI), Open MPI wants to be told; more ranks than cores are fine.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
# Under AddressSanitizer the leak checker must unwind through Open MPI's
# frames (built without frame pointers) to see that a leak is Open MPI's
# own and suppressed (cli/leak_suppressions.cpp); that costs seconds per
# process, so the leaks are checked on the 2-rank runs only.
asan_options=${ASAN_OPTIONS:-}
# run RANKS ARGS...: tesk under mpirun; MPIRUN_OPTIONS are mpirun's own.
run() {
  local ranks=$1; shift
  if [ -n "$asan_options" ]; then
    if [ "$ranks" -eq 2 ]; then
      export ASAN_OPTIONS="$asan_options:fast_unwind_on_malloc=0"
    else
      export ASAN_OPTIONS="$asan_options:detect_leaks=0"
    fi
  fi
  timeout 120 "$mpiexec" ${MPIRUN_OPTIONS:-} -n "$ranks" "$tesk" "$@"
}
fail() { echo "FAIL: $*" >&2; exit 1; }
# logged LOG COMMAND...: COMMAND with its standard error kept in LOG; when
# it fails, its status and messages, then FAIL.
logged() {
  local log=$1 status=0; shift
  "$@" 2> "$log" || status=$?
  [ "$status" -eq 0 ] && return
  echo "FAIL: status $status of: $*" >&2
  sed 's/^/  | /' "$log" >&2
  exit 1
}
# show LOG...: the messages kept of runs that ran but disagree.
show() {
  local log
  for log in "$@"; do echo "  $log:" >&2; sed 's/^/  | /' "$log" >&2; done
}
# Cells per side of the test grids, and the points of the variogram with
# several blocks of tail points (3000: some 4.5 million pairs, 5 blocks;
# 1600: 2).
if [ "$size" = small ]; then
  cells=(30 25 20 15 60) many=1600
else
  cells=(90 70 40 30 150) many=3000
fi
grid_local="0:1000:${cells[0]},0:1000:${cells[1]}"
grid_global="0:1000:${cells[2]},0:1000:${cells[3]}"
grid_corner="0:1000:${cells[4]},0:1000:${cells[4]}"

# n points with a trend in x; in the corner: all within a tenth of the map.
make_data() {
  awk -v n="$1" -v scale="$2" -v seed="$3" 'BEGIN {
    srand(seed); print "x,y,z";
    for (i = 0; i < n; i++) {
      x = rand() * scale; y = rand() * scale;
      printf "%.3f,%.3f,%.4f\n", x, y, x / 100 + sin(y / 70) + rand() }
  }' > "$4"
}
make_data 400 1000 1 data.csv
model="0.1 Nug + 1 Sph(300)"

# The single-process command's output and the same on 1, 2 and 4 ranks.
same_on_ranks() {
  local name=$1 ext=$2; shift 2
  logged "$name.single.err" "$tesk" "$@" -o "$name.single.$ext"
  for ranks in 1 2 4; do
    logged "$name.$ranks.err" run "$ranks" "$@" -o "$name.$ranks.$ext"
    cmp "$name.single.$ext" "$name.$ranks.$ext" || {
      show "$name.single.err" "$name.$ranks.err"
      fail "$name on $ranks ranks differs from one process"
    }
  done
  echo "ok: $name the same on 1, 2 and 4 ranks"
}

no_output() {
  [ ! -e "$1" ] || fail "$1 written by a failed run"
  ! ls -a | grep -q "^\.$1\." || fail "a temporary file of $1 left behind"
}

# A rank killed, or failing with an error, in the middle of the work.
stops_on_fault() {
  local fault status
  for fault in 1:kill 1:error; do
    rm -f out.csv .out.csv.*
    set +e
    TESK_MPI_TEST_FAULT=$fault MPIRUN_OPTIONS=--tag-output run 3 "$@" \
      -o out.csv > fault.out 2> fault.err
    status=$?
    set -e
    [ "$status" -ne 0 ] || fail "$1 with fault $fault ended with 0"
    no_output out.csv
    if [ "$fault" = 1:error ]; then
      [ "$status" -eq 1 ] || fail "$1: status $status, not 1"
      # Printed by rank 0 (mpirun's tag [job,rank]).
      grep -q "^\[[0-9]*,0\]<stderr>:tesk: test fault on rank 1$" fault.err ||
        fail "$1: rank 1's message not printed by rank 0"
    fi
  done
  echo "ok: $1 stops on a failed or killed rank, no output"
}

case $case in
  krige-local)
    same_on_ranks local csv krige data.csv --model "$model" --nmax 20 \
      --trend 1 --grid "$grid_local"
    # Data on a lattice, cells between them: neighbourhoods cut among
    # equally distant data, on ranks that hold parts of the data.
    awk 'BEGIN { print "x,y,z"; for (j = 0; j < 25; j++) for (i = 0; i < 25; i++)
      printf "%d,%d,%.4f\n", 40 * i, 40 * j, sin(i / 3) + j / 10 }' > lattice.csv
    same_on_ranks lattice tif krige lattice.csv --model "$model" --nmax 6 \
      --maxdist 100 --grid 0:1000:25,0:1000:25
    # The nearest two data in different ranks' strips (across the middle
    # of the data on 2 and 4 ranks): the smallest separation is theirs.
    awk 'BEGIN { print "x,y,z"; for (j = 0; j < 20; j++) for (i = 0; i < 20; i++)
      printf "%d,%d,%.4f\n", 25 + 50 * i, 25 + 50 * j, sin(i / 3) + j / 10
      print "499.99,499.99,1.5"; print "500.01,500.01,1.6" }' > pair.csv
    same_on_ranks pair csv krige pair.csv --model "$model" --nmax 8 \
      --grid 0:1000:30,0:1000:30
    ;;
  krige-global)
    same_on_ranks global tif krige data.csv --model "$model" \
      --grid "$grid_global"
    ;;
  krige-points)
    make_data 30 1000 2 at.csv
    same_on_ranks points csv krige data.csv --model "$model" --nmax 10 \
      --maxdist 250 --at at.csv
    ;;
  cv-kfold)
    same_on_ranks kfold csv cv data.csv --model "$model" --folds 7 --seed 3
    ;;
  cv-loo)
    same_on_ranks local-loo csv cv data.csv --model "$model" --nmax 15
    same_on_ranks global-loo csv cv data.csv --model "$model"
    ;;
  cv-summary)
    # The summary on standard error too.
    logged one.err "$tesk" cv data.csv --model "$model" --folds 5 -o /dev/null
    logged four.err run 4 cv data.csv --model "$model" --folds 5 -o /dev/null
    grep -v '^tesk: kriging on' four.err | grep -q RMSE || fail "no summary"
    diff one.err <(grep -F -f one.err four.err) > /dev/null ||
      fail "cv's summary differs on 4 ranks"
    ;;
  map)
    # The candidates dealt to the ranks, the leave-one-out and the kriging
    # (shared), and the chosen model on standard output.
    # (small: one candidate type, the sanitizers make fits slow).
    make_data 150 1000 5 few.csv
    choice=(--isotropic --trend 0)
    [ "$size" != small ] || choice+=(--model "0.1 Nug + 1 Sph(300)")
    logged map.single.err "$tesk" map few.csv "${choice[@]}" \
      --grid "$grid_global" -o map.single.tif > model.single.txt
    for ranks in 2 4; do
      logged "map.$ranks.err" run "$ranks" map few.csv "${choice[@]}" \
        --grid "$grid_global" -o "map.$ranks.tif" > "model.$ranks.txt"
      cmp map.single.tif "map.$ranks.tif" && cmp model.single.txt "model.$ranks.txt" || {
        show map.single.err "map.$ranks.err"
        fail "map on $ranks ranks differs from one process"
      }
    done
    echo "ok: map the same on 2 and 4 ranks"
    ;;
  variogram)
    make_data "$many" 1000 3 many.csv
    same_on_ranks blocks csv variogram many.csv --directions 0,45,90,135
    same_on_ranks one-block csv variogram data.csv --classes gstat
    ;;
  cloud)
    # Each rank lists the pairs of its tail points; rank 0 writes them in
    # the ranks' order.
    make_data "$many" 1000 3 many.csv
    same_on_ranks cloud csv cloud many.csv --max-dist 150
    same_on_ranks directional csv cloud many.csv --max-dist 400 \
      --direction 30 --angle-tol 15
    stops_on_fault cloud data.csv --max-dist 300
    ;;
  simulate-fft)
    # The embedding shared by slabs: 3 realisations (a pair and a half); a
    # grid of 3 rows on 4 ranks (one holds none of it); an embedding grown,
    # then clipped (decided by sums over every rank), with its notes.
    same_on_ranks fft tif simulate --model "$model" --seed 4 --nsim 3 \
      --grid "$grid_local"
    same_on_ranks thin csv simulate --model "1 Sph(40, anis = (30, 0.5))" \
      --seed 5 --grid 0:1000:41,0:100:3 --method fft
    clipped=(simulate --model "1 Gau(600)" --seed 6 --embedding-factor 3
             --clip-negative --grid 0:1000:30,0:1000:25)
    same_on_ranks clipped tif "${clipped[@]}"
    logged one.err "$tesk" "${clipped[@]}" -o one.tif
    logged four.err run 4 "${clipped[@]}" -o four.tif
    grep -q "set to 0" one.err && grep -q "simulation on 4 ranks" four.err &&
      diff one.err <(grep -v "simulation on 4 ranks" four.err) > /dev/null ||
      fail "simulate's notes differ on 4 ranks"
    # A CSV streamed to rank 0 in pieces of whole rows (of one row here:
    # TESK_MPI_TEST_PIECE), and its plot of the first realisations.
    export TESK_MPI_TEST_PIECE=100
    pieces=(simulate --model "$model" --seed 9 --nsim 3 --grid "$grid_global")
    same_on_ranks pieces csv "${pieces[@]}"
    logged plot.single.err "$tesk" "${pieces[@]}" -o plot.single.csv \
      --plot plot.single.png
    logged plot.4.err run 4 "${pieces[@]}" -o plot.4.csv --plot plot.4.png
    cmp plot.single.png plot.4.png || fail "the CSV's plot differs on 4 ranks"
    unset TESK_MPI_TEST_PIECE
    ;;
  simulate-other)
    # A small grid by the Cholesky factor (every rank).
    same_on_ranks cholesky csv simulate --model "$model" --seed 7 --nsim 2 \
      --grid 0:1000:8,0:1000:9
    ;;
  simulate-conditional)
    # The extended field in slabs, the kriging of the differences by rows:
    # global (with a trend), and local on a grid inside the data (the field
    # extended around it; cells beyond maxdist NaN, counted over all ranks).
    same_on_ranks conditional tif simulate --model "$model" --seed 8 \
      --nsim 3 --trend 1 --condition data.csv --grid "$grid_global"
    inner="100:900:${cells[2]},150:850:${cells[3]}"
    same_on_ranks conditional-local csv simulate --model "$model" --seed 9 \
      --nsim 2 --condition data.csv --nmax 12 --maxdist 40 --grid "$inner"
    "$tesk" simulate --model "$model" --seed 9 --condition data.csv \
      --nmax 12 --maxdist 40 --grid "$inner" -o one.csv 2> one.err
    run 4 simulate --model "$model" --seed 9 --condition data.csv \
      --nmax 12 --maxdist 40 --grid "$inner" -o four.csv 2> four.err
    grep -q "too few data" one.err &&
      diff one.err <(grep -v "simulation on 4 ranks" four.err) > /dev/null ||
      fail "conditional simulation's notes differ on 4 ranks"
    ;;
  simulate-conditional-slabs)
    # The data by slab: dense data around and beyond the grid, so that
    # windows straddle the slabs' boundaries (their rows passed on from the
    # next rank, over two ranks where slabs are thinner than a window) and
    # hold earlier data of other ranks (simulated in rounds); globally with
    # a trend, and locally, each rank holding the data within reach of its
    # rows; a rank killed or failing leaves nothing.
    awk -v n=3000 'BEGIN {
      srand(12); print "x,y,z";
      for (i = 0; i < n; i++) {
        x = rand() * 1300 - 150; y = rand() * 1300 - 150;
        printf "%.3f,%.3f,%.4f\n", x, y, x / 100 + sin(y / 70) + rand() }
    }' > wide.csv
    head -n 801 wide.csv > wide800.csv
    same_on_ranks slabs-global tif simulate --model "$model" --seed 13 \
      --nsim 3 --trend 1 --condition wide800.csv --grid "$grid_global"
    same_on_ranks slabs-local csv simulate --model "$model" --seed 14 \
      --nsim 2 --condition wide.csv --nmax 12 --grid 0:1000:30,0:1000:6
    stops_on_fault simulate --model "$model" --seed 14 --nsim 2 \
      --condition wide.csv --nmax 12 --grid 0:1000:30,0:1000:6
    ;;
  simulate-points)
    # At points: unconditional (rank 0 alone), conditional (the
    # realisations' conditioning shared), and with a known mean.
    make_data 40 1000 6 at.csv
    same_on_ranks points csv simulate --model "$model" --seed 10 --nsim 3 \
      --at at.csv
    same_on_ranks points-conditional csv simulate --model "$model" \
      --seed 11 --nsim 5 --trend 1 --condition data.csv --at at.csv
    same_on_ranks points-mean csv simulate --model "$model" --seed 12 \
      --nsim 3 --mean 5 --condition data.csv --at at.csv
    ;;
  failure-krige)
    stops_on_fault krige data.csv --model "$model" --nmax 20 \
      --grid "$grid_local"
    ;;
  failure-variogram)
    stops_on_fault variogram data.csv
    ;;
  failure-cv)
    stops_on_fault cv data.csv --model "$model" --folds 5
    ;;
  failure-simulate)
    stops_on_fault simulate --model "$model" --seed 1 --nsim 2 \
      --grid "$grid_local"
    stops_on_fault simulate --model "$model" --seed 1 --nsim 2 \
      --condition data.csv --grid "$grid_global"
    make_data 40 1000 6 at.csv
    stops_on_fault simulate --model "$model" --seed 1 --nsim 4 \
      --condition data.csv --at at.csv
    ;;
  vrt)
    # -o NAME.vrt: each rank writes its rows as a part, rank 0 the VRT; GDAL
    # reads the pixels of the single process's GeoTIFF (compared as raw
    # band-sequential pixels). Then failures leave no VRT and no parts.
    command -v gdal_translate > /dev/null || { echo "no gdal_translate"; exit 77; }
    pixels() {
      rm -f "$1.bin" "$1.hdr"
      gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "$1" "$1.bin"
    }
    same_pixels() {
      local name=$1; shift
      logged "$name.single.err" "$tesk" "$@" -o "$name.single.tif"
      logged "$name.plain.err" "$tesk" "$@" -o "$name.plain.vrt"
      pixels "$name.single.tif"
      pixels "$name.plain.vrt"
      cmp "$name.single.tif.bin" "$name.plain.vrt.bin" ||
        fail "$name: the VRT of one process differs from the GeoTIFF"
      for ranks in 1 2 4; do
        logged "$name.$ranks.err" run "$ranks" "$@" -o "$name.$ranks.vrt"
        pixels "$name.$ranks.vrt"
        cmp "$name.single.tif.bin" "$name.$ranks.vrt.bin" ||
          fail "$name: the VRT of $ranks ranks differs from one process"
      done
      echo "ok: $name as a VRT the same on 1, 2 and 4 ranks"
    }
    same_pixels local krige data.csv --model "$model" --nmax 20 \
      --grid "$grid_local" --crs EPSG:28992
    # Rows longer than a block under MPI (some 6000 cells / 32 per rank):
    # groups of whole rows.
    same_pixels long krige data.csv --model "$model" --nmax 8 \
      --grid 0:1000:2000,0:1000:3
    same_pixels global krige data.csv --model "$model" --grid "$grid_global"
    same_pixels fft simulate --model "$model" --seed 4 --nsim 3 \
      --grid "$grid_local"
    same_pixels thin simulate --model "1 Sph(40, anis = (30, 0.5))" \
      --seed 5 --grid 0:1000:41,0:100:3 --method fft
    same_pixels conditional simulate --model "$model" --seed 8 --nsim 2 \
      --condition data.csv --grid "$grid_global"
    [ -e local.4.part-4.tif ] || fail "no part of rank 3"
    # The plots: rank 0 joins the ranks' cells (krige) or gathers the
    # realisations shown (simulate).
    same_plot() {
      logged p.single.err "$tesk" "$@" --grid "$grid_global" -o p.tif \
        --plot p.single.png
      logged p.4.err run 4 "$@" --grid "$grid_global" -o p.vrt --plot p.4.png
      cmp p.single.png p.4.png || fail "$1: the plot of a VRT on 4 ranks differs"
    }
    same_plot krige data.csv --model "$model" --nmax 20
    same_plot simulate --model "$model" --seed 4 --nsim 3
    # A grid of 3 rows: rank 3 has none, and no part; a run on fewer ranks
    # to the name of one on more leaves only its own parts.
    [ ! -e long.4.part-4.tif ] || fail "a part without rows"
    for ranks in 4 2; do
      logged "again.$ranks.err" run "$ranks" krige data.csv --model "$model" \
        --grid "$grid_global" -o again.vrt
    done
    [ -e again.part-2.tif ] && [ ! -e again.part-3.tif ] &&
      [ ! -e again.part-4.tif ] || fail "parts of an earlier run left"
    gdalinfo local.4.vrt | grep -q 'EPSG.*28992' || fail "the VRT has no CRS"
    # Rank 0 or another killed, or failing: nothing of the output left.
    vrt_faults() {
      local fault status
      for fault in 1:kill 0:kill 2:error; do
        set +e
        TESK_MPI_TEST_FAULT=$fault run 3 "$@" -o out.vrt > /dev/null 2>&1
        status=$?
        set -e
        [ "$status" -ne 0 ] || fail "$1 with fault $fault ended with 0"
        ! ls -a | grep -q '^\.\?out\.' ||
          fail "$1 with fault $fault left $(ls -a | grep 'out\.')"
      done
    }
    vrt_faults krige data.csv --model "$model" --nmax 20 --grid "$grid_local"
    vrt_faults simulate --model "$model" --seed 1 --nsim 2 --grid "$grid_local"
    echo "ok: a failed or killed rank leaves no VRT and no parts"
    ;;
  failure-stdin)
    # Standard input reaches rank 0 only: refused, nothing written.
    rm -f out.csv .out.csv.*
    set +e
    run 2 krige - --model "$model" --grid 0:1000:9,0:1000:9 -o out.csv \
      < data.csv 2> stdin.err
    status=$?
    set -e
    [ "$status" -eq 2 ] && grep -q "must be files" stdin.err ||
      fail "standard input under mpirun: status $status"
    no_output out.csv
    ;;
  read-shares)
    # Each rank reads a share of the file: the single process's output and
    # messages (the first bad row in the file's order, the rows dropped,
    # coincident data) whichever rank read the rows. Messages compared
    # without the notes of the ranks' work.
    same_messages() {
      local name=$1 status=0 want=0 ranks; shift
      "$tesk" "$@" -o "$name.single.csv" 2> "$name.single.err" || want=$?
      for ranks in 1 2 4; do
        status=0
        run "$ranks" "$@" -o "$name.$ranks.csv" 2> "$name.$ranks.err" || status=$?
        # Without mpirun's own report of a failed run (after the messages).
        grep -v -E '^tesk: (kriging on|stages on|data handed out|peak resident)' \
          "$name.$ranks.err" | sed '/^-----/,$d' > "$name.$ranks.msg" || true
        { [ "$status" -eq "$want" ] && cmp -s "$name.single.err" "$name.$ranks.msg"; } || {
          show "$name.single.err" "$name.$ranks.err"
          fail "$name on $ranks ranks: status $status (want $want), messages differ"
        }
        if [ "$want" -eq 0 ]; then
          cmp "$name.single.csv" "$name.$ranks.csv" ||
            fail "$name on $ranks ranks: the output differs"
        else
          no_output "$name.$ranks.csv"
        fi
      done
      echo "ok: $name: the same messages and output on 1, 2 and 4 ranks"
    }
    local_krige=(--model "$model" --nmax 12 --grid 0:1000:20,0:1000:20)
    # edit LINE TEXT: data.csv with line LINE replaced.
    edit() { awk -v l="$1" -v t="$2" 'NR == l { print t; next } { print }' data.csv; }
    # Missing values here and there (the "dropped" note); data beyond the
    # grid on every side.
    awk -F, 'NR > 1 && NR % 37 == 0 { print $1 "," $2 ",NA"; next } { print }' \
      data.csv > missing.csv
    same_messages missing krige missing.csv "${local_krige[@]}"
    same_messages inner krige data.csv --model "$model" --nmax 12 \
      --grid 300:700:15,200:600:12
    # Bad rows: a y that is not a number early, an x that is not one in the
    # last rank's share (x is reported: the columns are read in turn); late
    # in the file a row of too few fields, a missing coordinate.
    edit 100 "12,oops,1" | awk 'NR == 390 { print "x?,4,1"; next } { print }' > columns.csv
    same_messages columns krige columns.csv "${local_krige[@]}"
    edit 350 "1,2" > fields.csv
    same_messages fields krige fields.csv "${local_krige[@]}"
    edit 380 ",5,1" > coordinate.csv
    same_messages coordinate krige coordinate.csv "${local_krige[@]}"
    # Coincident data in different ranks' shares, two pairs: the pair of
    # the lowest datum is reported.
    awk -F, 'NR == 12 { a = $1 "," $2 } NR == 40 { b = $1 "," $2 }
      NR == 395 { print a ",1.5"; next } NR == 260 { print b ",2.5"; next }
      { print }' data.csv > twins.csv
    same_messages twins krige twins.csv "${local_krige[@]}"
    # Quoted fields with commas and line breaks (records cut only outside
    # quotes), CRLF line ends, a byte-order mark, blank lines; then a quote
    # left open late in the file.
    awk 'NR == 1 { printf "\xef\xbb\xbf%s,note\r\n", $0; next }
      { printf "%s,\"a, \"\"b\"\"\n\n c%d\"\r\n", $0, NR }
      NR % 50 == 0 { printf "\r\n" }' data.csv > quoted.csv
    same_messages quoted krige quoted.csv "${local_krige[@]}"
    awk 'NR == 1 { print $0 ",note"; next } NR == 333 { print $0 ",\"open"; next }
      { print $0 ",\"x\"" }' data.csv > open.csv
    same_messages open krige open.csv "${local_krige[@]}"
    # A line longer than 1 MiB in a later share.
    awk 'NR == 300 { printf "%s", $0; for (i = 0; i < 200000; i++) printf "0123456789abcdef"; print ""; next } { print }' \
      data.csv > long.csv
    same_messages long krige long.csv "${local_krige[@]}"
    # A named pipe: read by rank 0, handed out.
    rm -f pipe.csv; mkfifo pipe.csv
    cat data.csv > pipe.csv & logged pipe.single.err "$tesk" krige pipe.csv "${local_krige[@]}" -o pipe.single.csv
    cat data.csv > pipe.csv & logged pipe.4.err run 4 krige pipe.csv "${local_krige[@]}" -o pipe.4.csv
    cmp pipe.single.csv pipe.4.csv || fail "data from a pipe differ on 4 ranks"
    echo "ok: data from a pipe the same on 4 ranks"
    ;;
  balance)
    # Every datum in one corner: the cells there have full neighbourhoods,
    # the rest none within --maxdist. Reported, not judged: times vary.
    make_data 2000 100 4 corner.csv
    logged balance.err run 4 krige corner.csv --model "$model" --nmax 30 \
      --maxdist 150 --grid "$grid_corner" -o balance.csv
    grep "kriging on 4 ranks" balance.err || fail "no balance reported"
    grep "data handed out by region" balance.err || fail "no data per rank"
    logged single.err "$tesk" krige corner.csv --model "$model" --nmax 30 \
      --maxdist 150 --grid "$grid_corner" -o single.csv
    cmp single.csv balance.csv || fail "uneven data differ on 4 ranks"
    ;;
  *) fail "unknown case $case" ;;
esac
