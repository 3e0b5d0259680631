/* The public headers compile as C: this translation unit is built by a C compiler. */
#include "CRC32.h"
#include "flash_logger.h"

int fl_header_c_check(void);
int fl_header_c_reporter_check(void);

/* A recorder's reporter written in C: counts the errors it is handed. */
static void countErrors(void *context, int level, const char *function, const char *text,
                        size_t length) {
    (void)function;
    (void)text;
    (void)length;
    if (level == FL_REPORT_ERROR) ++*(int *)context;
}

/* Sets the reporter from C, lets a null record be refused, restores the console: the errors the
 * reporter counted. */
int fl_header_c_reporter_check(void) {
    int errors = 0;
    setFlashLoggerReporter(countErrors, &errors);
    checkLDIconsistency(NULL);
    setFlashLoggerReporter(NULL, NULL);
    return errors;
}

int fl_header_c_check(void) {
    logDevInfo ldi;
    unsigned char crc[4];
    fillVarnelDeviceInfo(&ldi, 1073741824ull, 524288u);
    calculateCRC32("123456789", 9u, crc);
    return (int)ldi.le_total + crc[0];
}
