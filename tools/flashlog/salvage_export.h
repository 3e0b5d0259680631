// flashlog export DEVICE OUTFILE --salvage [--block-size N] [--index FILE]: the command's side
// of the read-out library's salvage: its options, the summary, and the exit status, 0 every
// entry found was exported, 1 damaged slots were met, 2 nothing could be read or found.
#ifndef FLASHLOG_SALVAGE_EXPORT_H
#define FLASHLOG_SALVAGE_EXPORT_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "readout.h"

namespace flashlog::cli {

class Manifest;

struct SalvageArgs {
    bool on = false;
    uint32_t blockSize = 0;
    std::string index;
    unsigned retries = FLR_DEFAULT_READ_RETRIES;  // export's --retries
    std::string map;                              // export's --map
};

// Adds --salvage, --block-size N and --index FILE to export (the last two need --salvage).
void addSalvageOptions(CLI::App *sub, SalvageArgs &args);

// Where OUTFILE goes, as export chose it: standard output's descriptor (`fd` >= 0; the reports
// go to standard error), else `path`, staged under a temporary name (a regular file) or written
// in place (a pipe, a FIFO, /dev/null, a device with --force).
struct SalvageOutput {
    int fd = -1;
    std::string path;
    bool staged = true;
};

// Runs the salvage once OUTFILE's destination is chosen and the card is held.
// With a manifest, it is given the digests of OUTFILE and the index, and written once the
// salvage is complete.
int runSalvageExport(const std::string &device, const std::string &outfile, bool json,
                     bool force, const SalvageArgs &args, const SalvageOutput &output,
                     Manifest *manifest = nullptr);

}  // namespace flashlog::cli

#endif  // FLASHLOG_SALVAGE_EXPORT_H
