// Standard input of `flashlog record`, read entry by entry, and the signals that end a
// recording early.
//
// SIGINT and SIGTERM do not kill a recording: they stop it after the entry in progress, so that
// the log is closed with the count of the entries written (a log left open has to be recovered
// by scanning). The entry in progress is the data read for it so far; it is written as the last
// entry.
#ifndef FLASHLOG_RECORD_INPUT_H
#define FLASHLOG_RECORD_INPUT_H

#include <cstddef>

namespace flashlog::cli {

// Installs the handlers (no SA_RESTART: a read waiting for input returns).
void stopOnInterrupt();
// The signal that asked the recording to stop, or 0.
int stopSignal();

struct Chunk {
    size_t bytes = 0;       // bytes read into the buffer
    bool ended = false;     // end of input, a read error or a stop signal: no more chunks
    int error = 0;          // the read error's errno (ended)
};

// Reads standard input until `size` bytes are in `buf`, the input ends, a read fails or a stop
// signal arrives.
Chunk readChunk(unsigned char *buf, size_t size);

}  // namespace flashlog::cli

#endif  // FLASHLOG_RECORD_INPUT_H
