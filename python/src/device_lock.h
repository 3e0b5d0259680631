// The exclusive hold a writer takes on a card: an flock on the device node, as the recorder
// tools take it, so that no read-out (which takes a shared one) or other writer runs meanwhile.
#ifndef FLPY_DEVICE_LOCK_H
#define FLPY_DEVICE_LOCK_H

#include <string>

namespace flpy {

class DeviceLock {
public:
    // Holds `device` exclusively, or throws a LibraryError: "busy" while another program
    // holds it, "cannot_open" (with errno) where it cannot be opened, "invalid_argument" for a
    // node that is neither a regular file nor a block device.
    explicit DeviceLock(const std::string &device);
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    int fd_ = -1;
};

}  // namespace flpy

#endif
