// flr_card_verify and what its scan gives: the summary, the bad entries, the slot map.
#include <cerrno>

#include "readout_card.h"

extern "C" {

const char *flr_verdict_text(flr_verdict verdict) {
    switch (verdict) {
        case FLR_VERDICT_SOUND: return "sound";
        case FLR_VERDICT_DAMAGE_FOUND: return "damage found";
        // The record contradicted is damage to a reader: the same words.
        case FLR_VERDICT_CONTRADICTED: return "damage found";
        case FLR_VERDICT_DOUBTFUL_END: return "doubtful end";
        case FLR_VERDICT_ORDER_UNDECIDABLE: return "order undecidable";
        case FLR_VERDICT_NOTHING_EXPORTED: return "nothing exported";
        case FLR_VERDICT_UNREADABLE: return "unreadable";
    }
    return "unknown verdict";
}

const char *flr_slot_map_legend(void) {
    return "# entry of this log, o other sound entry, ! damaged, . never written, ? not read";
}

flr_status flr_card_verify(flr_card *, flr_log_summary *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_card_summary(const flr_card *, flr_log_summary *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_card_bad_entries(flr_card *, flr_number_fn, void *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

flr_status flr_card_slot_map(flr_card *, uint32_t, char *, size_t, size_t *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

uint32_t flr_card_slots_per_char(const flr_card *, uint32_t) { return 1; }

}  // extern "C"
