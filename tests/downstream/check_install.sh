#!/usr/bin/env bash
# Checks corvafit as its users meet it, from outside the build tree:
#   man      BUILD               every manual page renders without a warning
#   install  BUILD SOURCE LIB    cmake --install into a fresh prefix (LIB: the library's file
#                                name), then the downstream project (find_package) and the same
#                                program through pkg-config, the same for the C interface
#   shared   BUILD SOURCE        a -DBUILD_SHARED_LIBS=ON build of the library, installed, its
#                                exports limited to the public interface, the downstream project
#   package  BUILD SOURCE VERSION  cpack -G DEB, unpacked with dpkg-deb -x, the programs run
#                                from there
# CORVAFIT_CHECK_FLAGS holds the compiler flags a downstream build needs (the sanitizers' in the
# sanitizer build); CORVAFIT_CHECK_CMAKE_ARGS the settings the shared build repeats.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
flags=${CORVAFIT_CHECK_FLAGS:-}
read -r -a cmake_args <<<"${CORVAFIT_CHECK_CMAKE_ARGS:-}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvafit-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "check_install $mode: $*" >&2
  exit 1
}

# Exit status 77 tells CTest the test was skipped.
skip_without() {
  command -v "$1" >/dev/null || { echo "check_install $mode: skipped, $1 not found (Debian package $2)"; exit 77; }
}

need_file() {
  [ -e "$1" ] || fail "missing after installation: ${1#"$tmp"/}"
}

