#!/usr/bin/env bash
# Wall time of an earlier revision's corvafit (by default ef054c5, before the vector exp, the
# wider lanes and the faster cross-validation) against the current build, on one CPU and on two
# (taskset), alternating old and new runs and keeping the best of each; the model files and the
# -v output of the two are compared byte for byte. Prints the ratios old / new of the wall time
# and of the CPU time (user + system, which descheduling by other work does not inflate), and
# new on two CPUs against new on one (wall time).
# Usage: bench/speed.sh [build_dir] [repetitions] [old_build_dir]
#   Without old_build_dir the old revision (CORVAFIT_BASELINE, default ef054c5) is checked out
#   with `git worktree add` into a temporary directory and built there (Release, corvafit only).
#   SPEED_CPUS=a,b picks the two CPUs (default: the first two this shell may use);
#   SPEED_CASES="train-letter cv5-adult" runs only those cases; CORVAFIT_DATA names the data
#   directory (default ../shared/data beside the source tree).
# Timings on a shared machine are noisy: alternate runs, repeat, and read the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${CORVAFIT_DATA:-$here/../shared/data}
new=$(realpath "${1:-$here/build}")/corvafit
reps=${2:-3}
baseline=${CORVAFIT_BASELINE:-ef054c5}
[ -x "$new" ] || { echo "no $new: build first" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory $data" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  if [ -d "$work/src" ]; then git -C "$here" worktree remove --force "$work/src" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${3:-}" ]; then
  old=$(realpath "$3")/corvafit
else
  echo "building $baseline in $work ..." >&2
  git -C "$here" worktree add --detach "$work/src" "$baseline" >/dev/null 2>&1
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVAFIT_TESTS=OFF -DCORVAFIT_BENCH=OFF >/dev/null
  cmake --build "$work/build" -j 6 --target corvafit >/dev/null
  old=$work/build/corvafit
fi
[ -x "$old" ] || { echo "no $old" >&2; exit 1; }

if [ -n "${SPEED_CPUS:-}" ]; then
  cpus=$SPEED_CPUS
else
  cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | sed 's/-/ /' |
    awk '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }' | head -n 2 |
    paste -sd, -)
fi
one=${cpus%%,*}
[ "$one" != "$cpus" ] || { echo "need two CPUs, got '$cpus'" >&2; exit 1; }

# name | arguments; a training writes m.model, a cross-validation prints its result.
cases=(
  "train-letter|$data/letter.scaled.txt m.model"
  "train-adult|$data/adult.txt m.model"
  "train-mnist|$data/mnist.txt m.model"
  "cv5-pendigits|-v 5 $data/pendigits.scaled.txt"
  "cv5-letter|-v 5 $data/letter.scaled.txt"
  "cv5-adult|-v 5 $data/adult.txt"
)

timed() {  # binary cpu_list args... -> "wall cpu" seconds; the output (model or stdout) in $work/result
  local bin=$1 list=$2
  shift 2
  rm -f "$work/m.model"
  (cd "$work" && /usr/bin/time -f "%e %U %S" -o "$work/t" taskset -c "$list" "$bin" "$@" \
    >"$work/stdout" 2>/dev/null)
  if [ -f "$work/m.model" ]; then mv "$work/m.model" "$work/result"; else mv "$work/stdout" "$work/result"; fi
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/t"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "corvafit speed: $old (old, $baseline) against $new; best of $reps alternating runs"
echo "CPUs: one = $one, two = $cpus; $(nproc) online; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %5s %9s %9s %8s %9s %9s %8s %9s\n' case cpus old_s new_s old/new \
  old_cpu_s new_cpu_s old/new output
declare -A new_time
chosen=()
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  if [ -z "${SPEED_CASES:-}" ] || [[ " $SPEED_CASES " == *" $name "* ]]; then chosen+=("$entry"); fi
done
for entry in "${chosen[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  for list in "$one" "$cpus"; do
    best_old=""; best_new=""; cpu_old=""; cpu_new=""; same=same
    for ((r = 0; r < reps; r++)); do
      read -r wall cpu <<<"$(timed "$old" "$list" "${args[@]}")"
      best_old=$(smaller "$wall" "$best_old"); cpu_old=$(smaller "$cpu" "$cpu_old")
      mv "$work/result" "$work/old.result"
      read -r wall cpu <<<"$(timed "$new" "$list" "${args[@]}")"
      best_new=$(smaller "$wall" "$best_new"); cpu_new=$(smaller "$cpu" "$cpu_new")
      cmp -s "$work/result" "$work/old.result" || same=DIFFERENT
    done
    n=$(tr -cd ',' <<<"$list" | wc -c); n=$((n + 1))
    new_time[$name.$n]=$best_new
    printf '%-14s %5s %9.2f %9.2f %8s %9.2f %9.2f %8s %9s\n' "$name" "$n" "$best_old" \
      "$best_new" "$(ratio "$best_old" "$best_new")" "$cpu_old" "$cpu_new" \
      "$(ratio "$cpu_old" "$cpu_new")" "$same"
  done
done
echo
printf '%-14s %18s\n' case "new 1 CPU / 2 CPUs"
for entry in "${chosen[@]}"; do
  name=${entry%%|*}
  printf '%-14s %18s\n' "$name" "$(ratio "${new_time[$name.1]}" "${new_time[$name.2]}")"
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
