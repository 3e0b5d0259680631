// A card opened through the read-out library for one command, and its failures as the command
// reports them.
#ifndef FLASHLOG_CARD_HANDLE_H
#define FLASHLOG_CARD_HANDLE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "progress_bar.h"
#include "readout.h"

namespace flashlog::cli {

struct CardCloser {
    void operator()(flr_card *card) const { flr_card_close(card); }
};
using CardHandle = std::unique_ptr<flr_card, CardCloser>;

// Opens `device` under the shared lock (none where `lockHeldByCaller`: the command holds the
// card for writing). On a refusal prints its one line through failure() and returns null.
// `adjust`, where given, sets further open options (the read retries).
CardHandle openCard(const std::string &device, bool lockHeldByCaller = false,
                    const std::function<void(flr_open_options &)> &adjust = {});

// The card's record read for a writer (record, hours) beside the claim it holds, taking no
// lock: *info and *check filled in, or null after failure() where the card holds no record to
// write through or cannot be read.
CardHandle openRecord(const std::string &device, flr_card_info &info, flr_write_check &check);
// failure() refusing to write through a record whose geometry is in doubt (check.problem).
int refuseToWrite(const std::string &device, const flr_write_check &check);

// failure() with the library's message for `error` and `note` after it; releases the error.
int libraryFailure(flr_error *error, const std::string &note = {});

// A card opened for a read-out under the shared lock, with a progress bar labelled `label` on
// standard error while a pass over it runs. Where it cannot be opened (a recording holds it)
// the one-line reason is printed and the object is false.
class ReadoutCard {
public:
    // `adjust`, where given, sets further open options (salvage's block size and scratch
    // directory, a manifest's digest of the reads).
    ReadoutCard(const std::string &device, const char *label,
                const std::function<void(flr_open_options &)> &adjust = {});
    ~ReadoutCard();
    ReadoutCard(const ReadoutCard &) = delete;
    ReadoutCard &operator=(const ReadoutCard &) = delete;

    explicit operator bool() const { return card_ != nullptr; }
    flr_card *get() const { return card_; }
    // Takes the bar away (its line cleared), before the report is printed.
    void endProgress();
    // Why the card could not be opened (printed already), for a report that says so too.
    const std::string &openError() const { return openError_; }

private:
    static void onProgress(void *context, uint64_t done, uint64_t total);
    std::optional<ProgressBar> bar_;
    std::function<void(uint64_t, uint64_t)> progress_;
    flr_card *card_ = nullptr;
    std::string openError_;
};


}  // namespace flashlog::cli

#endif  // FLASHLOG_CARD_HANDLE_H
