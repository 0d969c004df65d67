#!/usr/bin/env bash
# One thread must cost nothing over the sequential code: runs the same cases with a build
# without OpenMP and with the parallel build limited to one CPU, alternating the two, and prints
# the best wall time of each and their ratio; the outputs must be identical.
# Usage: bench/single_thread.sh [parallel_build] [sequential_build] [repetitions]
# (configure the sequential build with -DCORVAFIT_OPENMP=OFF)
set -euo pipefail
par=$(realpath "${1:-build}")/corvafit
seq=$(realpath "${2:-build-seq}")/corvafit
reps=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
data="$here/../shared/data"
for b in "$par" "$seq"; do [ -x "$b" ] || { echo "no $b: build first" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases=(
  "train-letter|$data/letter.scaled.txt m.model"
  "train-adult|$data/adult.txt m.model"
  "cv5-satimage|-v 5 $data/satimage.scaled.txt"
  "train-housing-b1|-s 3 -b 1 $data/housing.scaled.txt m.model"
)

timed() {  # binary args... -> seconds; output in $work/out and $work/m.model
  local bin=$1; shift
  (cd "$work" && /usr/bin/time -f "%e" -o "$work/t" taskset -c 0 "$bin" "$@" >"$work/out" 2>&1)
  cat "$work/t"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }

printf '%-18s %12s %12s %8s\n' case sequential_s one_thread_s ratio
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  bs=""; bp=""
  for ((r = 0; r < reps; r++)); do
    bs=$(smaller "$(timed "$seq" "${args[@]}")" "$bs")
    cat "$work/out" "$work/m.model" >"$work/seq.out" 2>/dev/null || true
    bp=$(smaller "$(timed "$par" "${args[@]}")" "$bp")
    cat "$work/out" "$work/m.model" 2>/dev/null | cmp -s - "$work/seq.out" ||
      echo "warning: $name: outputs differ" >&2
  done
  printf '%-18s %12.2f %12.2f %8s\n' "$name" "$bs" "$bp" \
    "$(awk -v a="$bp" -v b="$bs" 'BEGIN{printf "%.3f", (b > 0 ? a / b : 0)}')"
done
