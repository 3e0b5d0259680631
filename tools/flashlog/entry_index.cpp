#include "entry_index.h"

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "destination.h"
#include "device_size.h"

namespace flashlog::cli {

nlohmann::ordered_json entryFields(std::optional<uint64_t> entry, uint32_t slot,
                                   std::optional<myTime_t> time, std::optional<uint32_t> length,
                                   std::optional<uint64_t> offset, std::optional<uint64_t> run) {
    const nlohmann::json none(nullptr);
    nlohmann::ordered_json j;
    j["entry"] = entry ? nlohmann::json(*entry) : none;
    j["slot"] = slot;
    j["time"] = time ? nlohmann::json(*time) : none;
    j["time_utc"] = time ? nlohmann::json(isoTime(*time)) : none;
    j["length"] = length ? nlohmann::json(*length) : none;
    j["offset"] = offset ? nlohmann::json(*offset) : none;
    j["run"] = run ? nlohmann::json(*run) : none;
    return j;
}

std::string indexLine(const IndexEntry &e) {
    nlohmann::ordered_json j = entryFields(e.entry, e.slot, e.time, e.length, e.offset, e.run);
    j["doubtful"] = e.doubtful ? nlohmann::json(*e.doubtful) : nlohmann::json(nullptr);
    return j.dump();
}

bool EntryIndex::add(const IndexEntry &e) {
    pending_ += indexLine(e);
    pending_ += '\n';
    ++lines_;
    return pending_.size() < kPiece || flush();
}

bool EntryIndex::flush() {
    const bool ok = file_.append(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
}

bool EntryIndex::commit() {
    return (pending_.empty() || flush()) && file_.commit();
}

std::optional<EntryIndex> indexFor(const std::string &device, const std::string &outfile,
                                   bool outfileOnStdout, const std::string &index, bool force) {
    // "-" is standard output, not a file of that name.
    const bool namedFiles = index != "-" && outfile != "-";
    if (index == outfile || (namedFiles && sameFile(index, outfile)) ||
        (index == "-" && outfileOnStdout)) {
        usageError("export", "the index and OUTFILE are the same file");
        return std::nullopt;
    }
    Destination d;
    if (!chooseDestination(device, index, force, &d)) return std::nullopt;
    return EntryIndex(outputFileFor(d, index));
}

}  // namespace flashlog::cli
