#!/usr/bin/env bash
# The flash logger end to end, as a ground engineer would see it: build (release), format a
# 1 GiB sample card image with 512 KiB erase blocks, record 20 MiB of generated flight data onto
# it with `flashlog record`, show what is on the card, verify it, export it and compare the
# export with the data recorded.
#   scripts/demo.sh [WORKDIR]     WORKDIR defaults to a fresh directory under $TMPDIR
#   BUILD_DIR=... scripts/demo.sh to build somewhere other than build/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target mkflashlog flashlog
mkflashlog=$build/tools/mkflashlog
flashlog=$build/tools/flashlog/flashlog

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/flashlog-demo-XXXXXX")}
mkdir -p "$work"
card=$work/card.img
data=$work/flight-data.bin
export_file=$work/export.bin
trap 'echo "demo FAILED (files kept in $work)" >&2' ERR

step() { printf '\n== %s\n' "$*"; }

step "a sparse 1 GiB card image: $card"
rm -f "$card"
truncate -s 1073741824 "$card"

step "mkflashlog $card 1073741824 524288"
"$mkflashlog" "$card" 1073741824 524288

step "20 MiB of generated flight data: $data"
head -c 20971520 /dev/urandom >"$data"

step "flashlog record $card < $data"
"$flashlog" record "$card" <"$data"

step "flashlog info $card"
"$flashlog" info "$card"

step "flashlog verify $card"
"$flashlog" verify "$card"

step "flashlog export $card $export_file"
"$flashlog" export "$card" "$export_file"

step "cmp $data $export_file"
cmp "$data" "$export_file"

echo
echo "demo passed: the export of the card matches the $(stat -c %s "$data") bytes recorded (files in $work)"
