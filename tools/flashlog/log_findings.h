// What a scan found against the housekeeping record, and what it found left of earlier logs,
// in the words verify, export and list give (list on standard error, beside its rows).
#ifndef FLASHLOG_LOG_FINDINGS_H
#define FLASHLOG_LOG_FINDINGS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_scan.h"

namespace flashlog::cli {

// "flashlog export DEVICE OUTFILE --salvage": the command that reads every entry on the card,
// whatever the record says.
std::string salvageCommand(const std::string &device);

// Warnings: a stored count that later entries contradict, record times that do not fit the
// entries or the clock. Each one sentence, without a label.
std::vector<std::string> recordWarnings(const ScanResult &scan, const std::string &device);

// Sound entries of earlier logs the scan read outside the current log, and how to get them
// (where it read only a closed log's slots and the one after, what it saw there); empty when
// there are none.
std::string earlierEntriesNote(const ScanResult &scan, const std::string &device);

// Sound entries the scan read outside the current log (earlier logs', strays, those after a
// contradicted count): entries an export of the log leaves on the card.
uint64_t soundEntriesOutsideLog(const ScanResult &scan);

// The same findings as JSON fields, with the same keys in every state.
void addFindingsJson(nlohmann::json &j, const ScanResult &scan);

}  // namespace flashlog::cli

#endif  // FLASHLOG_LOG_FINDINGS_H
