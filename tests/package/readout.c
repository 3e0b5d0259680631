/* A program on the read-out library as a user of the installed packages writes it: it opens a
 * card, verifies its log and prints the library's version and the verdict. With FL_INCLUDE_SHORT
 * defined it includes the header by its short name; with FLR_WITH_MODULE it also reads the
 * housekeeping record through the module, linked beside the read-out library (each keeps its own
 * copy of the module inside). readout.cpp compiles the same source as C++.
 *   readout DEVICE    exit 0 sound, 1 another verdict, 2 the card could not be read */
#include <stdio.h>

#ifdef FL_INCLUDE_SHORT
#include <readout.h>
#else
#include <flash_logger/readout.h>
#endif

#if FLR_VERSION_MAJOR != 1
#error "the installed read-out header is not of interface version 1"
#endif

int main(int argc, char **argv) {
    flr_card *card = NULL;
    flr_error *error = NULL;
    flr_log_summary summary;

    if (argc != 2) return 2;
    printf("flash_logger_readout %s (module %s)\n", flr_version(), flr_module_version());
    if (flr_card_open(argv[1], NULL, &card, &error) != FLR_OK ||
        flr_card_verify(card, &summary, &error) != FLR_OK) {
        fprintf(stderr, "%s: %s (%s)\n", argv[1], flr_error_message(error),
                flr_status_name(flr_error_status(error)));
        flr_error_free(error);
        flr_card_close(card);
        return 2;
    }
    printf("result: %s\n", flr_verdict_text(summary.verdict));
    flr_card_close(card);
#ifdef FLR_WITH_MODULE
    {
        logBookHousekeeping lh;
        if (readLogHousekeepingData(argv[1], &lh) != 0) return 2;
        printf("slots: %u\n", (unsigned)lh.ldi.le_total);
    }
#endif
    return summary.sound ? 0 : 1;
}
