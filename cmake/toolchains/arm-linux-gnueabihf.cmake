# 32-bit ARM (ARMv7, hard float), little-endian:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FL_CROSS_TRIPLE arm-linux-gnueabihf)
set(FL_CROSS_QEMU qemu-arm)
# GCC's notes that the passing of some aggregates changed in GCC 7.1 concern mixing objects
# built by compilers older than that; everything here is built by one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
