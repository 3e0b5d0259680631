#include "destination.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "readout.h"
#include "standard_streams.h"

namespace flashlog::cli {

namespace {

bool isDevNull(const struct stat &st) {
    struct stat null {};
    return ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// Linux's terminal devices by major number: virtual consoles and serial lines (4), /dev/tty,
// the console and the pseudo-terminal master (5), pseudo-terminal slaves (136-143). Told from
// the number rather than by opening the node: opening some devices (a tape) acts on them.
bool isTerminalDevice(const struct stat &st) {
    const unsigned m = major(st.st_rdev);
    return m == 4 || m == 5 || (m >= 136 && m <= 143);
}

// Export and dump create OUTFILE truncated before they read the device: an OUTFILE that is the
// device itself (the same file, a link to it, or another node of the same block device) would
// erase the card. Prints the one-line error and returns true in that case; OUTFILE is untouched.
bool outputIsTheDevice(const std::string &device, const std::string &outfile) {
    // "-" is standard output, which chooseDestination() compares by what it is open on.
    if (outfile == "-" || flr_same_device(device.c_str(), outfile.c_str()) == 0) return false;
    failure("refusing to write " + outfile + ": it is the device " + device +
            " itself, which writing would destroy");
    return true;
}

// Why `st`, opened through `path`, may not be written without --force; empty when it may.
std::string refusal(const struct stat &st, const std::string &path) {
    if (S_ISBLK(st.st_mode))
        return "it is a block device (a card, a disk or a partition), which writing would "
                      "destroy";
    if (S_ISCHR(st.st_mode) && !isDevNull(st) && !isTerminalDevice(st))
        return "it is a character device other than /dev/null or a terminal";
    if (S_ISREG(st.st_mode) && st.st_size > 0 && flr_holds_card(path.c_str()) != 0)
        return "it begins with a flash logger housekeeping record (another card's image), "
                      "which writing would destroy";
    return "";
}

}  // namespace

bool chooseDestination(const std::string &device, const std::string &outfile, bool force,
                       Destination *out) {
    if (outputIsTheDevice(device, outfile)) return false;
    struct stat onStdout {};
    const bool stdoutOpen = ::fstat(1, &onStdout) == 0;
    struct stat st {};
    const bool exists = outfile != "-" && ::stat(outfile.c_str(), &st) == 0;
    const bool toStdout =
        outfile == "-" || (exists && stdoutOpen && flr_same_device_fd(outfile.c_str(), 1) != 0);
    if (toStdout) {
        if (stdoutOpen && flr_same_device_fd(device.c_str(), 1) != 0) {
            failure("refusing to write standard output: it is the device " + device +
                    " itself, which writing would destroy");
            return false;
        }
        // What the shell connected is refused as a named OUTFILE would be (a block device, another
        // card's image opened for writing without truncation).
        const std::string why = stdoutOpen ? refusal(onStdout, "/dev/fd/1") : "";
        if (!force && !why.empty()) {
            failure("refusing to write " + std::string(outfile == "-" ? "standard output" : outfile) +
                    ": " + why + "; --force writes anyway");
            return false;
        }
        const int fd = moveReportsToStandardError();
        if (fd < 0) {
            failure(std::string("cannot set standard output aside: ") + std::strerror(errno));
            return false;
        }
        out->kind = Destination::Kind::StandardOutput;
        out->fd = fd;
        out->path = "/dev/fd/" + std::to_string(fd);
        return true;
    }
    out->path = outfile;
    out->kind = Destination::Kind::RegularFile;
    if (!exists) return true;
    const std::string why = refusal(st, outfile);
    if (!why.empty() && !force) {
        failure("refusing to write " + outfile + ": " + why + "; --force writes anyway");
        return false;
    }
    if (!S_ISREG(st.st_mode)) out->kind = Destination::Kind::Other;
    return true;
}

bool chooseIndexDestination(const std::string &device, const std::string &outfile,
                            bool outfileOnStdout, const std::string &index, bool force,
                            Destination *out) {
    // "-" is standard output, not a file of that name.
    const bool namedFiles = index != "-" && outfile != "-";
    if (index == outfile ||
        (namedFiles && flr_same_device(index.c_str(), outfile.c_str()) != 0) ||
        (index == "-" && outfileOnStdout)) {
        usageError("export", "the index and OUTFILE are the same file");
        return false;
    }
    return chooseDestination(device, index, force, out);
}

}  // namespace flashlog::cli
