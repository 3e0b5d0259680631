// The rows of flashlog list, from the scan's entry list and slot table.
#include "list_rows.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace flashlog {

namespace {

RowStatus statusOfEntry(SlotState s) {
    switch (s) {
        case SlotState::Sound: return RowStatus::Sound;
        case SlotState::Unreadable: return RowStatus::Unreadable;
        default: return RowStatus::ChecksumError;  // a blank slot the log counts is damage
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
void beyondDeviceRows(const ScanResult::EntryRun &run,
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
    for (const LogEntry &e : scan.entries) {
        for (; run < runs.size() && runs[run].firstEntry < e.entry; ++run)
            beyondDeviceRows(runs[run], row);
        row(rowOfEntry(scan, e));
    }
    for (; run < runs.size(); ++run) beyondDeviceRows(runs[run], row);
}

void slotRows(const ScanResult &scan, const std::function<void(const ListRow &)> &row) {
    // The log's entries by slot, so that each slot finds its entry in one step of a walk.
    std::vector<size_t> bySlot(scan.entries.size());
    std::iota(bySlot.begin(), bySlot.end(), size_t{0});
    std::sort(bySlot.begin(), bySlot.end(), [&](size_t a, size_t b) {
        return scan.entries[a].slot < scan.entries[b].slot;
    });
    // Entries beyond the device, by slot.
    std::vector<ScanResult::EntryRun> runs = scan.beyondDeviceRuns;
    std::sort(runs.begin(), runs.end(),
              [](const auto &a, const auto &b) { return a.firstSlot < b.firstSlot; });
    size_t next = 0, run = 0;
    const uint32_t total = scan.facts.housekeeping.ldi.le_total;
    for (uint32_t slot = 0; slot < total; ++slot) {
        while (next < bySlot.size() && scan.entries[bySlot[next]].slot < slot) ++next;
        while (run < runs.size() && runs[run].firstSlot + runs[run].count <= slot) ++run;
        if (next < bySlot.size() && scan.entries[bySlot[next]].slot == slot) {
            row(rowOfEntry(scan, scan.entries[bySlot[next]]));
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
