/*
 * Lays out one scan as a text report, a JSON document and an exit status. Two sources are read
 * side by side: the summary passed in and the findings the card holds from its last operation, so
 * both must stem from the same operation. The numbers of the bad entries are in neither; they are
 * fetched from the card by a walk while the report is printed. The text stops that walk after the
 * first few, while the JSON is built with a placeholder that printScanJson() later replaces with
 * the whole streamed list. Because of that late reading, verdictStatus() has to come after the
 * printing.
 */
#include "log_report.h"

#include <cstdio>

#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

// Entry numbers named in a text report; the counts tell the rest.
constexpr uint64_t kBadEntriesShown = 10;

// Stands in for the bad-entry list in a document until it is printed; no path or reason holds
// this text.
const char *const kBadEntriesPlaceholder =
    "\x01"
    "bad entries"
    "\x01";

// An unknown state falls to "open" along with the open one. The strings match those of stateName()
// in log_findings.cpp and have to stay the same.
const char *stateName(flr_log_state s) {
    switch (s) {
        case FLR_LOG_CLOSED: return "closed";
        case FLR_LOG_NEVER_CLOSED: return "never_closed";
        default: return "open";
    }
}

// Selects the findings whose text scanJson() puts into "warnings". A new finding about the device
// has to be added here to appear there; the text report prints every finding without asking.
bool isDeviceFinding(flr_finding_code code) {
    return code == FLR_FINDING_DEVICE_SMALLER || code == FLR_FINDING_CLOSING_TORN ||
           code == FLR_FINDING_GEOMETRY_DIFFERS;
}

// Calls `take` with each bad entry's number until it returns false.
template <typename Take>
flr_status forEachBadEntry(flr_card *card, Take take) {
    // The library takes a plain function and a context pointer, so the lambda captures nothing and
    // reaches `take` through the context. The senses are opposite: `take` returns true to go on,
    // the library expects 0 for that.
    const auto each = [](void *context, uint64_t number) -> int {
        return (*static_cast<Take *>(context))(number) ? 0 : 1;
    };
    // `take` is this function's own copy and lives until the walk returns, so its address is good
    // for every callback. No error object is asked for; the status is all the caller gets.
    const flr_status s = flr_card_bad_entries(card, each, &take, nullptr);
    // FLR_STOPPED only means that `take` had enough, which is a normal end.
    return s == FLR_STOPPED ? FLR_OK : s;
}

}  // namespace

std::optional<flr_log_summary> scanWithProgress(ReadoutCard &card) {
    flr_log_summary s{};
    flr_error *error = nullptr;
    const flr_status status = flr_card_verify(card.get(), &s, &error);
    // Done before the status is looked at, so that on failure too the message starts on a cleared
    // line.
    card.endProgress();
    if (status != FLR_OK) {
        // The status this returns is dropped: the caller learns of the failure from the empty
        // optional and must choose its own exit status.
        libraryFailure(error);
        return std::nullopt;
    }
    return s;
}

int verdictStatus(const flr_card *card, bool sound, const std::string &note) {
    flr_error *error = nullptr;
    // Comes before `sound` is considered: if the scan's table failed while the report was read
    // from it, the command reports that failure instead of a verdict.
    if (flr_card_scan_check(card, &error) != FLR_OK) return libraryFailure(error, note);
    return sound ? kExitOk : kExitDamage;
}

// Returns the first match only; where a code may occur more than once, walk the findings as
// printScanReport() does. Null is the ordinary answer for a condition the operation did not find,
// and callers test for it.
const flr_finding *findingOf(const flr_card *card, flr_finding_code code) {
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        if (f->code == code) return f;
    }
    return nullptr;
}

std::string logDescription(const flr_log_summary &s) {
    const auto found = counted(s.entries, "entry", "entries");
    // Tested before the state, so that a torn closing is named as such whatever state the summary
    // gives, and the stored count is not quoted for it.
    if (s.closing_torn)
        return "closing torn: recovered as a log never closed, " + found +
               " found since the opening" + (s.wrapped ? " (the ring is full)" : "");
    switch (s.state) {
        case FLR_LOG_CLOSED:
            // The stored count and the surviving entries differ once the ring has wrapped: a count
            // of 100 with 64 entries left reads "100 entries stored (the ring wrapped: the last 64
            // survive)".
            return "closed properly, " + counted(s.stored_count, "entry", "entries") + " stored" +
                   (s.wrapped ? " (the ring wrapped: the last " + std::to_string(s.entries) +
                                    " survive)"
                              : "");
        case FLR_LOG_NEVER_CLOSED:
            return "open and never closed, " + found + " found since the opening" +
                   (s.wrapped ? " (the ring is full)" : "");
        default:
            // Entries of earlier logs left on the card: formatted over a log, perhaps by mistake.
            if (s.older_entries > 0) return "open, no entries since the opening";
            return "open, no entries since the opening (a freshly formatted card reads this way)";
    }
}

