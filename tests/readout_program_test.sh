#!/usr/bin/env bash
# Programs on the read-out library that link the module beside it (tests/package/readout.c
# built with FLR_WITH_MODULE, once on both shared libraries and once on both static ones): each
# keeps its own copy of the module, so both link without a clash and read a fresh card alike,
# and an unformatted card is refused through the C interface with the library's words.
#   tests/readout_program_test.sh MKFLASHLOG PROGRAM...
set -euo pipefail
mkflashlog=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
truncate -s 8M "$scratch/card.img" "$scratch/blank.img"
"$mkflashlog" "$scratch/card.img" 8388608 65536 >/dev/null

failures=0
for program in "$@"; do
  name=$(basename "$program")
  set +e
  "$program" "$scratch/card.img" >"$scratch/out" 2>&1
  status=$?
  set -e
  printf 'result: sound\nslots: 96\n' >"$scratch/expected"
  if [ $status -ne 0 ] || ! grep -q '^flash_logger_readout [0-9]*\.[0-9]*\.[0-9]* (module ' "$scratch/out" \
     || ! tail -n 2 "$scratch/out" | diff -u "$scratch/expected" -; then
    echo "FAILED: $name on a fresh card (exit $status)"; cat "$scratch/out"; failures=$((failures + 1))
  fi
  set +e
  "$program" "$scratch/blank.img" >"$scratch/out" 2>&1
  status=$?
  set -e
  if [ $status -ne 2 ] || ! grep -q '(not formatted)$' "$scratch/out"; then
    echo "FAILED: $name on an unformatted card (exit $status)"; cat "$scratch/out"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "$# programs read the cards through the library beside the module"
exit $failures
