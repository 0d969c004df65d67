#!/usr/bin/env bash
# A bigger cache must never be slower: trains adult (default options) with -m 40, 400 and 4000,
# alternating the sizes in every repetition, and prints the best wall time and peak memory of
# each and its time as a ratio to -m 40. The model files must be identical at every size.
# Usage: bench/cache_sizes.sh [build] [repetitions] [cpu_list]
# (cpu_list, for example 0-3, limits the runs to those CPUs through taskset)
set -euo pipefail
bin=$(realpath "${1:-build}")/corvafit
reps=${2:-3}
cpus=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
data="$here/../shared/data/adult.txt"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
if [ ! -r "$data" ]; then
  echo "skipped: $data is absent (the data sets live beside the source tree)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sizes=(40 400 4000)
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

timed() {  # size -> "seconds peak_kilobytes"; model in $work/m<size>.model
  (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/t" "${pin[@]}" "$bin" -m "$1" "$data" \
    "m$1.model" >/dev/null)
  cat "$work/t"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }

declare -A best memory
for ((r = 0; r < reps; r++)); do
  for m in "${sizes[@]}"; do
    read -r seconds kilobytes < <(timed "$m")
    best[$m]=$(smaller "$seconds" "${best[$m]:-}")
    memory[$m]=$kilobytes
    cmp -s "$work/m$m.model" "$work/m${sizes[0]}.model" ||
      echo "warning: the model at -m $m differs from the one at -m ${sizes[0]}" >&2
  done
done

printf 'adult, default options, best of %d alternating runs\n' "$reps"
printf '%8s %10s %10s %14s\n' cache_mb seconds peak_mb ratio_to_m40
for m in "${sizes[@]}"; do
  printf '%8s %10.2f %10.1f %14s\n' "$m" "${best[$m]}" \
    "$(awk -v k="${memory[$m]}" 'BEGIN{print k / 1024}')" \
    "$(awk -v a="${best[$m]}" -v b="${best[${sizes[0]}]}" 'BEGIN{printf "%.3f", (b > 0 ? a / b : 0)}')"
done
