// The rows of flashlog list, from the scan's entry list and slot table.
#include "list_rows.h"

#include <algorithm>

namespace flashlog {

RowStatus statusOfEntry(SlotState s, bool notRead) {
    switch (s) {
        case SlotState::Sound: return RowStatus::Sound;
        case SlotState::Unreadable: return notRead ? RowStatus::NotRead : RowStatus::Unreadable;
        case SlotState::Blank: return RowStatus::NeverWritten;  // a closed log's count only
        default: return RowStatus::ChecksumError;
    }
}

namespace {

// A row is filled in the caller's place a field at a time: a row built beside it and copied
// over (r = ListRow{}, or one returned) is read back wider than it was just written, a stall
// for each row that costs a full card's walk more than the row itself.
void startRow(ListRow &r, uint32_t slot) {
    r.entry.reset();
    r.slot = slot;
    r.time.reset();
    r.length.reset();
    r.status = RowStatus::Unreadable;
    r.outOfOrder = false;
    r.doubtful = false;
    r.tornNewest = false;
}

// Entry `k` of a run of entries in slots beyond the end of the device: unreadable.
void rowBeyondDevice(const EntryRun &run, uint64_t k, ListRow &r) {
    startRow(r, static_cast<uint32_t>(run.firstSlot + k));
    r.entry = run.firstEntry + k;
}

}  // namespace

void rowOfSlot(const ScanResult &scan, uint32_t slot, ListRow &r) {
    startRow(r, slot);
    if (slot >= scan.slots.size()) return;  // beyond the end of the device
    const Slot &s = scan.slots[slot];
    switch (s.state) {
        case SlotState::Sound:
            r.status = RowStatus::OtherLog;
            r.time = s.timestamp;
            r.length = s.nbytes;
            break;
        case SlotState::Blank: r.status = RowStatus::NeverWritten; break;
        case SlotState::Damaged: r.status = RowStatus::ChecksumError; break;
        case SlotState::Unreadable:
            if (scan.holes.contains(slot)) r.status = RowStatus::NotRead;
            break;
    }
}

ListRowWalk::ListRowWalk(const ScanResult &scan, bool allSlots)
    : scan_(scan),
      allSlots_(allSlots),
      entries_(scan.entries()),
      size_(entries_.size()),
      nextEntry_(entries_.begin()),
      beyond_(scan.beyondDeviceRuns) {
    if (!allSlots_) return;
    // The log's runs of slots by slot, each with the index of its first entry in the log, so
    // that each slot finds its entry in one step of the walk; the entries beyond the device
    // by slot too.
    size_t index = 0;
    for (const EntryRun &r : scan.logRuns) {
        placed_.push_back({r, index});
        index += static_cast<size_t>(r.count);
    }
    std::sort(placed_.begin(), placed_.end(),
              [](const Placed &a, const Placed &b) { return a.run.firstSlot < b.run.firstSlot; });
    std::sort(beyond_.begin(), beyond_.end(),
              [](const auto &a, const auto &b) { return a.firstSlot < b.firstSlot; });
}

uint64_t ListRowWalk::rows() const {
    if (allSlots_) return scan_.facts.housekeeping.ldi.le_total;
    uint64_t n = size_;
    for (const EntryRun &r : beyond_) n += r.count;
    return n;
}

bool ListRowWalk::next(ListRow &row) {
    return allSlots_ ? nextSlotRow(row) : nextEntryRow(row);
}

void ListRowWalk::rowOfEntry(const LogEntry &e, size_t index, ListRow &r) const {
    startRow(r, e.slot);
    if (scan_.entryNumbersKnown) r.entry = e.entry;
    r.status = statusOfEntry(e.state, scan_.holes.contains(e.slot));
    if (r.status == RowStatus::Sound) {
        r.time = e.timestamp;
        r.length = e.nbytes;
    }
    r.outOfOrder = e.outOfOrder;
    r.doubtful = scan_.doubtfulEnd && index >= scan_.doubtfulFrom && index < scan_.doubtfulTo;
    r.tornNewest = scan_.damagedNewest && index + 1 == size_;
}

bool ListRowWalk::nextEntryRow(ListRow &row) {
    // Listed entries and the runs beyond the device, merged by entry number (only a closed
    // log has such runs, and its entry numbers rise in writing order).
    while (run_ < beyond_.size() && at_ >= beyond_[run_].count) {
        ++run_;
        at_ = 0;
    }
    const bool entryLeft = index_ < size_;
    if (run_ < beyond_.size() &&
        (!entryLeft || beyond_[run_].firstEntry < (*nextEntry_).entry)) {
        rowBeyondDevice(beyond_[run_], at_++, row);
        return true;
    }
    if (!entryLeft) return false;
    rowOfEntry(*nextEntry_, index_++, row);
    ++nextEntry_;
    return true;
}

void ListRowWalk::passRunsBefore(uint64_t slot) {
    while (index_ < placed_.size() &&
           placed_[index_].run.firstSlot + placed_[index_].run.count <= slot)
        ++index_;
    while (run_ < beyond_.size() && beyond_[run_].firstSlot + beyond_[run_].count <= slot) ++run_;
}

bool ListRowWalk::nextSlotRow(ListRow &row) {
    if (slot_ >= scan_.facts.housekeeping.ldi.le_total) return false;
    const auto slot = static_cast<uint32_t>(slot_++);
    passRunsBefore(slot);
    if (index_ < placed_.size() && placed_[index_].run.firstSlot <= slot) {
        const size_t index =
            placed_[index_].index + static_cast<size_t>(slot - placed_[index_].run.firstSlot);
        rowOfEntry(entries_[index], index, row);
    } else if (run_ < beyond_.size() && beyond_[run_].firstSlot <= slot) {
        rowBeyondDevice(beyond_[run_], slot - beyond_[run_].firstSlot, row);
    } else {
        rowOfSlot(scan_, slot, row);
    }
    return true;
}

}  // namespace flashlog
