// flr_entries_*: the walk over the current log's entries or every slot, with their payloads.
#include <cerrno>

#include "readout_card.h"

extern "C" {

flr_status flr_entries_open(flr_card *, unsigned, flr_entries **entries, flr_error **error) {
    if (entries != nullptr) *entries = nullptr;
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_entries_next(flr_entries *, flr_entry *, void *, size_t, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

void flr_entries_close(flr_entries *) {}

}  // extern "C"
