#include "slot_cells.h"

#include <algorithm>

namespace flashlog {

CellStatus cellStatusOf(const ListRow &row) {
    switch (row.status) {
        case RowStatus::Sound:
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
    constexpr CellStatus kWorstFirst[] = {
        CellStatus::Unreadable, CellStatus::ChecksumError, CellStatus::OutOfOrder,
        CellStatus::NotRead,    CellStatus::Doubtful,      CellStatus::ThisLog,
        CellStatus::EarlierLog};
    for (const CellStatus s : kWorstFirst)
        if (counts[static_cast<unsigned>(s)] > 0) return s;
    return CellStatus::NeverWritten;
}

namespace {

void add(SlotCell &c, const ListRow &row, bool oneSlot) {
    ++c.counts[static_cast<unsigned>(cellStatusOf(row))];
    if (row.entry) {
        c.firstEntry = std::min(c.firstEntry.value_or(*row.entry), *row.entry);
        c.lastEntry = std::max(c.lastEntry.value_or(*row.entry), *row.entry);
    }
    if (row.time) {
        c.firstTime = std::min(c.firstTime.value_or(*row.time), *row.time);
        c.lastTime = std::max(c.lastTime.value_or(*row.time), *row.time);
        if (oneSlot) c.length = row.length;
    }
}

}  // namespace

std::vector<SlotCell> slotCells(const ScanResult &scan, uint32_t slotsPerCell, size_t max) {
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    const uint64_t per = std::max<uint32_t>(slotsPerCell, 1);
    const uint64_t count = std::min<uint64_t>((total + per - 1) / per, max);
    std::vector<SlotCell> cells(static_cast<size_t>(count));
    ListRowWalk walk(scan, true);
    ListRow row;
    for (uint64_t i = 0; i < count; ++i) {
        SlotCell &c = cells[static_cast<size_t>(i)];
        const uint64_t first = i * per, end = std::min(total, first + per);
        c.firstSlot = static_cast<uint32_t>(first);
        c.slots = static_cast<uint32_t>(end - first);
        // The rows come in slot order, one per slot: this cell's are the next c.slots of them.
        for (uint64_t done = 0; done < c.slots;) {
            const uint64_t blank = walk.skipNeverWritten(end);
            c.counts[static_cast<unsigned>(CellStatus::NeverWritten)] += blank;
            done += blank;
            if (done == c.slots || !walk.next(row)) break;
            add(c, row, c.slots == 1);
            ++done;
        }
    }
    return cells;
}

}  // namespace flashlog
