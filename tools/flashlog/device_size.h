// The size of a device node or image file, for comparing with the size its geometry claims.
#ifndef FLASHLOG_DEVICE_SIZE_H
#define FLASHLOG_DEVICE_SIZE_H

#include <cstdint>
#include <string>

namespace flashlog {

// Bytes held by `path`: BLKGETSIZE64 for a block device, the file size otherwise. False with
// the errno in *error when the path cannot be opened for reading or measured.
bool deviceSize(const std::string &path, uint64_t *size, int *error);

}  // namespace flashlog

#endif  // FLASHLOG_DEVICE_SIZE_H
