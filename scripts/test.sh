#!/usr/bin/env bash
# Builds and runs every test.  scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
#   scripts/test.sh                         the normal build, in build/
#   scripts/test.sh build-asan -DFL_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
