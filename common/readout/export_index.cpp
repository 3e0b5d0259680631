#include "export_index.h"

#include "words.h"

namespace flashlog {

namespace {

template <typename T>
std::string orNull(const std::optional<T> &v) {
    return v ? std::to_string(*v) : "null";
}

}  // namespace

std::string indexLine(const IndexEntry &e, const std::string &window) {
    // The values are numbers, null, a boolean, a time in ISO 8601 (or "out of range") and hex
    // digits: nothing a JSON string would have to escape.
    return "{\"entry\":" + orNull(e.entry) + ",\"slot\":" + std::to_string(e.slot) +
           ",\"time\":" + std::to_string(e.time) + ",\"time_utc\":\"" + fltool::isoTime(e.time) +
           "\",\"length\":" + std::to_string(e.length) + ",\"offset\":" +
           std::to_string(e.offset) + ",\"run\":" + orNull(e.run) + ",\"doubtful\":" +
           (e.doubtful ? (*e.doubtful ? "true" : "false") : "null") + window +
           (e.sha256.empty() ? "" : ",\"sha256\":\"" + e.sha256 + "\"") + "}";
}

void EntryIndex::setWindow(std::optional<int64_t> from, std::optional<int64_t> until) {
    window_.clear();
    if (!from && !until) return;
    window_ = ",\"window_from\":" + orNull(from) + ",\"window_until\":" + orNull(until);
}

bool EntryIndex::add(const IndexEntry &e) {
    pending_ += indexLine(e, window_);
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

}  // namespace flashlog
