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

// failure() with the library's message for `error`, which it releases.
int libraryFailure(flr_error *error);

}  // namespace flashlog::cli

#endif  // FLASHLOG_CARD_HANDLE_H
