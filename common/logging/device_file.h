// The only place where the module talks to the device (and to the dump's output file).
//
// A DeviceFile owns one descriptor and closes it on every path. Reads and writes are positioned
// (pread/pwrite at a 64-bit offset: no seek state that could fail unnoticed) and move the whole
// count: interrupted calls are retried, partial transfers continue where they stopped, and a
// transfer that ends early (end of the device, a write that makes no progress) is a failure, not
// a short success.
//
// No descriptor the layer keeps is ever 0, 1 or 2. A recorder running as a daemon often has its
// standard streams closed; a device opened onto descriptor 1 would then receive every line the
// module prints. A low descriptor is moved above 2 at once.
//
// The system calls, and the clock that stamps entries and records, go through a table that tests
// may replace to inject faults or to set the time; the product never changes it.
//
// Offsets and times are 64-bit on every host: the top-level build sets _FILE_OFFSET_BITS=64 and
// _TIME_BITS=64, so that a 32-bit recorder reaches entries beyond 2 GiB and stamps them correctly
// after January 2038. The checks below make a build that loses either setting fail.
#ifndef FLASH_LOGGER_DEVICE_FILE_H
#define FLASH_LOGGER_DEVICE_FILE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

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
    ssize_t (*pwritev)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
    int (*fsync)(int fd);
    void (*sync)();
    int (*close)(int fd);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    int (*fcntl)(int fd, int cmd, int arg);
    // The parts `mask` names (STATX_TYPE, STATX_SIZE) of an open file's status: statx on the
    // descriptor. Never its times: on Linux a file whose times were asked for gets a
    // finer-grained time stamped at its next write, so that an entry write's fsync must also
    // commit the inode, which on ext4 costs more than the rest of the entry write's own work.
    int (*fstatx)(int fd, unsigned int mask, struct statx *st);
    int (*stat)(const char *path, struct stat *st);
    time_t (*time)(time_t *now);
    int (*ioctl)(int fd, unsigned long request, void *arg);
};

// The table in use; tests swap entries to inject faults and restore them afterwards.
SysCalls &sysCalls();
// The real POSIX calls.
const SysCalls &realSysCalls();

// How a transfer ended, kept as data for the caller to judge and report.
struct TransferOutcome {
    bool complete = false;   // every byte was moved
    int error = 0;           // the saved errno when not complete; 0: the device ended early
    size_t transferred = 0;  // bytes moved, also when the transfer failed part-way
};

// The creation mode of every output file a reader writes (the dump's, the read-out tool's
// export); the umask applies to it as to any file the user creates.
constexpr mode_t kOutputFileMode = 0666;

class DeviceFile {
public:
    // Opens `path` with `flags` (O_CLOEXEC is added), on a descriptor above 2. Check isOpen();
    // error() holds the errno. For any file a caller names, a FIFO included (the dump's output).
    static DeviceFile open(const char *path, int flags, mode_t mode = 0);

    // Opens the log device `path` with `flags` without waiting (a FIFO or a terminal must not
    // hang the operation), then accepts only a block device or a regular file (an image): one
    // statx for the file's type, and the fcntl that makes its transfers wait again. For
    // anything else isOpen() is false, refusedType() names what it is, and error() is ENOTBLK
    // (EISDIR for a directory).
    static DeviceFile openDevice(const char *path, int flags);

    DeviceFile(DeviceFile &&other) noexcept;
    DeviceFile &operator=(DeviceFile &&other) = delete;
    DeviceFile(const DeviceFile &) = delete;
    DeviceFile &operator=(const DeviceFile &) = delete;
    ~DeviceFile();

    bool isOpen() const { return fd_ >= 0; }

    // The errno saved at the last failure; 0 when a transfer ended early without an error.
    int error() const { return error_; }

    // What openDevice found instead of a device ("a FIFO", "a socket", "a directory",
    // "a character device", "not a device file"); nullptr when it did not refuse the node.
    const char *refusedType() const { return refusedType_; }

    // Transfer exactly `count` bytes at `offset`; false on any failure or early end.
    bool readAt(void *buf, size_t count, int64_t offset);
    bool writeAt(const void *buf, size_t count, int64_t offset);

    // One stretch of bytes to write, for writeAt below.
    struct Piece {
        const void *bytes;
        size_t count;
    };
    static constexpr size_t kMaxPieces = 4;
    // Writes the pieces (at most kMaxPieces) one after another from `offset` in one transfer
    // (pwritev), so that a block assembled from several buffers needs no copy; as writeAt above
    // for the sum of their counts.
    bool writeAt(const Piece *pieces, size_t count, int64_t offset);

    // Writes `count` bytes after everything append() wrote before on this descriptor (from
    // offset 0). A pipe or FIFO has no positions: there the bytes are written in order instead.
    bool append(const void *buf, size_t count);

    // Bytes moved by the last readAt/writeAt/append, also when it failed part-way.
    size_t transferred() const { return transferred_; }

    // The last transfer as data; `complete` is what the transfer call returned.
    TransferOutcome outcome(bool complete) const {
        return {complete, complete ? 0 : error_, transferred_};
    }

    // Bytes the open file holds: BLKGETSIZE64 for a block device, the file size otherwise.
    // False with error() set when it cannot be measured (EISDIR for a directory).
    bool size(uint64_t &bytes);

    // fsync of the descriptor; false on failure.
    bool syncData();

    // Asks the kernel to start writing `count` bytes from `offset` back to the disk now, without
    // waiting (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a later syncData() finds less
    // to do. Only a hint: a failure is left to syncData() to report.
    void startWriteback(int64_t offset, uint64_t count);

    // Asks the file system to allocate `count` bytes from `offset` now, without changing the
    // file's size (fallocate, FALLOC_FL_KEEP_SIZE), so that the writes that fill them find their
    // blocks in place instead of reserving each page's on its own. Only a hint: where it cannot
    // be had (a file system without it, a full disk: false) the writes allocate as usual.
    // Blocks that stay unwritten past the end, also of a reserve that failed part-way, are
    // released by truncating the file to its size.
    bool reserve(int64_t offset, uint64_t count);

private:
    DeviceFile(int fd, int error) : fd_(fd), error_(error) {}
    // Closes the descriptor (if any) and keeps `error` as the reason.
    void release(int error);
    // Closes it and records that the node, of this mode, cannot hold a log.
    void refuse(mode_t mode);

    int fd_;
    int error_;
    size_t transferred_ = 0;
    int64_t appended_ = 0;
    bool streaming_ = false;
    const char *refusedType_ = nullptr;
};

// True when both paths exist and name the same file (same device and inode), or the same device
// through two nodes (two block device nodes, or two character device nodes, with one st_rdev).
// A path that does not exist (yet), or cannot be looked up, names no file: false. It asks the
// file system directly, not through the call table: it guards an output path, and a fault
// injected there would only make it answer "not the same".
bool isSameFile(const char *a, const char *b);
// The same test on two files already looked up (stat or fstat).
bool isSameFile(const struct stat &a, const struct stat &b);

// Bytes held by the file at `path`, as DeviceFile::size() measures them, or false with the errno
// in `error`. Only a block device is opened (its capacity needs a descriptor); anything else is
// measured by its path, so that measuring never waits on a FIFO.
bool measureFile(const char *path, uint64_t &bytes, int &error);

// The clock's seconds since the epoch, through the table: every time the module stores.
int64_t currentTime();

// The system-wide sync(): asks the kernel to flush every file system buffer.
void syncAllFileSystems();

}  // namespace fl

#endif  // FLASH_LOGGER_DEVICE_FILE_H
