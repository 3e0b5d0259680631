/*
 * Opens cards through the flr_ library and turns its refusals into one-line messages for the
 * command. openCard yields an owning handle and openRecord adds the write check to it, while
 * ReadoutCard ties the card to a progress bar fed by the library's callback.
 */
#include "card_handle.h"

#include "failure.h"

namespace flashlog::cli {

CardHandle openCard(const std::string &device, bool lockHeldByCaller,
                    const std::function<void(flr_open_options &)> &adjust) {
    flr_open_options options;
    flr_open_options_init(&options);
    options.lock_held_by_caller = lockHeldByCaller ? 1 : 0;
    if (adjust) adjust(options);
    flr_card *card = nullptr;
    flr_error *error = nullptr;
    if (flr_card_open(device.c_str(), &options, &card, &error) != FLR_OK) {
        libraryFailure(error);
        return nullptr;
    }
    return CardHandle(card);
}

CardHandle openRecord(const std::string &device, flr_card_info &info, flr_write_check &check) {
    // The caller's claim already holds an exclusive flock, which a shared lock taken through
    // another open of the node would conflict with, even in the same process.
    CardHandle card = openCard(device, true);
    if (!card) return nullptr;
    flr_error *error = nullptr;
    if (flr_card_write_check(card.get(), &info, &check, &error) != FLR_OK) {
        libraryFailure(error);
        return nullptr;
    }
    return card;
}

int refuseToWrite(const std::string &device, const flr_write_check &check) {
    return failure("refusing to write to " + device + ": " + check.problem + "; it is unchanged");
}

int libraryFailure(flr_error *error, const std::string &note) {
    // The message is copied first, since the error it comes from is freed next.
    const std::string message = flr_error_message(error);
    flr_error_free(error);
    return failure(message + note);
}

ReadoutCard::ReadoutCard(const std::string &device, const char *label,
                         const std::function<void(flr_open_options &)> &adjust)
    : bar_(std::in_place, label) {
    progress_ = bar_->callback();
    flr_open_options options;
    flr_open_options_init(&options);
    if (adjust) adjust(options);
    if (progress_) {
        options.progress = onProgress;
        // The library keeps this object's address, so the object must not move while the card is
        // open.
        options.progress_context = this;
    }
    flr_error *error = nullptr;
    if (flr_card_open(device.c_str(), &options, &card_, &error) != FLR_OK) {
        // The bar goes before the failure line is printed, and openError_ is filled before
        // libraryFailure frees the error.
        bar_.reset();
        openError_ = flr_error_message(error);
        libraryFailure(error);
    }
}

ReadoutCard::~ReadoutCard() { flr_card_close(card_); }

void ReadoutCard::endProgress() {
    // The open card still has onProgress registered; emptying the callback first makes later
    // reports do nothing once the bar is gone.
    progress_ = nullptr;
    bar_.reset();
}

void ReadoutCard::onProgress(void *context, uint64_t done, uint64_t total) {
    const auto *self = static_cast<const ReadoutCard *>(context);
    if (self->progress_) self->progress_(done, total);
}

int failure(flr_error *error, const std::string &note) {
    const std::string message = flr_error_message(error);
    flr_error_free(error);
    return failure(message + note);
}


}  // namespace flashlog::cli
