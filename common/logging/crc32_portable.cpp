// CRC-32 by slicing-by-8: the fallback for every host without a carry-less multiply path.
//
// Table k maps a byte to the CRC register contribution of that byte followed by k zero bytes,
// so one step folds eight input bytes with eight independent look-ups instead of a chain of
// eight dependent ones. Table 0 is the ordinary byte table. The tables are built at compile
// time; the tail of fewer than eight bytes goes to the byte-at-a-time loop.
#include <array>
#include <bit>
#include <cstring>

#include "crc32_paths.h"

namespace fl::crc32 {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) t[0][i] = tableEntry(i);
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr Tables kTables = makeTables();

// The input is a little-endian byte stream whatever the host's byte order.
inline uint32_t loadLE32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

}  // namespace

uint32_t updateSlicing8(uint32_t crc, const unsigned char *data, size_t len) {
    const auto &t = kTables;
    for (; len >= 8; data += 8, len -= 8) {
        const uint32_t lo = loadLE32(data) ^ crc;
        const uint32_t hi = loadLE32(data + 4);
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^
              t[4][lo >> 24] ^ t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^
              t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    }
    return updateBytewise(crc, data, len);
}

}  // namespace fl::crc32
