#!/bin/sh
# Lists every function in svm/ and frontend/ longer than the limit (120 lines, or $2) and fails
# when there is one. $1: the source tree. Exit 77 (a skip) without universal-ctags.
set -u
root=${1:-.}
limit=${2:-120}
ctags=$(command -v ctags-universal || command -v ctags || true)
if [ -z "$ctags" ] || ! "$ctags" --version 2>/dev/null | grep -q 'Universal Ctags'; then
  echo "universal-ctags is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
cd "$root" || exit 1
"$ctags" --fields=+ne --kinds-c++=f -x --_xformat='%{line} %{end} %N %F' -R svm frontend |
  awk -v limit="$limit" '
    NF >= 4 && $2 != "" { lines = $2 - $1 + 1; if (lines > limit) { print $4 ":" $1 ": " $3 " has " lines " lines"; bad = 1 } }
    END { if (bad) { print "functions above " limit " lines: split them at their natural steps"; exit 1 } }'
