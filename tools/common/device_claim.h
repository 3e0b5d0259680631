// Holding a card while a tool works on it, so that two writers never interleave on one card and
// a reader never judges a log that is still being written.
//
// A claim is a descriptor on the device node that carries a flock(2) lock: exclusive for a tool
// that writes (mkflashlog, flashlog record, flashlog hours --set), shared for one that only
// reads. On a block device a writer also opens with O_EXCL, which Linux refuses with EBUSY while
// the device is mounted or claimed by another exclusive opener. The module's own operations
// open the node again beside the claim (a plain open is not refused by O_EXCL or by flock), so
// the claim is held for the whole of the work and released when it goes out of scope.
//
// A recording application that uses the library directly should take the same exclusive flock
// on the device node for as long as it records.
#ifndef FL_TOOLS_DEVICE_CLAIM_H
#define FL_TOOLS_DEVICE_CLAIM_H

#include <string>

namespace fltool {

enum class ClaimStatus {
    Held,      // the lock is held
    Locked,    // another tool holds a conflicting lock (a recording or formatting in progress)
    InUse,     // a block device the kernel will not give exclusively: mounted or claimed
    NotADevice,  // neither a regular file nor a block device (a FIFO, socket, directory, ...)
    Failed,    // the node could not be opened or locked; error() says why
};

class DeviceClaim {
public:
    enum class Mode { Write, Read };

    // Opens `path` without blocking (a FIFO must not hang the tool) and locks it without
    // waiting. Check status().
    static DeviceClaim acquire(const std::string &path, Mode mode);

    DeviceClaim(DeviceClaim &&other) noexcept;
    DeviceClaim &operator=(DeviceClaim &&) = delete;
    DeviceClaim(const DeviceClaim &) = delete;
    DeviceClaim &operator=(const DeviceClaim &) = delete;
    ~DeviceClaim();

    ClaimStatus status() const { return status_; }
    bool held() const { return status_ == ClaimStatus::Held; }
    // The errno of the failing step (Failed, InUse, Locked).
    int error() const { return error_; }
    bool isBlockDevice() const { return blockDevice_; }
    // The descriptor of the claim (for BLKGETSIZE64 and the like); -1 when not held.
    int fd() const { return held() ? fd_ : -1; }

    // One line naming the cause when the claim is not held, for the tools' messages.
    std::string problem(const std::string &path) const;

private:
    DeviceClaim() = default;

    int fd_ = -1;
    ClaimStatus status_ = ClaimStatus::Failed;
    int error_ = 0;
    bool blockDevice_ = false;
    Mode mode_ = Mode::Read;
};

}  // namespace fltool

#endif  // FL_TOOLS_DEVICE_CLAIM_H
