// The read-out library's handle behind its C interface (readout.h): the card's lock, the options
// it was opened with, and the results of its last operation, which the interface's accessors
// read. Internal to the library.
#ifndef FLASHLOG_READOUT_CARD_H
#define FLASHLOG_READOUT_CARD_H

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_claim.h"
#include "findings.h"
#include "log_scan.h"
#include "readout.h"
#include "salvage.h"

struct flr_error {
    flr_status status = FLR_OK;
    int savedErrno = 0;
    std::string message;
};

struct flr_card {
    std::string device;
    flr_open_options options{};
    std::string scratchDirectory;  // options.scratch_directory, kept
    std::optional<fltool::DeviceClaim> claim;  // none where the caller holds the card

    // The last operation's results; each operation replaces what it produces.
    std::optional<flashlog::CardInfo> info;
    std::optional<flashlog::ExportResult> scan;  // verify's scan sits in scan->scan
    std::optional<flashlog::SalvageResult> salvage;
    flashlog::Findings findings;
    std::string partialPath;  // the last export's, for flr_export_result.partial_path
    std::string writeProblem; // the last write check's, for flr_write_check.problem

    explicit flr_card(std::optional<fltool::DeviceClaim> c) : claim(std::move(c)) {}
};

namespace flashlog::api {

// Stores a failure in *error (when `error` is not null) and returns its status. Never throws:
// where even the error cannot be allocated, *error is a shared "out of memory" one.
flr_status fail(flr_error **error, flr_status status, int savedErrno, const std::string &message);
inline flr_status ok(flr_error **error) {
    if (error != nullptr) *error = nullptr;
    return FLR_OK;
}

// Runs `body` (returning an flr_status) so that no exception leaves the library: an allocation
// failure becomes FLR_NO_MEMORY, anything else FLR_READ_FAILED, both with a message.
template <typename Body>
flr_status guarded(flr_error **error, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return fail(error, FLR_NO_MEMORY, ENOMEM, "out of memory");
    } catch (const std::exception &e) {
        return fail(error, FLR_READ_FAILED, 0, e.what());
    } catch (...) {
        return fail(error, FLR_READ_FAILED, 0, "unexpected failure");
    }
}

// The engine's reasons as the interface's statuses.
flr_status statusOf(ReadStatus s);
flr_log_state stateOf(LogState s);

// The scan options of the card's open options (progress, threads).
ScanOptions scanOptions(const flr_card &card, bool wholeArea);

// Scans the card (every slot of the log area) and keeps the result and its findings in the
// card, replacing the last operation's: what verify, list and the entries' walk share. A card
// with no log to judge keeps its refusal's findings. Returns the scan's status, with *error set
// for a failure.
flr_status runScan(flr_card &card, flr_error **error);

// The verdict and the counts of a scan (`changed`: entries that failed or changed while copied
// by an export, which make it damage).
flr_verdict verdictOf(const ScanResult &scan, bool changed = false);
void summarize(const flr_card &card, const ScanResult &scan, flr_log_summary *summary);

}  // namespace flashlog::api

#endif  // FLASHLOG_READOUT_CARD_H
