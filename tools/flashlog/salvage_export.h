// flashlog export DEVICE OUTFILE --salvage [--block-size N] [--index FILE]: the command's side
// of salvage (salvage.h): its options, the summary, the index, and the exit status, 0 every
// entry found was exported, 1 damaged slots were met, 2 nothing could be read or found.
#ifndef FLASHLOG_SALVAGE_EXPORT_H
#define FLASHLOG_SALVAGE_EXPORT_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "log_scan.h"
#include "output_file.h"

namespace flashlog::cli {

struct SalvageArgs {
    bool on = false;
    uint32_t blockSize = 0;
    std::string index;
};

// Adds --salvage, --block-size N and --index FILE to export (the last two need --salvage).
void addSalvageOptions(CLI::App *sub, SalvageArgs &args);

// Runs the salvage once OUTFILE's destination is chosen and the card is held. `output` is
// OUTFILE; `toStandardOutput`: OUTFILE is standard output (the reports go to standard error).
int runSalvageExport(const std::string &device, const std::string &outfile, bool json,
                     bool force, const SalvageArgs &args, OutputFile &output,
                     bool toStandardOutput);

// For a refusal of the plain commands: where the record is unusable (`status` NotFormatted or
// UnusableGeometry) and the card holds entry blocks, "; flashlog export DEVICE OUTFILE
// --salvage recovers ..." to append to the message; otherwise empty. A card that never held a
// log (every probed slot blank) gets no hint.
std::string salvageHint(const std::string &device, ReadStatus status);

}  // namespace flashlog::cli

#endif  // FLASHLOG_SALVAGE_EXPORT_H
