// CRC-32 by a 128-bit carry-less-multiply fold (SSE4.1 + PCLMULQDQ), for x86-64 cores without
// the VPCLMULQDQ forms: four blocks of 16 bytes folded side by side, 64 bytes a step; shorter
// buffers with fewer side by side, and fewer than 16 bytes as one block. See crc32_clmul.h for
// the arithmetic and the shared fold.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crc32_paths.h"

#include "crc32_fold_constants.h"
#include "crc32_target.h"

FL_TARGET_BEGIN("sse4.1,pclmul")

#include "crc32_clmul.h"

namespace fl::crc32 {
namespace {

struct Xmm {
    using V = __m128i;
    static constexpr size_t kBytes = 16;
    static V load(const unsigned char *p) { return clmul::loadBlock(p); }
    static V first(uint32_t crc, const unsigned char *p) { return clmul::firstBlock(crc, p); }
    static V broadcast(clmul::FoldConstant c) { return clmul::constant(c); }
    static V fold(V x, V k, V next) { return clmul::fold(x, k, next); }
    static void store(__m128i *blocks, V x) { blocks[0] = x; }
};

}  // namespace

uint32_t updatePclmul(uint32_t crc, const unsigned char *data, size_t len) {
    if (len < 16) return clmul::updateShort(crc, data, len);
    // Below a full step of four, as many blocks side by side as there are.
    if (len < 32) return clmul::foldWide<Xmm, 1>(crc, data, len);
    if (len < 64) return clmul::foldWide<Xmm, 2>(crc, data, len);
    return clmul::foldWide<Xmm, 4>(crc, data, len);
}

}  // namespace fl::crc32

FL_TARGET_END

#endif  // __x86_64__
