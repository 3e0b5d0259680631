#!/usr/bin/env bash
# The read-out benchmark: what flashlog reads from a card, and export's time against dd.
#   [PART=figures|rest|export] [CARD_GIB=N] [EXPORT_ROUNDS=N] bench/run_readout.sh [BUILD_DIR [IMAGE_DIR [ROUNDS [BIG]]]]
# BUILD_DIR defaults to build-release; the images go to IMAGE_DIR (default $TMPDIR, else /tmp)
# and are removed afterwards. BIG=0 leaves out the 64 GiB sparse card.
#
# Bytes read are counted with strace on the device's descriptors (pread64 results), against the
# blocks the command must read: a closed log its entries, an open log the whole log area.
# Times: export and `dd bs=1M` copying the same card to a file (plain, and with conv=fsync, as
# the export syncs its output before it renames it into place), interleaved, page cache warm;
# the figure is the median of the per-round ratios (PART=export: these alone, with the bytes
# read). Memory: the maximum resident set
# (/usr/bin/time, Debian package time) on a card of 512-byte blocks whose every slot is written
# (1 GiB, FULL_GIB=N for another size), and on a 64 GiB sparse card with 512-byte blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/readout-XXXXXX")
rounds=${3:-5}
big=${4:-1}
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 3 --target flashlog readout_card >/dev/null
flashlog=$build/tools/flashlog/flashlog
card=$build/bench/readout_card
command -v strace >/dev/null || { echo "strace is needed (Debian package strace)" >&2; exit 2; }
[ "$big" = 0 ] || [ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 2; }

