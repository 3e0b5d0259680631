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

namespace {

// The cells being counted: slot k in cell k / per, the first `count` cells only.
class CellCount {
public:
    CellCount(const ScanResult &scan, uint32_t slotsPerCell, size_t max)
        : total_(scan.facts.housekeeping.ldi.le_total), per_(std::max<uint32_t>(slotsPerCell, 1)) {
        const uint64_t count = std::min<uint64_t>((total_ + per_ - 1) / per_, max);
        cells_.resize(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            SlotCell &c = cells_[static_cast<size_t>(i)];
            const uint64_t first = i * per_, end = std::min(total_, first + per_);
            c.firstSlot = static_cast<uint32_t>(first);
            c.slots = static_cast<uint32_t>(end - first);
        }
        at_ = cells_.data();
    }
    // The slots the cells cover: [0, end()).
    uint64_t end() const { return std::min(total_, cells_.size() * per_); }

    void row(const ListRow &r) {
        if (r.slot >= end()) return;
        // The log's rows come in runs of consecutive slots: the cell of the row before is
        // mostly this one's too, found without a division a row.
        if (r.slot < at_->firstSlot || r.slot - at_->firstSlot >= at_->slots)
            at_ = &cells_[r.slot / per_];
        add(*at_, r, at_->slots == 1);
    }

    // The slots from `from` to `to` outside the log, in slot order: a run of blank ones a word
    // of codes at a time, cut where a cell ends.
    void outside(const ScanResult &scan, uint64_t from, uint64_t to) {
        to = std::min(to, end());
        ListRow r;
        for (uint64_t slot = from; slot < to;) {
            const uint64_t cellEnd = std::min(to, (slot / per_ + 1) * per_);
            SlotCell &c = cells_[static_cast<size_t>(slot / per_)];
            const uint32_t blank = scan.slots.blankRun(static_cast<uint32_t>(slot),
                                                       static_cast<uint32_t>(cellEnd));
            c.counts[static_cast<unsigned>(CellStatus::NeverWritten)] += blank;
            slot += blank;
            if (slot == cellEnd) continue;
            rowOfSlot(scan, static_cast<uint32_t>(slot), r);
            add(c, r, c.slots == 1);
            ++slot;
        }
    }

    std::vector<SlotCell> take() { return std::move(cells_); }

private:
    uint64_t total_, per_;
    std::vector<SlotCell> cells_;
    SlotCell *at_ = nullptr;  // the cell of the last row (the first before any)
};

}  // namespace

std::vector<SlotCell> slotCellsWithLogRows(const ScanResult &scan, uint32_t slotsPerCell,
                                           size_t max, const LogRowFn &each, bool &stopped) {
    stopped = false;
    CellCount cells(scan, slotsPerCell, max);
    ListRowWalk walk(scan, false);
    for (ListRow row; walk.next(row);) {
        cells.row(row);
        if (each && !each(row)) {
            stopped = true;
            return cells.take();
        }
    }
    // The log's rows took the slots of its runs, those beyond the device included; the rest
    // lie between them.
    std::vector<EntryRun> taken = scan.logRuns;
    taken.insert(taken.end(), scan.beyondDeviceRuns.begin(), scan.beyondDeviceRuns.end());
    std::sort(taken.begin(), taken.end(),
              [](const EntryRun &a, const EntryRun &b) { return a.firstSlot < b.firstSlot; });
    uint64_t slot = 0;
    for (const EntryRun &r : taken) {
        cells.outside(scan, slot, r.firstSlot);
        slot = std::max(slot, r.firstSlot + r.count);
    }
    cells.outside(scan, slot, cells.end());
    return cells.take();
}

std::vector<SlotCell> slotCells(const ScanResult &scan, uint32_t slotsPerCell, size_t max) {
    bool stopped = false;
    return slotCellsWithLogRows(scan, slotsPerCell, max, {}, stopped);
}

}  // namespace flashlog
