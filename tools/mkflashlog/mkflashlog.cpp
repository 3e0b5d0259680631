// mkflashlog: formats a log device.
//   mkflashlog <log device node> <partition size in bytes> <physical block size in bytes>
//   mkflashlog --help | -h | --version | -V
// Exit status: 0 formatted (or the help or version shown); 1 refused or formatting failed (the
// reason is printed); 2 another writer holds the card; 255 wrong arguments.
//
// Standard output carries the module's print-out of the formatting, as it always has; the tool's
// own refusals and warnings go to standard error. Before anything is written the card is claimed
// (an exclusive lock, and on a block device an exclusive open that the kernel refuses while the
// device is mounted or claimed), checked, and what formatting would hide or leave in place is
// told. The claim is held until formatting is done.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "device_claim.h"
#include "flash_logger.h"
#include "mkflashlog_checks.h"
#include "mkflashlog_contents.h"
#include "mkflashlog_sizes.h"

namespace {

constexpr int kRefused = 1;
constexpr int kOtherWriter = 2;

constexpr const char *kNotADevice = ", not a block device or an image file: not formatted";

void printUsageLines() {
    std::printf("Usage:\n");
    std::printf("<command> <log device node> <partition size in bytes> "
                "<physical block size in bytes>\n\n");
    std::printf("partition size: blockdev --getsize64 <log device node>\n");
    std::printf("physical block size: from manufacturer (use 524288 if unknown)\n");
}

void printUsage() {
    std::printf("Incorrect parameters\n");
    printUsageLines();
}

// Asked for, the usage goes to standard output with what a size may be written as.
void printHelp() {
    printUsageLines();
    std::printf("sizes: bytes, or a number with K or k, M, G or T (powers of 1024), each also "
                "written as KiB or KB, MiB or MB, ...\n");
    std::printf("<command> --help | --version\n");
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
    if (argc == 2) {
        const std::string word = argv[1];
        if (word == "--help" || word == "-h") {
            printHelp();
            return 0;
        }
        if (word == "--version" || word == "-V") {
            std::printf("mkflashlog " MKFLASHLOG_VERSION "\n");
            return 0;
        }
    }
    if (argc != 4) {
        printUsage();
        return -1;
    }
    const std::string device = argv[1];
    // Text after a size is not read, but it is named: "512 KiB", with a blank, reads as 512,
    // and a note on standard error says so.
    const auto partition = mkflashlog::readSizeArgument(argv[2], "partition size", 64);
    const auto block = mkflashlog::readSizeArgument(argv[3], "block size", 32);
    for (const auto *size : {&partition, &block})
        if (size->refusal) {
            tell(*size->refusal);
            return kRefused;
        }
    for (const auto *size : {&partition, &block})
        if (size->note) tell(*size->note);
    const uint64_t ds = partition.value;
    const auto bs = static_cast<uint32_t>(block.value);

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