# Bytes `flashlog ARGS...` reads from IMAGE through the descriptors it opens on it, on any of
# its threads (the pass reads the card on a thread of its own): strace -f, whose calls that
# another thread interrupts come in two lines, "<unfinished ...>" and "<... resumed>".
bytes_read() {
    local image=$1; shift
    strace -f -qq -e trace=openat,pread64,read,close -e signal=none -s 0 -o "$dir/trace" \
        "$flashlog" "$@" >/dev/null 2>&1 || true
    awk -v img="$image" '
        { pid = $1; sub(/^[0-9]+ +/, "") }
        /^<\.\.\. [a-z0-9]+ resumed>/ { $0 = pending[pid] $0; delete pending[pid] }
        / <unfinished \.\.\.>$/ { pending[pid] = $0; next }
        /^openat\(/ { if (index($0, "\"" img "\"") && match($0, /= [0-9]+$/))
                          dev[substr($0, RSTART + 2)] = 1; next }
        /^close\(/  { split($0, a, /[(,)]/); delete dev[a[2]]; next }
        /^(pread64|read)\(/ { split($0, a, /[(,]/);
                     if ((a[2] in dev) && match($0, /= [0-9]+$/)) sum += substr($0, RSTART + 2) }
        END { printf "%d\n", sum }' "$dir/trace"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# `flashlog CMD IMAGE` (export: to OUTFILE), for each CMD, printed after LABEL: its maximum
# resident set, or its wall time (`seconds`).
peak_mib() {
    local label=$1 image=$2 outfile=$3; shift 3
    for cmd in "$@"; do
        local args=("$image"); [ "$cmd" = export ] && args+=("$outfile")
        /usr/bin/time -f "%M" -o "$dir/rss" "$flashlog" "$cmd" "${args[@]}" >/dev/null 2>&1 || true
        echo "$label: $cmd $(( $(cat "$dir/rss") / 1024 )) MiB"
        rm -f "$dir/out.bin"
    done
}
seconds() {
    local label=$1 image=$2 outfile=$3; shift 3
    for cmd in "$@"; do
        local args=("$image"); [ "$cmd" = export ] && args+=("$outfile")
        local t0 t1; t0=$(now); "$flashlog" "$cmd" "${args[@]}" >/dev/null || true; t1=$(now)
        echo "$label: $cmd $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
        rm -f "$dir/out.bin"
    done
}
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The read-out against the device's speed: on cards of CARD_GIB GiB (default 8) in 512-byte,
# 4 KiB, 64 KiB and 512 KiB blocks, fresh (sparse) and full (every slot an entry, the log never
# closed), `verify`, `list --csv`, `export` and `export --salvage` to /dev/null each timed
# against `dd bs=1M` of the card to /dev/null, interleaved, page cache warm: the medians of the
# rounds' times, and their ratio. Then the read and write system calls of each (strace -c -f)
# per GiB the command moved (the log area read, and what it wrote). PART=figures runs this part
# alone; PART=rest leaves it out.
figures() {
    local gib=${CARD_GIB:-8}
    local size=$(( gib * 1024 * 1024 * 1024 ))
    echo "figures: $gib GiB cards, medians of $rounds rounds, against dd bs=1M to /dev/null"
    for fbs in 512 4096 65536 524288; do
        for state in fresh full; do
            local img=$dir/figures.img
            if [ $state = fresh ]; then "$card" "$img" $size $fbs 0 fresh
            else "$card" "$img" $size $fbs all open; fi
            cat "$img" >/dev/null
            local copy=() v=() l=() e=() s=()
            for ((r = 0; r < rounds; ++r)); do
                copy+=("$(timed dd if="$img" of=/dev/null bs=1M status=none)")
                v+=("$(timed "$flashlog" verify "$img")")
                l+=("$(timed_out "$flashlog" list "$img" --csv)")
                e+=("$(timed "$flashlog" export "$img" /dev/null)")
                s+=("$(timed "$flashlog" export "$img" /dev/null --salvage)")
            done
            local md; md=$(median "${copy[@]}")
            local line="block size $fbs, $state: dd $md s"
            local name runs
            for name in verify list export salvage; do
                case $name in
                    verify) runs=("${v[@]}") ;; list) runs=("${l[@]}") ;;
                    export) runs=("${e[@]}") ;; salvage) runs=("${s[@]}") ;;
                esac
                local m; m=$(median "${runs[@]}")
                line+="; $name $m s ($(ratio "$m" "$md")x)"
            done
            echo "$line"
            line="block size $fbs, $state: system calls per GiB moved (reads/writes)"
            for name in verify list export salvage; do
                local args=(verify "$img")
                case $name in
                    list) args=(list "$img" --csv) ;;
                    export) args=(export "$img" /dev/null) ;;
                    salvage) args=(export "$img" /dev/null --salvage) ;;
                esac
                line+="; $name $(calls_per_gib "$img" "${args[@]}")"
            done
            echo "$line"
            rm -f "$img"
        done
    done
}
timed() { local t0 t1; t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
# The same with standard output a file (list writes its rows there; /dev/null would hide them).
timed_out() { local t0 t1; t0=$(now); "$@" >"$dir/rows" 2>/dev/null || true; t1=$(now); rm -f "$dir/rows"; awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
# "R/W": the read (read, pread64) and write (write, pwrite64, pwritev) calls of `flashlog ARGS`
# on IMAGE per GiB it moved: the bytes the calls returned, read and written, of every file.
calls_per_gib() {
    local image=$1; shift
    strace -f -qq -e trace=read,pread64,write,pwrite64,pwritev -e signal=none -s 0 \
        -o "$dir/trace" "$flashlog" "$@" >"$dir/rows" 2>/dev/null || true
    rm -f "$dir/rows"
    awk '
        { sub(/^[0-9]+ +/, "") }
        /^<\.\.\. [a-z0-9]+ resumed>/ { $0 = "resumed" $0 }
        / <unfinished \.\.\.>$/ { next }
        match($0, /= [0-9]+$/) {
            n = substr($0, RSTART + 2)
            if ($0 ~ /^(read|pread64)\(/ || $0 ~ /^resumed<\.\.\. (read|pread64) /) { r++; moved += n }
            else if ($0 ~ /^(write|pwrite64|pwritev)\(/ || $0 ~ /^resumed<\.\.\. (write|pwrite64|pwritev) /) { w++; moved += n }
        }
        END { g = moved / 1073741824; if (g < 1) g = 1; printf "%.0f/%.0f", r / g, w / g }' "$dir/trace"
}

case ${PART:-all} in rest | export) ;; *) figures ;; esac
[ "${PART:-all}" != figures ] || exit 0

bs=524288
size=1073741824
for state in closed open; do
    "$card" "$dir/$state.img" $size $bs 2000 $state
done
"$card" "$dir/fresh.img" $size $bs 0 fresh
slots=$(( (size / bs) - 4 ))

echo "1 GiB card, block size $bs, 2000 full entries ($slots slots)"
b=$(bytes_read "$dir/closed.img" export "$dir/closed.img" "$dir/out.bin")
echo "export, closed log: $b bytes read, $(ratio "$b" $((2000 * bs)))x its 2000 entry blocks"
b=$(bytes_read "$dir/open.img" export "$dir/open.img" "$dir/out.bin")
echo "export, log never closed: $b bytes read, $(ratio "$b" $((slots * bs)))x the log area"
b=$(bytes_read "$dir/fresh.img" info "$dir/fresh.img")
echo "info, fresh card: $b bytes read ($(ratio "$b" 1048576) MiB)"

# Export against `dd bs=1M` of the same card to a file in the same directory: plain (its copy
# left in the page cache, written back later, outside its time) and with conv=fsync (synced
# before it ends, as the export syncs its staged file before the rename, which is part of its
# cost). EXPORT_ROUNDS rounds (default 11), the card in the page cache (read once before); each
# round times the three in one of the six orders in turn, so that none always runs first or
# after the same one, and each copy after the same settling: the copy before it removed and
# `sync` run, so that none is timed while another's pages are written back. Every timed copy
# thus starts just after 1 GiB of page cache was freed (an untimed export goes first): on a
# virtual machine that hands freed pages back to its host, a copy given pages the host must
# supply again runs several times slower (a plain dd 0.4 s or 2 to 10 s), and what ran before
# decides which. The figures are medians, of the per-round ratios and of each copy's times.
copy_once() {
    rm -f "$dir/copy.bin" "$dir/out.bin"
    sync
    local t0 t1
    t0=$(now)
    case $1 in
        dd) dd if="$2" of="$dir/copy.bin" bs=1M status=none ;;
        dd-fsync) dd if="$2" of="$dir/copy.bin" bs=1M conv=fsync status=none ;;
        export) "$flashlog" export "$2" "$dir/out.bin" >/dev/null ;;
    esac
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
orders=("dd dd-fsync export" "export dd dd-fsync" "dd-fsync export dd"
        "dd export dd-fsync" "export dd-fsync dd" "dd-fsync dd export")
