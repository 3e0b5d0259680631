#!/usr/bin/env bash
# Builds a release build and runs the CRC-32 benchmark: every path this machine can run,
# the dispatched calculateCRC32, zlib's crc32 and memcpy of the same buffer, on 512 KiB and
# 4 KiB buffers, then the path the dispatcher chose and the ratios against zlib and memcpy.
#   bench/run_crc.sh [BUILD_DIR [google benchmark flags...]]
# BUILD_DIR defaults to build-release. Without flags each case runs five times, the cases
# interleaved in random order so that a burst of other load on the machine does not fall on one
# path alone, and the summary uses the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target crc32_bench
if [ $# -eq 0 ]; then
  set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
         --benchmark_report_aggregates_only=true
fi
"$build/bench/crc32_bench" "$@"
