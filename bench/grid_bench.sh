#!/usr/bin/env bash
# corvafit-grid against the same points run as separate `corvafit -v` processes, in one run:
# wall time of each, their ratio (grid / separate, lower is better), peak memory of the grid,
# and a check that both give the same figures. CPU time (user + system) is printed beside wall
# time: on a loaded machine it measures the work done better than wall time does.
#   default: the 11 x 10 grid on pendigits (-v 5)
#   letter:  a 5 x 5 grid on letter (-v 5)
# Usage: bench/grid_bench.sh [build_dir] [pendigits|letter|both, default both]
# Timings are wall clock and noisy on a shared machine: quote the load (printed) with them.
set -euo pipefail
build=${1:-build}
which_sets=${2:-both}
here=$(cd "$(dirname "$0")/.." && pwd)
data=${CORVAFIT_DATA_DIR:-"$here/../shared/data"}
grid="$build/corvafit-grid"
trainer="$build/corvafit"
[ -x "$grid" ] && [ -x "$trainer" ] || { echo "no $grid or $trainer: build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {  # wall clock of a /usr/bin/time -v report
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"
}
cpu_s() {  # user + system seconds of a /usr/bin/time -v report
  awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$1"
}
peak_mb() {
  awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1"
}

compare() {  # name file grid-options...
  local name=$1 file=$2
  shift 2
  [ -f "$file" ] || { echo "skipping $name: no $file" >&2; return; }
  echo "== $name: $(wc -l <"$file") instances, corvafit-grid $* -v 5"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

  # Local rows, which lone `corvafit -v` runs repeat.
  /usr/bin/time -v -o "$work/grid.time" "$grid" --cv=local "$@" -v 5 "$file" >"$work/grid.out"
  local grid_s grid_mb grid_cpu
  grid_s=$(seconds "$work/grid.time")
  grid_cpu=$(cpu_s "$work/grid.time")
  grid_mb=$(peak_mb "$work/grid.time")

  # The same points, one process each, taken from the grid's own rows.
  : >"$work/lone.out"
  : >"$work/lone.mb"
  : >"$work/lone.cpu"
  local start end
  start=$(date +%s.%N)
  while IFS=$'\t' read -r log2c log2g ratio c gamma figure; do
    /usr/bin/time -v -o "$work/lone.time" "$trainer" -v 5 -c "$c" -g "$gamma" -f "$ratio" \
      "$file" >"$work/one.out"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$log2c" "$log2g" "$ratio" "$c" "$gamma" \
      "$(head -n 1 "$work/one.out")" >>"$work/lone.out"
    cpu_s "$work/lone.time" >>"$work/lone.cpu"
    peak_mb "$work/lone.time" >>"$work/lone.mb"
    echo >>"$work/lone.mb"
  done < <(grep -v -e '^log2c' -e '^best:' "$work/grid.out")
  end=$(date +%s.%N)
  local lone_s lone_mb lone_cpu points
  lone_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  lone_mb=$(sort -n "$work/lone.mb" | tail -n 1)
  lone_cpu=$(awk '{ s += $1 } END { print s }' "$work/lone.cpu")
  points=$(wc -l <"$work/lone.out")

  if grep -v -e '^log2c' -e '^best:' "$work/grid.out" | cmp -s - "$work/lone.out"; then
    echo "figures: the grid's $points rows equal the separate runs'"
  else
    echo "figures: DIFFERENT from the separate runs" >&2
    exit 1
  fi
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-28s %10s %10s %12s\n' run wall_s cpu_s peak_MB
  printf '%-28s %10.1f %10.1f %12s\n' "corvafit-grid" "$grid_s" "$grid_cpu" "$grid_mb"
  printf '%-28s %10.1f %10.1f %12s\n' "$points x corvafit -v" "$lone_s" "$lone_cpu" \
    "$lone_mb (largest)"
  awk -v g="$grid_s" -v l="$lone_s" 'BEGIN { printf "ratio grid / separate: %.3f\n", g / l }'
  awk -v g="$grid_cpu" -v l="$lone_cpu" \
    'BEGIN { printf "CPU-time ratio grid / separate: %.3f\n", g / l }'
  tail -n 1 "$work/grid.out"
}

case $which_sets in
  pendigits | letter | both) ;;
  *) echo "unknown set $which_sets" >&2; exit 1 ;;
esac
if [ "$which_sets" != letter ]; then compare pendigits "$data/pendigits.txt"; fi
if [ "$which_sets" != pendigits ]; then
  compare letter "$data/letter.txt" --log2c=-5,15,5 --log2g=3,-15,-4.5
fi
