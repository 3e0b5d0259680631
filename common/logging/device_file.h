// The only place where the module talks to the device (and to the dump's output file).
//
// A DeviceFile owns one descriptor and closes it on every path. Reads and writes are positioned
// (pread/pwrite at a 64-bit offset: no seek state that could fail unnoticed) and move the whole
// count: interrupted calls are retried, partial transfers continue where they stopped, and a
// transfer that ends early (end of the device, a write that makes no progress) is a failure, not
// a short success.
//
// The system calls, and the clock that stamps entries and records, go through a table that tests
// may replace to inject faults or to set the time; the product never changes it.
//
// Offsets and times are 64-bit on every host: the top-level build sets _FILE_OFFSET_BITS=64 and
// _TIME_BITS=64, so that a 32-bit recorder reaches entries beyond 2 GiB and stamps them correctly
// after January 2038. The checks below make a build that loses either setting fail.
#ifndef FLASH_LOGGER_DEVICE_FILE_H
#define FLASH_LOGGER_DEVICE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

static_assert(sizeof(off_t) == 8, "device offsets must be 64-bit (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "the clock must be 64-bit (_TIME_BITS=64)");

namespace fl {

struct SysCalls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    int (*fsync)(int fd);
    void (*sync)();
    int (*close)(int fd);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    time_t (*time)(time_t *now);
};

// The table in use; tests swap entries to inject faults and restore them afterwards.
SysCalls &sysCalls();
// The real POSIX calls.
const SysCalls &realSysCalls();

class DeviceFile {
public:
    // Opens `path` with `flags` (O_CLOEXEC is added). Check isOpen(); error() holds the errno.
    static DeviceFile open(const char *path, int flags, mode_t mode = 0);

    DeviceFile(DeviceFile &&other) noexcept;
    DeviceFile &operator=(DeviceFile &&other) = delete;
    DeviceFile(const DeviceFile &) = delete;
    DeviceFile &operator=(const DeviceFile &) = delete;
    ~DeviceFile();

    bool isOpen() const { return fd_ >= 0; }

    // The errno saved at the last failure; 0 when a transfer ended early without an error.
    int error() const { return error_; }

    // Transfer exactly `count` bytes at `offset`; false on any failure or early end.
    bool readAt(void *buf, size_t count, int64_t offset);
    bool writeAt(const void *buf, size_t count, int64_t offset);

    // Writes `count` bytes after everything append() wrote before on this descriptor (from
    // offset 0). A pipe or FIFO has no positions: there the bytes are written in order instead.
    bool append(const void *buf, size_t count);

    // Bytes moved by the last readAt/writeAt/append, also when it failed part-way.
    size_t transferred() const { return transferred_; }

    // fsync of the descriptor; false on failure.
    bool syncData();

private:
    DeviceFile(int fd, int error) : fd_(fd), error_(error) {}

    int fd_;
    int error_;
    size_t transferred_ = 0;
    int64_t appended_ = 0;
    bool streaming_ = false;
};

// True when both paths exist and name the same file, or the same device through two nodes.
bool isSameFile(const char *a, const char *b);

// The clock's seconds since the epoch, through the table: every time the module stores.
int64_t currentTime();

// The system-wide sync(): asks the kernel to flush every file system buffer.
void syncAllFileSystems();

}  // namespace fl

#endif  // FLASH_LOGGER_DEVICE_FILE_H
