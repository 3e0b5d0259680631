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
#include "device_file.h"
#include "findings.h"
#include "list_rows.h"
#include "log_scan.h"
#include "output_file.h"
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
    std::shared_ptr<const flashlog::RescueMap> map;  // options.map_path's, read at the opening
    std::optional<fltool::DeviceClaim> claim;  // none where the caller holds the card

    // The last operation's results; each operation replaces what it produces.
    std::optional<flashlog::CardInfo> info;
    std::optional<flashlog::ExportResult> scan;  // verify's scan sits in scan->scan
    std::optional<flashlog::SalvageResult> salvage;
    flashlog::Findings findings;
    std::string partialPath;  // the last export's, for flr_export_result.partial_path
    std::string writeProblem; // the last write check's, for flr_write_check.problem
    std::string imageMapPath; // the last imaging's map, for flr_image_result.map_path

    explicit flr_card(std::optional<fltool::DeviceClaim> c) : claim(std::move(c)) {}
};

namespace flashlog::api {

// An entries' walk row as the interface gives it, filled into `e` a field at a time (a batch's
// row in place: one built beside it and copied over is read back wider than it was written, a
// stall a row that a full card's walk feels).
void fillEntry(const ListRow &r, flr_entry &e);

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

// The rescue map at `path` for the image `device`, or null with `problem` naming the file and
// why: it cannot be read, does not parse, or covers fewer bytes than the image holds.
std::shared_ptr<const RescueMap> imageMap(const std::string &device, const std::string &path,
                                          std::string &problem);

// The scan options of the card's open options (progress, threads, the image's map).
ScanOptions scanOptions(const flr_card &card, bool wholeArea);

// The caller's export options in this library's layout: a smaller `size` (a caller built with
// an earlier readout.h) gets the defaults of the members it does not know. False where `given`
// was not set up by flr_export_options_init.
bool callerOptions(const flr_export_options *given, flr_export_options *options);
// `file`, giving the caller's flr_export_options.written every byte that goes into it.
OutputFile watched(OutputFile file, const flr_export_options &o, flr_written_file which);

// A scan that found no log to read (facts.status not Ok): its status and message, and for a card
// whose record is unusable the refusal's findings, the salvage's among them (also in the
// message).
flr_status refused(flr_card &card, const DeviceFacts &facts, flr_error **error);

// Scans the card (every slot of the log area) and keeps the result and its findings in the
// card, replacing the last operation's: what verify, list and the entries' walk share. A card
// with no log to judge keeps its refusal's findings. Returns the scan's status, with *error set
// for a failure. `wholeArea` false: a closed log's own slots only (ScanOptions::wholeArea).
flr_status runScan(flr_card &card, flr_error **error, bool wholeArea = true);
// runScan in two halves around the scan, for a walk that scans on a device it keeps: the last
// operation's results dropped and the record read on `file` into a new card.scan (FLR_OK where
// there is a log to scan, else the refusal); then, once the scan has filled card.scan->scan,
// its findings kept (or its failure, as runScan's).
flr_status beginScan(flr_card &card, fl::DeviceFile &file, flr_error **error);
flr_status keepScan(flr_card &card, flr_error **error);

// The end of a walk over the scan's results (bad entries, skipped ones): FLR_SCRATCH_FAILED
// where the slot table lost records meanwhile, FLR_STOPPED where the callback stopped it.
flr_status walked(const ScanResult &scan, bool stopped, flr_error **error);

// Reads the results of the last scan (verify's, or an export's with it): runs `body` with the
// card's ExportResult, guarded. FLR_INVALID_ARGUMENT without a card or with `given` false (a
// callback or buffer missing), FLR_NOT_AVAILABLE where no operation read a log.
template <typename Body>
flr_status withLastScan(const flr_card *card, bool given, flr_error **error, Body &&body) noexcept {
    if (card == nullptr || !given)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card, or no callback or buffer");
    return guarded(error, [&]() -> flr_status {
        if (!card->scan || card->scan->scan.facts.status != ReadStatus::Ok)
            return fail(error, FLR_NOT_AVAILABLE, 0, "no log has been read from the card yet");
        return body(*card->scan);
    });
}

// The verdict and the counts of a scan (`changed`: entries that failed or changed while copied
// by an export, which make it damage).
flr_verdict verdictOf(const ScanResult &scan, bool changed = false);
void summarize(const ScanResult &scan, flr_log_summary *summary);

}  // namespace flashlog::api

#endif  // FLASHLOG_READOUT_CARD_H
