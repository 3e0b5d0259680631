#!/usr/bin/env bash
# The shared library exports exactly the operations its public headers declare with FL_API, all
# with C linkage, and the linker version script names the same set. For a static library
# (LIBRARY ending in .a) its global definitions are those operations.
#   tests/library_exports_test.sh LIBRARY VERSION_SCRIPT HEADER...
set -euo pipefail
library=$1 map=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

grep -h '^FL_API' "$@" | sed -E 's/^FL_API[^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/' \
  | sort -u >"$scratch/declared"
sed -n '/global:/,/local:/p' "$map" | grep -E '^ *[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' \
  | sort -u >"$scratch/listed"
if [[ $library == *.a ]]; then
  # A static library: its strong global definitions (the weak ones are the compiler's copies of
  # inline functions, which every object may hold).
  nm -g --defined-only "$library" | awk 'NF == 3 && $2 !~ /^[WVuvw]$/ {print $3}' \
    | sort -u >"$scratch/exported"
else
  nm -D --defined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$scratch/exported"
fi

status=0
if [ ! -s "$scratch/declared" ]; then
  echo "no FL_API declaration found in $*"; status=1
fi
if ! diff -u "$scratch/declared" "$scratch/listed"; then
  echo "the version script $map does not list exactly the declared operations"; status=1
fi
if ! diff -u "$scratch/declared" "$scratch/exported"; then
  echo "$library does not export exactly the declared operations"; status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <"$scratch/exported") operations exported, all with C linkage"
exit $status
