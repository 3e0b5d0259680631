/*
 * Tries the open once and hands the DeviceFile back either way; a refused node type adds its own
 * report before the general one.
 */
#include "device_open.h"

#include <cstdio>

#include "reporter.h"

namespace fl {

DeviceFile openDeviceReporting(const char *label, const char *device, int flags,
                               ErrnoLine errnoLine) {
    DeviceFile dev = DeviceFile::openDevice(device, flags);
    if (dev.isOpen()) return dev;
    if (const char *type = dev.refusedType()) {
        // The fixed wording takes 68 characters, which leaves 91 for the type; snprintf cuts
        // anything longer and still terminates the text.
        char text[160];
        std::snprintf(text, sizeof text,
                      "device node is %s: only a block device or an image file can hold a log",
                      type);
        displayLoggerError(label, text, kError);
    }
    if (errnoLine == ErrnoLine::Print)
        reportSystemError(label, "opening device node failed", dev.error());
    else
        displayLoggerError(label, "opening device node failed", kError);
    return dev;
}

}  // namespace fl
