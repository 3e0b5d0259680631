/*
 * Fills buffers from standard input, and turns SIGINT and SIGTERM into a flag that the read loop
 * polls between reads.
 */
#include "record_input.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace flashlog::cli {

namespace {

volatile sig_atomic_t gStopSignal = 0;

extern "C" void noteStop(int sig) {
    // The first signal is kept; later ones don't change it.
    if (gStopSignal == 0) gStopSignal = sig;
}

}  // namespace

void stopOnInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

int stopSignal() {
    return gStopSignal;
}

Chunk readChunk(unsigned char *buf, size_t size) {
    Chunk c;
    while (c.bytes < size) {
        if (gStopSignal != 0) {
            c.ended = true;
            return c;
        }
        // A pipe may deliver less than asked, so reading goes on behind the bytes already held.
        const ssize_t n = ::read(0, buf + c.bytes, size - c.bytes);
        if (n > 0) {
            c.bytes += static_cast<size_t>(n);
        } else if (n == 0) {
            c.ended = true;
            return c;
        } else if (errno != EINTR) {
            c.error = errno;
            c.ended = true;
            return c;
        }
    }
    // A full buffer leaves `ended` false even if the input stops exactly here; the next call then
    // returns 0 bytes.
    return c;
}

}  // namespace flashlog::cli