export_rounds=${EXPORT_ROUNDS:-11}
for state in closed open; do
    img=$dir/$state.img
    cat "$img" >/dev/null  # page cache warm
    copy_once export "$img" >/dev/null
    plain=() synced=() t_dd=() t_sync=() t_export=()
    for ((r = 0; r < export_rounds; ++r)); do
        for kind in ${orders[r % 6]}; do
            t=$(copy_once "$kind" "$img")
            case $kind in dd) d=$t ;; dd-fsync) f=$t ;; export) e=$t ;; esac
        done
        t_dd+=("$d") t_sync+=("$f") t_export+=("$e")
        plain+=("$(ratio "$e" "$d")") synced+=("$(ratio "$e" "$f")")
    done
    rm -f "$dir/copy.bin" "$dir/out.bin"
    sync
    echo "export against dd, $state log: median $(median "${plain[@]}")x (rounds: ${plain[*]})"
    echo "export against dd conv=fsync, $state log: median $(median "${synced[@]}")x (rounds: ${synced[*]})"
    me=$(median "${t_export[@]}") md=$(median "${t_dd[@]}") mf=$(median "${t_sync[@]}")
    echo "times, $state log, medians of $export_rounds rounds: export $me s, dd $md s, dd conv=fsync $mf s (ratios of the medians $(ratio "$me" "$md")x and $(ratio "$me" "$mf")x)"
