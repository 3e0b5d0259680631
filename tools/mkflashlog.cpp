// mkflashlog: formats a log device.
//   mkflashlog <log device node> <partition size in bytes> <physical block size in bytes>
// Exit status: 0 formatted; 1 refused or formatting failed (the reason is printed); 2 another
// writer holds the card; 255 wrong arguments.
//
// Standard output carries the module's print-out of the formatting, as it always has; the tool's
// own refusals and warnings go to standard error. Before anything is written the card is claimed
// (an exclusive lock, and on a block device an exclusive open that the kernel refuses while the
// device is mounted or claimed), checked, and what formatting would hide or leave in place is
// told. The claim is held until formatting is done.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_claim.h"
#include "flash_logger.h"
#include "mkflashlog_checks.h"
#include "mkflashlog_contents.h"

namespace {

constexpr int kRefused = 1;
constexpr int kOtherWriter = 2;

constexpr const char *kNotADevice = ", not a block device or an image file: not formatted";

void printUsage() {
    std::printf("Incorrect parameters\n");
    std::printf("Usage:\n");
    std::printf("<command> <log device node> <partition size in bytes> "
                "<physical block size in bytes>\n\n");
    std::printf("partition size: blockdev --getsize64 <log device node>\n");
    std::printf("physical block size: from manufacturer (use 524288 if unknown)\n");
}

void tell(const std::string &line) { std::fprintf(stderr, "mkflashlog: %s\n", line.c_str()); }

// A node the claim could not open for a reason the module's own open meets in the same way
// (the node is missing, or not permitted): formatting then reports it as it always has.
bool moduleReportsIt(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
           error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        printUsage();
        return -1;
    }
    const std::string device = argv[1];
    // Both sizes read as signed decimal numbers (strtoll: leading blanks and a sign accepted,
    // stops at the first non-digit, saturates on overflow). A minus sign therefore wraps to a
    // huge size, which the geometry checks then refuse or warn about.
    const auto ds = static_cast<uint64_t>(std::strtoll(argv[2], nullptr, 10));
    const auto bs = static_cast<uint32_t>(std::strtoll(argv[3], nullptr, 10));

    if (const auto why = mkflashlog::blockSizeRefusal(bs)) {
        tell(*why);
        return kRefused;
    }
    const auto claim = fltool::DeviceClaim::acquire(device, fltool::DeviceClaim::Mode::Write);
    switch (claim.status()) {
    case fltool::ClaimStatus::Held:
        break;
    case fltool::ClaimStatus::Locked:
        tell(claim.problem(device) + ": not formatted");
        return kOtherWriter;
    case fltool::ClaimStatus::NotADevice:
        tell(device + " is " + mkflashlog::nonDeviceType(device).value_or("not a device") +
             kNotADevice);
        return kRefused;
    case fltool::ClaimStatus::InUse:
        tell(claim.problem(device) + ": not formatted");
        return kRefused;
    case fltool::ClaimStatus::Failed:
        // A socket, or a device node without a driver, cannot be opened at all (ENXIO).
        if (const auto type = mkflashlog::nonDeviceType(device)) {
            tell(device + " is " + *type + kNotADevice);
            return kRefused;
        }
        if (!moduleReportsIt(claim.error())) {
            tell(claim.problem(device) + ": not formatted");
            return kRefused;
        }
        break;
    }
    if (claim.held()) {
        // An image file grows as it is written; a block device has the size it has.
        if (claim.isBlockDevice()) {
            if (const auto why = mkflashlog::partitionSizeRefusal(device, claim.fd(), ds)) {
                tell(*why);
                return kRefused;
            }
        }
        if (const auto warning = mkflashlog::blockSizeWarning(bs)) tell(*warning);
        if (const auto warning = mkflashlog::existingLogWarning(device)) tell(*warning);
        for (const std::string &warning : mkflashlog::signatureWarnings(device, claim.fd()))
            tell(warning);
    }
    return formatFlashLogger(device.c_str(), ds, bs) == 0 ? 0 : kRefused;
}
