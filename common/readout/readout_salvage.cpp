// flr_card_salvage: every sound entry on the card, in runs, whatever the record says.
#include <cerrno>

#include "readout_card.h"

extern "C" {

flr_status flr_card_salvage(flr_card *, const flr_export_options *, flr_salvage_result *,
                            flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_card_salvage_run(const flr_card *, uint64_t, flr_salvage_run *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

size_t flr_card_salvage_damaged_slots(const flr_card *, uint32_t *, size_t) { return 0; }

}  // extern "C"
