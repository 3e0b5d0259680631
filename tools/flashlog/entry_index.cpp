#include "entry_index.h"

#include <nlohmann/json.hpp>

#include "cli_support.h"

namespace flashlog::cli {

std::string indexLine(const IndexEntry &e) {
    const nlohmann::json none(nullptr);
    nlohmann::ordered_json j;
    j["entry"] = e.entry ? nlohmann::json(*e.entry) : none;
    j["slot"] = e.slot;
    j["time"] = e.time;
    j["time_utc"] = isoTime(e.time);
    j["length"] = e.length;
    j["offset"] = e.offset;
    j["run"] = e.run ? nlohmann::json(*e.run) : none;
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

}  // namespace flashlog::cli
