#!/usr/bin/env bash
# Proves the Debian packages that scripts/package.sh built into PKGDIR:
#   tests/package_test.sh PKGDIR
# unpacks the five packages into a scratch root (nothing is installed on the machine), then
# checks the files and where they lie, that the binaries are stripped, that the libraries export
# only their C operations, that C and C++ programs, recorders on the module and read-out programs
# on the read-out library, build through pkg-config and through CMake with both include forms
# (shared and static libraries) and run against the unpacked libraries, that the unpacked tools
# format, verify and read back a card image, that the manual pages render without warnings and
# name the packages' version, and that the bash completion completes commands and options.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: tests/package_test.sh PKGDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/.." && pwd)
pkgdir=$(cd "$1" && pwd)
"$source_root/scripts/ensure_packages.sh" cmake g++ pkg-config dpkg-dev groff-base bash-completion \
  binutils

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
mkdir "$root"
for p in libflash-logger1 libflash-logger-readout1 libflash-logger-dev flashlog-tools \
         python3-flash-logger; do
  deb=$(ls "$pkgdir"/${p}_*.deb)
  dpkg-deb -x "$deb" "$root"
done

failures=0
passes=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts and reports the outcome
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $what"
    sed 's/^/  /' "$scratch/out"
  fi
}

triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="$root/usr/lib/$triple"

# Files and places.
for f in "usr/lib/$triple/libflash_logger.so.1" "usr/lib/$triple/libflash_logger.so" \
         "usr/lib/$triple/libflash_logger.a" "usr/lib/$triple/pkgconfig/flash_logger.pc" \
         "usr/lib/$triple/cmake/flash_logger/flash_loggerConfig.cmake" \
         usr/include/flash_logger/flash_logger.h usr/include/flash_logger/CRC32.h \
         usr/sbin/mkflashlog usr/bin/flashlog usr/share/man/man1/flashlog.1.gz \
         usr/share/man/man8/mkflashlog.8.gz usr/share/man/man3/flash_logger.3.gz \
         usr/share/bash-completion/completions/flashlog \
         usr/share/doc/libflash-logger1/copyright usr/share/doc/flashlog-tools/changelog.gz \
         "usr/lib/$triple/libflash_logger_readout.so.1" "usr/lib/$triple/libflash_logger_readout.so" \
         "usr/lib/$triple/libflash_logger_readout.a" \
         "usr/lib/$triple/pkgconfig/flash_logger_readout.pc" \
         "usr/lib/$triple/cmake/flash_logger/flash_logger_readoutTargets.cmake" \
         usr/include/flash_logger/readout.h usr/share/man/man3/flash_logger_readout.3.gz \
         usr/share/doc/libflash-logger-readout1/copyright; do
  check "the packages hold /$f" test -e "$root/$f"
done
for l in libflash_logger.so.1 libflash_logger_readout.so.1; do
  check "the soname is $l" sh -c "readelf -d '$libdir/$l' | grep -q 'SONAME.*\[$l\]'"
done
for b in "$libdir/libflash_logger.so.1" "$libdir/libflash_logger_readout.so.1" \
         "$root/usr/sbin/mkflashlog" "$root/usr/bin/flashlog" \
         "$root"/usr/lib/python3/dist-packages/flash_logger/_core.*.so; do
  check "$(basename "$b") is stripped" \
    sh -c "! readelf -S '$b' | grep -Eq '\.(symtab|debug_info)'"
done
check "the library exports only the declared C operations" \
  "$here/library_exports_test.sh" "$libdir/libflash_logger.so.1" \
  "$source_root/common/logging/libflash_logger.map" \
  "$root/usr/include/flash_logger/flash_logger.h" "$root/usr/include/flash_logger/CRC32.h"
check "no C++ name among the dynamic symbols" \
  sh -c "! nm -D --defined-only '$libdir/libflash_logger.so.1' | grep -q ' _Z'"
