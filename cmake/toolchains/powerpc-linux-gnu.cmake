# 32-bit PowerPC, big-endian:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/powerpc-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(FL_CROSS_TRIPLE powerpc-linux-gnu)
set(FL_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
