#!/usr/bin/env bash
# Wall time of corvafit-predict at an earlier revision (by default ccdaaf6, before batch
# prediction) against the current build, on one CPU and on two (taskset), alternating old and
# new runs and keeping the best of each. Every prediction file and standard output of the two
# is compared byte for byte. Prints old / new on one CPU and on two, new on one CPU against new
# on two, and the new build's nanoseconds per kernel value on one CPU (whole process).
# Then, unless PREDICT_CHECKS=0, an untimed comparison of the outputs of both builds for more
# kinds of model: every kernel, with and without -b 1, one-class, regression with -b 1, nu-SVC
# on raw whole numbers, sparse data.
# Usage: bench/predict_speed.sh [build_dir] [repetitions] [old_build_dir]
#   Without old_build_dir the old revision (PREDICT_BASELINE, default ccdaaf6) is checked out
#   with `git worktree add` into a temporary directory and built there (Release).
#   SPEED_CPUS=a,b picks the two CPUs (default: the first two this shell may use);
#   CORVAFIT_DATA names the data directory (default ../shared/data beside the source tree).
# The models are trained by the current build with default options (letter, adult, letter -b 1).
# Timings on a shared machine are noisy: alternate runs, repeat, and read the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${CORVAFIT_DATA:-$here/../shared/data}
build=$(realpath "${1:-$here/build}")
new=$build/corvafit-predict
train=$build/corvafit
reps=${2:-3}
baseline=${PREDICT_BASELINE:-ccdaaf6}
[ -x "$new" ] && [ -x "$train" ] || { echo "no $new or $train: build first" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory $data" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  if [ -d "$work/src" ]; then git -C "$here" worktree remove --force "$work/src" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${3:-}" ]; then
  old=$(realpath "$3")/corvafit-predict
else
  echo "building $baseline in $work ..." >&2
  git -C "$here" worktree add --detach "$work/src" "$baseline" >/dev/null 2>&1
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVAFIT_TESTS=OFF -DCORVAFIT_BENCH=OFF >/dev/null
  cmake --build "$work/build" -j 6 --target corvafit-predict >/dev/null
  old=$work/build/corvafit-predict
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

echo "training the models with $train ..." >&2
"$train" "$data/letter.scaled.txt" "$work/letter.model" >/dev/null 2>&1
"$train" "$data/adult.txt" "$work/adult.model" >/dev/null 2>&1
"$train" -b 1 "$data/letter.scaled.txt" "$work/letter-b1.model" >/dev/null 2>&1

timed() {  # binary cpu_list args... -> "wall cpu" seconds; outputs in $work/out and $work/stdout
  local bin=$1 list=$2
  shift 2
  rm -f "$work/out"
  /usr/bin/time -f "%e %U %S" -o "$work/t" taskset -c "$list" "$bin" "$@" >"$work/stdout" \
    2>/dev/null
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/t"
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }
sv_count() { awk '$1 == "total_sv" { print $2; exit }' "$1"; }
rows() { wc -l <"$1"; }

# name | options | test file | model
cases=(
  "letter||letter.scaled.txt|letter.model"
  "adult.t||adult.t.txt|adult.model"
  "letter-b1|-b 1|letter.scaled.txt|letter-b1.model"
)

echo "corvafit-predict speed: $old (old, $baseline) against $new; best of $reps alternating runs"
echo "CPUs: one = $one, two = $cpus; $(nproc) online; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %4s %8s %8s %8s %9s %9s %8s %10s\n' case cpus old_s new_s old/new old_cpu_s \
  new_cpu_s output ns/kernel
