// The rows of flashlog list, from the scan's entry list and slot table.
#include "list_rows.h"

#include <algorithm>
#include <vector>

namespace flashlog {

namespace {

RowStatus statusOfEntry(SlotState s) {
    switch (s) {
        case SlotState::Sound: return RowStatus::Sound;
        case SlotState::Unreadable: return RowStatus::Unreadable;
        case SlotState::Blank: return RowStatus::NeverWritten;  // a closed log's count only
        default: return RowStatus::ChecksumError;
    }
}

ListRow rowOfEntry(const ScanResult &scan, const LogEntry &e) {
    ListRow r;
    if (scan.entryNumbersKnown) r.entry = e.entry;
    r.slot = e.slot;
    r.status = statusOfEntry(e.state);
    if (r.status == RowStatus::Sound) {
        r.time = e.timestamp;
        r.length = e.nbytes;
    }
    return r;
}

ListRow rowOfSlot(const ScanResult &scan, uint32_t slot) {
    ListRow r;
    r.slot = slot;
    if (slot >= scan.slots.size()) return r;  // beyond the end of the device
    const Slot &s = scan.slots[slot];
    switch (s.state) {
        case SlotState::Sound:
            r.status = RowStatus::OtherLog;
            r.time = s.timestamp;
            r.length = s.nbytes;
            break;
        case SlotState::Blank: r.status = RowStatus::NeverWritten; break;
        case SlotState::Damaged: r.status = RowStatus::ChecksumError; break;
        case SlotState::Unreadable: break;
    }
    return r;
}

// The entries in slots beyond the end of the device, which the scan keeps as runs.
void beyondDeviceRows(const EntryRun &run,
                      const std::function<void(const ListRow &)> &row) {
    for (uint64_t i = 0; i < run.count; ++i) {
        ListRow r;
        r.entry = run.firstEntry + i;
        r.slot = static_cast<uint32_t>(run.firstSlot + i);
        row(r);
    }
}

void entryRows(const ScanResult &scan, const std::function<void(const ListRow &)> &row) {
    // Listed entries and the runs beyond the device, merged by entry number (only a closed
    // log has such runs, and its entry numbers rise in writing order).
    size_t run = 0;
    const auto &runs = scan.beyondDeviceRuns;
    for (const LogEntry &e : scan.entries()) {
        for (; run < runs.size() && runs[run].firstEntry < e.entry; ++run)
            beyondDeviceRows(runs[run], row);
        row(rowOfEntry(scan, e));
    }
    for (; run < runs.size(); ++run) beyondDeviceRows(runs[run], row);
}

void slotRows(const ScanResult &scan, const std::function<void(const ListRow &)> &row) {
    // The log's runs of slots by slot, each with the index of its first entry in the log, so
    // that each slot finds its entry in one step of a walk.
    struct Placed {
        EntryRun run;
        size_t index;
    };
    std::vector<Placed> placed;
    size_t index = 0;
    for (const EntryRun &r : scan.logRuns) {
        placed.push_back({r, index});
        index += static_cast<size_t>(r.count);
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed &a, const Placed &b) { return a.run.firstSlot < b.run.firstSlot; });
    // Entries beyond the device, by slot.
    std::vector<EntryRun> runs = scan.beyondDeviceRuns;
    std::sort(runs.begin(), runs.end(),
              [](const auto &a, const auto &b) { return a.firstSlot < b.firstSlot; });
    const LogEntries entries = scan.entries();
    size_t next = 0, run = 0;
    const uint32_t total = scan.facts.housekeeping.ldi.le_total;
    for (uint32_t slot = 0; slot < total; ++slot) {
        while (next < placed.size() && placed[next].run.firstSlot + placed[next].run.count <= slot)
            ++next;
        while (run < runs.size() && runs[run].firstSlot + runs[run].count <= slot) ++run;
        if (next < placed.size() && placed[next].run.firstSlot <= slot) {
            row(rowOfEntry(scan, entries[placed[next].index + (slot - placed[next].run.firstSlot)]));
        } else if (run < runs.size() && runs[run].firstSlot <= slot) {
            ListRow r;
            r.entry = runs[run].firstEntry + (slot - runs[run].firstSlot);
            r.slot = slot;
            row(r);
        } else {
            row(rowOfSlot(scan, slot));
        }
    }
}

}  // namespace

void forEachListRow(const ScanResult &scan, bool allSlots,
                    const std::function<void(const ListRow &)> &row) {
    if (allSlots)
        slotRows(scan, row);
    else
        entryRows(scan, row);
}

}  // namespace flashlog
