#!/usr/bin/env bash
# Cross-validation (-v 5) on real data: wall time and peak memory of each run, and peak memory
# as the instance count grows to 20000, which a count x count distance matrix would make
# quadratic (3.2 GB of doubles at 20000).
# Usage: bench/cv_bench.sh [build_dir] [cpu_list for taskset, default every CPU]
set -euo pipefail
build=${1:-build}
cpus=${2:-0-$(($(nproc) - 1))}
here=$(cd "$(dirname "$0")/.." && pwd)
data="$here/../shared/data"
bin="$build/corvafit"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory $data" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # name file -> one table line
  local name=$1 file=$2
  [ -f "$file" ] || { echo "skipping $name: no $file" >&2; return; }
  local count
  count=$(wc -l <"$file")
  /usr/bin/time -v -o "$work/time" taskset -c "$cpus" "$bin" -v 5 "$file" >"$work/out" 2>"$work/err"
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
           for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$work/time")
  peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time")
  printf '%-22s %8d %10.2f %10s   %s\n' "$name" "$count" "$wall" "$peak" "$(tr '\n' ' ' <"$work/out")"
}

echo "corvafit -v 5, CPUs $cpus"
printf '%-22s %8s %10s %10s   %s\n' case count wall_s peak_MB output
run spambase "$data/spambase.scaled.txt"
run satimage "$data/satimage.scaled.txt"
# Memory against count: leading parts of the letter data, then all of it.
if [ -f "$data/letter.scaled.txt" ]; then
  for n in 5000 10000; do
    head -n "$n" "$data/letter.scaled.txt" >"$work/letter-$n.txt"
    run "letter-$n" "$work/letter-$n.txt"
  done
fi
run letter "$data/letter.scaled.txt"
