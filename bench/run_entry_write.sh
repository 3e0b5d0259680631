#!/usr/bin/env bash
# Builds a release build and runs the entry write benchmark.
#   bench/run_entry_write.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the 16 MiB image goes to IMAGE_DIR (default $TMPDIR, else
# BUILD_DIR) and is removed afterwards. ROUNDS defaults to 1000: the system-wide sync in both
# sides swings with whatever else the machine writes, and fewer rounds leave the median to it.
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target entry_write_bench
"$build/bench/entry_write_bench" "${2:-${TMPDIR:-$build}}" "${3:-1000}"
