// Internal: constants, 128-bit steps and the wide fold shared by the carry-less-multiply CRC-32
// paths. On x86-64 the 128-bit PCLMULQDQ fold and the 256- and 512-bit VPCLMULQDQ folds differ
// only in the width of a register.
//
// Each path's source file includes this header after FL_TARGET_BEGIN (crc32_target.h) naming its
// instruction set (and after the standard headers, which must not be compiled for it): the
// template below is then compiled for that instruction set, in that file alone. Everything here
// that becomes code has internal linkage, and the constants are compile-time values
// (crc32_fold_constants.h), so no copy built for a wider instruction set can stand in for
// another.
//
// How the fold works. The CRC register after a message M is (M(x) * x^32) mod P(x), where the
// first four message bytes have the incoming register xor-ed in. Everything is kept bit
// reflected, as the CRC itself is: in a 128-bit block, bit k (bit 0 of byte 0 first) holds the
// coefficient of x^(127-k), so the low quadword holds the high-degree half H and the high
// quadword the low half L of the block V = H*x^64 + L.
//
// Folding V forward over D bits of later input replaces it with a value congruent to V*x^D
// modulo P, which is then xor-ed into the block D bits further on:
//     V*x^D = H*x^(64+D) + L*x^D  ==  H*(x^(64+D) mod P) + L*(x^D mod P)   (mod P)
// Each product of a 64-bit half with a 32-bit remainder fits in 96 bits, so the sum is again a
// block. PCLMULQDQ on reflected 64-bit operands yields the product shifted down by one bit
// position, which as a reflected 128-bit value is the product times x; the constants make up
// for that by being one power lower: x^(63+D) mod P for the high half, x^(D-1) mod P for the
// low. A remainder r of degree < 32 goes into the upper half of its 64-bit operand (reflected
// over 64 bits), which is the 32-bit reflected value shifted left by 32.
//
// Reduction of the last block V to the 32-bit register (V*x^32 mod P):
//  1. fold the high half into the low one with x^64 (constant x^63 mod P): 96 bits remain, in
//     bits 32..127; fold again the same way: 64 bits remain, U, in the high quadword;
//  2. Barrett: with mu = floor(x^96 / P) = x^64 + m, the quotient of U*x^32 by P is exactly
//     q = U + floor(U*m / x^64) (over GF(2) the Barrett estimate has no error), and the
//     remainder is the low 32 coefficients of q*P, that is of q*(P - x^32).
//
// Nothing goes through the table, whatever the length:
//  - A tail of n = 1..15 bytes after the last whole block V: V followed by the tail is the
//    block's first n bytes (moved to the end of an otherwise zero block; leading zeros do not
//    change the remainder) followed by 16 bytes, V's other 16 - n bytes and the tail. Those 16
//    bytes end where the input does, so the tail is loaded as the input's last 16 bytes (the
//    bytes before it, already folded, are replaced by V's); the first block is folded over them
//    as over any other (kShiftTable holds the byte moves).
//  - A buffer M of n < 16 bytes: M behind 16 - n zero bytes is a block, with the incoming
//    register in its first four message bytes as usual. Where n < 4 the register reaches past
//    the message: its bytes beyond the n that meet a message byte only move down, by n bytes
//    (register >> 8n), and are added to the block's remainder.
//  - The end of the wide fold waits on as few multiplications as possible: a register's worth
//    of input left after the last full step is folded into the oldest register, which then
//    becomes the newest (these folds are independent); the registers, and then the 16-byte
//    lanes of the last one, are each folded straight to the place of the newest (one constant
//    per distance, kFoldByMultiples) and added.
//
// The constants are not written out: crc32_fold_constants.h computes them from the polynomial at
// compile time.
#ifndef FLASH_LOGGER_CRC32_CLMUL_H
#define FLASH_LOGGER_CRC32_CLMUL_H

#include "crc32_fold_constants.h"
#include "crc32_paths.h"


