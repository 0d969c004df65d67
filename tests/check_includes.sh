#!/bin/sh
# Fails when a file outside svm/, tests/ and bench/ (or in tests/downstream/) includes one of the library's own headers,
# which are not installed: the programs, the Python module, the MPI layer and the examples build
# on the installed header alone, as a user's program does.
# Usage: check_includes.sh <source dir>
set -u
root=$(cd "${1:?usage: check_includes.sh <source dir>}" && pwd -P)
internal="$root/svm"
public="$root/svm/include"
status=0

# Where a quoted or bracketed include leads: the including file's directory, then the include
# paths those layers have (the front end's own and the installed header's).
resolve() {
  for dir in "$1" "$root/frontend" "$public" "$internal"; do
    if [ -f "$dir/$2" ]; then
      (cd "$(dirname "$dir/$2")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$2")")
      return
    fi
  done
}

files=$(cd "$root" && find . \( -path ./svm -o -path ./bench -o -path ./.git -o -name 'build*' \
  -o \( -path './tests/*' ! -path ./tests/downstream ! -path './tests/downstream/*' \) \) -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
  -o -name '*.h' -o -name '*.hpp' \) -print | sort)
for file in $files; do
  path="$root/${file#./}"
  dir=$(dirname "$path")
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$path" |
    while read -r name; do
      target=$(resolve "$dir" "$name")
      case "$target" in
        "$public"/*) ;;
        "$internal"/*)
          echo "${file#./}: includes $name, a header of the library that is not installed"
          echo fail
          ;;
      esac
    done
done | {
  while read -r line; do
    if [ "$line" = fail ]; then status=1; else echo "$line" >&2; fi
  done
  exit $status
}
