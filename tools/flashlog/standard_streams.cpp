/*
 * Manages descriptors 0 to 2 and remembers, in two process-wide flags, whether input was closed
 * and whether payloads use standard output.
 */
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace flashlog::cli {

namespace {

bool gStdinClosed = false;
bool gPayloadsOnStdout = false;

}  // namespace

void occupyClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means closed.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == 0) gStdinClosed = true;
        // open returns the lowest free descriptor: this one, as the lower ones are open.
        const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

bool standardInputWasClosed() {
    return gStdinClosed;
}

void markStandardOutputForPayloads() {
    gPayloadsOnStdout = true;
}

bool standardOutputCarriesPayloads() {
    return gPayloadsOnStdout;
}

int moveReportsToStandardError() {
    markStandardOutputForPayloads();
    // Text already buffered must leave before descriptor 1 changes its target.
    std::fflush(stdout);
    // Asks for 3 or above, keeping the standard numbers free.
    const int payload = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (payload < 0) return -1;
    if (::dup2(2, 1) < 0) {
        const int error = errno;
        ::close(payload);
        // close() may change errno, and the caller needs the reason dup2 failed.
        errno = error;
        return -1;
    }
    return payload;
}

bool reportWritten(std::string *why) {
    // Cleared so that an older error is not given as the reason.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    // ferror() also remembers writes that failed before this flush.
    if (flushed && std::ferror(stdout) == 0) return true;
    *why = error != 0 ? std::strerror(error) : "a write failed";
    return false;
}

}  // namespace flashlog::cli
