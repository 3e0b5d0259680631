// The fields of one row of `flashlog list`, from the read-out library's entry: as texts for the
// table and the CSV (empty where the card does not tell them), and as the JSON row, whose keys
// are those of an export's index line (offset and run null) and the status.
#ifndef FLASHLOG_LIST_FIELDS_H
#define FLASHLOG_LIST_FIELDS_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "readout.h"

namespace flashlog::cli {

// "sound", "checksum error", "unreadable", "never written", "other log".
const char *entryStatusText(flr_entry_status s);

struct ListFields {
    std::string entry;   // the entry number, "" where not known
    std::string slot;
    std::string time;    // seconds, "" where the checksum does not vouch for it
    std::string timeUtc; // "2026-12-22T00:48:33Z", likewise
    std::string length;  // likewise
    const char *status = "";
};
ListFields listFields(const flr_entry &e);

// The most bytes a CSV row takes.
constexpr size_t kCsvRowMax = 160;
// The CSV row of `e` (entry,slot,time,time_utc,length,status and LF) into `out`, which holds
// kCsvRowMax bytes: its length. Written straight into the caller's buffer, as a listing of
// millions of rows needs.
size_t csvRowInto(const flr_entry &e, char *out);

// {"entry", "slot", "time", "time_utc", "length", "offset", "run", "status"}, absent values null.
nlohmann::ordered_json listRowJson(const flr_entry &e);

}  // namespace flashlog::cli

#endif  // FLASHLOG_LIST_FIELDS_H
