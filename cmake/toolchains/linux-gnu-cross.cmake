# Shared part of the Debian cross toolchains: FL_CROSS_TRIPLE names the target (aarch64-linux-gnu,
# s390x-linux-gnu, arm-linux-gnueabihf, powerpc-linux-gnu), FL_CROSS_QEMU the qemu-user binary
# where it is not qemu-<processor>. The compilers are Debian's g++-<triple> packages; the
# target's C library is in /usr/<triple>. Executables are linked statically and run under
# qemu-user, which CTest (and gtest_discover_tests) use as the emulator. scripts/cross_test.sh
# passes the target's GoogleTest (built from /usr/src/googletest) and zlib explicitly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FL_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${FL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are found through the <Package>_DIR paths given on the command line.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(NOT FL_CROSS_QEMU)
  set(FL_CROSS_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${FL_CROSS_QEMU};-L;/usr/${FL_CROSS_TRIPLE})
