#!/usr/bin/env bash
# The include check on a scratch tree: each include of the table is put into its file, and the
# check must name exactly the lines that break the rule, with their reason, and pass the rest.
#   tests/check_includes_test.sh CHECK_SCRIPT
set -euo pipefail
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

module="a header internal to the module (common/logging)"
engine="a header internal to the read-out library (common/readout)"
flashlog="flashlog includes only readout.h, flash_logger.h, tools/common, its own and system headers"
mkflashlog="mkflashlog includes only the public headers, tools/common, its own and system headers"
command="a command includes no other command's header"

# The headers of the tree.
for f in common/logging/flash_logger.h common/logging/CRC32.h common/logging/device_file.h \
         common/readout/readout.h common/readout/log_scan.h tools/common/words.h \
         tools/flashlog/cli_support.h tools/flashlog/salvage_export.h tools/flashlog/info.h \
         tools/mkflashlog/mkflashlog_sizes.h; do
  mkdir -p "$scratch/tree/$(dirname "$f")"
  : >"$scratch/tree/$f"
done

# FILE|INCLUDE|REASON: REASON empty where the include keeps the rule. Lines go into each file in
# the table's order, so each file's line numbers count from 1.
cases=(
  "common/logging/entries.cpp|\"device_file.h\"|"
  "common/logging/entries.cpp|\"log_scan.h\"|$engine"
  "common/readout/log_scan.cpp|\"device_file.h\"|"
  "tests/scan_test.cpp|\"log_scan.h\"|"
  "tests/scan_test.cpp|\"device_file.h\"|"
  "fuzz/harness.cpp|<log_scan.h>|"
  "bench/readout_card.cpp|\"device_file.h\"|"
  "tools/common/device_claim.cpp|\"log_scan.h\"|$engine"
  "tools/flashlog/verify.cpp|<flash_logger/readout.h>|"
  "tools/flashlog/verify.cpp|\"flash_logger.h\"|"
  "tools/flashlog/verify.cpp|\"words.h\"|"
  "tools/flashlog/verify.cpp|\"cli_support.h\"|"
  "tools/flashlog/verify.cpp|<CLI/CLI.hpp>|"
  "tools/flashlog/verify.cpp|<string>|"
  "tools/flashlog/export.cpp|\"salvage_export.h\"|"
  "tools/flashlog/info.cpp|\"info.h\"|"
  "tools/flashlog/main.cpp|\"info.h\"|"
  "tools/flashlog/list.cpp|\"salvage_export.h\"|$command"
  "tools/flashlog/list.cpp|\"info.h\"|$command"
  "tools/flashlog/list.cpp|\"log_scan.h\"|$engine"
  "tools/flashlog/list.cpp|<device_file.h>|$module"
  "tools/flashlog/list.cpp|<flash_logger/log_scan.h>|$engine"
  "tools/flashlog/list.cpp|\"../../common/readout/log_scan.h\"|$engine"
  "tools/flashlog/list.cpp|\"CRC32.h\"|$flashlog"
  "tools/flashlog/list.cpp|\"mkflashlog_sizes.h\"|$flashlog"
  "tools/flashlog/list.cpp|\"json.hpp\"|$flashlog"
  "tools/mkflashlog/mkflashlog.cpp|<flash_logger/readout.h>|"
  "tools/mkflashlog/mkflashlog.cpp|\"CRC32.h\"|"
  "tools/mkflashlog/mkflashlog.cpp|\"words.h\"|"
  "tools/mkflashlog/mkflashlog.cpp|\"mkflashlog_sizes.h\"|"
  "tools/mkflashlog/mkflashlog.cpp|\"device_file.h\"|$module"
  "tools/mkflashlog/mkflashlog.cpp|\"cli_support.h\"|$mkflashlog"
)
expected="$scratch/expected"
: >"$expected"
for c in "${cases[@]}"; do
  IFS='|' read -r file include reason <<<"$c"
  path="$scratch/tree/$file"
  mkdir -p "$(dirname "$path")"
  echo "#include $include" >>"$path"
  if [ -n "$reason" ]; then
    echo "$file:$(wc -l <"$path"): includes $include: $reason" >>"$expected"
  fi
done

failures=0
# The tree as built: exactly the expected lines, in the order of the files, and exit 1.
set +e
"$check" "$scratch/tree" >"$scratch/got" 2>&1
status=$?
set -e
sort -s -t: -k1,1 "$expected" >"$scratch/expected.sorted"
if [ $status -ne 1 ] || ! diff -u "$scratch/expected.sorted" "$scratch/got"; then
  echo "FAILED: the breaking includes (exit $status)"; failures=$((failures + 1))
fi

# Without the breaking lines the tree keeps the rule: exit 0.
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  sed -i "${rest%%:*}s/.*/\/\/ removed/" "$scratch/tree/$file"
done <"$expected"
if ! "$check" "$scratch/tree" >"$scratch/got" 2>&1 || ! grep -q '^include rule kept' "$scratch/got"; then
  echo "FAILED: the tree that keeps the rule"; cat "$scratch/got"; failures=$((failures + 1))
fi

# No source tree: exit 2, and said.
set +e
"$check" "$scratch/none" >/dev/null 2>"$scratch/got"
status=$?
set -e
if [ $status -ne 2 ] || ! grep -q 'no source tree' "$scratch/got"; then
  echo "FAILED: no source tree (exit $status)"; failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "the include check names exactly the lines that break the rule"
exit $failures
