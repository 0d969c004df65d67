#!/usr/bin/env bash
# Where sharing one solve over ranks starts to pay: generated two-class sets of growing size
# (20 features, heavily overlapping classes), 1 rank against 3 ranks sharing the solve (the
# collective threshold forced to 0), first with one CPU per rank, then with T CPUs per rank
# (T: 2, or the second argument). Prints the wall times and the ratio shared / alone per size;
# the library's threshold (4096 variables per thread of a rank) should lie where the ratio
# falls below 1.
# Every model is compared with the plain program's. Rerun on a quiet machine: the ranks are
# bound to cores 0.. in order.
# Usage: bench/mpi_threshold.sh [build_dir] [cpus_per_rank] [sizes...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
per=${2:-2}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2000 4000 8000 16000 32000)
bin="$build/mpi/corvafit"
[ -x "$bin" ] || { echo "no $bin: configure with -DCORVAFIT_MPI=ON and build first" >&2; exit 1; }
command -v mpirun >/dev/null || { echo "needs mpirun (Debian package openmpi-bin)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 to generate the data" >&2; exit 1; }
[ "$(nproc)" -ge $((3 * per)) ] || { echo "needs $((3 * per)) CPUs" >&2; exit 1; }
mpirun=(mpirun -q)
[ "$(id -u)" = 0 ] && mpirun+=(--allow-run-as-root)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { date +%s.%N; }
train() {  # ranks cpus_per_rank data model
  CORVAFIT_MPI_SOLVE_THRESHOLD=0 "${mpirun[@]}" -x CORVAFIT_MPI_SOLVE_THRESHOLD -np "$1" \
    --map-by "slot:PE=$2" --bind-to core "$bin" "$3" "$4" >/dev/null
}
timed() {  # prints the seconds of train "$@"
  local t0 t1
  t0=$(seconds)
  train "$@"
  t1=$(seconds)
  echo "$t1 - $t0" | bc -l
}

echo "one solve shared or alone; load: $(uptime | sed 's/.*load average: //')"
printf '%-8s %-14s %9s %9s %7s\n' size cpus_per_rank 1rank_s 3ranks_s ratio
for n in "${sizes[@]}"; do
  python3 - "$work/set.txt" "$n" <<'PY'
import random, sys
r = random.Random(28)
with open(sys.argv[1], "w") as f:
    for i in range(int(sys.argv[2])):
        y = 1 if i % 2 else -1
        f.write(str(y) + "".join(f" {j + 1}:{r.gauss(0.15 * y, 1):.6f}" for j in range(20)) + "\n")
PY
  "$build/corvafit" "$work/set.txt" "$work/plain.model" >/dev/null
  for cpus in 1 "$per"; do
    alone=$(timed 1 "$cpus" "$work/set.txt" "$work/one.model")
    shared=$(timed 3 "$cpus" "$work/set.txt" "$work/three.model")
    for m in one three; do
      cmp -s "$work/plain.model" "$work/$m.model" ||
        { echo "$n: the $m-rank model is not the plain program's" >&2; exit 1; }
    done
    printf '%-8s %-14s %9.3f %9.3f %7.3f\n' "$n" "$cpus" "$alone" "$shared" \
      "$(echo "$shared / $alone" | bc -l)"
  done
done
