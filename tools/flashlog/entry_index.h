// The index of an export on the command line: where FILE of --index may be written, and the
// fields an index line and a listing's row share. The index itself is written by the read-out
// library (export_index.h), which salvage still drives directly.
#ifndef FLASHLOG_ENTRY_INDEX_H
#define FLASHLOG_ENTRY_INDEX_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "destination_output.h"
#include "export_index.h"
#include "flash_logger.h"

namespace flashlog::cli {

// The fields an index line and a listing's row share, in this order; absent values null.
nlohmann::ordered_json entryFields(std::optional<uint64_t> entry, uint32_t slot,
                                   std::optional<myTime_t> time, std::optional<uint32_t> length,
                                   std::optional<uint64_t> offset, std::optional<uint64_t> run);

// The index of an export to `outfile`: its destination follows OUTFILE's rules (see
// destination.h), and it may not be OUTFILE itself. Prints the refusal and returns nothing
// when it may not be written. `outfileOnStdout`: OUTFILE is standard output.
std::optional<EntryIndex> indexFor(const std::string &device, const std::string &outfile,
                                   bool outfileOnStdout, const std::string &index, bool force);

}  // namespace flashlog::cli

#endif  // FLASHLOG_ENTRY_INDEX_H
