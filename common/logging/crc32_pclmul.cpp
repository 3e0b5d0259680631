// CRC-32 by a 128-bit carry-less-multiply fold (SSE4.1 + PCLMULQDQ), for x86-64 cores without
// the 512-bit form. Four blocks of 16 bytes are folded side by side, 64 bytes a step, so that
// the multiplier's latency is hidden behind independent chains; see crc32_clmul.h for the
// arithmetic.
#if defined(__x86_64__)

#include "crc32_clmul.h"

namespace fl::crc32 {

__attribute__((target("sse4.1,pclmul")))
uint32_t updatePclmul(uint32_t crc, const unsigned char *data, size_t len) {
    using namespace clmul;
    if (len < 64) return updateBytewise(crc, data, len);
    __m128i x0 = firstBlock(crc, data);
    __m128i x1 = loadBlock(data + 16);
    __m128i x2 = loadBlock(data + 32);
    __m128i x3 = loadBlock(data + 48);
    data += 64;
    len -= 64;
    const __m128i k512 = constant(foldBy(512));
    for (; len >= 64; data += 64, len -= 64) {
        x0 = fold(x0, k512, loadBlock(data));
        x1 = fold(x1, k512, loadBlock(data + 16));
        x2 = fold(x2, k512, loadBlock(data + 32));
        x3 = fold(x3, k512, loadBlock(data + 48));
    }
    return finish(combine4(x0, x1, x2, x3), data, len);
}

}  // namespace fl::crc32

#endif  // __x86_64__
