#!/usr/bin/env bash
# The Python module's benchmark, against flashlog in the same run (no test: figures only).
#   bench/run_python.sh [BUILD_DIR [IMAGE_DIR [ROUNDS [PARTS]]]]
# BUILD_DIR defaults to build-release; the images go to IMAGE_DIR (default $TMPDIR, else /tmp)
# and are removed afterwards. PARTS: "payloads", "index" or both (the default), to run a part
# alone while working on it.
#
# 1. Every entry's payload of a closed 1 GiB card (block size 524288, 2000 full entries)
#    iterated in Python (card.entries(), each payload's bytes touched) against
#    `flashlog export CARD /dev/null`: interleaved rounds, page cache warm, the median of the
#    per-round ratios (target: at most 1.3); each round also shows the walk alone, timed inside
#    Python without the interpreter's start and the imports.
# 2. card.index() on a 1 GiB card of 512-byte blocks whose every slot holds an entry (2 million
#    entries) against `flashlog list --csv CARD | pandas.read_csv`: the wall time (target: at
#    most 3 s) and the maximum resident set (/usr/bin/time, Debian package time; target: at
#    most 500 MiB) of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/python-bench-XXXXXX")
rounds=${3:-5}
parts=${4:-payloads index}
trap 'rm -rf "$dir"' EXIT
python=${PYTHON:-/usr/bin/python3}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF -DFL_PYTHON=ON >/dev/null
cmake --build "$build" -j 3 --target flashlog readout_card flash_logger_python >/dev/null
flashlog=$build/tools/flashlog/flashlog
card=$build/bench/readout_card
export PYTHONPATH=$build/python
# The package's bytecode compiled beforehand, as an installed package has it (Debian compiles it
# at install), whether or not PYTHONDONTWRITEBYTECODE is set: the rounds time no compiling.
"$python" -m compileall -q "$build/python/flash_logger" >/dev/null
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 2; }
"$python" -c 'import pandas' 2>/dev/null || { echo "pandas is needed (python3-pandas)" >&2; exit 2; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wants() { [[ " $parts " == *" $1 "* ]]; }
if wants payloads; then "$card" "$dir/payloads.img" 1073741824 524288 2000 closed; fi
if wants index; then "$card" "$dir/full.img" 1073741824 512 all closed; fi

iterate='
import sys, time, flash_logger as fl
n = b = 0
t = time.perf_counter()
with fl.open_card(sys.argv[1]) as card:
    for e in card.entries():
        if e.payload is not None:
            n += 1
            b += len(e.payload)
print(n, b, "%.3f" % (time.perf_counter() - t))'
index='
import sys, flash_logger as fl
with fl.open_card(sys.argv[1]) as card:
    print(len(card.index()))'
read_csv='
import sys, pandas
print(len(pandas.read_csv(sys.stdin)))'

if wants payloads; then
echo "1 GiB card, block size 524288, 2000 full entries, closed: payloads in Python against flashlog export to /dev/null"
"$python" -c "$iterate" "$dir/payloads.img" >/dev/null  # warm the page cache
ratios=()
for ((r = 0; r < rounds; r++)); do
    t0=$(now); "$flashlog" export "$dir/payloads.img" /dev/null >/dev/null 2>&1 || true; t1=$(now)
    walked=$("$python" -c "$iterate" "$dir/payloads.img"); t2=$(now)
    f=$(elapsed "$t0" "$t1"); p=$(elapsed "$t1" "$t2")
    # The walk alone, without the interpreter's start and the imports.
    echo "  round $((r + 1)): flashlog $f s, Python $p s, $(ratio "$p" "$f")x (the walk alone ${walked##* } s)"
    ratios+=("$(ratio "$p" "$f")")
done
echo "  median ratio $(median "${ratios[@]}")x (target at most 1.3x)"
fi

wants index || exit 0
echo "1 GiB card, block size 512, every slot an entry, closed: card.index() against flashlog list --csv | pandas.read_csv"
"$python" -c "$index" "$dir/full.img" >/dev/null
times=() ; piped=()
for ((r = 0; r < rounds; r++)); do
    t0=$(now); "$python" -c "$index" "$dir/full.img" >/dev/null; t1=$(now)
    "$flashlog" list --csv "$dir/full.img" 2>/dev/null | "$python" -c "$read_csv" >/dev/null; t2=$(now)
    times+=("$(elapsed "$t0" "$t1")"); piped+=("$(elapsed "$t1" "$t2")")
    echo "  round $((r + 1)): index ${times[-1]} s, list --csv | read_csv ${piped[-1]} s"
done
echo "  median: index $(median "${times[@]}") s (target at most 3 s), list --csv | read_csv $(median "${piped[@]}") s"
/usr/bin/time -f "%M" -o "$dir/rss" "$python" -c "$index" "$dir/full.img" >/dev/null
echo "  card.index() maximum resident set: $(( $(cat "$dir/rss") / 1024 )) MiB (target at most 500 MiB)"
/usr/bin/time -f "%M" -o "$dir/rss" "$python" -c "$read_csv" < <("$flashlog" list --csv "$dir/full.img" 2>/dev/null) >/dev/null
echo "  pandas.read_csv of the listing: $(( $(cat "$dir/rss") / 1024 )) MiB; flashlog list:"
/usr/bin/time -f "%M" -o "$dir/rss" "$flashlog" list --csv "$dir/full.img" >/dev/null 2>&1 || true
echo "  $(( $(cat "$dir/rss") / 1024 )) MiB"
