/*
 * Takes and keeps an exclusive hold on a card or image file for the lifetime of one object. The
 * constructor opens the path read-only, checks the kind of node, reopens a block device
 * exclusively and then locks the descriptor it keeps. A failure at any step closes what was opened
 * and throws, so no half-made hold remains.
 */
#include "device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library_error.h"

namespace flpy {

namespace {

// Callers read errno into the arguments before the close here, which may change it.
[[noreturn]] void fail(int fd, const char *kind, int error, const std::string &message) {
    if (fd >= 0) ::close(fd);
    throw LibraryError(kind, error, message);
}

}  // namespace

DeviceLock::DeviceLock(const std::string &device) {
    // O_NONBLOCK: a FIFO answers at once instead of waiting for a writer; it is refused below.
    int fd;
    do {
        fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail(-1, "cannot_open", errno, "cannot open " + device + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(fd, "cannot_open", errno, "cannot open " + device + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        fail(fd, "invalid_argument", 0,
             device + " is neither a block device nor an image file");
    // O_EXCL without O_CREAT has a defined meaning for block devices only, so an image file relies
    // on the flock alone.
    if (S_ISBLK(st.st_mode)) {
        // An exclusive open, which the kernel refuses while the device is mounted or claimed.
        int exclusive;
        do {
            exclusive = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_EXCL);
        } while (exclusive < 0 && errno == EINTR);
        if (exclusive < 0) {
            // Saved at once: building the message may change errno.
            const int error = errno;
            fail(fd, error == EBUSY ? "busy" : "cannot_open", error,
                 error == EBUSY ? device + " is in use: mounted or claimed by another program"
                                : "cannot open " + device + ": " + std::strerror(error));
        }
        ::close(fd);
        fd = exclusive;
    }
    int rc;
    // LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK instead of waiting.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            fail(fd, "busy", error,
                 device + " is in use: a recording or a read-out holds it");
        fail(fd, "cannot_open", error, "cannot lock " + device + ": " + std::strerror(error));
    }
    // Set last: the destructor does not run for a constructor that throws, so until here fail()
    // does the closing.
    fd_ = fd;
}

DeviceLock::~DeviceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace flpy
