// Internal: the fold constants of the carry-less-multiply CRC-32 paths, computed from the
// polynomial at compile time (x^n mod P by n multiplications by x; mu by long division), so a
// fold distance is changed by changing a number of bits. See crc32_clmul.h for the arithmetic.
//
// Every path's source file includes this header before its instruction-set region begins
// (crc32_target.h), so that the generators carry no target attribute (clang does not evaluate
// such a function at compile time). They are used only through constexpr variables, so they are
// evaluated by the compiler and never become code.
#ifndef FLASH_LOGGER_CRC32_FOLD_CONSTANTS_H
#define FLASH_LOGGER_CRC32_FOLD_CONSTANTS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "crc32_paths.h"

namespace fl::crc32::clmul {

// x^n mod P, reflected over 32 bits (bit i holds x^(31-i)). Multiplying by x shifts the
// reflected value right; the x^32 that falls out is replaced by P - x^32.
constexpr uint32_t xPowModP(unsigned n) {
    uint32_t r = 0x80000000u;  // x^0
    for (unsigned i = 0; i < n; ++i) r = (r & 1u) != 0 ? (r >> 1) ^ kPolynomial : r >> 1;
    return r;
}
static_assert(xPowModP(31) == 1u && xPowModP(32) == kPolynomial);

constexpr uint64_t reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1u) << (63 - i);
    return r;
}

// floor(x^96 / P) without its leading x^64, reflected over 64 bits. Long division in the
// ordinary bit order: the window holds the 32 coefficients below the one being divided out.
constexpr uint64_t barrettMu() {
    constexpr uint32_t normalP = 0x04C11DB7u;  // P - x^32, highest power in bit 31
    uint32_t window = normalP;                 // x^96 - x^64 * P
    uint64_t quotient = 0;
    for (int j = 63; j >= 0; --j) {
        const uint32_t bit = window >> 31;
        quotient = (quotient << 1) | bit;
        window = (window << 1) ^ (bit != 0 ? normalP : 0u);
    }
    return reflect64(quotient);
}

// A remainder placed for a 64-bit operand.
constexpr uint64_t operand(uint32_t reflected32) { return uint64_t{reflected32} << 32; }

struct FoldConstant {
    uint64_t high_half;  // multiplies the low quadword (high-degree half)
    uint64_t low_half;   // multiplies the high quadword
};
constexpr FoldConstant foldBy(unsigned bits) {
    return {operand(xPowModP(bits + 63)), operand(xPowModP(bits - 1))};
}

inline constexpr uint64_t kReduce64 = operand(xPowModP(63));
inline constexpr uint64_t kMu = barrettMu();
inline constexpr uint64_t kPoly64 = operand(kPolynomial);


// foldBy for a distance known at compile time: always a constant, also inside the fold templates.
template <unsigned Bits>
inline constexpr FoldConstant kFoldBy = foldBy(Bits);

// foldBy(Bits), foldBy(2 * Bits), ... foldBy(Count * Bits): the constants that bring Count + 1
// consecutive registers of Bits bits each to the last one's place at once (element i for the
// register i + 1 places before it), so that their products do not wait on one another.
template <unsigned Bits, size_t Count>
constexpr std::array<FoldConstant, Count> foldByMultiples() {
    std::array<FoldConstant, Count> k{};
    for (size_t i = 0; i < Count; ++i) k[i] = foldBy(Bits * static_cast<unsigned>(i + 1));
    return k;
}
template <unsigned Bits, size_t Count>
inline constexpr std::array<FoldConstant, Count> kFoldByMultiples = foldByMultiples<Bits, Count>();

// Byte shuffle controls for moving a 16-byte block by n = 1..15 bytes (x86 PSHUFB and AArch64
// TBL both give a zero byte for a control byte with its top bit set, here 0x80):
//   16 bytes at kShiftTable + n:       byte i takes byte i - (16 - n), zero below 16 - n (the
//                                      block's first n bytes moved to its end)
//   16 bytes at kShiftTable + 16 + n:  byte i takes byte i + n, zero from 16 - n on (the block
//                                      without its first n bytes, moved to its start)
// In the first control the top bit is set exactly in the bytes that do not come from the block.
alignas(16) inline constexpr unsigned char kShiftTable[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

}  // namespace fl::crc32::clmul

#endif  // FLASH_LOGGER_CRC32_FOLD_CONSTANTS_H