done
rm -f "$dir"/*.img
[ "${PART:-all}" != export ] || exit 0

# The checks on every core: verify and export to /dev/null of a card whose every slot holds an
# entry (1 GiB, THREADS_GIB=N for another size), on one thread (FLASHLOG_THREADS=1) against the
# default (the host's cores, at most 6 checking threads), interleaved with dd bs=1M to
# /dev/null, page cache warm; medians of the rounds' times.
threads_size=$(( ${THREADS_GIB:-1} * 1024 * 1024 * 1024 ))
echo "${THREADS_GIB:-1} GiB card, every slot written, log never closed: 1 thread against $(nproc) cores"
for tbs in 512 4096 65536; do
    "$card" "$dir/threads.img" $threads_size $tbs all open
    cat "$dir/threads.img" >/dev/null
    for cmd in verify export; do
        args=("$dir/threads.img"); [ "$cmd" = export ] && args+=(/dev/null)
        one=() many=() copy=()
        for ((r = 0; r < rounds; ++r)); do
            copy+=("$(timed dd if="$dir/threads.img" of=/dev/null bs=1M status=none)")
            one+=("$(FLASHLOG_THREADS=1 timed "$flashlog" "$cmd" "${args[@]}")")
            many+=("$(timed "$flashlog" "$cmd" "${args[@]}")")
        done
        m1=$(median "${one[@]}") mn=$(median "${many[@]}") md=$(median "${copy[@]}")
        echo "block size $tbs, $cmd: 1 thread ${m1} s, default ${mn} s ($(ratio "$m1" "$mn")x faster); dd ${md} s (1 thread $(ratio "$m1" "$md")x dd, default $(ratio "$mn" "$md")x dd)"
    done
done
rm -f "$dir/threads.img"

# Memory that grows with the entries: a card whose every slot holds an entry, 512-byte blocks.
# FULL_GIB sets its size (default 1: 2 million slots; 64 needs 64 GiB of disk and minutes).
full_size=$(( ${FULL_GIB:-1} * 1024 * 1024 * 1024 ))
echo "${FULL_GIB:-1} GiB card, block size 512, every slot written: memory (maximum resident set)"
for state in open closed; do
    "$card" "$dir/full.img" $full_size 512 all $state
    # A card above 8 GiB exports to /dev/null: its payloads would not fit beside it.
    outfile=$dir/out.bin; [ "${FULL_GIB:-1}" -gt 8 ] && outfile=/dev/null
    peak_mib "$state" "$dir/full.img" "$outfile" info verify list export
done
rm -f "$dir/full.img"

if [ "$big" != 0 ]; then
    big_size=$((64 * 1024 * 1024 * 1024))
    echo "64 GiB sparse card, block size $bs"
    "$card" "$dir/big.img" $big_size $bs 0 fresh
    seconds fresh "$dir/big.img" "$dir/out.bin" info verify export
    b=$(bytes_read "$dir/big.img" info "$dir/big.img")
    echo "fresh: info reads $b bytes"
    t0=$(now); dd if="$dir/big.img" of=/dev/null bs=1M status=none; t1=$(now)
    echo "fresh: dd to /dev/null $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
    "$card" "$dir/big.img" $big_size $bs 20 closed
    seconds "20 entries closed" "$dir/big.img" "$dir/out.bin" info verify export
    # 134 million slots: the bound is 64 MiB beyond one block buffer, whatever the card holds.
    echo "64 GiB sparse card, block size 512: memory (maximum resident set)"
    for state in fresh closed; do
        "$card" "$dir/big.img" $big_size 512 20 $state
        label=fresh; [ $state = closed ] && label="20 entries closed"
        peak_mib "$label" "$dir/big.img" "$dir/out.bin" info verify export
    done
fi
