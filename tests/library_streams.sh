#!/bin/sh
# The library writes to no stream and never ends the process: its warnings go through the
# warning sink, whose default is the one line allowed below. Fails naming every other use.
# Usage: library_streams.sh <library source directory>
dir=${1:?library source directory}
allowed='svm/base/warnings.cpp:void standard_error_sink(const char* text, void* /*user_data*/) { std::fputs(text, stderr); }'
pattern='stderr|stdout|std::c(err|out|log)|\b(f?printf|v?printf|f?puts|putc|putchar|fwrite|perror|exit|_Exit|quick_exit|abort|terminate)\('
# The device names of the standard streams, which replace_file.cpp turns into their descriptors,
# write nothing.
names='^svm/io/replace_file.cpp:  if \(path == "/dev/std(out|err)"\) return STD(OUT|ERR)_FILENO;$'
found=$(cd "$dir/.." && grep -rnE "$pattern" --include="*.cpp" --include="*.h" --exclude-dir=include svm | sed 's/^\([^:]*\):[0-9]*:/\1:/' |
  grep -vE "$names")
if ! printf '%s\n' "$found" | grep -qxF "$allowed"; then
  echo "the default warning sink is gone from svm/base/warnings.cpp; update this check" >&2
  exit 1
fi
others=$(printf '%s\n' "$found" | grep -vxF "$allowed")
if [ -n "$others" ]; then
  echo "library code that writes to a stream or ends the process (use emit_warning):" >&2
  printf '%s\n' "$others" >&2
  exit 1
fi
