#!/usr/bin/env bash
# Cross-validation speed, in one run: `corvafit -v 5` of two builds (say the commit before a change
# and after it) on pendigits and letter, alternating the two, with the best wall time of each,
# their ratio (after / before, lower is better) and a check that both print the same; then the
# 11 x 10 parameter grid on pendigits as one plan against 110 separate cross_validate calls
# (bench_cv_plan of the second build).
# Usage: bench/cv_plan.sh BEFORE_BUILD AFTER_BUILD [repetitions, default 2] [cpu list for taskset]
# A build of an earlier commit: git archive <commit> | tar -x -C /tmp/before, then configure and
# build /tmp/before/build as usual. Timings are wall clock and noisy on a shared machine: the
# load is printed with them.
set -euo pipefail
before=${1:?usage: $0 BEFORE_BUILD AFTER_BUILD [repetitions] [cpus]}
after=${2:?usage: $0 BEFORE_BUILD AFTER_BUILD [repetitions] [cpus]}
reps=${3:-2}
cpus=${4:-0-$(($(nproc) - 1))}
here=$(cd "$(dirname "$0")/.." && pwd)
data=${CORVAFIT_DATA_DIR:-"$here/../shared/data"}
for b in "$before" "$after"; do
  [ -x "$b/corvafit" ] || { echo "no $b/corvafit: build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_once() {  # binary file output -> wall seconds
  local start end
  start=$(date +%s.%N)
  taskset -c "$cpus" "$1" -v 5 "$2" >"$3" 2>/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

echo "corvafit -v 5, CPUs $cpus, best of $reps alternating runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %8s %10s %10s %8s %s\n' data count before_s after_s ratio output
for name in pendigits.txt letter.scaled.txt; do
  file="$data/$name"
  [ -f "$file" ] || { echo "skipping $name: absent" >&2; continue; }
  best_before=""
  best_after=""
  for ((r = 0; r < reps; r++)); do
    best_before=$(smaller "$(run_once "$before/corvafit" "$file" "$work/before.out")" "$best_before")
    best_after=$(smaller "$(run_once "$after/corvafit" "$file" "$work/after.out")" "$best_after")
  done
  same=same
  cmp -s "$work/before.out" "$work/after.out" || same=DIFFERENT
  printf '%-12s %8d %10s %10s %8.3f %s\n' "${name%%.*}" "$(wc -l <"$file")" "$best_before" \
    "$best_after" "$(awk -v a="$best_after" -v b="$best_before" 'BEGIN { print a / b }')" "$same"
done

if [ -x "$after/bench/bench_cv_plan" ] && [ -f "$data/pendigits.txt" ]; then
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  taskset -c "$cpus" "$after/bench/bench_cv_plan" "$data/pendigits.txt" 1
fi
