// Opening the log device on behalf of an operation, with the operation's report when that fails.
#ifndef FLASH_LOGGER_DEVICE_OPEN_H
#define FLASH_LOGGER_DEVICE_OPEN_H

#include "device_file.h"

namespace fl {

// Whether a failed open also prints the system's text for its errno ("errno says ..."), as the
// housekeeping reader always has.
enum class ErrnoLine { Omit, Print };

// Opens the log device `device` with `flags` (DeviceFile::openDevice: no waiting, only a block
// device or a regular file). When that fails it reports under `label`: first, for a node that
// cannot hold a log, what the node is; then the errno line if asked for; then "opening device
// node failed" (a reporter gets the errno line within that error). Check isOpen() on the
// result.
DeviceFile openDeviceReporting(const char *label, const char *device, int flags,
                               ErrnoLine errnoLine = ErrnoLine::Omit);

}  // namespace fl

#endif  // FLASH_LOGGER_DEVICE_OPEN_H
