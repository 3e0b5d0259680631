// CRC-32 by the ARMv8 CRC32 instructions (AArch64 cores reporting HWCAP_CRC32): CRC32X folds
// eight bytes into the register in one instruction, with the same polynomial, bit order and raw
// register as this module's paths; the tail of fewer than eight bytes goes through CRC32W,
// CRC32H and CRC32B, one of each at most.
#if defined(__aarch64__)

#include <arm_acle.h>

#include <cstring>

#include "crc32_paths.h"

#include "crc32_target.h"

#if defined(__clang__)
FL_TARGET_BEGIN("crc")
#else
FL_TARGET_BEGIN("+crc")
#endif

namespace fl::crc32 {

uint32_t updateArmCrc32(uint32_t crc, const unsigned char *data, size_t len) {
    for (; len >= 8; data += 8, len -= 8) {
        uint64_t v;
        std::memcpy(&v, data, sizeof v);  // little-endian AArch64: byte 0 in the low bits
        crc = __crc32d(crc, v);
    }
    // The last 0..7 bytes: at most one each of CRC32W, CRC32H and CRC32B.
    if ((len & 4) != 0) {
        uint32_t v;
        std::memcpy(&v, data, sizeof v);
        crc = __crc32w(crc, v);
        data += 4;
    }
    if ((len & 2) != 0) {
        uint16_t v;
        std::memcpy(&v, data, sizeof v);
        crc = __crc32h(crc, v);
        data += 2;
    }
    if ((len & 1) != 0) crc = __crc32b(crc, *data);
    return crc;
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __aarch64__
