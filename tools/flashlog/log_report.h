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

#include "card_handle.h"
#include "command_line.h"
#include "failure.h"
#include "json_output.h"
#include "progress_bar.h"
#include "readout.h"

namespace flashlog::cli {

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
