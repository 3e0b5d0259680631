#!/usr/bin/env bash
# Builds a release build and runs the dump benchmark.
#   bench/run_dump.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the 1 GiB sparse image goes to IMAGE_DIR (default $TMPDIR,
# else /tmp) and is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dump_bench
"$build/bench/dump_bench" "${2:-${TMPDIR:-/tmp}}" "${3:-5}"
