// The log a card holds before formatting, as the read-out library tells it: the stored
// housekeeping record, and for a log that was never closed the few slots it reads.
#include <memory>

#include "mkflashlog_contents.h"
#include "readout.h"
#include "words.h"

namespace mkflashlog {

namespace {

constexpr uint32_t kNoCount = 0xFFFFFFFFu;

struct CardCloser {
    void operator()(flr_card *card) const { flr_card_close(card); }
};

// "2026-12-22T06:00:00Z (1797919200)": UTC ISO 8601 and the raw seconds.
std::string describeTime(int64_t seconds) {
    const std::string iso = fltool::isoTime(seconds);
    return (iso == "out of range" ? "time out of range" : iso) + " (" + std::to_string(seconds) +
           ")";
}

}  // namespace

std::optional<std::string> existingLogWarning(const std::string &path) {
    // mkflashlog holds the card exclusively while it works: the read-out takes no lock of its
    // own beside that one.
    flr_open_options options;
    flr_open_options_init(&options);
    options.lock_held_by_caller = 1;
    flr_card *opened = nullptr;
    if (flr_card_open(path.c_str(), &options, &opened, nullptr) != FLR_OK) return std::nullopt;
    const std::unique_ptr<flr_card, CardCloser> card(opened);
    flr_card_info info{};
    if (flr_card_record_read(card.get(), &info, nullptr) != FLR_OK || !info.formatted)
        return std::nullopt;
    const logBookHousekeeping_s &lh = info.record;
    const std::string started = "started " + describeTime(lh.start_time);
    // A closed record with the open log's "no count" is a torn closing: the log is there, its
    // count is not. A closed log's count is told even where its geometry is unusable.
    if (lh.closed == 1 && lh.nr_entries != kNoCount) {
        if (lh.nr_entries == 0) return std::nullopt;
        return "warning: " + path + " holds a closed log of " + std::to_string(lh.nr_entries) +
               " entries, " + started + ": formatting hides it";
    }
    if (info.status != FLR_OK || info.state != FLR_LOG_NEVER_CLOSED) return std::nullopt;
    return "warning: " + path + " holds a log that was never closed, " + started +
           ", with entries (count unknown): formatting hides it";
}

}  // namespace mkflashlog
