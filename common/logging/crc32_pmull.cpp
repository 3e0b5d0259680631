// CRC-32 by a 128-bit carry-less-multiply fold with PMULL (AArch64 cores reporting HWCAP_PMULL):
// four blocks of 16 bytes folded side by side, 64 bytes a step, with the fold constants, the
// tail's fold, the short buffer's block and the reduction of crc32_clmul.h (PMULL multiplies in
// the same bit order as PCLMULQDQ, and TBL moves bytes as PSHUFB does).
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

inline uint64x2_t multiply(uint64_t a, uint64_t b) {
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

// The 128-bit block to the 32-bit register, as the x86-64 reduce in crc32_clmul.h.
inline uint32_t reduce(uint64x2_t v) {
    const uint64x1_t zero = vdup_n_u64(0);
    v = veorq_u64(multiply(vgetq_lane_u64(v, 0), clmul::kReduce64), vcombine_u64(zero, vget_high_u64(v)));
    v = veorq_u64(multiply(vgetq_lane_u64(v, 0), clmul::kReduce64), vcombine_u64(zero, vget_high_u64(v)));
    const uint64_t u = vgetq_lane_u64(v, 1);
    const uint64_t q = u ^ (vgetq_lane_u64(multiply(u, clmul::kMu), 0) << 1);
    return static_cast<uint32_t>(vgetq_lane_u64(multiply(q, clmul::kPoly64), 1) >> 31);
}

// x followed by the input's last `len` (1..15) bytes, which end at `end`, as one block.
inline uint64x2_t foldTail(uint64x2_t x, const unsigned char *end, size_t len) {
    const uint8x16_t toEnd = vld1q_u8(clmul::kShiftTable + len);
    const uint8x16_t toStart = vld1q_u8(clmul::kShiftTable + 16 + len);
    const uint8x16_t bytes = vreinterpretq_u8_u64(x);
    const uint8x16_t head = vqtbl1q_u8(bytes, toEnd);
    // toEnd's top bit marks the bytes that come from x's rest, the others are the tail's.
    const uint8x16_t fromX = vcltzq_s8(vreinterpretq_s8_u8(toEnd));
    const uint8x16_t rest = vbslq_u8(fromX, vqtbl1q_u8(bytes, toStart), vld1q_u8(end - 16));
    return fold(vreinterpretq_u64_u8(head), constant(clmul::kFoldBy<128>),
                vreinterpretq_u64_u8(rest));
}

}  // namespace

uint32_t updatePmull(uint32_t crc, const unsigned char *data, size_t len) {
    if (len < 16) {
        if (len == 0) return crc;
        alignas(16) unsigned char area[32];
        const uint32_t carried = clmul::placeShort(crc, data, len, area);
        return reduce(load(area + len)) ^ carried;
    }
    const uint64x2_t k128 = constant(clmul::kFoldBy<128>);
    uint64x2_t x = veorq_u64(load(data), vsetq_lane_u64(crc, vdupq_n_u64(0), 0));
    if (len < 64) {
        for (data += 16, len -= 16; len >= 16; data += 16, len -= 16) x = fold(x, k128, load(data));
    } else {
        uint64x2_t r[4] = {x, load(data + 16), load(data + 32), load(data + 48)};
        data += 64;
        len -= 64;
        const uint64x2_t k512 = constant(clmul::kFoldBy<512>);
        for (; len >= 64; data += 64, len -= 64) {
            r[0] = fold(r[0], k512, load(data));
            r[1] = fold(r[1], k512, load(data + 16));
            r[2] = fold(r[2], k512, load(data + 32));
            r[3] = fold(r[3], k512, load(data + 48));
        }
        // Each whole block left goes into the oldest register, which becomes the newest; then
        // every register straight to the newest one's place.
        for (; len >= 16; data += 16, len -= 16) {
            const uint64x2_t newest = fold(r[0], k512, load(data));
            r[0] = r[1];
            r[1] = r[2];
            r[2] = r[3];
            r[3] = newest;
        }
        constexpr auto k = clmul::kFoldByMultiples<128, 3>;
        x = fold(r[0], constant(k[2]), fold(r[1], constant(k[1]), fold(r[2], k128, r[3])));
    }
    if (len > 0) x = foldTail(x, data + len, len);
    return reduce(x);
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __aarch64__
