// The report's pieces on the engine's own results, for the commands that still read the card
// through the engine rather than the read-out interface (list, info): what a scan found
// against the housekeeping record and left of earlier logs, the device's warnings, the log
// state's JSON name, the scan with its progress bar and the exit status after it. verify and
// export give the same words from the library's findings (log_report.h).
#ifndef FLASHLOG_LOG_FINDINGS_H
#define FLASHLOG_LOG_FINDINGS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_scan.h"

namespace flashlog::cli {

// "open", "never_closed" or "closed": the log state in JSON.
const char *stateName(LogState s);

// scanLog with a progress bar labelled `label` (list).
ScanResult scanWithProgress(const std::string &device, const char *label, bool wholeArea = true);

// The exit status of a command that has printed its report: kExitOk when `sound`, else
// kExitDamage; but no verdict, failure() with the table's problem (and `note` after it), when
// the slot table lost records while the report read it again (the lists, the rows).
int verdictStatus(const ScanResult &scan, bool sound, const std::string &note = {});

// Warnings about the device: a device smaller than its geometry, a torn closing, a stored
// geometry that is not the derived one.
std::vector<std::string> deviceWarnings(const DeviceFacts &f);

// "entries 5-9 (slots 5-9)": the doubtful part, scan.doubtfulFrom up to scan.doubtfulTo.
std::string doubtfulEntriesText(const ScanResult &scan);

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

}  // namespace flashlog::cli

#endif  // FLASHLOG_LOG_FINDINGS_H
