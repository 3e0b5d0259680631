#!/usr/bin/env bash
# Cross-compiles the module and its unit tests for other hosts and runs the tests under
# qemu-user: 64-bit ARM (little-endian), IBM Z s390x (64-bit big-endian), 32-bit ARM (armhf,
# little-endian) and 32-bit PowerPC (big-endian). The device bytes the tests check must come out
# the same little-endian layout on every host, and a 32-bit host must reach the same offsets
# beyond 4 GiB and the same times after 2038 as a 64-bit one.
#   scripts/cross_test.sh                 all four, in build-cross-<target>/
#   scripts/cross_test.sh armhf powerpc   some of them
# Per target: the cross compiler and qemu-user come from Debian; GoogleTest and GoogleMock are
# built for the target from the libgtest-dev sources (/usr/src/googletest); the target's zlib
# (the tests' reference CRC) is the Debian package's files for that architecture, unpacked into
# the build directory. Debian's main archive has no powerpc packages: there the tests use their own
# bit-at-a-time reference CRC. Executables are linked statically, so qemu needs no target
# libraries. JOBS=N sets the parallel jobs (default: the number of processors).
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
jobs=${JOBS:-$(nproc)}

# On a 32-bit host the module's objects must call only the 64-bit offset and time interfaces
# (open64, pread64, __time64, ...): a plain open, pread or time there means 32-bit offsets
# (no entry beyond 2 GiB) or a clock that wraps in 2038.
check_64bit_calls() {
  local nm=$1 objects=$2 undefined
  undefined=$("$nm" -u "$objects"/*.o | awk '{print $NF}' | sort -u)
  local plain='^(open|openat|creat|pread|pwrite|pwritev|lseek|stat|fstat|lstat|fstatat|ftruncate|truncate'
  plain+='|mmap|fopen|freopen|fseeko|ftello|time|clock_gettime|gettimeofday|gmtime|gmtime_r'
  plain+='|localtime|localtime_r|mktime|timegm|difftime|ctime|__open_2|__openat_2)$'
  local bad
  bad=$(grep -E "$plain" <<<"$undefined" || true)
  if [ -n "$bad" ]; then
    echo "32-bit offset or time calls in the module:" $bad
    return 1
  fi
  for wanted in '^(open64|__open64_2)$' '^pread64$' '^pwrite64$' '^__time64$'; do
    if ! grep -Eq "$wanted" <<<"$undefined"; then
      echo "the module does not call $wanted; the check no longer sees its device calls"
      return 1
    fi
  done
  echo "64-bit calls only:" $(grep -E '^[^Z]*64' <<<"$undefined" | grep -v '^_Z')
}

targets=${*:-aarch64 s390x armhf powerpc}
for arch in $targets; do
  # Debian architecture, GNU triple, qemu-user binary, whether Debian packages zlib for it, and
  # whether the host is 32-bit.
  case $arch in
    aarch64) debarch=arm64 triple=aarch64-linux-gnu qemu=qemu-aarch64 zlib=1 bits32=0 ;;
    s390x) debarch=s390x triple=s390x-linux-gnu qemu=qemu-s390x zlib=1 bits32=0 ;;
    armhf) debarch=armhf triple=arm-linux-gnueabihf qemu=qemu-arm zlib=1 bits32=1 ;;
    powerpc) debarch=powerpc triple=powerpc-linux-gnu qemu=qemu-ppc zlib=0 bits32=1 ;;
    *) echo "unknown target $arch (aarch64, s390x, armhf, powerpc)"; exit 2 ;;
  esac
  toolchain=$root/cmake/toolchains/$triple.cmake
  build=$root/build-cross-$arch
  started=$SECONDS
  scripts/ensure_packages.sh "g++-$triple" qemu-user

  zlib_args=(-DFL_TEST_ZLIB=OFF)
  if [ "$zlib" = 1 ]; then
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
    zlib_args=(-DFL_TEST_ZLIB=ON -DZLIB_INCLUDE_DIR="$libs/usr/include"
               -DZLIB_LIBRARY="$libs/usr/lib/$triple/libz.a")
  fi

  gtest=$build/googletest-install
  # GoogleTest with GoogleMock: the test support uses gmock's matchers.
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ] || [ ! -f "$gtest/lib/libgmock.a" ]; then
    cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$build/googletest" -j "$jobs" >/dev/null
    cmake --install "$build/googletest" >/dev/null
  fi

  cmake -S . -B "$build/flash_logger" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_WERROR=ON -DFL_BUILD_BENCH=OFF \
    -DFL_BUILD_TOOLS_FLASHLOG=OFF \
    -DGTest_DIR="$gtest/lib/cmake/GTest" "${zlib_args[@]}" >/dev/null
  cmake --build "$build/flash_logger" -j "$jobs" >/dev/null
  if [ "$bits32" = 1 ]; then
    echo "== $arch: system calls of the module's objects"
    check_64bit_calls "$triple-nm" \
      "$build/flash_logger/common/logging/CMakeFiles/flash_logger_objects.dir"
  fi
  # qemu-aarch64's "max" CPU (its default) has the CRC32 and PMULL instructions, so the tests run
  # both AArch64 paths as well as the portable ones; a skipped one fails the target.
  if [ "$arch" = aarch64 ]; then export QEMU_CPU=max; else unset QEMU_CPU; fi
  echo "== $arch: tests under $qemu"
  ctest --test-dir "$build/flash_logger" --output-on-failure -j "$jobs" -E "$excluded" \
    | tee "$build/ctest.log"
  if [ "$arch" = aarch64 ] && grep -E 'CRC32Path.*/(armcrc32|pmull) .*Skipped' "$build/ctest.log"; then
    echo "the AArch64 CRC paths did not run under $qemu"
    exit 1
  fi
  echo "== $arch: done in $((SECONDS - started))s"
done
