#!/usr/bin/env bash
# A bigger cache must never be slower: trains adult (default options) and one-class mnist with
# -m 40, 400 and 4000, alternating the sizes in every repetition, and prints the best wall time
# and peak memory of each and its time as a ratio to -m 40. Adult's values are cheap (all-ones
# bit sets); mnist's are costly and all its columns fit at -m 4000, so there it must be faster.
# The model files must be identical at every size.
# Usage: bench/cache_sizes.sh [build] [repetitions] [cpu_list]
# (cpu_list, for example 0-3, limits the runs to those CPUs through taskset)
set -euo pipefail
bin=$(realpath "${1:-build}")/corvafit
reps=${2:-3}
cpus=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
data_dir="$here/../shared/data"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sizes=(40 400 4000)
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

timed() {  # case size file options... -> "seconds peak_kilobytes"; model in $work/<case><size>.model
  local name=$1 size=$2 file=$3
  shift 3
  (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/t" "${pin[@]}" "$bin" -m "$size" "$@" \
    "$file" "$name$size.model" >/dev/null 2>&1)
  cat "$work/t"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }

run_case() {  # name file options...
  local name=$1 file=$data_dir/$2
  shift 2
  if [ ! -r "$file" ]; then
    echo "$name: skipped, $file is absent (the data sets live beside the source tree)"
    return
  fi
  declare -A best memory
  for ((r = 0; r < reps; r++)); do
    for m in "${sizes[@]}"; do
      read -r seconds kilobytes < <(timed "$name" "$m" "$file" "$@")
      best[$m]=$(smaller "$seconds" "${best[$m]:-}")
      memory[$m]=$kilobytes
      cmp -s "$work/$name$m.model" "$work/$name${sizes[0]}.model" ||
        echo "warning: $name's model at -m $m differs from the one at -m ${sizes[0]}" >&2
    done
  done
  printf '%s (%s), best of %d alternating runs\n' "$name" "${*:-default options}" "$reps"
  printf '%8s %10s %10s %14s\n' cache_mb seconds peak_mb ratio_to_m40
  for m in "${sizes[@]}"; do
    printf '%8s %10.2f %10.1f %14s\n' "$m" "${best[$m]}" \
      "$(awk -v k="${memory[$m]}" 'BEGIN{print k / 1024}')" \
      "$(awk -v a="${best[$m]}" -v b="${best[${sizes[0]}]}" 'BEGIN{printf "%.3f", (b > 0 ? a / b : 0)}')"
  done
}

run_case adult adult.txt
run_case mnist-one-class mnist.scaled01.txt -s 2
