#include "device_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fltool {

namespace {

// Opens with O_NONBLOCK so that a FIFO or a terminal returns at once instead of waiting for a
// peer; the flag means nothing for the regular files and block devices that are accepted.
int openNode(const std::string &path, int extra) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

DeviceClaim DeviceClaim::acquire(const std::string &path, Mode mode) {
    DeviceClaim c;
    c.mode_ = mode;
    c.fd_ = openNode(path, 0);
    if (c.fd_ < 0) {
        c.error_ = errno;
        return c;
    }
    struct stat st {};
    if (::fstat(c.fd_, &st) != 0) {
        c.error_ = errno;
        return c;
    }
    c.blockDevice_ = S_ISBLK(st.st_mode);
    if (!c.blockDevice_ && !S_ISREG(st.st_mode)) {
        c.status_ = ClaimStatus::NotADevice;
        return c;
    }
    if (c.blockDevice_ && mode == Mode::Write) {
        // Reopen exclusively: the kernel refuses it while the device is mounted or claimed.
        const int exclusive = openNode(path, O_EXCL);
        if (exclusive < 0) {
            c.error_ = errno;
            c.status_ = c.error_ == EBUSY ? ClaimStatus::InUse : ClaimStatus::Failed;
            return c;
        }
        ::close(c.fd_);
        c.fd_ = exclusive;
    }
    const int how = (mode == Mode::Write ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
        rc = ::flock(c.fd_, how);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        c.error_ = errno;
        c.status_ = c.error_ == EWOULDBLOCK ? ClaimStatus::Locked : ClaimStatus::Failed;
        return c;
    }
    c.status_ = ClaimStatus::Held;
    return c;
}

DeviceClaim::DeviceClaim(DeviceClaim &&other) noexcept
    : fd_(other.fd_),
      status_(other.status_),
      error_(other.error_),
      blockDevice_(other.blockDevice_),
      mode_(other.mode_) {
    other.fd_ = -1;
}

DeviceClaim::~DeviceClaim() {
    // Closing the last descriptor of the open file releases the lock. close is not retried
    // after EINTR: the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
}

std::string DeviceClaim::problem(const std::string &path) const {
    switch (status_) {
    case ClaimStatus::Held:
        return "";
    case ClaimStatus::Locked:
        return mode_ == Mode::Write
                   ? path + " is in use by another writer (a recording or formatting in progress)"
                   : path + " is being written (a recording or formatting in progress)";
    case ClaimStatus::InUse:
        return path + " is in use (mounted, or claimed by another program)";
    case ClaimStatus::NotADevice:
        return path + " is neither a block device nor a regular file";
    case ClaimStatus::Failed:
        break;
    }
    return "cannot open " + path + ": " + std::strerror(error_);
}

}  // namespace fltool
