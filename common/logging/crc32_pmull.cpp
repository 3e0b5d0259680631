// CRC-32 by a 128-bit carry-less-multiply fold with PMULL (AArch64 cores reporting HWCAP_PMULL):
// four blocks of 16 bytes folded side by side, 64 bytes a step, with the fold constants of
// crc32_clmul.h (PMULL multiplies in the same bit order as PCLMULQDQ). The last block is reduced
// through the table: the register after a buffer equals the CRC, from a zero register, of the
// 16 bytes the fold leaves followed by the rest of the buffer.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <bit>

#include "crc32_paths.h"

#include "crc32_fold_constants.h"
#include "crc32_target.h"

#if defined(__clang__)
FL_TARGET_BEGIN("crypto")
#else
FL_TARGET_BEGIN("+crypto")
#endif

#include "crc32_clmul.h"

namespace fl::crc32 {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are loaded little-endian");

inline uint64x2_t load(const unsigned char *p) { return vreinterpretq_u64_u8(vld1q_u8(p)); }

inline uint64x2_t constant(clmul::FoldConstant c) {
    return vcombine_u64(vcreate_u64(c.high_half), vcreate_u64(c.low_half));
}

// x folded over the distance of k, xor-ed with the block found there.
inline uint64x2_t fold(uint64x2_t x, uint64x2_t k, uint64x2_t next) {
    const poly64x2_t px = vreinterpretq_p64_u64(x);
    const poly64x2_t pk = vreinterpretq_p64_u64(k);
    const uint64x2_t lo =
        vreinterpretq_u64_p128(vmull_p64(vgetq_lane_p64(px, 0), vgetq_lane_p64(pk, 0)));
    const uint64x2_t hi = vreinterpretq_u64_p128(vmull_high_p64(px, pk));
    return veorq_u64(veorq_u64(lo, hi), next);
}

}  // namespace

uint32_t updatePmull(uint32_t crc, const unsigned char *data, size_t len) {
    if (len < 64) return updateBytewise(crc, data, len);
    uint64x2_t x0 = veorq_u64(load(data), vsetq_lane_u64(crc, vdupq_n_u64(0), 0));
    uint64x2_t x1 = load(data + 16);
    uint64x2_t x2 = load(data + 32);
    uint64x2_t x3 = load(data + 48);
    data += 64;
    len -= 64;
    const uint64x2_t k512 = constant(clmul::kFoldBy<512>);
    for (; len >= 64; data += 64, len -= 64) {
        x0 = fold(x0, k512, load(data));
        x1 = fold(x1, k512, load(data + 16));
        x2 = fold(x2, k512, load(data + 32));
        x3 = fold(x3, k512, load(data + 48));
    }
    const uint64x2_t k128 = constant(clmul::kFoldBy<128>);
    uint64x2_t x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; len >= 16; data += 16, len -= 16) x = fold(x, k128, load(data));
    unsigned char last[16];
    vst1q_u8(last, vreinterpretq_u8_u64(x));
    return updateBytewise(updateBytewise(0, last, 16), data, len);
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __aarch64__