std::string doubtfulEntriesText(const flr_finding &doubtful) {
    // The table words the finding as "<entries and slots> may belong to an earlier log: <why>";
    // the part before is what the export's note names.
    const std::string text = doubtful.text;
    // Depends on the library's exact wording: "entries 5-9 (slots 5-9) may belong to an earlier
    // log: ..." is cut to "entries 5-9 (slots 5-9)". If the phrase is not found, find() gives npos
    // and the whole text is returned, so a changed wording makes the note longer but raises no
    // error.
    return text.substr(0, text.find(" may belong to an earlier log"));
}

void printScanReport(flr_card *card, const flr_log_summary &s) {
    // uint64_t is not unsigned long long on every platform, and %llu needs exactly that type.
    const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf("log: %s\n", logDescription(s).c_str());
    std::printf("sound entries: %llu\n", count(s.sound_entries));
    std::printf("checksum errors: %llu\n", count(s.checksum_errors));
    if (s.never_written > 0) std::printf("never written: %llu\n", count(s.never_written));
    std::printf("unreadable entries: %llu\n", count(s.unreadable));
    // Only an image read by its map has slots not read.
    if (const flr_finding *notRead = findingOf(card, FLR_FINDING_NOT_READ))
        std::printf("entries not read: %llu\n", count(notRead->count));
    std::printf("timestamps out of order: %llu\n", count(s.out_of_order));
    // first_time and last_time are used only under this flag; without a sound entry there is no
    // span to print.
    if (s.have_times)
        std::printf("time span: %s .. %s (%llu s)\n", isoTime(s.first_time).c_str(),
                    isoTime(s.last_time).c_str(), count(s.time_span));
    else
        std::printf("time span: none (no sound entry)\n");
    std::string list;
    uint64_t shown = 0;
    // The count says when there is none to name: a full card's walk would read every record.
    if (s.bad_entries > 0)
        forEachBadEntry(card, [&](uint64_t entry) {
            list += (list.empty() ? "" : ", ") + std::to_string(entry);
            // Returns false at the tenth number, which ends the walk with `shown` at
            // kBadEntriesShown.
            return ++shown < kBadEntriesShown;
        });
    // With 12 bad entries ten are named and ", ..." follows; with exactly 10 it does not. A walk
    // that broke off early after some numbers also ends in ", ...", since the total is still
    // larger than `shown`.
    if (!list.empty())
        std::printf("bad entries: %s%s\n", list.c_str(), s.bad_entries > shown ? ", ..." : "");
    // The findings come in the order a reader needs them: the log's, the record's, the device's.
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        std::printf("%s: %s\n", f->label, f->text);
    }
}

