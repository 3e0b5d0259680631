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
#include <functional>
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

// The same cells, and in the same one sweep of the slot table the current log's rows (those of
// ListRowWalk without allSlots, in its order) to `each` (may be empty): each row is counted in
// its cell as it goes by, then the slots outside the log in slot order. A report that shows
// both reads a full card's 134 million records once instead of twice. Where `each` returns
// false the sweep stops there: `stopped` is set and the cells are incomplete.
using LogRowFn = std::function<bool(const ListRow &)>;
std::vector<SlotCell> slotCellsWithLogRows(const ScanResult &scan, uint32_t slotsPerCell,
                                           size_t max, const LogRowFn &each, bool &stopped);

}  // namespace flashlog

#endif  // FLASHLOG_SLOT_CELLS_H