namespace fl::crc32::clmul {

// The bytes of a buffer of n < 16 bytes as a 16-byte block, at `area` + n: the message behind
// 16 - n zero bytes, with the incoming register added to its first bytes (as far as they reach).
// Returns what of the register reaches past the message (see above), to be added to the block's
// remainder.
static inline uint32_t placeShort(uint32_t crc, const unsigned char *data, size_t len,
                                  unsigned char (&area)[32]) {
    for (unsigned char &b : area) b = 0;
    for (size_t i = 0; i < len; ++i) area[16 + i] = data[i];
    for (int i = 0; i < 4; ++i) area[16 + i] ^= static_cast<unsigned char>(crc >> (8 * i));
    return len < 4 ? crc >> (8 * len) : 0;
}

}  // namespace fl::crc32::clmul

// The x86-64 steps. (The constants above serve the AArch64 PMULL fold as well: PMULL multiplies
// in the same bit order as PCLMULQDQ.)
#if defined(__x86_64__)

#include <immintrin.h>

namespace fl::crc32::clmul {

#define FL_CRC32_PCLMUL_INLINE \
    static inline __attribute__((always_inline, target("sse4.1,pclmul")))

FL_CRC32_PCLMUL_INLINE __m128i constant(FoldConstant c) {
    return _mm_set_epi64x(static_cast<long long>(c.low_half), static_cast<long long>(c.high_half));
}

FL_CRC32_PCLMUL_INLINE __m128i loadBlock(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The incoming register goes into the first four bytes of the first block.
FL_CRC32_PCLMUL_INLINE __m128i firstBlock(uint32_t crc, const unsigned char *p) {
    return _mm_xor_si128(loadBlock(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
}

// x folded over the distance of k, xor-ed with the block found there.
FL_CRC32_PCLMUL_INLINE __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                       _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

// Four consecutive blocks folded into one.
FL_CRC32_PCLMUL_INLINE __m128i combine4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i k128 = constant(kFoldBy<128>);
    return fold(fold(fold(a, k128, b), k128, c), k128, d);
}

// The 128-bit block to the 32-bit register.
FL_CRC32_PCLMUL_INLINE uint32_t reduce(__m128i v) {
    const __m128i k = _mm_cvtsi64_si128(static_cast<long long>(kReduce64));
    const __m128i zero = _mm_setzero_si128();
    v = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_unpackhi_epi64(zero, v));
    v = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_unpackhi_epi64(zero, v));
    const uint64_t u = static_cast<uint64_t>(_mm_extract_epi64(v, 1));
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(kMu));
    const uint64_t um = static_cast<uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(u)), mu, 0)));
    // The product of two reflected 64-bit operands sits one bit low: its low quadword holds
    // x^126..x^63, of which floor(U*m / x^64) is all but the last.
    const uint64_t q = u ^ (um << 1);
    const __m128i p = _mm_cvtsi64_si128(static_cast<long long>(kPoly64));
    const __m128i qp = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(q)), p, 0);
    // x^31..x^0 of q*(P - x^32) are bits 95..126 of the product.
    return static_cast<uint32_t>(static_cast<uint64_t>(_mm_extract_epi64(qp, 1)) >> 31);
}

// x followed by the input's last `len` (1..15) bytes, which end at `end`, as one block; the 16
// bytes before `end` are readable (they are part of what x holds).
FL_CRC32_PCLMUL_INLINE __m128i foldTail(__m128i x, const unsigned char *end, size_t len) {
    const __m128i toEnd = loadBlock(kShiftTable + len);
    const __m128i toStart = loadBlock(kShiftTable + 16 + len);
    const __m128i head = _mm_shuffle_epi8(x, toEnd);
    // toEnd's top bit marks the bytes that come from x's rest, the others are the tail's.
    const __m128i rest = _mm_blendv_epi8(loadBlock(end - 16), _mm_shuffle_epi8(x, toStart), toEnd);
    return fold(head, constant(kFoldBy<128>), rest);
}

// A whole buffer of fewer than 16 bytes.
FL_CRC32_PCLMUL_INLINE uint32_t updateShort(uint32_t crc, const unsigned char *data, size_t len) {
    if (len == 0) return crc;
    alignas(16) unsigned char area[32];
    const uint32_t carried = placeShort(crc, data, len, area);
    return reduce(loadBlock(area + len)) ^ carried;
}

