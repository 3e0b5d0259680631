/*
 * Judges a block size, a node's type and a partition size before formatting starts. Each function
 * returns text for the caller to print, or nothing where it has no objection; whether to stop is
 * left to the caller, and none of them writes to the device.
 */
#include "mkflashlog_checks.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "readout.h"

namespace mkflashlog {

std::optional<std::string> blockSizeRefusal(uint32_t bs) {
    if (bs <= FLR_MAX_BLOCK_SIZE) return std::nullopt;
    return "block size " + std::to_string(bs) + " is larger than " +
           std::to_string(FLR_MAX_BLOCK_SIZE) +
           " bytes, the largest the read-out tool reads: not formatted";
}

// For example, 4096 gives nothing, while 1000 gives the warning.
std::optional<std::string> blockSizeWarning(uint32_t bs) {
    // Below 32 bytes formatting refuses the size anyway, with its own message.
    if (bs < FL_MIN_BLOCK_SIZE || bs % 512 == 0) return std::nullopt;
    return "warning: block size " + std::to_string(bs) +
           " is not a multiple of 512: records can straddle a sector, and a write torn by a "
           "power loss can then mix old and new halves of one record";
}

std::optional<std::string> nonDeviceType(const std::string &path) {
    struct stat st {};
    // A failed stat() also gives nothing, so an empty result does not prove that the node is
    // usable. Links are followed, so a link to a block device counts as one.
    if (::stat(path.c_str(), &st) != 0 || S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISDIR(st.st_mode)) return "a directory";
    return "a special file";
}

std::optional<std::string> partitionSizeRefusal(const std::string &path, int fd, uint64_t ds) {
    uint64_t size = 0;
    // The ioctl is for block devices, so the caller must rule out image files first. A size that
    // cannot be read counts as a refusal.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
        return "cannot read the size of " + path + ": " + std::strerror(errno) + ": not formatted";
    if (ds <= size) return std::nullopt;
    return "partition size " + std::to_string(ds) + " is larger than " + path + " (" +
           std::to_string(size) + " bytes): the log would name slots beyond its end; not " +
           "formatted (blockdev --getsize64 " + path + " gives the size)";
}

}  // namespace mkflashlog
