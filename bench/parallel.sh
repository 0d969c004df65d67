#!/usr/bin/env bash
# Runs a fixed suite with one thread (taskset to one CPU) and with every CPU, alternating the two,
# and prints for each case the best wall time of each, their ratio and the peak memory.
# Usage: bench/parallel.sh [build_dir] [repetitions]
set -euo pipefail
build=${1:-build}
reps=${2:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
data="$here/../shared/data"
bin="$build/corvafit"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory $data" >&2; exit 1; }
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first 10000 instances of letter keep the single-thread cross-validation near a minute.
head -n 10000 "$data/letter.scaled.txt" >"$work/letter10k.txt"

# name | arguments (the data file last)
cases=(
  "cv5-letter10k|-v 5 $work/letter10k.txt"
  "train-letter|$data/letter.scaled.txt $work/letter.model"
  "train-adult|$data/adult.txt $work/adult.model"
)

run_once() {  # cpu_list args... -> prints "seconds peak_kb"
  local cpus=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$cpus" "$bin" "$@" >"$work/out" 2>"$work/err"
  cat "$work/time"
}

smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }

printf '%-14s %8s %10s %8s %8s %12s %12s\n' case threads t1_s tN_s ratio peak1_MB peakN_MB
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  best1=""; bestn=""; mem1=0; memn=0
  for ((r = 0; r < reps; r++)); do
    read -r t m < <(run_once 0 "${args[@]}")
    cp "$work/out" "$work/out1"
    best1=$(smaller "$t" "$best1")
    ((m > mem1)) && mem1=$m
    read -r t m < <(run_once "0-$((all - 1))" "${args[@]}")
    cmp -s "$work/out" "$work/out1" || echo "warning: $name printed different output with $all threads" >&2
    bestn=$(smaller "$t" "$bestn")
    ((m > memn)) && memn=$m
  done
  ratio=$(awk -v a="$best1" -v b="$bestn" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-14s %8d %10.2f %8.2f %8s %12.1f %12.1f\n' "$name" "$all" "$best1" "$bestn" "${ratio}x" \
    "$(awk -v k="$mem1" 'BEGIN{print k/1024}')" "$(awk -v k="$memn" 'BEGIN{print k/1024}')"
done
