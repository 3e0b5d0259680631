// flr_card_slot_cells: the slot map's cells of the last scan (slot_cells.h).
#include <cerrno>

#include "readout_card.h"
#include "slot_cells.h"

using flashlog::api::fail;
using flashlog::api::withLastScan;

namespace {

static_assert(flashlog::kCellStatuses == FLR_CELL_STATUSES, "one count a status");
static_assert(static_cast<unsigned>(flashlog::CellStatus::NotRead) == FLR_CELL_NOT_READ &&
                  static_cast<unsigned>(flashlog::CellStatus::NeverWritten) ==
                      FLR_CELL_NEVER_WRITTEN,
              "the interface's statuses are the engine's, in its order");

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

}  // namespace

extern "C" {

flr_status flr_card_slot_cells(flr_card *card, uint32_t slots_per_cell, flr_slot_cell *cells,
                               size_t max, size_t *count, flr_error **error) {
    using flashlog::ExportResult;
    return withLastScan(card, cells != nullptr || max == 0, error,
                        [&](const ExportResult &last) -> flr_status {
        const flashlog::ScanResult &scan = last.scan;
        if (!scan.outsideCounted)
            return fail(error, FLR_NOT_AVAILABLE, 0,
                        "the last scan read only the log's own slots, not every slot");
        const auto found = flashlog::slotCells(scan, slots_per_cell, max);
        for (size_t i = 0; i < found.size(); ++i) cells[i] = cellOf(found[i]);
        if (count != nullptr) {
            const uint64_t per = slots_per_cell > 0 ? slots_per_cell : 1;
            *count = static_cast<size_t>(
                (uint64_t{scan.facts.housekeeping.ldi.le_total} + per - 1) / per);
        }
        return flashlog::api::walked(scan, false, error);
    });
}

}  // extern "C"
