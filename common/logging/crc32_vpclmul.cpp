// CRC-32 by a 512-bit carry-less-multiply fold (AVX-512F/VL + VPCLMULQDQ). Each ZMM register
// holds four 16-byte blocks that are folded independently, and four registers run side by
// side, 256 bytes a step; the arithmetic is that of crc32_clmul.h with a longer distance.
// Buffers too short for one step go to the 128-bit fold.
#if defined(__x86_64__)

#include "crc32_clmul.h"

namespace fl::crc32 {
namespace {

#define FL_CRC32_VPCLMUL_TARGET target("avx512f,avx512vl,vpclmulqdq,sse4.1,pclmul")

__attribute__((always_inline, FL_CRC32_VPCLMUL_TARGET))
inline __m512i load512(const unsigned char *p) {
    return _mm512_loadu_si512(p);
}

// The same 128-bit constant in each lane.
__attribute__((always_inline, FL_CRC32_VPCLMUL_TARGET))
inline __m512i constant512(clmul::FoldConstant c) {
    // Spelled out: GCC 12's broadcast intrinsic trips its own uninitialised-use warning.
    const auto lo = static_cast<long long>(c.high_half);
    const auto hi = static_cast<long long>(c.low_half);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

__attribute__((always_inline, FL_CRC32_VPCLMUL_TARGET))
inline __m512i fold512(__m512i z, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, k, 0x00),
                                     _mm512_clmulepi64_epi128(z, k, 0x11), next, 0x96);
}

}  // namespace

__attribute__((FL_CRC32_VPCLMUL_TARGET))
uint32_t updateVpclmul(uint32_t crc, const unsigned char *data, size_t len) {
    using namespace clmul;
    if (len < 256) return updatePclmul(crc, data, len);
    const __m512i first = _mm512_inserti32x4(_mm512_setzero_si512(),
                                             _mm_cvtsi32_si128(static_cast<int>(crc)), 0);
    __m512i z0 = _mm512_xor_si512(load512(data), first);
    __m512i z1 = load512(data + 64);
    __m512i z2 = load512(data + 128);
    __m512i z3 = load512(data + 192);
    data += 256;
    len -= 256;
    const __m512i k2048 = constant512(foldBy(2048));
    for (; len >= 256; data += 256, len -= 256) {
        z0 = fold512(z0, k2048, load512(data));
        z1 = fold512(z1, k2048, load512(data + 64));
        z2 = fold512(z2, k2048, load512(data + 128));
        z3 = fold512(z3, k2048, load512(data + 192));
    }
    const __m512i k512 = constant512(foldBy(512));
    __m512i z = fold512(fold512(fold512(z0, k512, z1), k512, z2), k512, z3);
    for (; len >= 64; data += 64, len -= 64) z = fold512(z, k512, load512(data));
    // Through memory rather than by lane extraction, whose intrinsic trips the same warning.
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, z);
    return finish(combine4(lanes[0], lanes[1], lanes[2], lanes[3]), data, len);
}

#undef FL_CRC32_VPCLMUL_TARGET

}  // namespace fl::crc32

#endif  // __x86_64__
