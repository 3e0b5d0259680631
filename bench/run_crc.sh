#!/usr/bin/env bash
# Builds a release build and runs the CRC-32 benchmark: every path this machine can run, the
# dispatched calculateCRC32, ISA-L's crc32_gzip_refl, libdeflate's and zlib's crc32 and memcpy of
# the same buffer, at the lengths the module checksums on a card (block size - 4, from 512-byte
# blocks to 8 MiB ones), then the path the dispatcher chose and the ratios against ISA-L, zlib
# and memcpy.
#   bench/run_crc.sh [BUILD_DIR [google benchmark flags...]]
# BUILD_DIR defaults to build-release. ISA-L (libisal-dev) and libdeflate (libdeflate-dev) are
# installed first where they are missing, for this benchmark only; where that fails the
# benchmark says which one it lacks and runs without it. Without flags each case runs nine
# times, the cases interleaved in random order so that a burst of other load on the machine does
# not fall on one of them alone, and the summary uses the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
shift || true
scripts/ensure_packages.sh libisal-dev libdeflate-dev ||
  echo "could not install libisal-dev and libdeflate-dev: the benchmark runs without them"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target crc32_bench
if [ $# -eq 0 ]; then
  set -- --benchmark_repetitions=9 --benchmark_min_time=0.1 \
         --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
fi
"$build/bench/crc32_bench" "$@"
