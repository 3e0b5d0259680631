/* The public headers compile as C: this translation unit is built by a C compiler. */
#include "CRC32.h"
#include "flash_logger.h"

int fl_header_c_check(void);

int fl_header_c_check(void) {
    logDevInfo ldi;
    unsigned char crc[4];
    fillVarnelDeviceInfo(&ldi, 1073741824ull, 524288u);
    calculateCRC32("123456789", 9u, crc);
    return (int)ldi.le_total + crc[0];
}
