/* A recorder as a user of the installed packages writes it: three entries onto a formatted card,
 * then the log closed with their count. With FL_INCLUDE_SHORT defined it includes the headers
 * by their short names. record.cpp compiles the same source as C++. */
#include <stdio.h>
#include <string.h>

#ifdef FL_INCLUDE_SHORT
#include <flash_logger.h>
#include <CRC32.h>
#else
#include <flash_logger/flash_logger.h>
#include <flash_logger/CRC32.h>
#endif

#if FLASH_LOGGER_VERSION_MAJOR != 1
#error "the installed header is not of interface version 1"
#endif

int main(int argc, char **argv) {
    logBookHousekeeping lh;
    char payload[64];
    uint32_t n;
    unsigned char crc[4];

    if (argc != 2 || readLogHousekeepingData(argv[1], &lh) != 0) return 1;
    if (initFlashLogger(argv[1], &lh) != 0) return 1;
    for (n = 0; n < 3; n++) {
        snprintf(payload, sizeof payload, "sample %u", (unsigned)n);
        if (writeLogEntry(argv[1], &lh.ldi, n, (uint32_t)strlen(payload), payload) != 0) return 1;
    }
    calculateCRC32("123456789", 9u, crc);
    /* The check value of the IEEE 802.3 CRC-32, least significant byte first. */
    if (crc[0] != 0x26 || crc[1] != 0x39 || crc[2] != 0xF4 || crc[3] != 0xCB) return 1;
    return shutdownFlashLogger(argv[1], &lh.ldi, (int)n) == 0 ? 0 : 1;
}