#undef FL_CRC32_PCLMUL_INLINE

namespace {

// The wide fold: `Registers` vector registers of `Width::kBytes` bytes each (every one holding
// kBytes / 16 independent 16-byte blocks) folded side by side, so that the multiplier's latency
// is hidden behind independent chains. Width supplies the vector type V and its operations:
//   load(p), first(crc, p) (a load with the incoming register in the first four bytes),
//   broadcast(FoldConstant) (the constant in every 16-byte lane), fold(x, k, next) (as fold
//   above, lane by lane), store(__m128i *blocks, x) (the lanes in memory order).
// The caller hands over at least one step: Registers * kBytes bytes. Whatever is left after the
// last whole step (fewer than Registers * kBytes bytes) is folded in on the way to the 32 bits.
template <typename Width, int Registers>
inline __attribute__((always_inline)) uint32_t foldWide(uint32_t crc, const unsigned char *data,
                                                        size_t len) {
    using V = typename Width::V;
    constexpr size_t kBytes = Width::kBytes;
    constexpr size_t kStep = Registers * kBytes;
    V x[Registers];
    x[0] = Width::first(crc, data);
#pragma GCC unroll 16
    for (int r = 1; r < Registers; ++r) x[r] = Width::load(data + r * kBytes);
    data += kStep;
    len -= kStep;
    const V kAcrossStep = Width::broadcast(kFoldBy<8 * kStep>);
    for (; len >= kStep; data += kStep, len -= kStep) {
#pragma GCC unroll 16
        for (int r = 0; r < Registers; ++r)
            x[r] = Width::fold(x[r], kAcrossStep, Width::load(data + r * kBytes));
    }
    // Each register's worth left goes into the oldest register, which becomes the newest.
#pragma GCC unroll 16
    for (int r = 1; r < Registers; ++r) {
        if (len < kBytes) break;
        const V newest = Width::fold(x[0], kAcrossStep, Width::load(data));
#pragma GCC unroll 16
        for (int s = 1; s < Registers; ++s) x[s - 1] = x[s];
        x[Registers - 1] = newest;
        data += kBytes;
        len -= kBytes;
    }
    // Every register straight to the newest one's place.
    V z = x[Registers - 1];
    constexpr auto kAcrossRegisters = kFoldByMultiples<8 * kBytes, Registers - 1>;
#pragma GCC unroll 16
    for (int r = Registers - 2; r >= 0; --r)
        z = Width::fold(x[r], Width::broadcast(kAcrossRegisters[Registers - 2 - r]), z);
    // The same for the register's 16-byte lanes and the whole blocks left.
    constexpr size_t kLanes = kBytes / 16;
    alignas(64) __m128i lanes[kLanes];
    Width::store(lanes, z);
    const __m128i kAcrossLanes = constant(kFoldBy<8 * kBytes>);
#pragma GCC unroll 4
    for (size_t l = 1; l < kLanes; ++l) {
        if (len < 16) break;
        const __m128i newest = fold(lanes[0], kAcrossLanes, loadBlock(data));
#pragma GCC unroll 4
        for (size_t s = 1; s < kLanes; ++s) lanes[s - 1] = lanes[s];
        lanes[kLanes - 1] = newest;
        data += 16;
        len -= 16;
    }
    __m128i v = lanes[kLanes - 1];
    constexpr auto kToLastLane = kFoldByMultiples<128, kLanes - 1>;
#pragma GCC unroll 4
    for (int l = static_cast<int>(kLanes) - 2; l >= 0; --l)
        v = fold(lanes[l], constant(kToLastLane[kLanes - 2 - static_cast<size_t>(l)]), v);
    if (len > 0) v = foldTail(v, data + len, len);
    return reduce(v);
}

}  // namespace

}  // namespace fl::crc32::clmul

#endif  // __x86_64__
#endif  // FLASH_LOGGER_CRC32_CLMUL_H
