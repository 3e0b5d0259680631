// Scratch files of the read-out tool: what it must keep for a while but not in memory (the
// payloads salvage holds until their order is known, the slot table's records of a large card).
//
// A scratch file has no name (O_TMPFILE), or, where the file system cannot make such a file, is
// unlinked right after it is made: it goes away with the process on every path, a SIGKILL
// included. It is opened through the device layer, so its descriptor is above 2, closed by its
// owner on every path, and its transfers move the whole count as a device's do.
#ifndef FLASHLOG_SCRATCH_FILE_H
#define FLASHLOG_SCRATCH_FILE_H

#include <memory>
#include <string>

#include "device_file.h"

namespace flashlog {

// Where a scratch file goes when no place is named: $TMPDIR, else /tmp.
std::string temporaryDirectory();

// A new, empty scratch file in `dir`, read and written by this process only. Check isOpen();
// error() holds the errno when it could not be made.
std::unique_ptr<fl::DeviceFile> openScratchFile(const std::string &dir);

}  // namespace flashlog

#endif  // FLASHLOG_SCRATCH_FILE_H
