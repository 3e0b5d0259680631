#!/usr/bin/env bash
# Compares the ABI of a built libflash_logger.so with the baseline kept in abi/ (abidiff, from
# abigail-tools). The library must be built with debug information (the RelWithDebInfo build of
# scripts/test.sh), so that the types of the exported functions can be compared.
#   scripts/abi_check.sh [BUILD_DIR]            compare (BUILD_DIR defaults to build)
#   scripts/abi_check.sh --update [BUILD_DIR]   write the baseline anew from BUILD_DIR
# Added functions are compatible and pass. Anything else abidiff reports (a removed function or
# variable, a changed function type, a changed record type reachable from an exported function, a
# new soname) fails with abidiff's report. After an intended incompatible change, which comes with
# a new major version, run --update and commit the new baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
build=${1:-build}
baseline=abi/libflash_logger.abi
library="$build/common/logging/libflash_logger.so"
scripts/ensure_packages.sh abigail-tools
if [ ! -e "$library" ]; then
  echo "abi_check.sh: $library is not built" >&2
  exit 2
fi

dump() {  # dump OUTFILE: the library's ABI as abidw writes it, without paths of this machine
  abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-undefined-syms \
        --out-file "$1" "$library"
}
if [ $update -eq 1 ]; then
  dump "$baseline"
  echo "wrote $baseline from $library"
  exit 0
fi

current=$(mktemp)
trap 'rm -f "$current"' EXIT
dump "$current"
set +e
abidiff --no-added-syms "$baseline" "$current" >"$current.report" 2>&1
status=$?
set -e
if [ $status -ne 0 ]; then
  cat "$current.report"
  rm -f "$current.report"
  echo "abi_check.sh: the ABI of $library is not compatible with $baseline" \
       "(abidiff status $status)" >&2
  exit 1
fi
rm -f "$current.report"
echo "ABI compatible with $baseline"
