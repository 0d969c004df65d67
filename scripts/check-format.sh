#!/bin/sh
# Fails, listing them, when a C++ file of the project differs from what clang-format writes with
# the root .clang-format. $1: the source tree. Exit 77 (a skip) without clang-format 14: another
# release formats some constructs differently, so its verdict would not be the tree's.
set -u
root=$(cd "${1:-.}" && pwd -P)
format=$(command -v clang-format-14 || true)
if [ -z "$format" ] && command -v clang-format >/dev/null &&
  clang-format --version | grep -q 'version 14\.'; then
  format=$(command -v clang-format)
fi
if [ -z "$format" ]; then
  echo "clang-format 14 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
cd "$root" || exit 1

# The files git knows or would add; outside a git checkout every file but the build folders'.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
  else
    find . \( -path './build*' -o -path ./.git -o -path ./python/build \) -prune -o -type f \
      \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print |
      sed 's|^\./||'
  fi
}

bad=$(list_sources | sort | while read -r file; do
  [ -f "$file" ] || continue
  "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"
done)
if [ -n "$bad" ]; then
  echo "$bad" | sed 's/$/: not as clang-format writes it/'
  echo "run clang-format -i on the files above"
  exit 1
fi
echo "every C++ file as clang-format writes it ($(list_sources | wc -l) files)"