render_without_warnings() {
  local page=$1 warnings
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  else
    warnings=$(groff -ww -z -man "$page" 2>&1)
  fi
  [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
}

# Configures, builds and runs the downstream project against the prefix $1.
run_downstream() {
  local prefix=$1 source=$2
  cmake -S "$source/tests/downstream" -B "$tmp/downstream" -G Ninja "${cmake_args[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$tmp/downstream.log" 2>&1 || { cat "$tmp/downstream.log" >&2; fail "downstream configure"; }
  cmake --build "$tmp/downstream" >>"$tmp/downstream.log" 2>&1 ||
    { cat "$tmp/downstream.log" >&2; fail "downstream build"; }
  "$tmp/downstream/downstream" "$tmp/downstream.model" || fail "downstream program"
  "$tmp/downstream/downstream_c" "$source/examples/demo.txt" "$tmp/downstream_c.model" ||
    fail "downstream C program"
}

# The first block of language $2 in the page $1, as a reader would copy it.
fenced_block() {
  awk -v lang="$2" '$0 == "```" && inside { exit } inside { print } $0 == "```" lang { inside = 1 }' "$1"
}

# The README's C++ program, built with the CMake project of docs/library.md against the prefix
# $1, writes the model that the installed corvafit writes for the same data and settings.
run_readme_example() {
  local prefix=$1 source=$2 dir=$tmp/readme
  mkdir -p "$dir/project" "$dir/run"
  fenced_block "$source/README.md" cpp >"$dir/project/main.cpp"
  fenced_block "$source/docs/library.md" cmake >"$dir/project/CMakeLists.txt"
  [ -s "$dir/project/main.cpp" ] || fail "no C++ example in README.md"
  [ -s "$dir/project/CMakeLists.txt" ] || fail "no CMake project in docs/library.md"
  cmake -S "$dir/project" -B "$dir/build" -G Ninja "${cmake_args[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$dir/log" 2>&1 || { cat "$dir/log" >&2; fail "README example: configure"; }
  cmake --build "$dir/build" >>"$dir/log" 2>&1 || { cat "$dir/log" >&2; fail "README example: build"; }
  head -n 250 "$source/examples/demo.txt" >"$dir/run/train.txt"
  (cd "$dir/run" && "$dir/build/my_classifier") || fail "README example: the program failed"
  "$prefix/bin/corvafit" -c 2 "$dir/run/train.txt" "$dir/run/cli.model"
  cmp -s "$dir/run/demo.model" "$dir/run/cli.model" ||
    fail "README example: its model differs from corvafit -c 2's"
}

# The library's dynamic exports in namespace corvafit, each of which one of the installed headers
# in the folder $2 must mark CORVAFIT_API (a function, or the class of a member).
check_exports() {
  local library=$1 headers=$2 name
  local exported
  exported=$(nm -DC --defined-only "$library" | awk '$2 ~ /^[TDBR]$/ && $3 ~ /^corvafit::/ {print $3}' |
    sed 's/^corvafit:://; s/(.*//; s/\[abi:[^]]*\]//g' | sort -u)
  [ -n "$exported" ] || fail "$library exports nothing of namespace corvafit"
  for name in $exported; do
    case $name in
      # A member of a class that the header marks as a whole.
      # grep reads the files itself: a pipe into grep -q would fail under pipefail when grep
      # stops reading early.
      *::*) grep -Eqh "^class CORVAFIT_API ${name%%::*} " "$headers"/*.h ;;
      *) grep -Eqh "^CORVAFIT_API .*[^a-z_]$name(\(|\[)" "$headers"/*.h ;;
    esac || fail "$library exports corvafit::$name, which no header marks CORVAFIT_API"
  done
  echo "exports: $(echo "$exported" | wc -l) public names"
}

case $mode in
  man)
    pages=("$build"/man/*.1)
    [ -e "${pages[0]}" ] || fail "no manual page in $build/man"
    for page in "${pages[@]}"; do render_without_warnings "$page"; done
    echo "${#pages[@]} manual pages render without warnings"
    ;;

  install)
    skip_without pkg-config pkgconf
    source=$3
    library_name=$4
    # Staged under DESTDIR, so that no rule can write outside the temporary folder; the packages
    # are relocatable, so the prefix works from where it lies.
    DESTDIR=$tmp/stage cmake --install "$build" --prefix /corvafit >/dev/null
    prefix=$tmp/stage/corvafit
    programs=(corvafit corvafit-predict corvafit-scale)
    # The MPI programs, when the build has them, go in under their own names.
    [ -x "$build/mpi/corvafit" ] && programs+=(corvafit-mpi corvafit-grid-mpi)
    for program in "${programs[@]}"; do
      need_file "$prefix/bin/$program"
      need_file "$prefix/share/man/man1/$program.1.gz"
    done
    for header in svm.h support.h version.h; do need_file "$prefix/include/corvafit/$header"; done
    pc=$(find "$prefix" -name corvafit.pc)
    [ -n "$pc" ] || fail "no corvafit.pc under the prefix"
    library=$(find "$prefix" -name "$library_name")
    [ -n "$library" ] || fail "no $library_name under the prefix"
    [ -n "$(find "$prefix" -name corvafitConfig.cmake)" ] || fail "no corvafitConfig.cmake"
    run_downstream "$prefix" "$source"
    # The same program with nothing but what pkg-config says.
    read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs corvafit)"
    read -r -a extra <<<"$flags"
    c++ "${extra[@]}" "$source/tests/downstream/downstream.cpp" "${pc_flags[@]}" -o "$tmp/pc" ||
      fail "building with pkg-config's flags"
    LD_LIBRARY_PATH=$(dirname "$library") "$tmp/pc" "$tmp/pc.model" ||
      fail "program built with pkg-config's flags"
    cmp -s "$tmp/downstream.model" "$tmp/pc.model" ||
      fail "the two downstream builds saved different models"
    # The C program with the C interface's pkg-config flags and the C compiler.
    need_file "$prefix/include/corvafit/c_api.h"
    read -r -a pc_c_flags <<<"$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs corvafit-c)"
    cc -std=c99 "${extra[@]}" "$source/tests/downstream/downstream_c.c" "${pc_c_flags[@]}" \
      -o "$tmp/pc_c" || fail "building C with pkg-config's flags"
    LD_LIBRARY_PATH=$(dirname "$library") "$tmp/pc_c" "$source/examples/demo.txt" \
      "$tmp/pc_c.model" || fail "C program built with pkg-config's flags"
    cmp -s "$tmp/downstream_c.model" "$tmp/pc_c.model" ||
      fail "the two downstream C builds saved different models"
    run_readme_example "$prefix" "$source"
    ;;

  shared)
    source=$3
    prefix=$tmp/prefix
    cmake -S "$source" -B "$tmp/build" -G Ninja "${cmake_args[@]}" -DBUILD_SHARED_LIBS=ON \
      -DCORVAFIT_TESTS=OFF -DCORVAFIT_BENCH=OFF -DCORVAFIT_PYTHON=OFF -DCORVAFIT_MPI=OFF \
      >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "configure"; }
    cmake --build "$tmp/build" -j 4 --target corvafit_svm corvafit_c >>"$tmp/build.log" 2>&1 ||
      { cat "$tmp/build.log" >&2; fail "build"; }
    for component in library development; do
      cmake --install "$tmp/build" --prefix "$prefix" --component $component >/dev/null
    done
    library=$(find "$prefix" -name 'libcorvafit.so.*' -type f)
    [ -n "$library" ] || fail "no versioned libcorvafit.so under the prefix"
    soname=$(readelf -d "$library" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [[ $soname == libcorvafit.so.* ]] || fail "soname of $library is '$soname'"
    [ -e "$(dirname "$library")/$soname" ] || fail "no $soname beside $library"
    check_exports "$library" "$prefix/include/corvafit"
    run_downstream "$prefix" "$source"
    readelf -d "$tmp/downstream/downstream" | grep -q "NEEDED.*\[$soname\]" ||
      fail "the downstream program does not load $soname"
    # The C interface exports its corvafit_ functions and nothing else.
    c_library=$(find "$prefix" -name 'libcorvafit_c.so.*' -type f)
    [ -n "$c_library" ] || fail "no versioned libcorvafit_c.so under the prefix"
    others=$(nm -D --defined-only "$c_library" | awk '$2 ~ /^[TDBR]$/ && $3 !~ /^corvafit_/ {print $3}')
    [ -z "$others" ] || fail "$c_library exports more than the C interface: $others"
    readelf -d "$tmp/downstream/downstream_c" | grep -q "NEEDED.*\[libcorvafit_c.so" ||
      fail "the downstream C program does not load libcorvafit_c.so"
    ;;

  package)
    skip_without dpkg-deb dpkg
    skip_without dpkg-shlibdeps dpkg-dev
    source=$3
    version=$4
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log" >&2; fail "cpack"; }
    deb=("$tmp"/cpack/*.deb)
    [ -f "${deb[0]}" ] || fail "cpack wrote no .deb"
    [ "$(dpkg-deb -f "${deb[0]}" Version)" = "$version" ] || fail "package version is not $version"
    root=$tmp/root
    dpkg-deb -x "${deb[0]}" "$root"
    for program in "$root"/usr/bin/*; do
      page=$root/usr/share/man/man1/$(basename "$program").1.gz
      [ -e "$page" ] || fail "$(basename "$program") has no manual page in the package"
      render_without_warnings "$page"
    done
    for program in corvafit corvafit-predict corvafit-scale; do
      need_file "$root/usr/bin/$program"
      need_file "$root/usr/share/man/man1/$program.1.gz"
    done
    need_file "$root/usr/include/corvafit/svm.h"
    [ -n "$(find "$root/usr/lib" -name 'libcorvafit.*')" ] || fail "no library in the package"
    bin=$root/usr/bin
    for program in "$bin"/*; do
      program=$(basename "$program")
      answer=$("$bin/$program" --version) || fail "$program --version failed"
      # An MPI program answers as the plain one, whose outputs it keeps byte for byte.
      name=${program%-mpi}
      [ "$answer" = "$name $version" ] ||
        fail "$program --version says '$answer', not '$name $version'"
    done
    data=$source/examples/demo.txt
    "$bin/corvafit" -c 4 "$data" "$tmp/demo.model" || fail "training with the packaged corvafit"
    "$bin/corvafit-predict" "$data" "$tmp/demo.model" "$tmp/demo.out" >"$tmp/summary" ||
      fail "predicting with the packaged corvafit-predict"
    grep -q '^accuracy: ' "$tmp/summary" || fail "no accuracy from corvafit-predict"
    [ "$(wc -l <"$tmp/demo.out")" -eq "$(wc -l <"$data")" ] || fail "one prediction per line"
    cat "$tmp/summary"
    ;;

  *)
    fail "unknown mode"
    ;;
esac
