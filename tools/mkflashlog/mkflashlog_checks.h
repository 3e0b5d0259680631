// The checks mkflashlog makes before it formats: what it refuses (nothing is written then) and
// what it only warns about. Every message is one line for standard error.
#ifndef FL_TOOLS_MKFLASHLOG_CHECKS_H
#define FL_TOOLS_MKFLASHLOG_CHECKS_H

#include <cstdint>
#include <optional>
#include <string>

namespace mkflashlog {

// A refusal of the block size itself, before the device is opened; empty if none. Blocks above
// the read-out tool's limit would make a card that nothing can read.
std::optional<std::string> blockSizeRefusal(uint32_t bs);

// A warning about a block size the format serves badly; empty if none. A block that is not a
// whole number of 512-byte sectors lets a record straddle a sector boundary, so a write torn by a
// power loss can leave an old and a new half in one record.
std::optional<std::string> blockSizeWarning(uint32_t bs);

// What the node at `path` is when it is neither a block device nor a regular file ("a character
// device", "a FIFO", "a socket", "a directory"); empty for those two, or when there is no node.
std::optional<std::string> nonDeviceType(const std::string &path);

// A refusal when the partition size `ds` is larger than the block device open on `fd`: such a
// geometry names slots that do not exist, and the recorder would fail at the first of them in
// flight instead of wrapping. Empty if the size fits.
std::optional<std::string> partitionSizeRefusal(const std::string &path, int fd, uint64_t ds);

}  // namespace mkflashlog

#endif  // FL_TOOLS_MKFLASHLOG_CHECKS_H
