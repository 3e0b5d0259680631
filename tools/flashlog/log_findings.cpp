#include "log_findings.h"

#include "cli_support.h"

namespace flashlog::cli {

namespace {

std::string timeText(myTime_t t) {
    return isoTime(t) + " (" + std::to_string(t) + ")";
}

// "entries 18-49 (slots 18-49)", "entry 18 (slot 18)".
std::string entriesAndSlots(uint64_t firstEntry, uint64_t firstSlot, uint64_t n) {
    if (n == 1)
        return "entry " + std::to_string(firstEntry) + " (slot " + std::to_string(firstSlot) + ")";
    return "entries " + std::to_string(firstEntry) + "-" + std::to_string(firstEntry + n - 1) +
           " (slots " + std::to_string(firstSlot) + "-" + std::to_string(firstSlot + n - 1) + ")";
}

}  // namespace

std::string salvageCommand(const std::string &device) {
    return "flashlog export " + device + " OUTFILE --salvage";
}

std::vector<std::string> recordWarnings(const ScanResult &scan, const std::string &device) {
    std::vector<std::string> w;
    const auto &lh = scan.facts.housekeeping;
    const CountContradiction &c = scan.countContradiction;
    if (c.entries > 0)
        w.push_back("the stored count " + std::to_string(lh.nr_entries) +
                    " is contradicted by " + std::to_string(c.entries) +
                    (c.entries == 1 ? " entry that follows it: " : " entries that follow it: ") +
                    entriesAndSlots(c.firstEntry, c.firstSlot, c.entries) +
                    ", stamped inside the log's own span; " + salvageCommand(device) +
                    " recovers them");
    const RecordTimes &t = scan.recordTimes;
    if (t.startAfterFirstEntry)
        w.push_back("the record's start time " + timeText(lh.start_time) +
                    " is after the first entry's time " + timeText(scan.firstTime));
    if (t.endBeforeLastEntry)
        w.push_back("the record's end time " + timeText(lh.end_time) +
                    " is before the last entry's time " + timeText(scan.lastTime));
    if (t.startBeforeEpoch)
        w.push_back("the record's start time " + timeText(lh.start_time) +
                    " is before 1970, which no recorder's clock gives");
    if (t.startAfterClock) {
        std::string text = "the record's start time " + timeText(lh.start_time) +
                           " is later than this computer's clock, " + timeText(t.clock);
        if (scan.olderEntries > 0)
            text += ": the " + counted(scan.olderEntries, "entry", "entries") +
                    " stamped before it may be this log's";
        w.push_back(text);
    }
    return w;
}

std::string earlierEntriesNote(const ScanResult &scan, const std::string &device) {
    // A closed log's own slots and the one after them: what was seen, not a count of the card
    // (an entry stamped after the log there is an earlier log's too, its clock ahead).
    if (!scan.outsideCounted) {
        if (scan.olderEntries + scan.strayEntries == 0) return "";
        return "sound entries of earlier logs remain on the card (seen in the slot after the "
               "log); flashlog verify counts them, " +
               salvageCommand(device) + " recovers them";
    }
    if (scan.olderEntries == 0) return "";
    return counted(scan.olderEntries, "sound entry", "sound entries") +
           " of earlier logs remain on the card; " + salvageCommand(device) + " recovers them";
}

uint64_t soundEntriesOutsideLog(const ScanResult &scan) {
    return scan.olderEntries + scan.strayEntries + scan.countContradiction.entries;
}

void addFindingsJson(nlohmann::json &j, const ScanResult &scan) {
    const CountContradiction &c = scan.countContradiction;
    if (c.entries > 0)
        j["count_contradicted"] = {{"stored_count", scan.facts.housekeeping.nr_entries},
                                   {"entries", c.entries},
                                   {"first_entry", c.firstEntry},
                                   {"last_entry", c.firstEntry + c.entries - 1},
                                   {"first_slot", c.firstSlot},
                                   {"last_slot", c.firstSlot + c.entries - 1}};
    else
        j["count_contradicted"] = nullptr;
    const RecordTimes &t = scan.recordTimes;
    j["record_times"] = {{"start_after_first_entry", t.startAfterFirstEntry},
                         {"end_before_last_entry", t.endBeforeLastEntry},
                         {"start_after_clock", t.startAfterClock},
                         {"start_before_1970", t.startBeforeEpoch},
                         {"clock", timeJson(t.clock)}};
}

}  // namespace flashlog::cli
