#!/bin/sh
# Lints every manual page: groff's own warnings on the pages as built, and an option entry that
# runs into the paragraph before it (a missing .TP: a sentence ends, an option word stands alone
# on a font line, and its description starts a new sentence), which groff accepts silently.
# Usage: man_pages.sh SOURCE_DIR BUILT_MAN_DIR. Exit 77 (skipped) without groff.
source_dir=$1
built_dir=$2
command -v groff >/dev/null 2>&1 || { echo "groff is not installed: skipped"; exit 77; }
status=0
found=0
for page in "$built_dir"/*.1; do
  [ -f "$page" ] || continue
  found=1
  warnings=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
[ "$found" = 1 ] || { echo "no built manual page in $built_dir"; exit 1; }
awk '
  FNR == 1 { prev = ""; held = 0 }
  held && FNR == held + 1 {
    if ($0 ~ /^[A-Z]/) {
      print FILENAME ":" held ": an option that runs into the paragraph before it (a missing .TP?): " term
      bad = 1
    }
    held = 0
  }
  $0 ~ /^\.(B|BI|BR|I|IR)[ \t]+"?\\-/ && prev !~ /^\./ && prev ~ /[.:][ \t]*$/ { held = FNR; term = $0 }
  { prev = $0 }
  END { exit bad }
' "$source_dir"/man/*.1.in || status=1
exit $status
