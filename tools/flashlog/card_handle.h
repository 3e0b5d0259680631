// A card opened through the read-out library for one command, and its failures as the command
// reports them.
#ifndef FLASHLOG_CARD_HANDLE_H
#define FLASHLOG_CARD_HANDLE_H

#include <memory>
#include <string>

#include "readout.h"

namespace flashlog::cli {

struct CardCloser {
    void operator()(flr_card *card) const { flr_card_close(card); }
};
using CardHandle = std::unique_ptr<flr_card, CardCloser>;

// Opens `device` under the shared lock (none where `lockHeldByCaller`: the command holds the
// card for writing). On a refusal prints its one line through failure() and returns null.
CardHandle openCard(const std::string &device, bool lockHeldByCaller = false);

// The card's record read for a writer (record, hours) beside the claim it holds, taking no
// lock: *info and *check filled in, or null after failure() where the card holds no record to
// write through or cannot be read.
CardHandle openRecord(const std::string &device, flr_card_info &info, flr_write_check &check);
// failure() refusing to write through a record whose geometry is in doubt (check.problem).
int refuseToWrite(const std::string &device, const flr_write_check &check);

// failure() with the library's message for `error`, which it releases.
int libraryFailure(flr_error *error);

}  // namespace flashlog::cli

#endif  // FLASHLOG_CARD_HANDLE_H
