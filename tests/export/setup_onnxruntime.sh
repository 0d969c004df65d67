#!/bin/sh
# Installs ONNX Runtime for Node.js into the build tree for the export tests, once.
# --ignore-scripts: the package's install script only fetches optional GPU files; its CPU
# runtime ships inside the package.
# Usage: setup_onnxruntime.sh <source dir of package.json> <directory to install into>
set -eu
source_dir=$1
target=$2
if [ -f "$target/node_modules/onnxruntime-node/package.json" ] &&
  cmp -s "$source_dir/package.json" "$target/package.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "setup_onnxruntime: npm is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
mkdir -p "$target"
cp "$source_dir/package.json" "$target/package.json"
cd "$target"
npm install --ignore-scripts --no-audit --no-fund --loglevel=error
node -e "require('onnxruntime-node')"
