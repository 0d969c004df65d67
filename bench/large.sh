#!/usr/bin/env bash
# The large-data figures: the linear solver and the landmarks against the exact solver in the
# same run, on the shared data sets and on generated sets (made here, removed at the end).
# One core (taskset) unless a line says otherwise. Each line prints the two times, their ratio
# and the accuracy (or mean squared error) of both models on the held-out file.
# Usage: bench/large.sh [build_dir] [quick]   (quick: leave out the 10^6-row runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
quick=${2:-}
data="$here/../shared/data"
train="$build/corvafit"
predict="$build/corvafit-predict"
[ -x "$train" ] || { echo "no $train: build first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 to generate the data" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
one="taskset -c $((cores - 1))"
eight="taskset -c $((cores < 8 ? 0 : cores - 8))-$((cores - 1))"
all=""

# seconds and peak memory (MB) of one run: prints "S M"
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{printf "%s %.0f\n", $1, $2 / 1024}' "$work/time"
}
# the predictor's figure on a test file: accuracy in percent, or the mean squared error
score() {
  "$predict" "$1" "$2" "$work/out" 2>/dev/null | awk '/^accuracy/ {sub("%", "", $2); print $2} /^mean squared/ {print $4}'
}
compare() {  # name cpu test_file exact_options large_options training_file
  local name=$1 cpu=$2 test=$3 exact=$4 large=$5 file=$6
  read -r te me < <(timed $cpu "$train" $exact "$file" "$work/exact.model")
  read -r tl ml < <(timed $cpu "$train" $large "$file" "$work/large.model")
  local se sl
  se=$(score "$test" "$work/exact.model")
  sl=$(score "$test" "$work/large.model")
  local svs
  svs=$(awk '/^total_sv/ {print $2}' "$work/large.model")
  printf '%-44s exact %7.2f s  large %7.2f s  ratio %6.1fx  exact %8s  large %8s  SVs %s\n' \
    "$name" "$te" "$tl" "$(echo "$te / $tl" | bc -l)" "$se" "$sl" "$svs"
}

if [ -f "$data/adult.txt" ]; then
  compare "adult -t 0 --solver=linear (1 core)" "$one" "$data/adult.t.txt" "-t 0" "-t 0 --solver=linear" "$data/adult.txt"
  compare "pendigits -t 0 --solver=linear (1 core)" "$one" "$data/pendigits.t.txt" "-t 0" "-t 0 --solver=linear" "$data/pendigits.txt"
  compare "pendigits.scaled -t 0 --solver=linear (1 core)" "$one" "$data/pendigits.t.scaled.txt" "-t 0" "-t 0 --solver=linear" "$data/pendigits.scaled.txt"
  compare "abalone -s 3 -t 0 --solver=linear (1 core)" "$one" "$data/abalone.scaled.txt" "-s 3 -t 0" "-s 3 -t 0 --solver=linear" "$data/abalone.scaled.txt"
  compare "adult rbf --landmarks=500 (1 core)" "$one" "$data/adult.t.txt" "" "--landmarks=500" "$data/adult.txt"
  compare "pendigits.scaled rbf --landmarks=1000 (1 core)" "$one" "$data/pendigits.t.scaled.txt" "" "--landmarks=1000" "$data/pendigits.scaled.txt"
else
  echo "no shared data at $data: its lines are left out" >&2
fi

python3 - "$work" "$quick" <<'PY'
import random, sys
work, quick = sys.argv[1], sys.argv[2]

def clouds(path, n, seed):
    # Two Gaussian clouds, sd 2, centres 1 apart on each of 20 axes.
    r = random.Random(seed)
    with open(path, "w") as f:
        for i in range(n):
            y = 1 if i % 2 == 0 else -1
            shift = 1.0 if y > 0 else 0.0
            f.write(str(y) + "".join(f" {j + 1}:{r.gauss(shift, 2):.5g}" for j in range(20)) + "\n")

def sparse(path, n, seed):
    # 10 non-zeros among 1000 features; the label is a linear rule's sign, 5% of them flipped.
    r = random.Random(seed)
    w = [random.Random(99 + j).gauss(0, 1) for j in range(1000)]
    with open(path, "w") as f:
        for _ in range(n):
            idx = sorted(r.sample(range(1000), 10))
            val = [r.uniform(-1, 1) for _ in idx]
            y = 1 if sum(w[j] * v for j, v in zip(idx, val)) > 0 else -1
            if r.random() < 0.05:
                y = -y
            f.write(str(y) + "".join(f" {j + 1}:{v:.4f}" for j, v in zip(idx, val)) + "\n")

clouds(f"{work}/clouds200k.txt", 200000, 1)
clouds(f"{work}/clouds.t.txt", 20000, 2)
if quick != "quick":
    clouds(f"{work}/clouds1m.txt", 1000000, 3)
    sparse(f"{work}/sparse1m.txt", 1000000, 4)
    sparse(f"{work}/sparse.t.txt", 100000, 5)
PY

compare "clouds 200000 x 20 rbf --landmarks=1000 (8 CPUs)" "$eight" "$work/clouds.t.txt" "" "--landmarks=1000" "$work/clouds200k.txt"
if [ "$quick" != quick ]; then
  read -r t m < <(timed $all "$train" --landmarks=1000 "$work/clouds1m.txt" "$work/large.model")
  printf '%-44s %7.2f s  peak %6s MB  held-out %s\n' "clouds 10^6 x 20 --landmarks=1000 (all CPUs)" "$t" "$m" "$(score "$work/clouds.t.txt" "$work/large.model")"
  read -r t m < <(timed $one "$train" -t 0 --solver=linear "$work/sparse1m.txt" "$work/large.model")
  printf '%-44s %7.2f s  peak %6s MB  held-out %s\n' "sparse 10^6 --solver=linear (1 core)" "$t" "$m" "$(score "$work/sparse.t.txt" "$work/large.model")"
fi
# Same bytes twice, and at 1 and 8 threads.
for opts in "-t 0 --solver=linear" "--landmarks=300"; do
  $one "$train" $opts "$work/clouds.t.txt" "$work/a.model" 2>/dev/null
  "$train" $opts "$work/clouds.t.txt" "$work/b.model" 2>/dev/null
  $eight "$train" $opts "$work/clouds.t.txt" "$work/c.model" 2>/dev/null
  cmp -s "$work/a.model" "$work/b.model" && cmp -s "$work/a.model" "$work/c.model" &&
    echo "same bytes at 1, 8 and all CPUs: $opts" || echo "DIFFERENT bytes: $opts"
done
