// The size of a device node or image file, for comparing with the size its geometry claims,
// and whether two paths name the same device.
#ifndef FLASHLOG_DEVICE_SIZE_H
#define FLASHLOG_DEVICE_SIZE_H

#include <cstdint>
#include <sys/stat.h>

#include <string>

namespace flashlog {

// Bytes held by `path`: BLKGETSIZE64 for a block device, the file size otherwise (the module's
// device layer measures it: fl::measureFile). False with the errno in *error when the path
// cannot be looked up, opened for reading (a block device) or measured.
bool deviceSize(const std::string &path, uint64_t *size, int *error);

// True when `a` and `b` name the same file (same device and inode) or, for two block or two
// character device nodes, the same device (the same st_rdev): the module's test. Paths that do
// not exist yet name the same file when they resolve to one: the directory through realpath(3),
// the last component as it stands (a file staged and renamed into place replaces a symbolic
// link there rather than following it). "o.bin", "./o.bin" and its absolute path are one file.
bool sameFile(const std::string &a, const std::string &b);
// The same test on two stat results (of paths or of open descriptors).
bool sameFile(const struct stat &a, const struct stat &b);

}  // namespace flashlog

#endif  // FLASHLOG_DEVICE_SIZE_H
