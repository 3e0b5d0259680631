// The read-out engine's output for a chosen destination: what export --salvage writes through
// until it runs on the read-out interface, which takes the destination's descriptor or path.
#ifndef FLASHLOG_DESTINATION_OUTPUT_H
#define FLASHLOG_DESTINATION_OUTPUT_H

#include <string>

#include "destination.h"
#include "output_file.h"

namespace flashlog::cli {

// Standard output's descriptor, a file written in place, or a regular file staged under a
// temporary name. `name` names it in messages.
inline OutputFile outputFileFor(const Destination &d, const std::string &name) {
    switch (d.kind) {
        case Destination::Kind::StandardOutput: return OutputFile::descriptor(d.fd, name);
        case Destination::Kind::Other: return OutputFile::direct(d.path);
        default: return OutputFile::staged(d.path);
    }
}

}  // namespace flashlog::cli

#endif  // FLASHLOG_DESTINATION_OUTPUT_H
