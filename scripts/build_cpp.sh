#!/usr/bin/env bash
# Configures and builds the C++ tests (and benchmarks) into a build folder.
# usage: scripts/build_cpp.sh BUILD_DIR [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?build dir}; shift
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${CORVANE_BUILD_TYPE:-RelWithDebInfo} \
  -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$dir" -j"${CORVANE_JOBS:-$(nproc)}"
