#!/bin/sh
# Runs clang-tidy with the root .clang-tidy over the sources of the library, the programs, the MPI
# layer and the ONNX export that the build compiles, their own headers included, and fails on any
# finding.
# $1: the source tree, $2: the build folder (its compile_commands.json). Exit 77 (a skip) without
# clang-tidy or without the compile commands.
set -u
root=$(cd "${1:?usage: check-tidy.sh <source dir> <build dir>}" && pwd -P)
build=$(cd "${2:?usage: check-tidy.sh <source dir> <build dir>}" && pwd -P)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no compile_commands.json in $build (a generator that writes it: Ninja or Makefiles)" >&2
  exit 77
fi

sources=$(sed -n 's/^[[:space:]]*"file":[[:space:]]*"\(.*\)",*[[:space:]]*$/\1/p' \
  "$build/compile_commands.json" | grep -E "^$root/(svm|frontend|mpi|export)/" | sort -u)
[ -n "$sources" ] || { echo "no source of svm/, frontend/ or mpi/ in the compile commands" >&2; exit 1; }

out=$(mktemp "${TMPDIR:-/tmp}/corvafit-tidy.XXXXXX")
trap 'rm -f "$out"' EXIT
# Three at a time: the suite runs beside this check.
echo "$sources" | xargs -P 3 -n 4 "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
  --header-filter="^$root/(svm|frontend|mpi|export)/" >"$out" 2>&1
status=$?
grep -E '(warning|error):' "$out" | sort -u
if [ $status -ne 0 ] || grep -qE '(warning|error):' "$out"; then
  echo "clang-tidy findings above (checks of .clang-tidy)"
  exit 1
fi
echo "clang-tidy: no finding in $(echo "$sources" | wc -l) sources"
