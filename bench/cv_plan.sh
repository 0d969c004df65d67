#!/usr/bin/env bash
# Cross-validation speed, in one run: `corvafit -v 5` of two builds (say the commit before a change
# and after it) on pendigits, letter and adult (CV_PLAN_SETS="file ..." picks others), alternating
# the two, with the best wall and CPU time of each, their ratios (after / before, lower is better)
# and a check that both print the same; then the 11 x 10 parameter grid on pendigits as one plan
# against 110 separate cross_validate calls (bench_cv_plan of the second build).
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

run_once() {  # binary file output -> "wall_seconds cpu_seconds"
  /usr/bin/time -f "%e %U %S" -o "$work/time" taskset -c "$cpus" "$1" -v 5 "$2" >"$3" 2>/dev/null
  awk '{ printf "%.2f %.2f", $1, $2 + $3 }' "$work/time"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

echo "corvafit -v 5, CPUs $cpus, best of $reps alternating runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(CPU time, user + system, is what a loaded machine disturbs least; with several threads it"
echo " also counts threads waiting at the end of a loop)"
printf '%-12s %8s %9s %9s %7s %9s %9s %7s %s\n' data count before_s after_s ratio \
  before_cpu after_cpu ratio output
for name in ${CV_PLAN_SETS:-pendigits.txt letter.scaled.txt adult.txt}; do
  file=$name
  [ "${name#/}" != "$name" ] || file="$data/$name"
  [ -f "$file" ] || { echo "skipping $name: absent" >&2; continue; }
  wall_b="" wall_a="" cpu_b="" cpu_a=""
  for ((r = 0; r < reps; r++)); do
    read -r w c <<<"$(run_once "$before/corvafit" "$file" "$work/before.out")"
    wall_b=$(smaller "$w" "$wall_b")
    cpu_b=$(smaller "$c" "$cpu_b")
    read -r w c <<<"$(run_once "$after/corvafit" "$file" "$work/after.out")"
    wall_a=$(smaller "$w" "$wall_a")
    cpu_a=$(smaller "$c" "$cpu_a")
  done
  same=same
  cmp -s "$work/before.out" "$work/after.out" || same=DIFFERENT
  printf '%-12s %8d %9s %9s %7.3f %9s %9s %7.3f %s\n' "${name%%.*}" "$(wc -l <"$file")" \
    "$wall_b" "$wall_a" "$(awk -v a="$wall_a" -v b="$wall_b" 'BEGIN { print a / b }')" \
    "$cpu_b" "$cpu_a" "$(awk -v a="$cpu_a" -v b="$cpu_b" 'BEGIN { print a / b }')" "$same"
done

if [ "${GRID_GAMMAS:-10}" -gt 0 ] && [ -x "$after/bench/bench_cv_plan" ] && [ -f "$data/pendigits.txt" ]; then
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  # GRID_GAMMAS (default 10, 0 skips the grid) of the gamma axis, on the CPU list's threads.
  taskset -c "$cpus" "$after/bench/bench_cv_plan" "$data/pendigits.txt" 1 5 0 "${GRID_GAMMAS:-10}"
fi
