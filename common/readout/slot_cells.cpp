/*
 * Tallies slots into cells in two stages that share one array of cells: the current log's rows
 * arrive first, one at a time, then outsideLog() fills the gaps between the log's runs. The
 * constructor fixes each cell's bounds, and both stages ignore slots from end_ on. The stages must
 * not cover the same slot, or a cell would count it twice. take() moves the cells out, so it comes
 * last.
 */
#include "slot_cells.h"

#include <algorithm>

namespace flashlog {

CellStatus cellStatusOf(const ListRow &row) {
    switch (row.status) {
        case RowStatus::Sound:
            // A row both out of order and doubtful counts as OutOfOrder, the same precedence
            // worst() gives the two.
            if (row.outOfOrder) return CellStatus::OutOfOrder;
            return row.doubtful ? CellStatus::Doubtful : CellStatus::ThisLog;
        case RowStatus::ChecksumError: return CellStatus::ChecksumError;
        case RowStatus::Unreadable: return CellStatus::Unreadable;
        case RowStatus::NeverWritten: return CellStatus::NeverWritten;
        case RowStatus::OtherLog: return CellStatus::EarlierLog;
        case RowStatus::NotRead: return CellStatus::NotRead;
    }
    return CellStatus::Unreadable;
}

CellStatus SlotCell::worst() const {
    // NeverWritten is left out as the fallback, so one earlier entry among 99 blank slots decides
    // the cell. A status added to the enum must be ranked here too.
    constexpr CellStatus kWorstFirst[] = {
        CellStatus::Unreadable, CellStatus::ChecksumError, CellStatus::OutOfOrder,
        CellStatus::NotRead,    CellStatus::Doubtful,      CellStatus::ThisLog,
        CellStatus::EarlierLog};
    for (const CellStatus s : kWorstFirst)
        if (counts[static_cast<unsigned>(s)] > 0) return s;
    return CellStatus::NeverWritten;
}

void CellCount::add(SlotCell &c, const ListRow &row) {
    ++c.counts[static_cast<unsigned>(cellStatusOf(row))];
    if (row.entry) {
        // With no value yet, value_or() compares the number with itself, so the first row sets
        // both ends.
        c.firstEntry = std::min(c.firstEntry.value_or(*row.entry), *row.entry);
        c.lastEntry = std::max(c.lastEntry.value_or(*row.entry), *row.entry);
    }
    if (row.time) {
        c.firstTime = std::min(c.firstTime.value_or(*row.time), *row.time);
        c.lastTime = std::max(c.lastTime.value_or(*row.time), *row.time);
        if (c.slots == 1) c.length = row.length;
    }
}

CellCount::CellCount(const ScanResult &scan, uint32_t slotsPerCell, size_t max)
    : scan_(scan), per_(std::max<uint32_t>(slotsPerCell, 1)) {
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    // Rounded up: 1050 slots at 100 a cell make 11 cells, the last of 50. With max 4, end_ is 400.
    const uint64_t count = std::min<uint64_t>((total + per_ - 1) / per_, max);
    end_ = std::min(total, count * per_);
    cells_.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        SlotCell &c = cells_[static_cast<size_t>(i)];
        const uint64_t first = i * per_, end = std::min(total, first + per_);
        c.firstSlot = static_cast<uint32_t>(first);
        c.slots = static_cast<uint32_t>(end - first);
    }
    // Stays valid because cells_ is not resized again. With no cells end_ is 0, and row() returns
    // before using it.
    at_ = cells_.data();
}

void CellCount::outsideLog() {
    // The log's rows took the slots of its runs, those beyond the device included; the rest
    // lie between them.
    std::vector<EntryRun> taken = scan_.logRuns;
    taken.insert(taken.end(), scan_.beyondDeviceRuns.begin(), scan_.beyondDeviceRuns.end());
    // The gaps are found in one ascending sweep: runs of 5 slots at 10 and 10 at 40 leave [0, 10),
    // [15, 40) and [50, end_).
    std::sort(taken.begin(), taken.end(),
              [](const EntryRun &a, const EntryRun &b) { return a.firstSlot < b.firstSlot; });
    uint64_t slot = 0;
    for (const EntryRun &r : taken) {
        outside(slot, r.firstSlot);
        // The maximum keeps an overlapping run from moving the sweep backwards.
        slot = std::max(slot, r.firstSlot + r.count);
    }
    outside(slot, end_);
}

void CellCount::outside(uint64_t from, uint64_t to) {
    // A run of blank slots a word of codes at a time, cut where a cell ends.
    to = std::min(to, end_);
    ListRow r;
    for (uint64_t slot = from; slot < to;) {
        const uint64_t cellEnd = std::min(to, (slot / per_ + 1) * per_);
        SlotCell &c = cells_[static_cast<size_t>(slot / per_)];
        const uint32_t blank = scan_.slots.blankRun(static_cast<uint32_t>(slot),
                                                    static_cast<uint32_t>(cellEnd));
        c.counts[static_cast<unsigned>(CellStatus::NeverWritten)] += blank;
        slot += blank;
        // The blank run filled the cell's part of the range; the next slot belongs to another cell
        // or lies past the range.
        if (slot == cellEnd) continue;
        rowOfSlot(scan_, static_cast<uint32_t>(slot), r);
        add(c, r);
        ++slot;
    }
}

std::vector<SlotCell> slotCells(const ScanResult &scan, uint32_t slotsPerCell, size_t max) {
    bool stopped = false;
    return slotCellsWithLogRows(scan, slotsPerCell, max, [](const ListRow &) { return true; },
                                stopped);
}

}  // namespace flashlog
