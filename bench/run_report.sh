#!/usr/bin/env bash
# flashlog report's figures: on a sparse card of 512-byte blocks (64 GiB, 134 million slots, by
# default; GIB=N for another size), fresh and with a short closed log, the page's size, the
# report's time against verify's on the same card (interleaved, page cache warm, the median of
# the per-round ratios) and the time headless Chromium takes to load and draw the page.
#   bench/run_report.sh [BUILD_DIR [IMAGE_DIR [ROUNDS]]]
# BUILD_DIR defaults to build-release; the card goes to IMAGE_DIR (default $TMPDIR, else /tmp)
# and is removed afterwards. Chromium through Debian's python3-selenium and chromium-driver.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/report-XXXXXX")
rounds=${3:-3}
gib=${GIB:-64}
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 3 --target flashlog mkflashlog >/dev/null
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

card=$dir/card.img
truncate -s "${gib}G" "$card"
"$mkflashlog" "$card" $((gib << 30)) 512 >/dev/null
for state in fresh closed; do
    if [ "$state" = closed ]; then
        head -c $((20 * 480)) /dev/urandom | "$flashlog" record "$card" --entry-size 480 >/dev/null
    fi
    "$flashlog" verify "$card" >/dev/null 2>&1 || true  # warm the page cache
    ratios=()
    for ((r = 0; r < rounds; r++)); do
        v=$(seconds "$flashlog" verify "$card")
        p=$(seconds "$flashlog" report "$card" "$dir/report.html")
        ratios+=("$(echo "$p / $v" | bc -l)")
        printf '%s round %d: verify %.1f s, report %.1f s\n' "$state" "$r" "$v" "$p"
    done
    size=$(stat -c %s "$dir/report.html")
    ratio=$(printf '%s\n' "${ratios[@]}" | median)
    printf '%s %d GiB card: page %d bytes (%.2f MB), report/verify %.2f (median of %d)\n' \
        "$state" "$gib" "$size" "$(echo "$size / 1000000" | bc -l)" "$ratio" "$rounds"
    printf '%s: Chromium loads and draws the page in %s s\n' "$state" "$(render "$dir/report.html")"
done
