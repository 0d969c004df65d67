#!/usr/bin/env bash
# Exact training as the rows grow: generated two-class sets (bench/clouds.py, 20 features,
# heavy overlap) trained with the defaults on the given CPUs, one after the other.
#   bench/scale.sh [build_dir] [cpus] [rows...]
# cpus is a taskset list (default 0-7); rows default to 50000 100000 200000 400000. Prints per set
# the wall and CPU time of the whole run (reading included), the training's time, updates and
# kernel values per second, the growth exponent of the training time against the previous set,
# the bytes per second the column passes read (vector reads x 8 bytes x 20 features over the
# training's time) and their share of what a plain copy loop reads on the same CPUs, measured
# once at the start of the run, and the peak resident memory. The sets are written once into
# $SCALE_DATA (default /tmp/corvafit-scale). SCALE_MILLION=1 adds one run of 1 000 000 rows on
# every CPU of the machine, without the copy share.
set -euo pipefail
build=$(realpath "${1:-build}")
cpus=${2:-0-7}
if [ $# -ge 3 ]; then
  shift 2
  sizes=("$@")
else
  sizes=(50000 100000 200000 400000)
fi
here=$(cd "$(dirname "$0")" && pwd)
data=${SCALE_DATA:-/tmp/corvafit-scale}
run=$build/bench/scale_run
[ -x "$run" ] || { echo "no $run: build the benchmarks first" >&2; exit 1; }
mkdir -p "$data"
features=20
out=$(mktemp)
trap 'rm -f "$out" "$out.time"' EXIT
prev_rows=0
prev_train=0

one() {  # rows cpus copy_gbs
  local rows=$1 on=$2 copy=$3 file=$data/clouds-$1.txt
  [ -s "$file" ] || python3 "$here/clouds.py" "$rows" "$features" "$file"
  /usr/bin/time -f "%e %U %S %M" -o "$out.time" taskset -c "$on" "$run" "$file" >"$out"
  local wall user sys peak updates values reads seconds
  read -r wall user sys peak <"$out.time"
  read -r _ updates _ values _ reads _ seconds <"$out"
  awk -v n="$rows" -v w="$wall" -v u="$user" -v s="$sys" -v m="$peak" -v up="$updates" \
    -v v="$values" -v r="$reads" -v t="$seconds" -v c="$copy" -v f="$features" \
    -v pn="$prev_rows" -v pt="$prev_train" 'BEGIN {
      gbs = r * 8 * f / t / 1e9
      e = (pn > 0 && pt > 0) ? sprintf("%.2f", log(t / pt) / log(n / pn)) : "-"
      share = c > 0 ? sprintf("%.0f%%", 100 * gbs / c) : "-"
      printf "%8d %8.1f %8.1f %8.1f %12d %10.3g %6s %9.2f %6s %8.0f\n", n, w, u + s, t, up,
        v / t, e, gbs, share, m / 1024 }'
  prev_rows=$rows
  prev_train=$seconds
}

read -r _ copy < <(taskset -c "$cpus" "$run" --copy)
echo "CPUs $cpus; a plain copy loop reads $copy GB/s on them"
printf '%8s %8s %8s %8s %12s %10s %6s %9s %6s %8s\n' rows wall_s cpu_s train_s updates \
  values/s growth read_GB/s share peak_MB
for rows in "${sizes[@]}"; do one "$rows" "$cpus" "$copy"; done
if [ "${SCALE_MILLION:-0}" = 1 ]; then
  prev_rows=0
  one 1000000 "0-$(($(nproc) - 1))" 0
fi
