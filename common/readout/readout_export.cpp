// flr_card_export: the current log's payloads out in the scan's pass, with the index.
#include <cerrno>

#include "readout_card.h"

extern "C" {

void flr_export_options_init(flr_export_options *options) {
    if (options == nullptr) return;
    *options = flr_export_options{};
    options->size = sizeof *options;
    options->fd = -1;
}

flr_status flr_card_export(flr_card *, const flr_export_options *, flr_export_result *,
                           flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_card_skipped(flr_card *, flr_skipped_fn, void *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

}  // extern "C"
