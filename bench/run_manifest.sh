#!/usr/bin/env bash
# The cost of the chain of custody: `flashlog export` of a closed 1 GiB card (block size 524288,
# 2044 full entries) with --manifest --index against the same export without them, interleaved
# in the same run, page cache warm; the figure is the median of the per-round ratios (target:
# at most 1.5). The digests of OUTFILE, the index and the log area are taken on threads beside
# the export, and the index's per-entry digests by the read-out library on worker threads of its
# own from the pieces it writes, so the card is read once either way.
#   bench/run_manifest.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the image and the outputs go to IMAGE_DIR (default
# $TMPDIR, else /tmp) and are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/manifest-XXXXXX")
rounds=${3:-5}
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 3 --target flashlog readout_card >/dev/null
flashlog=$build/tools/flashlog/flashlog
card=$build/bench/readout_card

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
settle() { rm -f "$dir"/out.bin "$dir"/index.jsonl "$dir"/manifest.json; sync; }

img=$dir/closed.img
"$card" "$img" 1073741824 524288 2044 closed
cat "$img" >/dev/null  # page cache warm
plain=() custody=() ratios=()
for ((r = 0; r < rounds; ++r)); do
    settle
    p=$(timed "$flashlog" export "$img" "$dir/out.bin")
    settle
    c=$(timed "$flashlog" export "$img" "$dir/out.bin" --index "$dir/index.jsonl" \
                  --manifest "$dir/manifest.json")
    plain+=("$p") custody+=("$c")
    ratios+=("$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.3f", b / a }')")
done
settle
echo "export of a closed 1 GiB card: plain median $(median "${plain[@]}") s, with --manifest --index $(median "${custody[@]}") s"
echo "with --manifest --index against without: median $(median "${ratios[@]}")x (rounds: ${ratios[*]})"
