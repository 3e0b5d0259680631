// Checks on a geometry that the entry reader, the entry writer, the dump and the read-out tool
// share before they touch an entry block.
#ifndef FLASH_LOGGER_GEOMETRY_H
#define FLASH_LOGGER_GEOMETRY_H

#include "flash_logger.h"

namespace fl {

// nullptr when an entry block of this geometry can be handled without touching memory outside
// a bs-byte buffer: bs of at least 32, the payload before the reserved bytes, and the reserved
// bytes, length, timestamp and CRC inside the block. Otherwise the reason, for a report.
// A damaged housekeeping record can hand any geometry to the dump, so nothing is assumed.
const char *entryLayoutProblem(const logDevInfo &ldi);

}  // namespace fl

#endif  // FLASH_LOGGER_GEOMETRY_H
