// CRC-32 by a 512-bit carry-less-multiply fold (AVX-512F/VL + VPCLMULQDQ): each ZMM register
// holds four 16-byte blocks folded independently, four registers side by side, 256 bytes a
// step. See crc32_clmul.h for the arithmetic and the shared fold. Buffers too short for one
// step go to the 128-bit fold.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crc32_paths.h"

#include "crc32_fold_constants.h"
#include "crc32_target.h"

FL_TARGET_BEGIN("avx512f,avx512vl,vpclmulqdq,sse4.1,pclmul")

#include "crc32_clmul.h"

namespace fl::crc32 {
namespace {

struct Zmm {
    using V = __m512i;
    static constexpr size_t kBytes = 64;
    static V load(const unsigned char *p) { return _mm512_loadu_si512(p); }
    static V first(uint32_t crc, const unsigned char *p) {
        const __m512i reg =
            _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(crc)), 0);
        return _mm512_xor_si512(load(p), reg);
    }
    static V broadcast(clmul::FoldConstant c) {
        // Spelled out: GCC 12's broadcast intrinsic trips its own uninitialised-use warning.
        const auto lo = static_cast<long long>(c.high_half);
        const auto hi = static_cast<long long>(c.low_half);
        return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
    }
    static V fold(V x, V k, V next) {
        return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                         _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
    }
    // Through memory rather than by lane extraction, whose intrinsic trips the same warning.
    static void store(__m128i *blocks, V x) { _mm512_store_si512(blocks, x); }
};

}  // namespace

uint32_t updateVpclmul512(uint32_t crc, const unsigned char *data, size_t len) {
    if (len < 4 * Zmm::kBytes) return updatePclmul(crc, data, len);
    return clmul::foldWide<Zmm, 4>(crc, data, len);
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __x86_64__
