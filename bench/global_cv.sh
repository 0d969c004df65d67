#!/bin/sh
# Cost of corvafit --global -v 5 against one training of the whole set, in one run:
#   bench/global_cv.sh [build_dir] [data_file] [training options...]
# Prints both wall times and their ratio (at most about 5 x (4/5)^2 trainings' work is done).
set -e
build=${1:-build}
data=${2:-../shared/data/pendigits.scaled.txt}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
[ -r "$data" ] || { echo "skipped: $data is absent"; exit 0; }
model=$(mktemp)
trap 'rm -f "$model"' EXIT
now() { date +%s.%N; }
t0=$(now); "$build/corvafit" "$@" "$data" "$model" >/dev/null; t1=$(now)
"$build/corvafit" --global -v 5 "$@" "$data" >/dev/null; t2=$(now)
echo "$t0 $t1 $t2" | awk '{ train = $2 - $1; cv = $3 - $2;
  printf "training %.2f s, --global -v 5 %.2f s, ratio %.2f trainings\n", train, cv, cv / train }'
