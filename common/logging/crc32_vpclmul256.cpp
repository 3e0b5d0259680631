// CRC-32 by a 256-bit carry-less-multiply fold (AVX2 + VPCLMULQDQ), for x86-64 cores that have
// the VPCLMULQDQ forms but not AVX-512 (AMD Zen 3, Intel client cores since Alder Lake): each
// YMM register holds two 16-byte blocks folded independently, four registers side by side, 128
// bytes a step (the multiplier, not the number of chains, is what limits it).
// See crc32_clmul.h for the arithmetic and the shared fold. Buffers too short for one step go
// to the 128-bit fold.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crc32_paths.h"

#include "crc32_fold_constants.h"
#include "crc32_target.h"

FL_TARGET_BEGIN("avx2,vpclmulqdq,sse4.1,pclmul")

#include "crc32_clmul.h"

namespace fl::crc32 {
namespace {

struct Ymm {
    using V = __m256i;
    static constexpr size_t kBytes = 32;
    static V load(const unsigned char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static V first(uint32_t crc, const unsigned char *p) {
        return _mm256_xor_si256(load(p), _mm256_setr_epi32(static_cast<int>(crc), 0, 0, 0, 0, 0, 0, 0));
    }
    static V broadcast(clmul::FoldConstant c) {
        const auto lo = static_cast<long long>(c.high_half);
        const auto hi = static_cast<long long>(c.low_half);
        return _mm256_set_epi64x(hi, lo, hi, lo);
    }
    static V fold(V x, V k, V next) {
        return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                                                 _mm256_clmulepi64_epi128(x, k, 0x11)),
                                next);
    }
    static void store(__m128i *blocks, V x) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(blocks), x);
    }
};

constexpr int kRegisters = 4;

}  // namespace

uint32_t updateVpclmul256(uint32_t crc, const unsigned char *data, size_t len) {
    if (len < kRegisters * Ymm::kBytes) return updatePclmul(crc, data, len);
    return clmul::foldWide<Ymm, kRegisters>(crc, data, len);
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __x86_64__
