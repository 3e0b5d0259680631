#!/usr/bin/env bash
# Checks who includes whom across the source tree, and fails naming each file and line that
# includes across the rule:
#   scripts/check_includes.sh [ROOT]          (ROOT defaults to the source tree of this script)
# - the module's internal headers (every header of common/logging/ but flash_logger.h and
#   CRC32.h) are included only from common/logging/, common/readout/, tests/, fuzz/ and bench/;
# - the read-out engine's headers (every header of common/readout/ but readout.h) only from
#   common/readout/, tests/, fuzz/ and bench/;
# - a file of tools/flashlog/ includes only readout.h, flash_logger.h, the headers of
#   tools/common/, its own folder's headers, and system and third-party headers (<...>); a
#   command file (info.cpp, verify.cpp, export.cpp, list.cpp, dump.cpp, hours.cpp, record.cpp)
#   includes no other command's header (<command>.h; salvage_export.h is export's);
# - a file of tools/mkflashlog/ includes only the public headers (readout.h, flash_logger.h,
#   CRC32.h), the headers of tools/common/, its own folder's and system ones.
# A quoted include of a bare file name is its own folder's header where that folder holds it
# (the compiler looks there first); otherwise a header is known by its file name (a quoted path
# such as "../../common/readout/log_scan.h" by its last part, <...> alone or in the installed
# form <flash_logger/...>); any other <...> is a system or third-party header.
# Exit status: 0 the rule holds, 1 a file breaks it, 2 no source tree at ROOT.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if [ ! -d "$root/common/logging" ]; then
  echo "check_includes.sh: no source tree at $root (no common/logging/)" >&2
  exit 2
fi
cd "$root"

# The project's headers by file name: "NAME KIND" lines, KIND one of module (internal), engine,
# public, tools_common, flashlog, mkflashlog.
headers() {
  local dir kind f name
  for dir in common/logging common/readout tools/common tools/flashlog tools/mkflashlog; do
    [ -d "$dir" ] || continue
    for f in "$dir"/*.h; do
      [ -e "$f" ] || continue
      name=${f##*/}
      case "$dir:$name" in
        common/logging:flash_logger.h | common/logging:CRC32.h | common/readout:readout.h)
          kind=public ;;
        common/logging:*) kind=module ;;
        common/readout:*) kind=engine ;;
        tools/common:*) kind=tools_common ;;
        tools/flashlog:*) kind=flashlog ;;
        tools/mkflashlog:*) kind=mkflashlog ;;
      esac
      echo "$name $kind"
    done
  done
}

sources=()
for dir in common tools tests fuzz bench examples; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do sources+=("$f"); done < <(
    find "$dir" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \
                           -o -name '*.hpp' \) -print0 | sort -z)
done
[ ${#sources[@]} -gt 0 ] || { echo "include rule kept (no source file)"; exit 0; }

# Every include line of every source ("FILE:LINE:TEXT"), judged in one pass of awk.
{ grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "${sources[@]}" || true; } \
  | awk -v table="$(headers)" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) { split(rows[i], r, " "); kind[r[1]] = r[2] }
      split("info verify export list dump hours record", cmds, " ")
      for (i in cmds) { command[cmds[i] ".cpp"] = cmds[i]; owner[cmds[i] ".h"] = cmds[i] }
      owner["salvage_export.h"] = "export"
      bad = 0
    }
    function within(path, dirs,   d, j, m) {
      m = split(dirs, d, " ")
      for (j = 1; j <= m; j++) if (path == d[j] || index(path, d[j] "/") == 1) return 1
      return 0
    }
    function exists(path,   line, r) {
      r = (getline line < path)
      close(path)
      return r >= 0
    }
    function report(why) {
      printf "%s:%s: includes %s: %s\n", file, number, spelled, why
      bad = 1
    }
    {
      # FILE:LINE:TEXT; a source path holds no colon.
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      number = rest; sub(/:.*/, "", number)
      text = substr(rest, length(number) + 2)
      match(text, /["<][^">]+[">]/)
      spelled = substr(text, RSTART, RLENGTH)
      quoted = substr(spelled, 1, 1) == "\""
      header = substr(spelled, 2, RLENGTH - 2)
      dir = file; sub(/\/[^\/]*$/, "", dir)
      base = file; sub(/^.*\//, "", base)
      # Quoted: the own folder first, then the project by file name. <...>: a project header
      # only by its name alone or in the installed form; anything else is a system one.
      name = header
      if (quoted) sub(/^.*\//, "", name); else sub(/^flash_logger\//, "", name)
      if (quoted && header !~ /\// && exists(dir "/" header)) k = "own"
      else if (name ~ /\//) k = "system"
      else if (name in kind) k = kind[name]
      else if (quoted && exists(dir "/" header)) k = "own"
      else k = quoted ? "unknown" : "system"

      if (k == "module" && !within(dir, "common/logging common/readout tests fuzz bench"))
        report("a header internal to the module (common/logging)")
      else if (k == "engine" && !within(dir, "common/readout tests fuzz bench"))
        report("a header internal to the read-out library (common/readout)")
      else if (within(dir, "tools/flashlog")) {
        if (k == "mkflashlog" || k == "unknown" || (k == "public" && name == "CRC32.h"))
          report("flashlog includes only readout.h, flash_logger.h, tools/common, its own and system headers")
        else if ((base in command) && (k == "own" || k == "flashlog") && (name in owner) &&
                 owner[name] != command[base])
          report("a command includes no other command'"'"'s header")
      } else if (within(dir, "tools/mkflashlog") && (k == "flashlog" || k == "unknown"))
        report("mkflashlog includes only the public headers, tools/common, its own and system headers")
    }
    END { exit bad }' && status=0 || status=$?
if [ $status -eq 0 ]; then
  echo "include rule kept (${#sources[@]} files)"
fi
exit $status
