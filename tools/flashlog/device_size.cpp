#include "device_size.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace flashlog {

bool deviceSize(const std::string &path, uint64_t *size, int *error) {
    // Opened read-only, as every read of the tool is: measuring must not need write access.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    int saved = ok ? 0 : errno;
    if (ok && S_ISBLK(st.st_mode)) {
        // A block device node has no file size; the kernel tells its capacity.
        uint64_t bytes = 0;
        ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
        if (ok)
            *size = bytes;
        else
            saved = errno;
    } else if (ok && S_ISDIR(st.st_mode)) {
        ok = false;
        saved = EISDIR;
    } else if (ok) {
        *size = static_cast<uint64_t>(st.st_size);
    }
    ::close(fd);
    if (!ok) *error = saved;
    return ok;
}

bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sameFile(sa, sb);
}

bool sameFile(const struct stat &sa, const struct stat &sb) {
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    return S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace flashlog
