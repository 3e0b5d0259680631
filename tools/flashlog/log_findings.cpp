/*
 * Puts a scan's results into words and an exit status for the commands that print them. The text
 * functions work on a finished ScanResult or DeviceFacts and return bare sentences, or an empty
 * list or string when there is nothing to say, so labels and layout are left to the caller. Only
 * scanWithProgress() starts a pass over the card. verdictStatus() belongs after the printing,
 * because the slot table can still fail while the report reads from it.
 */
#include "log_findings.h"

#include "cli_support.h"
#include "geometry_check.h"

namespace flashlog::cli {

namespace {

std::string timeText(myTime_t t) {
    return isoTime(t) + " (" + std::to_string(t) + ")";
}

// "entries 18-49 (slots 18-49)", "entry 18 (slot 18)".
std::string entriesAndSlots(uint64_t firstEntry, uint64_t firstSlot, uint64_t n) {
    if (n == 1)
        return "entry " + std::to_string(firstEntry) + " (slot " + std::to_string(firstSlot) + ")";
    // Both ends are inclusive, hence the - 1: firstEntry 18 with n 32 gives 18-49. n must be at
    // least 1, which recordWarnings() ensures, and the slots are taken to run on without passing
    // the end of the ring.
    return "entries " + std::to_string(firstEntry) + "-" + std::to_string(firstEntry + n - 1) +
           " (slots " + std::to_string(firstSlot) + "-" + std::to_string(firstSlot + n - 1) + ")";
}

}  // namespace

std::string salvageCommand(const std::string &device) {
    return "flashlog export " + device + " OUTFILE --salvage";
}

// The conditions were judged by the scan and are only worded here. They are independent of each
// other, so one record can draw several warnings, in the order count, entry times, 1970, clock.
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
        // Entries stamped before the start time are counted as older. If the start was set from a
        // clock running ahead, say 2000, this log's own entries at 1500 land in that count, so the
        // warning points to them.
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
    // With the outside slots counted, a number can be given. Stray entries are left out of it:
    // they are stamped at or after the start, so their time does not place them in an earlier log.
    if (scan.olderEntries == 0) return "";
    return counted(scan.olderEntries, "sound entry", "sound entries") +
           " of earlier logs remain on the card; " + salvageCommand(device) + " recovers them";
}

// The same strings come from stateName() in log_report.cpp; change both together, or the commands'
// JSON will disagree.
const char *stateName(LogState s) {
    switch (s) {
        case LogState::Closed: return "closed";
        case LogState::OpenNeverClosed: return "never_closed";
        default: return "open";
    }
}

// With wholeArea false the pass over a closed log is kept short; an open log is read whole either
// way, as its end is not known beforehand.
ScanResult scanWithProgress(const std::string &device, const char *label, bool wholeArea) {
    // Declared before the scan so that it outlives scanLog(), which calls back into it.
    ProgressBar bar(label);
    ScanOptions options;
    options.wholeArea = wholeArea;
    options.progress = bar.callback();
    return scanLog(device, options);
}

int verdictStatus(const ScanResult &scan, bool sound, const std::string &note) {
    // Asked before `sound`, because a table that lost records leaves no basis for a verdict.
    // `note` is appended as it is, so the caller supplies any separator.
    if (scan.slots.failed()) return failure(scan.slots.problem() + note);
    return sound ? kExitOk : kExitDamage;
}

std::vector<std::string> deviceWarnings(const DeviceFacts &f) {
    std::vector<std::string> w;
    // factsOn() sets deviceSmaller and closingTorn only after the geometry has been accepted; with
    // another status they say nothing about the card.
    if (f.status != ReadStatus::Ok) return w;
    if (f.deviceSmaller)
        w.push_back("the device holds " + std::to_string(f.deviceSize) + " bytes, fewer than the " +
                    std::to_string(f.geometryBytes) + " its geometry claims");
    // factsOn() leaves `closed` false in this case, so the log is scanned like an open one.
    if (f.closingTorn)
        w.push_back("the record says closed but holds the open-log entry count 0xFFFFFFFF: the "
                    "closing write may have been torn by a power loss");
    // One line per field: the slots were read by the derived value, not the stored one.
    for (const auto &d : f.geometryDifferences) w.push_back(geometryDifferenceText(d));
    return w;
}

// doubtfulFrom and doubtfulTo are positions in the entry list, not entry numbers, and doubtfulTo
// is one past the end. The range must hold at least one entry, since both its first and last are
// looked up.
std::string doubtfulEntriesText(const ScanResult &scan) {
    const LogEntries entries = scan.entries();
    const LogEntry first = entries[scan.doubtfulFrom];
    const LogEntry last = entries[scan.doubtfulTo - 1];
    if (scan.doubtfulFrom + 1 == scan.doubtfulTo)
        return "entry " + std::to_string(first.entry) + " (slot " + std::to_string(first.slot) + ")";
    const auto range = [](uint64_t a, uint64_t b) {
        return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    };
    // A full ring's part may pass the end of the log area: "slots 4-7, 0-3".
    const uint64_t lastSlot = scan.facts.housekeeping.ldi.le_total - uint64_t{1};
    // A last slot below the first means the part runs over the ring's end while its entry numbers
    // go on rising. With 8 slots, first slot 7 and last slot 2 give "7, 0-2"; range() keeps the
    // single slot from reading "7-7".
    const std::string slots = last.slot >= first.slot
                                  ? range(first.slot, last.slot)
                                  : range(first.slot, lastSlot) + ", " + range(0, last.slot);
    return "entries " + std::to_string(first.entry) + "-" + std::to_string(last.entry) +
           " (slots " + slots + ")";
}

}  // namespace flashlog::cli