// Every key is set whatever the scan found: an absent value becomes null, not a missing key, so
// readers can rely on the same set of top-level fields.
nlohmann::json scanJson(const flr_card *card, const flr_log_summary &s) {
    const nlohmann::json none(nullptr);
    nlohmann::json j;
    j["state"] = stateName(s.state);
    j["entries"] = s.entries;  // listed, in slots on the device
    j["entries_in_log"] = s.entries_in_log;
    // Both branches of the conditional must have one type, hence the explicit json around the
    // number; the same holds for the similar lines below.
    j["stored_count"] = s.stored_count != FLR_NONE ? nlohmann::json(s.stored_count) : none;
    j["wrapped"] = s.wrapped != 0;
    j["entry_numbers_known"] = s.entry_numbers_known != 0;
    j["sound_entries"] = s.sound_entries;
    j["checksum_errors"] = s.checksum_errors;
    j["never_written"] = s.never_written;
    j["unreadable"] = s.unreadable;
    j["out_of_order"] = s.out_of_order;
    if (s.have_times)
        j["time_span"] = {{"first", timeJson(s.first_time)},
                          {"last", timeJson(s.last_time)},
                          {"seconds", s.time_span}};
    else
        j["time_span"] = none;
    // A document printed by other means than printScanJson() would show the placeholder text
    // itself.
    j["bad_entries"] = kBadEntriesPlaceholder;
    const flr_finding *newest = findingOf(card, FLR_FINDING_DAMAGED_NEWEST);
    // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
    // this gives {"slot": ..., "entry": ...}.
    j["damaged_newest"] = newest != nullptr ? nlohmann::json{{"slot", newest->first_slot},
                                                             {"entry", newest->first_entry}}
                                            : none;
    const flr_finding *ambiguous = findingOf(card, FLR_FINDING_ORDER_UNDECIDABLE);
    j["wrap_ambiguous"] = ambiguous != nullptr;
    j["ambiguity"] = ambiguous != nullptr ? nlohmann::json(ambiguous->subject) : none;
    const flr_finding *doubtful = findingOf(card, FLR_FINDING_DOUBTFUL_END);
    j["doubtful_end"] = doubtful != nullptr
                            ? nlohmann::json{{"first_entry", doubtful->first_entry},
                                             {"last_entry", doubtful->last_entry},
                                             {"first_slot", doubtful->first_slot},
                                             {"last_slot", doubtful->last_slot},
                                             {"entries", doubtful->count},
                                             {"reason", doubtful->subject}}
                            : none;
    // An image read by its map: the slots it does not mark read, the log's entries among them,
    // and the first slot the log may go on in that was not read.
    const flr_finding *notRead = findingOf(card, FLR_FINDING_NOT_READ);
    // The finding can exist with a count of 0, when none of the unread slots is known to hold an
    // entry of the log; first_entry is then null, while the slot figures are still given. What
    // value[0] and value[1] mean depends on the finding's code: here the number of slots and the
    // first of them.
    j["not_read"] = notRead != nullptr
                        ? nlohmann::json{{"entries", notRead->count},
                                         {"first_entry", notRead->count > 0
                                                             ? nlohmann::json(notRead->first_entry)
                                                             : none},
                                         {"slots", notRead->value[0]},
                                         {"first_slot", notRead->value[1]}}
                        : none;
    const flr_finding *endNotRead = findingOf(card, FLR_FINDING_END_NOT_READ);
    j["end_not_read"] = endNotRead != nullptr ? nlohmann::json(endNotRead->first_slot) : none;
    j["entries_beyond_area"] = s.entries_beyond_area;
    j["entries_beyond_device"] = s.entries_beyond_device;
    // Counts of slots the scan did not read are not known: null, not 0.
    const auto outside = [&s](uint64_t n) {
        return s.outside_counted ? nlohmann::json(n) : nlohmann::json(nullptr);
    };
    j["outside_log"] = {{"older_entries", outside(s.older_entries)},
                        {"stray_entries", outside(s.stray_entries)},
                        {"damaged_slots", outside(s.damaged_outside)}};
    const flr_finding *count = findingOf(card, FLR_FINDING_COUNT_CONTRADICTED);
    // For this code value[0] is the count stored in the record, while `count` is the number of
    // entries that contradict it.
    j["count_contradicted"] = count != nullptr ? nlohmann::json{{"stored_count", count->value[0]},
                                                                {"entries", count->count},
                                                                {"first_entry", count->first_entry},
                                                                {"last_entry", count->last_entry},
                                                                {"first_slot", count->first_slot},
                                                                {"last_slot", count->last_slot}}
                                               : none;
    const auto found = [card](flr_finding_code code) { return findingOf(card, code) != nullptr; };
    // Each flag is simply the presence of its finding, so false means that the operation did not
    // report it. The clock is given in either case.
    j["record_times"] = {{"start_after_first_entry", found(FLR_FINDING_START_AFTER_FIRST_ENTRY)},
                         {"end_before_last_entry", found(FLR_FINDING_END_BEFORE_LAST_ENTRY)},
                         {"start_after_clock", found(FLR_FINDING_START_AFTER_CLOCK)},
                         {"start_before_1970", found(FLR_FINDING_START_BEFORE_1970)},
                         {"clock", timeJson(s.clock)}};
    j["device_smaller_than_geometry"] = s.device_smaller != 0;
    j["closing_torn"] = s.closing_torn != 0;
    std::vector<std::string> warnings;
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        // Only the text goes in, without the label. The other findings are left to their own
        // fields above.
        if (isDeviceFinding(f->code)) warnings.emplace_back(f->text);
    }
    j["warnings"] = warnings;
    j["sound"] = s.sound != 0;
    j["result"] = flr_verdict_text(s.verdict);
    return j;
}

// The document is taken by value so that it can be moved on to the printer. The card must stay
// open until this returns, because the bad entries are read from it during the printing.
void printScanJson(nlohmann::json j, flr_card *card, const std::vector<StreamedArray> &streamed) {
    std::vector<StreamedArray> arrays = streamed;
    // Joins the caller's arrays in a copy, so the caller's list stays as it was. The callback runs
    // only when printStreamedJson() asks for the array's items.
    arrays.push_back({kBadEntriesPlaceholder, [card](const auto &item) {
                          forEachBadEntry(card, [&](uint64_t entry) {
                              item(entry);
                              // Goes on to the end of the walk, unlike the text report: each
                              // number is handed on at once and none is kept in memory here.
                              return true;
                          });
                      }});
    printStreamedJson(std::move(j), arrays);
}

}  // namespace flashlog::cli
