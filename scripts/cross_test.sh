#!/usr/bin/env bash
# Cross-compiles the module and its unit tests for other hosts and runs the tests under
# qemu-user: 64-bit ARM (little-endian) and IBM Z s390x (big-endian). The device bytes the tests
# check must come out the same little-endian layout on every host.
#   scripts/cross_test.sh                 both targets, in build-cross-aarch64/ and build-cross-s390x/
#   scripts/cross_test.sh s390x           one target
# Per target: the cross compiler and qemu-user come from Debian; GoogleTest is built for the
# target from the libgtest-dev sources (/usr/src/googletest); the target's zlib (the tests'
# reference CRC) is the Debian package's files for that architecture, unpacked into the build
# directory. Executables are linked statically, so qemu needs no target libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Tests left out under emulation, and why:
#   mkflashlog_test and the two death tests that check the once-per-process CRC scratch lines:
#     they start a target executable themselves (a shell command, or gtest's re-execution of the
#     test binary), which the host cannot run without a binfmt handler for qemu;
#   exported_symbols: it reads the dynamic symbols with the host's nm, and the target
#     executables are static.
excluded='^(Mkflashlog\.|exported_symbols$|EntryReaderOnce\.AnnouncesItsCRCMemoryOnFirstCallOnly$'
excluded+='|HistoryProcess\.ScratchIsAnnouncedOnceEvenWhenTheFirstCallFails$)'

scripts/deps.sh
targets=${*:-aarch64 s390x}
for arch in $targets; do
  case $arch in
    aarch64) debarch=arm64 ;;
    s390x) debarch=s390x ;;
    *) echo "unknown target $arch (aarch64, s390x)"; exit 2 ;;
  esac
  triple=$arch-linux-gnu
  toolchain=$root/cmake/toolchains/$triple.cmake
  build=$root/build-cross-$arch
  started=$SECONDS
  scripts/ensure_packages.sh "g++-$triple" qemu-user

  libs=$build/target-libs
  if [ ! -f "$libs/usr/lib/$triple/libz.a" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
      dpkg --add-architecture "$debarch"
      apt-get update -qq
    fi
    mkdir -p "$build/debs" "$libs"
    (cd "$build/debs" && apt-get download -qq "zlib1g:$debarch" "zlib1g-dev:$debarch" 2>/dev/null)
    for deb in "$build"/debs/*.deb; do dpkg -x "$deb" "$libs"; done
  fi

  gtest=$build/googletest-install
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$build/googletest" -j "$(nproc)" >/dev/null
    cmake --install "$build/googletest" >/dev/null
  fi

  cmake -S . -B "$build/flash_logger" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_BUILD_BENCH=OFF -DFL_BUILD_TOOLS_FLASHLOG=OFF \
    -DGTest_DIR="$gtest/lib/cmake/GTest" \
    -DZLIB_INCLUDE_DIR="$libs/usr/include" -DZLIB_LIBRARY="$libs/usr/lib/$triple/libz.a" \
    >/dev/null
  cmake --build "$build/flash_logger" -j "$(nproc)" >/dev/null
  echo "== $arch: tests under qemu-$arch"
  ctest --test-dir "$build/flash_logger" --output-on-failure -j "$(nproc)" -E "$excluded"
  echo "== $arch: done in $((SECONDS - started))s"
done
