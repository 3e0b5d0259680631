// CRC-32 (IEEE 802.3): the table, the byte-at-a-time definition, and the public entry points.
#include "CRC32.h"

#include <mutex>

namespace {

uint32_t gTable[256];
int table_generated = 0;
std::once_flag gTableOnce;

void buildTable() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        gTable[i] = c;
    }
    table_generated = 1;
}

}  // namespace

extern "C" const uint32_t *CRC32Table(void) {
    std::call_once(gTableOnce, buildTable);
    return gTable;
}

extern "C" void calculateCRC32(const char *input_buffer, uint32_t buffer_len,
                               unsigned char *CRC_buf) {
    const uint32_t *table = CRC32Table();
    uint32_t crc = 0xFFFFFFFFu;
    const auto *p = reinterpret_cast<const unsigned char *>(input_buffer);
    for (uint32_t i = 0; i < buffer_len; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFFu];
    crc = ~crc;
    CRC_buf[0] = static_cast<unsigned char>(crc);
    CRC_buf[1] = static_cast<unsigned char>(crc >> 8);
    CRC_buf[2] = static_cast<unsigned char>(crc >> 16);
    CRC_buf[3] = static_cast<unsigned char>(crc >> 24);
}

extern "C" int compare32bit(const unsigned char *buf1, const unsigned char *buf2) {
    for (int i = 0; i < 4; ++i)
        if (buf1[i] != buf2[i]) return -1;
    return 0;
}
