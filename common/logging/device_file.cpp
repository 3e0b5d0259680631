#include "device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace fl {

namespace {

int realOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t realPread(int fd, void *buf, size_t count, off_t offset) {
    return ::pread(fd, buf, count, offset);
}
ssize_t realPwrite(int fd, const void *buf, size_t count, off_t offset) {
    return ::pwrite(fd, buf, count, offset);
}
int realFsync(int fd) { return ::fsync(fd); }
void realSync() { ::sync(); }
int realClose(int fd) { return ::close(fd); }
ssize_t realWrite(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
time_t realTime(time_t *now) { return ::time(now); }

constexpr SysCalls kRealSysCalls{realOpen,  realPread, realPwrite, realFsync,
                                 realSync,  realClose, realWrite,  realTime};

SysCalls gSysCalls = kRealSysCalls;

// One transfer loop for both directions: `step` moves at most `left` bytes at `offset` and
// returns what pread/pwrite return.
// `done` counts the bytes moved, also when the transfer fails part-way.
template <typename Step>
bool transferAll(size_t count, int64_t offset, int &error, size_t &done, Step step) {
    done = 0;
    if (offset < 0 || static_cast<uint64_t>(offset) >
                          static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) {
        error = EINVAL;
        return false;
    }
    while (done < count) {
        const ssize_t moved = step(done, count - done, static_cast<off_t>(offset) +
                                                           static_cast<off_t>(done));
        if (moved < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (moved == 0) {
            // End of the device, or a write that makes no progress: not all bytes were moved.
            error = 0;
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

}  // namespace

SysCalls &sysCalls() { return gSysCalls; }
const SysCalls &realSysCalls() { return kRealSysCalls; }

DeviceFile DeviceFile::open(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = gSysCalls.open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return DeviceFile(fd, fd < 0 ? errno : 0);
}

DeviceFile::DeviceFile(DeviceFile &&other) noexcept : fd_(other.fd_), error_(other.error_) {
    other.fd_ = -1;
}

DeviceFile::~DeviceFile() {
    // Never retry close after EINTR: on Linux the descriptor is gone either way, and a retry
    // could close a descriptor another thread just opened.
    if (fd_ >= 0) gSysCalls.close(fd_);
}

bool DeviceFile::readAt(void *buf, size_t count, int64_t offset) {
    auto *bytes = static_cast<unsigned char *>(buf);
    return transferAll(count, offset, error_, transferred_,
                       [&](size_t done, size_t left, off_t at) {
                           return gSysCalls.pread(fd_, bytes + done, left, at);
                       });
}

bool DeviceFile::writeAt(const void *buf, size_t count, int64_t offset) {
    const auto *bytes = static_cast<const unsigned char *>(buf);
    return transferAll(count, offset, error_, transferred_,
                       [&](size_t done, size_t left, off_t at) {
                           return gSysCalls.pwrite(fd_, bytes + done, left, at);
                       });
}

bool DeviceFile::append(const void *buf, size_t count) {
    if (!streaming_) {
        const bool ok = writeAt(buf, count, appended_);
        appended_ += static_cast<int64_t>(transferred_);
        // Only a descriptor that never took a positioned write is a stream.
        if (ok || error_ != ESPIPE || appended_ != 0) return ok;
        streaming_ = true;
    }
    const auto *bytes = static_cast<const unsigned char *>(buf);
    // A stream has no offsets; the positions passed on are only counted, never used.
    return transferAll(count, 0, error_, transferred_, [&](size_t done, size_t left, off_t) {
        return gSysCalls.write(fd_, bytes + done, left);
    });
}

bool DeviceFile::syncData() {
    int rc;
    do {
        rc = gSysCalls.fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool isSameFile(const char *a, const char *b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    const bool devices = (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) ||
                         (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode));
    return devices && sa.st_rdev == sb.st_rdev;
}

int64_t currentTime() { return static_cast<int64_t>(gSysCalls.time(nullptr)); }

void syncAllFileSystems() { gSysCalls.sync(); }

}  // namespace fl
