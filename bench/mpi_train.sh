#!/usr/bin/env bash
# Training under MPI on generated data: a two-class set of 40 000 x 20 with heavily overlapping
# classes (one large solve, which the ranks share update by update) and a 26-class set of
# 26 000 x 16 (325 class pairs, spread over the ranks), and letter from the shared data when it
# is there. For each:
#   1 rank on one CPU against 3 ranks on one CPU each, and
#   1 rank on T CPUs against 3 ranks on T/3 CPUs each (T: the CPUs of this host, at most 15),
# in alternating runs, the model files compared byte for byte with each other and with the plain
# program's, and the ratio 3 ranks / 1 rank of the wall times printed. Rerun on a quiet machine: the ranks are bound to cores 0.. in order.
# The speed of a core of a virtual machine can change with its host's load, so the one-CPU run
# of round r takes core r mod 3, one of the three cores of the three-rank run.
# Usage: bench/mpi_train.sh [build_dir] [rounds, default 1]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
letter="$here/../shared/data/letter.scaled.txt"
build=${1:-build}
rounds=${2:-1}
bin="$build/mpi/corvafit"
[ -x "$bin" ] || { echo "no $bin: configure with -DCORVAFIT_MPI=ON and build first" >&2; exit 1; }
command -v mpirun >/dev/null || { echo "needs mpirun (Debian package openmpi-bin)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 to generate the data" >&2; exit 1; }
cores=$(nproc)
wide=$((cores < 15 ? cores - cores % 3 : 15))
[ "$wide" -ge 3 ] || { echo "needs at least 3 CPUs" >&2; exit 1; }
mpirun=(mpirun -q)
[ "$(id -u)" = 0 ] && mpirun+=(--allow-run-as-root)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'EOF'
import random, sys
work = sys.argv[1]
r = random.Random(28)
with open(f"{work}/two.txt", "w") as f:
    for i in range(40000):
        y = 1 if i % 2 else -1
        f.write(str(y) + "".join(f" {j + 1}:{r.gauss(0.15 * y, 1):.6f}" for j in range(20)) + "\n")
centres = [[r.uniform(0, 1) for _ in range(16)] for _ in range(26)]
with open(f"{work}/many.txt", "w") as f:
    for i in range(26000):
        c = i % 26
        f.write(str(c + 1) + "".join(f" {j + 1}:{centres[c][j] + r.gauss(0, 0.3):.6f}"
                                    for j in range(16)) + "\n")
EOF

seconds() { date +%s.%N; }

# ranks, CPUs per rank, output model; every rank bound to its own cores.
train() {
  local ranks=$1 per=$2 out=$3 file=$4 core=${5:-}
  if [ -n "$core" ]; then
    "${mpirun[@]}" -np 1 --cpu-set "$core" --bind-to core "$bin" "$file" "$out" >/dev/null
  else
    "${mpirun[@]}" -np "$ranks" --map-by "slot:PE=$per" --bind-to core "$bin" "$file" "$out" \
      >/dev/null
  fi
}

run() {  # name file ranks_per_host_cpus
  local name=$1 file=$2 per_one=$3 per_three=$4
  local one=0 three=0
  for ((r = 0; r < rounds; r++)); do
    local t0 t1 t2 core=""
    [ "$per_one" = 1 ] && core=$((r % 3))
    t0=$(seconds)
    train 1 "$per_one" "$work/one.model" "$file" "$core"
    t1=$(seconds)
    train 3 "$per_three" "$work/three.model" "$file"
    t2=$(seconds)
    cmp -s "$work/one.model" "$work/three.model" || { echo "$name: the models differ" >&2; exit 1; }
    if [ "$r" = 0 ]; then
      "$build/corvafit" "$file" "$work/plain.model" >/dev/null
      cmp -s "$work/plain.model" "$work/three.model" ||
        { echo "$name: not the plain program's model" >&2; exit 1; }
    fi
    one=$(echo "$one + $t1 - $t0" | bc -l)
    three=$(echo "$three + $t2 - $t1" | bc -l)
  done
  printf '%-10s %-22s %9.2f %9.2f %7.3f  same model\n' "$name" \
    "1x$per_one vs 3x$per_three" "$(echo "$one / $rounds" | bc -l)" \
    "$(echo "$three / $rounds" | bc -l)" "$(echo "$three / $one" | bc -l)"
}

echo "training, $rounds round(s); load: $(uptime | sed 's/.*load average: //')"
printf '%-10s %-22s %9s %9s %7s\n' data ranks_x_cpus 1rank_s 3ranks_s ratio
if [ -f "$letter" ]; then
  run letter "$letter" 1 1
  run letter "$letter" "$wide" $((wide / 3))
fi
run 26-class "$work/many.txt" 1 1
run 26-class "$work/many.txt" "$wide" $((wide / 3))
run two-class "$work/two.txt" 1 1
run two-class "$work/two.txt" "$wide" $((wide / 3))
