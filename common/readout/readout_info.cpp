// flr_card_info_read: what flashlog info shows.
#include <cerrno>

#include "readout_card.h"

extern "C" {

flr_status flr_card_info_read(flr_card *, flr_card_info *, flr_error **error) {
    return flashlog::api::fail(error, FLR_NOT_AVAILABLE, ENOSYS, "not built yet");
}

}  // extern "C"
