// flr_card_slot_cells: the slot map's cells of the last scan (slot_cells.h);
// flr_card_slot_cells_entries: the same and the log's rows, in one sweep.
#include <cerrno>
#include <vector>

#include "readout_card.h"
#include "slot_cells.h"

using flashlog::api::fail;
using flashlog::api::withLastScan;

namespace {

// cellOf copies the counts by index and casts the worst status, so both enums need the same number
// of statuses in the same order.
static_assert(flashlog::kCellStatuses == FLR_CELL_STATUSES, "one count a status");
static_assert(static_cast<unsigned>(flashlog::CellStatus::NotRead) == FLR_CELL_NOT_READ &&
                  static_cast<unsigned>(flashlog::CellStatus::NeverWritten) ==
                      FLR_CELL_NEVER_WRITTEN,
              "the interface's statuses are the engine's, in its order");

// An absent entry becomes FLR_NONE, but an absent time or length becomes 0, so only has_time and
// has_length tell it from a real 0. has_time follows the first time alone.
flr_slot_cell cellOf(const flashlog::SlotCell &c) {
    flr_slot_cell out{};
    out.first_slot = c.firstSlot;
    out.slots = c.slots;
    for (unsigned k = 0; k < FLR_CELL_STATUSES; ++k) out.count[k] = c.counts[k];
    out.worst = static_cast<flr_cell_status>(c.worst());
    out.first_entry = c.firstEntry.value_or(FLR_NONE);
    out.last_entry = c.lastEntry.value_or(FLR_NONE);
    out.has_time = c.firstTime.has_value();
    out.first_time = c.firstTime.value_or(0);
    out.last_time = c.lastTime.value_or(0);
    out.has_length = c.length.has_value();
    out.length = c.length.value_or(0);
    return out;
}

// Rows handed to a caller's function at a time.
constexpr size_t kRowsBatch = 1024;

// The cells of the last scan, the log's rows to `each` (false: stop) and then `done` (false:
// stopped).
template <typename Each, typename Done>
flr_status cellsOf(flr_card *card, uint32_t slotsPerCell, flr_slot_cell *cells, size_t max,
                   size_t *count, bool given, Each &&each, Done &&done, flr_error **error) {
    using flashlog::ExportResult;
    // A null `cells` is accepted with `max` 0, which lets a caller ask for the count alone.
    return withLastScan(card, given && (cells != nullptr || max == 0), error,
                        [&](const ExportResult &last) -> flr_status {
        const flashlog::ScanResult &scan = last.scan;
        if (!scan.outsideCounted)
            return fail(error, FLR_NOT_AVAILABLE, 0,
                        "the last scan read only the log's own slots, not every slot");
        bool stopped = false;
        // `done` runs only if no row stopped the sweep; it hands over the rows still held back.
        const auto found = flashlog::slotCellsWithLogRows(scan, slotsPerCell, max, each, stopped);
        if (!stopped) stopped = !done();
        // The copy has no bound of its own: it relies on `found` holding at most `max` cells.
        for (size_t i = 0; i < found.size(); ++i) cells[i] = cellOf(found[i]);
        if (count != nullptr) {
            // The count is of the whole area, whatever `max` is, rounded up: 1000 slots at 300 a
            // cell give 1299 / 300 = 4. Zero slots per cell counts as one, and the 64-bit sum
            // cannot wrap.
            const uint64_t per = slotsPerCell > 0 ? slotsPerCell : 1;
            *count = static_cast<size_t>(
                (uint64_t{scan.facts.housekeeping.ldi.le_total} + per - 1) / per);
        }
        // Cells and count are already filled here, even where the walk reports a stop or lost
        // records.
        return flashlog::api::walked(scan, stopped, error);
    });
}

}  // namespace

extern "C" {

flr_status flr_card_slot_cells(flr_card *card, uint32_t slots_per_cell, flr_slot_cell *cells,
                               size_t max, size_t *count, flr_error **error) {
    const auto more = [] { return true; };
    return cellsOf(card, slots_per_cell, cells, max, count, true,
                   [](const flashlog::ListRow &) { return true; }, more, error);
}

flr_status flr_card_slot_cells_entries(flr_card *card, uint32_t slots_per_cell,
                                       flr_slot_cell *cells, size_t max, size_t *count,
                                       flr_entry_rows_fn each, void *context, flr_error **error) {
    // Left empty here because this is outside the guarded body; the first row sizes it inside,
    // where a failed allocation becomes FLR_NO_MEMORY.
    std::vector<flr_entry> rows;
    size_t held = 0;
    const auto flush = [&]() {
        // The callback never gets an empty batch, and a nonzero return from it stops the walk. The
        // buffer is reused, so its rows hold only during the call.
        const bool more = held == 0 || each(context, rows.data(), held) == 0;
        held = 0;
        return more;
    };
    // With 2500 rows, `take` flushes twice at 1024 and the final flush hands over the last 452.
    const auto take = [&](const flashlog::ListRow &row) {
        if (rows.empty()) rows.resize(kRowsBatch);
        flashlog::api::fillEntry(row, rows[held++]);
        return held < rows.size() || flush();
    };
    return cellsOf(card, slots_per_cell, cells, max, count, each != nullptr, take, flush, error);
}

}  // extern "C"
