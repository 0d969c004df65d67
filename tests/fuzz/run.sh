#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under address and undefined-behaviour sanitizers,
# in a build directory of their own, and runs each one for a bounded time.
#
#   tests/fuzz/run.sh --smoke          every target for a few seconds (under a minute in all)
#   tests/fuzz/run.sh SECONDS [JOBS]   every target for SECONDS, JOBS processes each (default 1)
#   tests/fuzz/run.sh SECONDS JOBS TARGET...   only the named targets
#
# New inputs go to a working corpus in the build directory, seeded from tests/fuzz/corpus/; the
# hand-written seeds in the repository are never changed. Crashing, hanging and leaking inputs
# land in the build directory's artifacts/ and make the script exit with status 1.
# Environment: CORVAFIT_FUZZ_BUILD (build directory), CXX (default clang++-14).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${CORVAFIT_FUZZ_BUILD:-$root/build-libfuzzer}"
cxx="${CXX:-clang++-14}"
all_targets=(fuzz_reader fuzz_model_file fuzz_options fuzz_run)

usage() {
  sed -n '4,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
if [ "$1" = "--smoke" ]; then
  smoke=1
  seconds=12
  jobs=1
  shift
else
  smoke=0
  [[ "$1" =~ ^[0-9]+$ ]] || usage
  seconds="$1"
  jobs="${2:-1}"
  [[ "$jobs" =~ ^[0-9]+$ ]] || usage
  shift $(( $# >= 2 ? 2 : 1 ))
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (Debian packages clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVAFIT_SANITIZE=ON -DCORVAFIT_FUZZ=ON \
  -DCORVAFIT_TESTS=OFF -DCORVAFIT_BENCH=OFF -DCORVAFIT_OPENMP=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]}"

# The targets keep their scratch files here; one directory per run of this script.
scratch="$(mktemp -d /dev/shm/corvafit-fuzz.XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export CORVAFIT_FUZZ_DIR="$scratch"
# Leaks are findings too; a failed check stops with a stack trace.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

max_len_of() {
  case "$1" in
    fuzz_reader | fuzz_model_file) echo 4096 ;;
    *) echo 512 ;;
  esac
}

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$target")"
         -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1)
  if [ "$jobs" -gt 1 ]; then
    flags+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  if [ "$smoke" = 1 ]; then flags+=(-close_fd_mask=3); fi
  echo "fuzz: $target for ${seconds}s (${jobs} job(s)), log in $log"
  stamp="$scratch/$target.start"
  touch "$stamp"
  set +e
  "$build/tests/fuzz/$target" "${flags[@]}" "$corpus" "$here/corpus/${target#fuzz_}" >"$log" 2>&1
  rc=$?
  set -e
  # Plain runs print the number of executions as stat::number_of_executed_units; fork runs
  # print a running total on each status line.
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')"
  if [ "$execs" = 0 ]; then
    execs="$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')"
  fi
  findings="$(find "$build/artifacts" -name "$target-*" -newer "$stamp" 2>/dev/null | wc -l)"
  echo "fuzz: $target: ${execs:-0} executions, exit status $rc, $findings new finding(s)"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    tail -n 40 "$log" >&2
  fi
done
exit "$status"
