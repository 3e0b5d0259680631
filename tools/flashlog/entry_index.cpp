/*
 * Builds the JSON fields that describe one entry, and opens the output an export's index is
 * written to. For the second, the destination is settled first and only an accepted one becomes an
 * output file.
 */
#include "entry_index.h"

#include <nlohmann/json.hpp>

#include "cli_support.h"

namespace flashlog::cli {

nlohmann::ordered_json entryFields(std::optional<uint64_t> entry, uint32_t slot,
                                   std::optional<myTime_t> time, std::optional<uint32_t> length,
                                   std::optional<uint64_t> offset, std::optional<uint64_t> run) {
    const nlohmann::json none(nullptr);
    nlohmann::ordered_json j;
    // An ordered_json keeps its keys in insertion order, so the order of these assignments is the
    // order readers see.
    j["entry"] = entry ? nlohmann::json(*entry) : none;
    j["slot"] = slot;
    j["time"] = time ? nlohmann::json(*time) : none;
    j["time_utc"] = time ? nlohmann::json(isoTime(*time)) : none;
    j["length"] = length ? nlohmann::json(*length) : none;
    j["offset"] = offset ? nlohmann::json(*offset) : none;
    j["run"] = run ? nlohmann::json(*run) : none;
    return j;
}

std::optional<EntryIndex> indexFor(const std::string &device, const std::string &outfile,
                                   bool outfileOnStdout, const std::string &index, bool force) {
    Destination d;
    if (!chooseIndexDestination(device, outfile, outfileOnStdout, index, force, &d))
        return std::nullopt;
    return EntryIndex(outputFileFor(d, index));
}

}  // namespace flashlog::cli
