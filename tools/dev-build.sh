#!/usr/bin/env bash
# Developer build: modules built beside their sources, so tests can run from
# the checkout with PYTHONPATH=. Usage: tools/dev-build.sh [BUILD_DIR] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}; shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCORVANE_INPLACE=ON -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
