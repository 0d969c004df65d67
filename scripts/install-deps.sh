#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking corvafit need.
# Idempotent: packages already present are left alone, and apt is not touched at all when
# nothing is missing, so it is cheap to run before every build.
set -euo pipefail

packages=(
  # build and tests
  cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  # the landmarks' eigendecomposition (header only)
  libeigen3-dev
  # fuzzing (libFuzzer and sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  # the thread-sanitizer run (LLVM's OpenMP runtime with its Archer tool)
  libomp-14-dev
  # Python package
  python3 python3-dev python3-numpy python3-scipy python3-pytest pybind11-dev python3-pybind11
  python3-venv python3-pip python3-setuptools python3-wheel
  # MPI
  libopenmpi-dev openmpi-bin
  # heat-map checks, manual pages, packaging (pkgconf: the installed pkg-config file)
  librsvg2-bin libxml2-utils man-db groff-base dpkg-dev pkgconf
  # the grid's web page checked in a headless browser
  chromium fonts-dejavu-core
  # benchmark scripts
  time util-linux
  # the function-length, format and clang-tidy checks
  universal-ctags clang-format-14 clang-tidy-14
  # the ONNX export (protobuf and Debian's ONNX schema) and its checker
  libprotobuf-dev protobuf-compiler python3-onnx
)

# The export tests run ONNX Runtime under Node.js (the test set-up installs it with npm). A
# Node.js from elsewhere that brings its own npm is kept: Debian's npm would conflict with it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: needs root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
