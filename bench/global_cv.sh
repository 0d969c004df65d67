#!/bin/sh
# Cost of corvafit --global -v 5 against one training of the whole set, in one run:
#   bench/global_cv.sh [build_dir] [data_file [training options...]]
# Without a data file: adult, letter and pendigits of ../shared/data. Prints both wall times and
# their ratio per set (at most about 5 x (4/5)^2 trainings' work is done, plus the held-out
# predictions).
set -e
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 2 ]; then
  sets=$2
  shift 2
else
  [ $# -ge 1 ] && shift
  sets="$here/../shared/data/adult.txt $here/../shared/data/letter.scaled.txt
        $here/../shared/data/pendigits.scaled.txt"
fi
model=$(mktemp)
trap 'rm -f "$model"' EXIT
now() { date +%s.%N; }
for data in $sets; do
  [ -r "$data" ] || { echo "skipped: $data is absent"; continue; }
  t0=$(now); "$build/corvafit" "$@" "$data" "$model" >/dev/null; t1=$(now)
  "$build/corvafit" --global -v 5 "$@" "$data" >/dev/null; t2=$(now)
  echo "$t0 $t1 $t2 $(basename "$data")" | awk '{ train = $2 - $1; cv = $3 - $2;
    printf "%s: training %.2f s, --global -v 5 %.2f s, ratio %.2f trainings\n", $4, train, cv, cv / train }'
done
