/*
 * readout_summary DEVICE: what a log card holds, on the read-out library's public header alone.
 *
 * Prints the verdict on the current log, each finding in the words flashlog gives it, and each
 * entry oldest first (number, slot, time in seconds since 1970, length, status; "-" where the
 * card does not tell). Exit status 0 when the log is sound, 1 when it is not, 2 when the card
 * cannot be read as a log.
 *
 * One scan of the card serves all three: the entries' walk runs it, and the verdict and the
 * findings are that scan's.
 */
#include <inttypes.h>
#include <stdio.h>

#include "readout.h"

static const char *status_text(flr_entry_status status) {
    switch (status) {
        case FLR_ENTRY_SOUND: return "sound";
        case FLR_ENTRY_CHECKSUM_ERROR: return "checksum error";
        case FLR_ENTRY_UNREADABLE: return "unreadable";
        case FLR_ENTRY_NEVER_WRITTEN: return "never written";
        case FLR_ENTRY_OTHER_LOG: return "other log";
        case FLR_ENTRY_NOT_READ: return "not read";
    }
    return "unknown";
}

static void print_findings(const flr_card *card) {
    size_t i;
    for (i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *finding = flr_card_finding(card, i);
        printf("%s: %s\n", finding->label, finding->text);
    }
}

/* Prints the error's message and releases it; the exit status of a card that cannot be read. */
static int cannot_read(flr_error *error) {
    fprintf(stderr, "readout_summary: %s\n", flr_error_message(error));
    flr_error_free(error);
    return 2;
}

static void print_entry(const flr_entry *entry) {
    char number[24] = "-", time[24] = "-", length[16] = "-";
    if (entry->number != FLR_NONE) snprintf(number, sizeof number, "%" PRIu64, entry->number);
    if (entry->has_time) {
        snprintf(time, sizeof time, "%" PRId64, entry->time);
        snprintf(length, sizeof length, "%" PRIu32, entry->length);
    }
    printf("%8s  %8" PRIu32 "  %12s  %8s  %s\n", number, entry->slot, time, length,
           status_text(entry->status));
}

int main(int argc, char **argv) {
    flr_card *card = NULL;
    flr_entries *entries = NULL;
    flr_error *error = NULL;
    flr_log_summary summary;
    flr_entries_info walk;
    flr_entry entry;
    flr_status status;

    if (argc != 2) {
        fprintf(stderr, "usage: readout_summary DEVICE\n");
        return 2;
    }
    if (flr_card_open(argv[1], NULL, &card, &error) != FLR_OK) return cannot_read(error);
    if (flr_entries_open(card, 0, &entries, &error) != FLR_OK) {
        /* The findings say why, and whether a salvage would recover entries. */
        print_findings(card);
        flr_card_close(card);
        return cannot_read(error);
    }
    if (flr_card_summary(card, &summary, &error) != FLR_OK ||
        flr_entries_get_info(entries, &walk, &error) != FLR_OK) {
        flr_entries_close(entries);
        flr_card_close(card);
        return cannot_read(error);
    }
    printf("verdict: %s\n", flr_verdict_text(summary.verdict));
    print_findings(card);
    printf("entries: %" PRIu64 "\n", walk.rows);
    printf("%8s  %8s  %12s  %8s  %s\n", "entry", "slot", "time", "length", "status");
    while ((status = flr_entries_next(entries, &entry, NULL, 0, &error)) == FLR_OK)
        print_entry(&entry);
    flr_entries_close(entries);
    flr_card_close(card);
    if (status != FLR_NOT_AVAILABLE) return cannot_read(error);
    return summary.sound ? 0 : 1;
}
