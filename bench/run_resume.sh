#!/usr/bin/env bash
# Builds a release build and runs the start-up benchmark of resumeFlashLogger.
#   bench/run_resume.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the 64 GiB sparse image (a few hundred KiB on disk) goes
# to IMAGE_DIR (default $TMPDIR, else BUILD_DIR) and is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 6 --target resume_bench >/dev/null
"$build/bench/resume_bench" "${2:-${TMPDIR:-$build}}" "${3:-21}"