declare -A new_time old_time
for entry in "${cases[@]}"; do
  IFS='|' read -r name options test model <<<"$entry"
  read -r -a opts <<<"$options"
  args=("${opts[@]}" "$data/$test" "$work/$model" "$work/out")
  values=$(($(sv_count "$work/$model") * $(rows "$data/$test")))
  for list in "$one" "$cpus"; do
    best_old=""; best_new=""; cpu_old=""; cpu_new=""; same=same
    for ((r = 0; r < reps; r++)); do
      read -r wall cpu <<<"$(timed "$old" "$list" "${args[@]}")"
      best_old=$(smaller "$wall" "$best_old"); cpu_old=$(smaller "$cpu" "$cpu_old")
      mv "$work/out" "$work/old.out"; mv "$work/stdout" "$work/old.stdout"
      read -r wall cpu <<<"$(timed "$new" "$list" "${args[@]}")"
      best_new=$(smaller "$wall" "$best_new"); cpu_new=$(smaller "$cpu" "$cpu_new")
      cmp -s "$work/out" "$work/old.out" && cmp -s "$work/stdout" "$work/old.stdout" ||
        same=DIFFERENT
    done
    n=$(tr -cd ',' <<<"$list" | wc -c); n=$((n + 1))
    new_time[$name.$n]=$best_new
    old_time[$name.$n]=$best_old
    per=$(awk -v t="$best_new" -v v="$values" 'BEGIN{ printf "%.2f", t * 1e9 / v }')
    printf '%-10s %4s %8.2f %8.2f %8s %9.2f %9.2f %8s %10s\n' "$name" "$n" "$best_old" \
      "$best_new" "$(ratio "$best_old" "$best_new")" "$cpu_old" "$cpu_new" "$same" \
      "$([ "$n" = 1 ] && echo "$per" || echo -)"
  done
done
echo
printf '%-10s %14s %12s %20s\n' case "old/new 1 CPU" "kernel values" "new 1 CPU / 2 CPUs"
for entry in "${cases[@]}"; do
  IFS='|' read -r name options test model <<<"$entry"
  values=$(($(sv_count "$work/$model") * $(rows "$data/$test")))
  printf '%-10s %14s %12s %20s\n' "$name" "$(ratio "${old_time[$name.1]}" "${new_time[$name.1]}")" \
    "$values" "$(ratio "${new_time[$name.1]}" "${new_time[$name.2]}")"
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

[ "${PREDICT_CHECKS:-1}" != 0 ] || exit 0
echo
echo "identical outputs of both builds (untimed): training options | test file | -b"
# training options | training file | test file | prediction options
checks=(
  "-t 0|segment.scaled.txt|segment.scaled.txt|"
  "-t 1|segment.scaled.txt|segment.scaled.txt|"
  "-t 2|segment.scaled.txt|segment.scaled.txt|"
  "-t 3|segment.scaled.txt|segment.scaled.txt|"
  "-t 0 -b 1|segment.scaled.txt|segment.scaled.txt|-b 1"
  "-t 1 -b 1|segment.scaled.txt|segment.scaled.txt|-b 1"
  "-t 2 -b 1|vehicle.scaled.txt|vehicle.scaled.txt|-b 1"
  "-t 3 -b 1|segment.scaled.txt|segment.scaled.txt|-b 1"
  "-s 1 -n 0.1|pendigits.txt|pendigits.t.txt|"
  "-s 1 -n 0.1 -t 1 -g 0.0001|optdigits.txt|optdigits.t.txt|"
  "-s 2 -n 0.2|segment.scaled.txt|segment.scaled.txt|"
  "-s 3 -b 1|abalone.scaled.txt|abalone.scaled.txt|-b 1"
  "-s 4 -t 0|housing.scaled.txt|housing.scaled.txt|"
  "|dna.txt|dna.txt|"
  "-t 0|smsspam.tfidf.txt|smsspam.tfidf.txt|"
  "|smsspam.tfidf.txt|smsspam.tfidf.txt|"
)
status=0
for entry in "${checks[@]}"; do
  IFS='|' read -r options train_file test_file predict_options <<<"$entry"
  read -r -a topts <<<"$options"
  read -r -a popts <<<"$predict_options"
  "$train" "${topts[@]}" "$data/$train_file" "$work/check.model" >/dev/null 2>&1
  "$old" "${popts[@]}" "$data/$test_file" "$work/check.model" "$work/old.out" >"$work/old.stdout" 2>&1
  "$new" "${popts[@]}" "$data/$test_file" "$work/check.model" "$work/out" >"$work/stdout" 2>&1
  if cmp -s "$work/out" "$work/old.out" && cmp -s "$work/stdout" "$work/old.stdout"; then
    verdict=same
  else
    verdict=DIFFERENT; status=1
  fi
  printf '  %-28s %-20s %-5s %s\n' "${options:-(defaults)}" "$test_file" "${predict_options:--}" \
    "$verdict"
done
exit $status
