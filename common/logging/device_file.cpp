#include "device_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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
ssize_t realPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
    return ::pwritev(fd, iov, iovcnt, offset);
}
int realFsync(int fd) { return ::fsync(fd); }
void realSync() { ::sync(); }
int realClose(int fd) { return ::close(fd); }
ssize_t realWrite(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
int realFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int realFstatx(int fd, unsigned int mask, struct statx *st) {
    return ::statx(fd, "", AT_EMPTY_PATH, mask, st);
}
int realStat(const char *path, struct stat *st) { return ::stat(path, st); }
time_t realTime(time_t *now) { return ::time(now); }
int realIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

constexpr SysCalls kRealSysCalls{realOpen,  realPread,  realPwrite, realPwritev,
                                 realFsync, realSync,   realClose,  realWrite,
                                 realFcntl, realFstatx, realStat,   realTime,
                                 realIoctl};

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

// Runs `call` again while it fails with EINTR; its last result.
template <typename Call>
int retryInterrupted(Call call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Opens `path` on a descriptor above 2, or returns -1 with the errno in `error`. The lowest free
// descriptor is what open hands out, so with standard output closed the file would become the
// process's standard output; such a descriptor is duplicated above 2 and the low one released.
int openAbove2(const char *path, int flags, mode_t mode, int &error) {
    const int fd = retryInterrupted([&] { return gSysCalls.open(path, flags | O_CLOEXEC, mode); });
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (fd > STDERR_FILENO) return fd;
    const int moved = retryInterrupted(
        [&] { return gSysCalls.fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
    const int saved = errno;
    gSysCalls.close(fd);
    if (moved < 0) {
        error = saved;
        return -1;
    }
    return moved;
}

// A log lives on a block device, or on a regular file standing in for one (an image).
bool canHoldALog(mode_t mode) { return S_ISBLK(mode) || S_ISREG(mode); }

const char *typeName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    return "not a device file";
}

}  // namespace

SysCalls &sysCalls() { return gSysCalls; }
const SysCalls &realSysCalls() { return kRealSysCalls; }

DeviceFile DeviceFile::open(const char *path, int flags, mode_t mode) {
    int error = 0;
    const int fd = openAbove2(path, flags, mode, error);
    return DeviceFile(fd, error);
}

DeviceFile DeviceFile::openDevice(const char *path, int flags) {
    int error = 0;
    const int fd = openAbove2(path, flags | O_NONBLOCK, 0, error);
    DeviceFile dev(fd, error);
    struct stat st {};
    if (!dev.isOpen()) {
        // A socket, a FIFO opened for writing with no reader, and a directory opened for writing
        // fail in open itself (ENXIO, EISDIR); the path tells what the node is.
        if ((error == ENXIO || error == EISDIR) && gSysCalls.stat(path, &st) == 0 &&
            !canHoldALog(st.st_mode))
            dev.refuse(st.st_mode);
        return dev;
    }
    struct statx type {};
    if (retryInterrupted([&] { return gSysCalls.fstatx(dev.fd_, STATX_TYPE, &type); }) != 0) {
        dev.release(errno);
        return dev;
    }
    if (!canHoldALog(type.stx_mode)) {
        dev.refuse(type.stx_mode);
        return dev;
    }
    // O_NONBLOCK has no effect on block devices and regular files today, but the kernel may give
    // it one; the operations expect transfers that wait for the device.
    if (retryInterrupted([&] { return gSysCalls.fcntl(dev.fd_, F_SETFL, flags & ~O_NONBLOCK); }) !=
        0)
        dev.release(errno);
    return dev;
}

DeviceFile::DeviceFile(DeviceFile &&other) noexcept
    : fd_(other.fd_), error_(other.error_), refusedType_(other.refusedType_) {
    other.fd_ = -1;
}

DeviceFile::~DeviceFile() { release(error_); }

void DeviceFile::release(int error) {
    // Never retry close after EINTR: on Linux the descriptor is gone either way, and a retry
    // could close a descriptor another thread just opened.
    if (fd_ >= 0) gSysCalls.close(fd_);
    fd_ = -1;
    error_ = error;
}

void DeviceFile::refuse(mode_t mode) {
    release(S_ISDIR(mode) ? EISDIR : ENOTBLK);
    refusedType_ = typeName(mode);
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

bool DeviceFile::writeAt(const Piece *pieces, size_t count, int64_t offset) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].count;
    if (count > kMaxPieces) {
        error_ = EINVAL;
        transferred_ = 0;
        return false;
    }
    return transferAll(total, offset, error_, transferred_, [&](size_t done, size_t, off_t at) {
        // The pieces from `done` bytes on: those already written are left out, the one written
        // in part starts where the last call stopped.
        struct iovec iov[kMaxPieces];
        int n = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t c = pieces[i].count;
            if (done >= c) {
                done -= c;
                continue;
            }
            iov[n].iov_base = const_cast<unsigned char *>(
                static_cast<const unsigned char *>(pieces[i].bytes) + done);
            iov[n].iov_len = c - done;
            done = 0;
            ++n;
        }
        return gSysCalls.pwritev(fd_, iov, n, at);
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

void DeviceFile::startWriteback(int64_t offset, uint64_t count) {
    if (fd_ >= 0)
        (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(count),
                                SYNC_FILE_RANGE_WRITE);
}

bool DeviceFile::reserve(int64_t offset, uint64_t count) {
    return fd_ >= 0 && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                   static_cast<off_t>(count)) == 0;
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

namespace {

// The size a stat shows: the file size, or false with EISDIR for a directory. A block device
// node has no file size; `needsDescriptor` tells the caller to ask the kernel for its capacity.
bool sizeFromStat(mode_t mode, uint64_t fileSize, uint64_t &bytes, int &error,
                  bool &needsDescriptor) {
    needsDescriptor = S_ISBLK(mode);
    if (S_ISDIR(mode)) {
        error = EISDIR;
        return false;
    }
    if (!needsDescriptor) bytes = fileSize;
    return true;
}

}  // namespace

bool DeviceFile::size(uint64_t &bytes) {
    struct statx st {};
    if (retryInterrupted([&] { return gSysCalls.fstatx(fd_, STATX_TYPE | STATX_SIZE, &st); }) != 0) {
        error_ = errno;
        return false;
    }
    bool blockDevice = false;
    if (!sizeFromStat(st.stx_mode, st.stx_size, bytes, error_, blockDevice)) return false;
    if (!blockDevice) return true;
    uint64_t capacity = 0;
    if (retryInterrupted([&] { return gSysCalls.ioctl(fd_, BLKGETSIZE64, &capacity); }) != 0) {
        error_ = errno;
        return false;
    }
    bytes = capacity;
    return true;
}

bool measureFile(const char *path, uint64_t &bytes, int &error) {
    struct stat st {};
    if (retryInterrupted([&] { return gSysCalls.stat(path, &st); }) != 0) {
        error = errno;
        return false;
    }
    bool blockDevice = false;
    if (!sizeFromStat(st.st_mode, static_cast<uint64_t>(st.st_size), bytes, error, blockDevice))
        return false;
    if (!blockDevice) return true;
    DeviceFile dev = DeviceFile::open(path, O_RDONLY);
    if (dev.isOpen() && dev.size(bytes)) return true;
    error = dev.error();
    return false;
}

bool isSameFile(const char *a, const char *b) {
    // An answer, not a failure: an output that does not exist yet must not leave its ENOENT in
    // errno for the caller's next refusal to report as its cause.
    const int saved = errno;
    struct stat sa {};
    struct stat sb {};
    const bool same = ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && isSameFile(sa, sb);
    errno = saved;
    return same;
}

bool isSameFile(const struct stat &sa, const struct stat &sb) {
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    const bool devices = (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) ||
                         (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode));
    return devices && sa.st_rdev == sb.st_rdev;
}

int64_t currentTime() { return static_cast<int64_t>(gSysCalls.time(nullptr)); }

void syncAllFileSystems() { gSysCalls.sync(); }

}  // namespace fl