# The read-out library's operations alone; its static form keeps the module inside too.
for l in libflash_logger_readout.so.1 libflash_logger_readout.a; do
  check "$l exports only the declared C operations" \
    "$here/library_exports_test.sh" "$libdir/$l" \
    "$source_root/common/readout/libflash_logger_readout.map" \
    "$root/usr/include/flash_logger/readout.h"
done

# A card image for the programs to record onto, formatted by the packaged mkflashlog.
image="$scratch/card.img"
fresh_card() {
  rm -f "$image"
  truncate -s 8M "$image"
  "$root/usr/sbin/mkflashlog" "$image" 8388608 65536 >/dev/null
}
# runs PROGRAM: records three entries onto a fresh card, and the packaged flashlog finds them.
records() {
  fresh_card
  LD_LIBRARY_PATH="$libdir" "$1" "$image" >/dev/null
  "$root/usr/bin/flashlog" verify "$image" | grep -qx "sound entries: 3"
}
# reads PROGRAM: a read-out program (package/readout.c) finds a fresh card's log sound, and the
# library it runs with names the versions of the packaged headers.
readout_version=$(sed -nE 's/^#define FLR_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)$/\2/p' \
                  "$root/usr/include/flash_logger/readout.h" | paste -sd.)
module_version=$(sed -nE 's/^#define FLASH_LOGGER_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)$/\2/p' \
                 "$root/usr/include/flash_logger/flash_logger.h" | paste -sd.)
reads() {
  fresh_card
  LD_LIBRARY_PATH="$libdir" "$1" "$image" >"$scratch/read" &&
    grep -qx "flash_logger_readout $readout_version (module $module_version)" "$scratch/read" &&
    grep -qx "result: sound" "$scratch/read"
}

# pkg-config, with the packaged files alone on its path.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH=""
src="$here/package"
bin="$scratch/bin"
mkdir "$bin"
# through_pkgconfig PACKAGE PROGRAM RUN: PROGRAM.c (C) and PROGRAM.cpp (C++) built through
# pkg-config in both include forms, and PROGRAM.c on the static library; RUN proves each.
through_pkgconfig() {
  local package=$1 program=$2 run=$3 form cflags libs static_libs defs
  check "pkg-config knows $package 1.0.0 or later" pkg-config --atleast-version=1.0.0 "$package"
  read -r -a cflags <<<"$(pkg-config --cflags "$package")"
  read -r -a libs <<<"$(pkg-config --libs "$package")"
  for form in long short; do
    defs=()
    [ $form = short ] && defs=(-DFL_INCLUDE_SHORT)
    check "$program in C through pkg-config, $form include form, builds" \
      cc -std=c11 -Wall -Wextra -Werror "${defs[@]}" "${cflags[@]}" "$src/$program.c" \
         "${libs[@]}" -o "$bin/pc_${program}_c_$form"
    check "$program in C through pkg-config, $form include form, runs" $run "$bin/pc_${program}_c_$form"
    check "$program in C++ through pkg-config, $form include form, builds" \
      c++ -std=c++17 -Wall -Wextra -Werror "${defs[@]}" "${cflags[@]}" "$src/$program.cpp" \
          "${libs[@]}" -o "$bin/pc_${program}_cxx_$form"
    check "$program in C++ through pkg-config, $form include form, runs" \
      $run "$bin/pc_${program}_cxx_$form"
  done
  read -r -a static_libs <<<"$(pkg-config --static --libs-only-other --libs-only-l "$package" \
                               | sed -E "s/-l$package( |\$)/ /")"
  check "$program in C through pkg-config links lib$package.a" \
    cc -std=c11 "${cflags[@]}" "$src/$program.c" "$libdir/lib$package.a" "${static_libs[@]}" \
       -o "$bin/pc_${program}_static"
  check "the static $program needs no shared library of the project" \
    sh -c "! readelf -d '$bin/pc_${program}_static' | grep -q libflash_logger"
  check "the static $program runs" $run "$bin/pc_${program}_static"
}
through_pkgconfig flash_logger record records
through_pkgconfig flash_logger_readout readout reads
# The module beside the read-out library, each keeping its own copy of the module.
read -r -a both_cflags <<<"$(pkg-config --cflags flash_logger flash_logger_readout)"
read -r -a both_libs <<<"$(pkg-config --libs flash_logger flash_logger_readout)"
check "a read-out program that calls the module too builds through pkg-config" \
  cc -std=c11 -Wall -Wextra -Werror -DFLR_WITH_MODULE "${both_cflags[@]}" "$src/readout.c" \
     "${both_libs[@]}" -o "$bin/pc_readout_module"
