#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each one for a bounded time.
#   scripts/fuzz.sh                  every target for FUZZ_SECONDS seconds (default 12: a minute)
#   scripts/fuzz.sh --long           every target for FUZZ_SECONDS seconds (default 600)
#   FUZZ_TARGETS="dump entry" scripts/fuzz.sh       only the named targets
# Time, not a number of runs, bounds each target, so a slower machine runs fewer inputs in the
# same time. The seed corpus is made afresh from real images (fuzz_make_seeds); what the fuzzer
# adds is kept in build-fuzz/corpus/<target> for the next run. A crash, leak or failed check
# stops the target and is saved as build-fuzz/artifacts/<target>-crash-<hash>: copy it to
# fuzz/regressions/<target>/ so that fuzz_regression_test replays it from then on.
# Exit status 0 when no target found anything. The last line gives the executions run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-12}
if [ "${1:-}" = "--long" ]; then
  seconds=${FUZZ_SECONDS:-600}
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/deps.sh
# clang and its runtime libraries: libFuzzer, and the sanitizers for clang.
scripts/ensure_packages.sh clang libclang-rt-14-dev

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFL_SANITIZE=ON -DFL_FUZZ=ON -DFL_WERROR=ON -DFL_BUILD_TESTS=OFF -DFL_BUILD_BENCH=OFF \
  -DFL_BUILD_TOOLS_FLASHLOG=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

targets=${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* | grep -v make_seeds | sed 's/^fuzz_//' | tr '\n' ' ')}
seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" 2>/dev/null
mkdir -p "$build/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
total=0
failed=()
for t in $targets; do
  corpus="$build/corpus/$t"
  log="$build/fuzz-$t.log"
  mkdir -p "$corpus"
  # Inputs are compact images (fuzz/compact_image.h): 16 KiB holds a housekeeping record, the
  # history chunk and a few entry blocks of the seeds' small geometries. The malloc limit lets
  # the dump allocate the 4 GiB block buffer a damaged record may ask for.
  # The saved crash inputs join the seeds: the fuzzer starts from what once broke.
  inputs=("$corpus" "$seeds")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  status=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
    -rss_limit_mb=2048 -malloc_limit_mb=4600 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  total=$((total + runs))
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    echo "fuzz_$t: FAILED after $runs executions (status $status); see $log"
    grep -E "ERROR|SUMMARY|fuzz check failed|Test unit written" "$log" | head -5 || true
  else
    echo "fuzz_$t: $runs executions in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs"
  fi
done
echo "fuzz: ${total} executions in all, ${#failed[@]} targets failed"
[ ${#failed[@]} -eq 0 ]
