#!/usr/bin/env bash
# A real block device: attaches an image file as a loop device, formats it with mkflashlog (size
# from blockdev), records data onto it, verifies and exports it with flashlog through the device
# node, and checks that the bytes reached the image file after detaching. Needs root and a
# working losetup; otherwise it reports itself skipped (exit 77).
#   loop_device_test.sh MKFLASHLOG FLASHLOG
set -euo pipefail
mkflashlog=$1
flashlog=$2

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to attach a loop device"
command -v losetup >/dev/null && command -v blockdev >/dev/null || skip "no losetup or blockdev"

work=$(mktemp -d "${TMPDIR:-/tmp}/flashlog-loop.XXXXXX")
device=""
cleanup() {
  if [ -n "$device" ]; then losetup -d "$device" || echo "could not detach $device" >&2; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 2 MiB of reserved regions and 6 MiB of log area: 1536 entry slots of 4 KiB.
image="$work/card.img"
truncate -s 8M "$image"
device=$(losetup --find --show "$image" 2>"$work/losetup.err") ||
  { device=""; skip "losetup cannot attach here: $(cat "$work/losetup.err")"; }
echo "attached $image as $device"

fail() { echo "FAILED: $*" >&2; exit 1; }
size=$(blockdev --getsize64 "$device")
[ "$size" -eq 8388608 ] || fail "blockdev reports $size bytes"

"$mkflashlog" "$device" "$size" 4096 >"$work/format.out" || fail "mkflashlog exited $?"
grep -qx "ret from writeLH 0" "$work/format.out" || fail "formatting: $(tail -3 "$work/format.out")"

# 100000 bytes of varied text: 25 entries of 4000 bytes (each slot holds up to 4064).
seq 1 30000 >"$work/numbers"
head -c 100000 "$work/numbers" >"$work/data"
"$flashlog" record "$device" --entry-size 4000 <"$work/data" >"$work/record.out" ||
  fail "flashlog record exited $?: $(cat "$work/record.out")"
"$flashlog" verify "$device" >"$work/verify.out" ||
  fail "flashlog verify exited $?: $(cat "$work/verify.out")"
"$flashlog" export "$device" "$work/exported" >"$work/export.out" ||
  fail "flashlog export exited $?: $(cat "$work/export.out")"
cmp "$work/data" "$work/exported" || fail "exported data differs from what was recorded"

# The module's own dump reads the same entries back through the node.
"$flashlog" dump "$device" "$work/dumped" >"$work/dump.out" ||
  fail "flashlog dump exited $?: $(cat "$work/dump.out")"
cmp "$work/data" "$work/dumped" || fail "dumped data differs from what was recorded"

# Detach, then read the backing file: the housekeeping record at byte 0 is the closed log's
# (magic D2 04 00 00, closed 1 at byte 28, entry count 25 at byte 36), little-endian.
losetup -d "$device"
device=""
record=$(od -An -tx1 -v -N40 "$image" | tr -s ' \n' ' ')
magic=$(echo "$record" | cut -d' ' -f2-5)
closed=$(echo "$record" | cut -d' ' -f30-33)
count=$(echo "$record" | cut -d' ' -f38-41)
[ "$magic" = "d2 04 00 00" ] || fail "magic on the image is $magic"
[ "$closed" = "01 00 00 00" ] || fail "closed field on the image is $closed"
[ "$count" = "19 00 00 00" ] || fail "entry count on the image is $count"
# Entry 0 in slot 0 (block 512, byte 2097152): its first payload bytes are the data's.
[ "$(od -An -c -N8 -j 2097152 "$image")" = "$(od -An -c -N8 "$work/data")" ] ||
  fail "entry 0 is not at byte 2097152 of the image"
echo "loop device: formatted, recorded 25 entries, verified, exported and dumped through the node"
