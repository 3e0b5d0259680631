// The slot map a report draws, in cells: the log area cut into groups of consecutive slots,
// each with how many of its slots show each status, its worst status, its entry numbers and its
// times. Counted from a scan's slot table in one pass: the current log's rows as its walk gives
// them (list_rows.h), then the other slots in slot order, the runs of blank slots a word of
// codes at a time, so that a card of 134 million slots costs little beside the scan that read
// it.
#ifndef FLASHLOG_SLOT_CELLS_H
#define FLASHLOG_SLOT_CELLS_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "list_rows.h"

namespace flashlog {

// What a slot shows on the map; also the order of a cell's counts.
enum class CellStatus : unsigned {
    ThisLog,        // a sound entry of the current log
    EarlierLog,     // a sound entry outside the current log
    ChecksumError,
    Unreadable,
    NeverWritten,
    Doubtful,       // a sound entry of the log's part that may be an earlier log's
    OutOfOrder,     // a sound entry of the log stamped before its predecessor
    NotRead,        // the image's map marks the slot not copied from the card
};
constexpr unsigned kCellStatuses = 8;

// The status of a row of the walk over every slot.
CellStatus cellStatusOf(const ListRow &row);

struct SlotCell {
    uint32_t firstSlot = 0;
    uint32_t slots = 0;
    std::array<uint64_t, kCellStatuses> counts{};
    std::optional<uint64_t> firstEntry, lastEntry;  // the lowest and highest entry number
    std::optional<myTime_t> firstTime, lastTime;    // the earliest and latest time
    std::optional<uint32_t> length;                 // a cell of one slot with a time

    // The status the cell is drawn in: damage before doubt before what is merely there.
    CellStatus worst() const;
};

// The first `max` cells of `slotsPerCell` slots (at least 1) of the scan's log area, which the
// scan must have read whole (outsideCounted).
std::vector<SlotCell> slotCells(const ScanResult &scan, uint32_t slotsPerCell, size_t max);

// The cells being counted, slot k in cell k / slotsPerCell (at least 1), the first `max` of
// them only: the current log's rows one at a time (row), then the other slots (outsideLog).
class CellCount {
public:
    CellCount(const ScanResult &scan, uint32_t slotsPerCell, size_t max);
    void row(const ListRow &r) {
        if (r.slot >= end_) return;
        // The log's rows come in runs of consecutive slots: the cell of the row before is
        // mostly this one's too, found without a division a row.
        if (r.slot < at_->firstSlot || r.slot - at_->firstSlot >= at_->slots)
            at_ = &cells_[r.slot / per_];
        add(*at_, r);
    }
    // The slots outside the log's runs (those beyond the device included), in slot order.
    void outsideLog();
    std::vector<SlotCell> take() { return std::move(cells_); }

private:
    static void add(SlotCell &c, const ListRow &row);
    // The slots from `from` to `to` outside the log.
    void outside(uint64_t from, uint64_t to);

    const ScanResult &scan_;
    uint64_t per_, end_;  // the cells cover the slots [0, end_)
    std::vector<SlotCell> cells_;
    SlotCell *at_ = nullptr;  // the cell of the last row (the first before any)
};

// The same cells, and in the same one sweep of the slot table the current log's rows (those of
// ListRowWalk without allSlots, in its order) to `each`: each row is counted in its cell as it
// goes by, then the slots outside the log in slot order. A report that shows both reads a full
// card's 134 million records once instead of twice. Where `each` returns false the sweep stops
// there: `stopped` is set and the cells are incomplete. A template, so that the row's way to
// `each` costs no call.
template <typename Each>
std::vector<SlotCell> slotCellsWithLogRows(const ScanResult &scan, uint32_t slotsPerCell,
                                           size_t max, Each &&each, bool &stopped) {
    stopped = false;
    CellCount cells(scan, slotsPerCell, max);
    ListRowWalk walk(scan, false);
    for (ListRow row; walk.next(row);) {
        cells.row(row);
        if (!each(row)) {
            stopped = true;
            return cells.take();
        }
    }
    cells.outsideLog();
    return cells.take();
}

}  // namespace flashlog

#endif  // FLASHLOG_SLOT_CELLS_H
