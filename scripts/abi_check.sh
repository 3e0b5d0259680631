#!/usr/bin/env bash
# Compares the ABI of the built libraries, libflash_logger.so and libflash_logger_readout.so,
# each with its baseline kept in abi/ (abidiff, from abigail-tools). The libraries must be built
# with debug information (the RelWithDebInfo build of scripts/test.sh), so that the types of the
# exported functions can be compared.
#   scripts/abi_check.sh [BUILD_DIR]            compare (BUILD_DIR defaults to build)
#   scripts/abi_check.sh --update [BUILD_DIR]   write both baselines anew from BUILD_DIR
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
# Each library and its baseline: NAME (abi/NAME.abi) and where the build puts it.
libraries=("libflash_logger common/logging/libflash_logger.so"
           "libflash_logger_readout common/readout/libflash_logger_readout.so")
scripts/ensure_packages.sh abigail-tools
for entry in "${libraries[@]}"; do
  library="$build/${entry#* }"
  if [ ! -e "$library" ]; then
    echo "abi_check.sh: $library is not built" >&2
    exit 2
  fi
done

# dump LIBRARY OUTFILE: the library's ABI as abidw writes it, without paths of this machine, and
# only the types its exported operations reach (the read-out library holds all of the engine's).
dump() {
  abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-undefined-syms \
        --exported-interfaces-only --out-file "$2" "$1"
}
current=$(mktemp)
trap 'rm -f "$current" "$current.report"' EXIT
failed=0
for entry in "${libraries[@]}"; do
  baseline="abi/${entry%% *}.abi"
  library="$build/${entry#* }"
  if [ $update -eq 1 ]; then
    dump "$library" "$baseline"
    echo "wrote $baseline from $library"
    continue
  fi
  dump "$library" "$current"
  set +e
  abidiff --no-added-syms "$baseline" "$current" >"$current.report" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    cat "$current.report"
    echo "abi_check.sh: the ABI of $library is not compatible with $baseline" \
         "(abidiff status $status)" >&2
    failed=1
  else
    echo "ABI compatible with $baseline"
  fi
done
exit $failed