check "the read-out program that calls the module too reads" reads "$bin/pc_readout_module"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH

# CMake, through find_package with the unpacked root as the prefix.
check "a CMake project finds the package and its readout component and builds (C, C++, both forms, static)" \
  sh -c "cmake -S '$src' -B '$scratch/cmake' -DCMAKE_PREFIX_PATH='$root/usr' \
           -DCMAKE_C_FLAGS='-Wall -Werror' -DCMAKE_CXX_FLAGS='-Wall -Werror' \
         && cmake --build '$scratch/cmake' -j 4"
for t in record_c record_c_short record_cxx record_cxx_short record_c_static; do
  check "the CMake-built $t records" records "$scratch/cmake/$t"
done
for t in readout_c readout_c_short readout_cxx readout_c_static readout_module_c; do
  check "the CMake-built $t reads" reads "$scratch/cmake/$t"
done

# Manual pages, each naming the packages' version in its title line.
version=$(dpkg-deb -f "$(ls "$pkgdir"/flashlog-tools_*.deb)" Version)
for page in man1/flashlog.1 man8/mkflashlog.8 man3/flash_logger.3 man3/flash_logger_readout.3; do
  check "$page renders without warnings" \
    sh -c "zcat '$root/usr/share/man/$page.gz' | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1 | \
           { ! grep .; }"
  check "$page names version $version" \
    sh -c "zcat '$root/usr/share/man/$page.gz' | grep -q '^\.TH .*\"flash-logger $version\"'"
done

# Bash completion: COMPREPLY for a command line whose last word is being completed.
complete_words() {  # complete_words EXPECTED WORD...
  local expected=$1
  shift
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _flashlog flashlog "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" "
  ' _ "$root/usr/share/bash-completion/completions/flashlog" "$@" >"$scratch/compl"
  [ "$(cat "$scratch/compl")" = "$expected" ] || { echo "got: $(cat "$scratch/compl")"; false; }
}
cd "$scratch"
touch card.img
check "completion: commands" complete_words "verify" flashlog ve
check "completion: every command" complete_words \
  "check-manifest dump export hours image info keygen list record report verify" flashlog ""
check "completion: options of dump" \
  complete_words "--count --force --help --max-gap --start --verbose" flashlog dump card.img out.bin --
check "completion: options of hours" complete_words "--help --json --set --verbose" \
  flashlog hours card.img --
check "completion: options of list" complete_words "--all --csv --from --help --json --map --retries --until" \
  flashlog list card.img --
check "completion: no proposal for an option's value" \
  complete_words "" flashlog dump card.img --start ""
check "completion: an image file as DEVICE" complete_words "card.img" flashlog info car
check "completion: options before the command" complete_words "--help --version" flashlog --

# The Python module from the unpacked root reads a card the packaged mkflashlog formatted and
# the packaged flashlog recorded onto.
python_reads() {
  fresh_card
  printf 'one\ntwo\n' | "$root/usr/bin/flashlog" record "$image" --entry-size 4 >/dev/null
  PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir" python3 -c '
import sys, flash_logger as fl
assert fl.__file__.startswith(sys.argv[2]), fl.__file__
with fl.open_card(sys.argv[1]) as card:
    v = card.verify()
    assert (v.sound, v.result) == (True, "sound"), v
    assert b"".join(e.payload for e in card.entries()) == b"one\ntwo\n"
' "$image" "$root"
}
check "the Python module imports from the package and reads a card" python_reads

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
