/* readout.h compiles as C (C11, warnings as errors): this translation unit is built by a C
 * compiler, on the public include directory alone. */
#include <stddef.h>

#include <flash_logger/readout.h>

#include "readout_layout.h"

size_t flr_c_layout(size_t *sizes, size_t max);
flr_status flr_c_open(const char *device, int *saved_errno, int *message_given);

/* Each type's size and the offset of its last member, as C lays them out, in the list's order;
 * returns how many there are. */
size_t flr_c_layout(size_t *sizes, size_t max) {
    size_t n = 0;
#define FLR_C_LAYOUT(type, last)           \
    if (n + 2 <= max) {                    \
        sizes[n] = sizeof(type);           \
        sizes[n + 1] = last;               \
    }                                      \
    n += 2;
    FLR_PUBLIC_TYPES(FLR_C_LAYOUT)
#undef FLR_C_LAYOUT
    return n;
}

/* Opens a card from C with the default options and closes it: the status, and for a failure the
 * error's errno and whether it carries a message. */
flr_status flr_c_open(const char *device, int *saved_errno, int *message_given) {
    flr_open_options options;
    flr_card *card = NULL;
    flr_error *error = NULL;
    flr_status status;

    flr_open_options_init(&options);
    status = flr_card_open(device, &options, &card, &error);
    *saved_errno = error != NULL ? flr_error_errno(error) : 0;
    *message_given = error != NULL && flr_error_message(error)[0] != '\0' &&
                     flr_error_status(error) == status;
    flr_error_free(error);
    flr_card_close(card);
    return status;
}
