#!/usr/bin/env bash
# flashlog report's figures: on a sparse card of 512-byte blocks (64 GiB, 134 million slots, by
# default; GIB=N for another size), fresh and with a short closed log, the page's size, the
# report's time against verify's on the same card (interleaved, page cache warm, the median of
# the per-round ratios) and the time headless Chromium takes to load and draw the page.
# PART=full instead: cards whose every slot holds an entry (FULL_GIB=2 GiB of 512-byte blocks,
# 4 million entries, by default), closed and never closed, the report's time against verify's
# the same way (5 rounds by default); there the walks over the slot table cost the most.
#   [PART=sparse|full] bench/run_report.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the card goes to IMAGE_DIR (default $TMPDIR, else /tmp)
# and is removed afterwards. Chromium through Debian's python3-selenium and chromium-driver.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/report-XXXXXX")
part=${PART:-sparse}
rounds=${3:-$([ "$part" = full ] && echo 5 || echo 3)}
gib=${GIB:-64}
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 3 --target flashlog mkflashlog readout_card >/dev/null
flashlog=$build/tools/flashlog/flashlog
mkflashlog=$build/tools/mkflashlog

seconds() {  # the wall time of a command, its output dropped
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

render() {  # seconds Chromium takes from the request to the page loaded and drawn
    /usr/bin/python3 - "$1" <<'PY'
import sys, time
from selenium import webdriver
o = webdriver.ChromeOptions()
for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1200,1600'):
    o.add_argument(a)
d = webdriver.Chrome(options=o)
try:
    start = time.monotonic()
    d.get('file://' + sys.argv[1])
    d.execute_script('return window.flashlogReport.data.schema_version')
    print('%.2f' % (time.monotonic() - start))
finally:
    d.quit()
PY
}

# Report and verify on CARD, interleaved, page cache warm: each round's times, then the median
# of the per-round ratios.
compare() {
    local name=$1 card=$2 ratios=() r v p
    "$flashlog" verify "$card" >/dev/null 2>&1 || true  # warm the page cache
    for ((r = 0; r < rounds; r++)); do
        v=$(seconds "$flashlog" verify "$card")
        p=$(seconds "$flashlog" report "$card" "$dir/report.html")
        ratios+=("$(echo "$p / $v" | bc -l)")
        printf '%s round %d: verify %.2f s, report %.2f s\n' "$name" "$r" "$v" "$p"
    done
    printf '%s: report/verify %.2f (median of %d)\n' "$name" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$rounds"
}

if [ "$part" = full ]; then
    full=${FULL_GIB:-2}
    for state in closed open; do
        "$build/bench/readout_card" "$dir/full.img" $((full << 30)) 512 all "$state" >/dev/null
        compare "full $full GiB $state" "$dir/full.img"
        rm -f "$dir/full.img"
    done
    exit 0
fi

card=$dir/card.img
truncate -s "${gib}G" "$card"
"$mkflashlog" "$card" $((gib << 30)) 512 >/dev/null
for state in fresh closed; do
    if [ "$state" = closed ]; then
        head -c $((20 * 480)) /dev/urandom | "$flashlog" record "$card" --entry-size 480 >/dev/null
    fi
    compare "$state $gib GiB" "$card"
    size=$(stat -c %s "$dir/report.html")
    printf '%s %d GiB card: page %d bytes (%.2f MB)\n' \
        "$state" "$gib" "$size" "$(echo "$size / 1000000" | bc -l)"
    printf '%s: Chromium loads and draws the page in %s s\n' "$state" "$(render "$dir/report.html")"
done
