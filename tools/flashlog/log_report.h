// The report on the current log that verify and export both give, in text and JSON, from what
// the read-out library hands back: the log's summary and the card's findings, whose words come
// from the library's table (the command lays them out: "label: text", or its JSON keys).
#ifndef FLASHLOG_LOG_REPORT_H
#define FLASHLOG_LOG_REPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "readout.h"

namespace flashlog::cli {

// A card opened for a read-out under the shared lock, with a progress bar labelled `label` on
// standard error while a pass over it runs. Where it cannot be opened (a recording holds it)
// the one-line reason is printed and the object is false.
class ReadoutCard {
public:
    // A failing block is read `readRetries` times more.
    ReadoutCard(const std::string &device, const char *label,
                unsigned readRetries = FLR_DEFAULT_READ_RETRIES);
    ~ReadoutCard();
    ReadoutCard(const ReadoutCard &) = delete;
    ReadoutCard &operator=(const ReadoutCard &) = delete;

    explicit operator bool() const { return card_ != nullptr; }
    flr_card *get() const { return card_; }
    // Takes the bar away (its line cleared), before the report is printed.
    void endProgress();

private:
    static void onProgress(void *context, uint64_t done, uint64_t total);
    std::optional<ProgressBar> bar_;
    std::function<void(uint64_t, uint64_t)> progress_;
    flr_card *card_ = nullptr;
};

// failure() with the library's message and `note` after it; releases the error.
int failure(flr_error *error, const std::string &note = {});

// verify's scan, its bar ended: the summary, or the failure printed (the message names the
// salvage where the record is unusable) and nothing.
std::optional<flr_log_summary> scanWithProgress(ReadoutCard &card);

// The exit status of a command that has printed its report: kExitOk when `sound`, else
// kExitDamage; but no verdict, failure() with the reason (and `note` after it), when the slot
// table lost records while the report read it again (the map, the lists, the rows).
int verdictStatus(const flr_card *card, bool sound, const std::string &note = {});

// The card's finding of `code` from its last operation, or null.
const flr_finding *findingOf(const flr_card *card, flr_finding_code code);

// "closed properly, 40 entries stored" and the like: the log's state and size in words.
std::string logDescription(const flr_log_summary &s);
// "entries 5-9 (slots 5-9)": the doubtful part a DOUBTFUL_END finding names.
std::string doubtfulEntriesText(const flr_finding &doubtful);

// The lines about the current log that verify and export share: state, counts, time span,
// the first bad entries, then every finding of the scan as "label: text".
void printScanReport(flr_card *card, const flr_log_summary &s);
// The same as JSON fields; "bad_entries" holds a placeholder that printScanJson() replaces.
nlohmann::json scanJson(const flr_card *card, const flr_log_summary &s);
// Prints a document made from scanJson(), with every bad entry listed in "bad_entries", and the
// `streamed` arrays in their places: streamed, not collected, as a damaged count or a card of
// millions of slots may name millions of them.
void printScanJson(nlohmann::json j, flr_card *card, const std::vector<StreamedArray> &streamed = {});

}  // namespace flashlog::cli

#endif  // FLASHLOG_LOG_REPORT_H
