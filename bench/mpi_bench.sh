#!/usr/bin/env bash
# Cost and balance of the MPI layer on one host: `corvafit -v 5` on letter and adult with one
# rank on every CPU against three ranks on a third of them each, in alternating runs, and the
# share of every rank in the three-rank runs (busy time of its item threads, chunks handed out,
# result messages received by rank 0; rank 0 stores its own results without messages).
# Prints per data set: the wall-time ratio 3 ranks / 1 rank (the cost of the MPI layer, target
# <= 1.1) and the balance (slowest rank's busy time / mean busy time, target <= 1.15). The
# outputs of the two runs are compared byte for byte.
# Usage: bench/mpi_bench.sh [build_dir] [rounds, default 1]
set -euo pipefail
build=${1:-build}
rounds=${2:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
data="$here/../shared/data"
bin="$build/mpi/corvafit"
[ -x "$bin" ] || { echo "no $bin: configure with -DCORVAFIT_MPI=ON and build first" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory $data" >&2; exit 1; }
command -v mpirun >/dev/null || { echo "needs mpirun (Debian package openmpi-bin)" >&2; exit 1; }
cores=$(nproc)
per_rank=$((cores / 3))
mpirun=(mpirun -q)
[ "$(id -u)" = 0 ] && mpirun+=(--allow-run-as-root)
if [ "$per_rank" -ge 1 ]; then
  three=(-np 3 --map-by "slot:PE=$per_rank" --bind-to core)
else
  per_rank=$cores
  three=(-np 3 --oversubscribe --bind-to none)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { date +%s.%N; }

run() {  # name file
  local name=$1 file=$2
  [ -f "$file" ] || { echo "skipping $name: no $file" >&2; return; }
  local one=0 three_ranks=0
  : >"$work/stats"
  for ((r = 0; r < rounds; r++)); do
    local t0 t1 t2
    t0=$(seconds)
    "${mpirun[@]}" -np 1 --bind-to none "$bin" -v 5 "$file" >"$work/out1"
    t1=$(seconds)
    CORVAFIT_MPI_STATS="$work/stats" "${mpirun[@]}" "${three[@]}" -x CORVAFIT_MPI_STATS \
      "$bin" -v 5 "$file" >"$work/out3"
    t2=$(seconds)
    cmp -s "$work/out1" "$work/out3" || { echo "$name: the outputs differ" >&2; exit 1; }
    one=$(echo "$one + $t1 - $t0" | bc -l)
    three_ranks=$(echo "$three_ranks + $t2 - $t1" | bc -l)
  done
  # Balance over the busy times of every three-rank run, run by run.
  local balance
  balance=$(awk '{ busy[NR] = $10 } END {
      worst = 0
      for (i = 1; i + 2 <= NR; i += 3) {
        m = (busy[i] + busy[i + 1] + busy[i + 2]) / 3; s = busy[i]
        if (busy[i + 1] > s) s = busy[i + 1]; if (busy[i + 2] > s) s = busy[i + 2]
        if (m > 0 && s / m > worst) worst = s / m
      }
      printf "%.3f", worst }' "$work/stats")
  local items chunks
  items=$(awk 'NR <= 3 { printf "%s%s", (NR > 1 ? "/" : ""), $6 }' "$work/stats")
  chunks=$(awk 'NR <= 3 { printf "%s%s", (NR > 1 ? "/" : ""), $8 }' "$work/stats")
  local messages
  messages=$(awk 'NR <= 3 { printf "%s%s", (NR > 1 ? "/" : ""), $14 }' "$work/stats")
  printf '%-8s %9.2f %9.2f %7.3f %8s   %-20s %-10s %s\n' "$name" \
    "$(echo "$one / $rounds" | bc -l)" "$(echo "$three_ranks / $rounds" | bc -l)" \
    "$(echo "$three_ranks / $one" | bc -l)" "$balance" "$items" "$chunks" "$messages"
}

echo "corvafit -v 5: 1 rank x $cores threads against 3 ranks x $per_rank threads, $rounds round(s)"
printf '%-8s %9s %9s %7s %8s   %-20s %-10s %s\n' data 1rank_s 3ranks_s ratio balance \
  items_by_rank chunks result_messages
run letter "$data/letter.txt"
run adult "$data/adult.txt"
