// flr_card_export: the current log's payloads out in the scan's pass, with the index; the
// entries it skipped; and the checks of where an export may write.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>

#include "device_file.h"
#include "device_size.h"
#include "entry_digests.h"
#include "export_index.h"
#include "geometry.h"
#include "readout_card.h"
#include "record_codec.h"

using flashlog::EntryDigests;
using flashlog::EntryIndex;
using flashlog::ExportResult;
using flashlog::IndexEntry;
using flashlog::LogEntries;
using flashlog::LogEntry;
using flashlog::OutputFile;
using flashlog::ReadStatus;
using flashlog::SlotState;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;
using flashlog::api::walked;
using flashlog::api::watched;
using flashlog::api::withLastScan;

namespace {

// Calls `f` with each entry the completed export wrote, its offset in the output and whether
// it is in the doubtful part, from the result alone: the output holds the sound entries of the
// log in its order, less those that changed while they were copied, back to back. So the
// offsets are those of the final output also where a full ring's payloads were written out of
// order and put in order afterwards. Returns the bytes walked; stops where `f` returns false.
uint64_t forEachExported(const ExportResult &x,
                         const std::function<bool(const LogEntry &, uint64_t, bool)> &f) {
    const std::set<uint64_t> changed(x.changedSinceScan.begin(), x.changedSinceScan.end());
    uint64_t offset = 0;
    size_t i = 0;
    for (const LogEntry &e : x.scan.entries()) {
        const bool doubtful =
            x.scan.doubtfulEnd && i >= x.scan.doubtfulFrom && i < x.scan.doubtfulTo;
        ++i;
        if (!x.window.exports(e.state, e.timestamp) || changed.count(e.entry) != 0) continue;
        if (!f(e, offset, doubtful)) break;
        offset += e.nbytes;
    }
    return offset;
}

// The index of a completed export. False with *problem where it could not be written.
bool writeIndex(const ExportResult &x, EntryIndex &index, std::string *problem) {
    if (!index.open()) {
        *problem = index.problem();
        return false;
    }
    if (x.entryDigests && !x.entryDigests->finish()) {
        *problem = x.entryDigests->problem() + "; " + index.writingPath() + " was not committed";
        return false;
    }
    bool written = true;
    bool digested = true;
    const uint64_t bytes = forEachExported(x, [&](const LogEntry &e, uint64_t offset, bool doubtful) {
        std::optional<uint64_t> number;
        if (x.scan.entryNumbersKnown) number = e.entry;
        IndexEntry line{number, e.slot, e.timestamp, e.nbytes, offset, std::nullopt, doubtful, ""};
        if (x.entryDigests) {
            line.sha256 = x.entryDigests->hex(e.slot);
            digested = !line.sha256.empty();
        }
        written = digested && index.add(line);
        return written;
    });
    if (!digested) {
        *problem = "reading the entries' digests back from their scratch file failed; " +
                   index.writingPath() + " was not committed";
        return false;
    }
    if (!written) {
        *problem = index.problem();
        return false;
    }
    if (bytes != x.bytesWritten) {
        // Never expected: an index that would cut the output wrongly is not written at all.
        *problem = "the index does not match the " + std::to_string(x.bytesWritten) +
                   " bytes written; " + index.writingPath() + " was not committed";
        return false;
    }
    if (!index.commit()) {
        *problem = index.problem();
        return false;
    }
    return true;
}

// What the callbacks of the interface are given for an exported entry.
flr_entry exportedEntry(const ExportResult &x, const LogEntry &e, bool doubtful) {
    flr_entry out{};
    out.number = x.scan.entryNumbersKnown ? e.entry : FLR_NONE;
    out.slot = e.slot;
    out.status = FLR_ENTRY_SOUND;
    out.has_time = 1;
    out.time = e.timestamp;
    out.length = e.nbytes;
    out.out_of_order = e.outOfOrder;
    out.doubtful = doubtful;
    return out;
}

// The descriptor, or the path as OutputFile::atPath takes it: staged where it can be, never
// renamed over a device or a FIFO, a block device only where the caller asks for it in place.
OutputFile outputOf(int fd, const char *path, int inPlace, const char *what) {
    if (fd >= 0) return OutputFile::descriptor(fd, path != nullptr ? path : what);
    return OutputFile::atPath(path, inPlace != 0);
}

// Refuses an output (`fd`, else `path`) that is the card itself, which writing would erase.
bool isTheDevice(const std::string &device, int fd, const char *path) {
    if (fd >= 0) return flr_same_device_fd(device.c_str(), fd) != 0;
    return path != nullptr && flashlog::sameFile(device, path);
}

// The entries the export skipped one by one, in writing order, then those that changed while
// they were copied; stops where `f` returns false.
void forEachSkipped(const ExportResult &x,
                    const std::function<bool(uint64_t, uint32_t, const char *)> &f) {
    const LogEntries entries = x.scan.entries();
    const size_t newest = entries.size() - 1;
    size_t i = 0;
    for (const LogEntry &e : entries) {
        const bool torn = x.scan.damagedNewest && i++ == newest;
        if (e.state == SlotState::Sound) continue;
        if (!f(e.entry, e.slot,
               torn ? "damaged newest entry (torn by the power loss?)"
               : x.scan.holes.contains(e.slot)   ? "not read"
               : e.state == SlotState::Unreadable ? "unreadable"
               : e.state == SlotState::Blank      ? "never written"
                                                  : "checksum error"))
            return;
    }
    // Those changed were met in the log's order, so one more walk finds them all.
    size_t changed = 0;
    for (const LogEntry &e : entries) {
        if (changed == x.changedSinceScan.size()) break;
        if (e.entry == x.changedSinceScan[changed]) {
            if (!f(e.entry, e.slot, "changed while exporting")) return;
            ++changed;
        }
    }
}

void fillResult(const flr_card &card, const ExportResult &x, flr_export_result *r) {
    *r = flr_export_result{};
    r->verdict = flashlog::api::verdictOf(x.scan, !x.changedSinceScan.empty());
    // An empty output beside sound entries the log does not hold (a card formatted over a
    // flight): nothing was lost by this log, but the card must not be taken for read.
    const uint64_t outside =
        x.scan.olderEntries + x.scan.strayEntries + x.scan.countContradiction.entries;
    if (r->verdict == FLR_VERDICT_SOUND && x.scan.sound == 0 && outside > 0)
        r->verdict = FLR_VERDICT_NOTHING_EXPORTED;
    r->entries_written = x.entriesWritten;
    r->bytes_written = x.bytesWritten;
    r->output_incomplete = x.outputIncomplete;
    r->partial_bytes = x.partialBytes;
    r->partial_path = card.partialPath.c_str();
    r->doubtful_from_byte = x.doubtfulFromByte;
    r->doubtful_to_byte = x.doubtfulToByte;
    r->changed_since_scan = x.changedSinceScan.size();
    for (const LogEntry &e : x.scan.entries()) {
        if (e.state != SlotState::Sound) continue;
        if (x.window.from && e.timestamp < *x.window.from) ++r->before_window;
        if (x.window.until && e.timestamp >= *x.window.until) ++r->after_window;
    }
}

flashlog::ExportWindow windowOf(const flr_export_options &o) {
    flashlog::ExportWindow w;
    if (o.has_from != 0) w.from = o.from;
    if (o.has_until != 0) w.until = o.until;
    return w;
}

flr_status runExport(flr_card &card, const flr_export_options &o, flr_export_result &r,
                     flr_error **error) {
    card.info.reset();
    card.salvage.reset();
    card.findings.clear();
    card.scan.reset();
    card.partialPath.clear();
    r = flr_export_result{};
    r.partial_path = card.partialPath.c_str();
    if (isTheDevice(card.device, o.fd, o.path))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "refusing to write " + std::string(o.path != nullptr ? o.path : "the output") +
                        ": it is the device " + card.device +
                        " itself, which writing would destroy");
    const bool wantIndex = o.index_fd >= 0 || o.index_path != nullptr;
    if (wantIndex && isTheDevice(card.device, o.index_fd, o.index_path))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "refusing to write the index: it is the device " + card.device +
                        " itself, which writing would destroy");
    const bool digests = wantIndex && o.index_sha256 != 0;
    if (digests && !EntryDigests::available())
        return fail(error, FLR_NOT_AVAILABLE, ENOTSUP,
                    "this read-out library was built without OpenSSL: it takes no digests of "
                    "the entries");
    OutputFile output = watched(outputOf(o.fd, o.path, o.in_place, "the output"), o, FLR_WRITTEN_OUTPUT);
    card.scan.emplace(flashlog::exportLog(card.device, output,
                                          flashlog::api::scanOptions(card, false), windowOf(o),
                                          digests));
    ExportResult &x = *card.scan;
    card.partialPath = x.partialPath;
    const flashlog::DeviceFacts &f = x.scan.facts;
    if (f.status != ReadStatus::Ok) return flashlog::api::refused(card, f, error);
    addLogFindings(card.findings, x.scan, card.device);
    fillResult(card, x, &r);
    if (x.status != ReadStatus::Ok) return fail(error, flashlog::api::statusOf(x.status), 0, x.problem);
    if (wantIndex) {
        EntryIndex index(watched(outputOf(o.index_fd, o.index_path,
                                          o.in_place || o.index_in_place, "the index"),
                                 o, FLR_WRITTEN_INDEX));
        index.setWindow(x.window.from, x.window.until);
        std::string problem;
        const bool written = writeIndex(x, index, &problem);
        r.index_lines = index.lines();
        if (!written) {
            r.index_failed = 1;
            return fail(error, FLR_OUTPUT_FAILED, 0, problem);
        }
    }
    if (o.exported != nullptr) {
        bool stopped = false;
        forEachExported(x, [&](const LogEntry &e, uint64_t offset, bool doubtful) {
            const flr_entry entry = exportedEntry(x, e, doubtful);
            stopped = o.exported(o.exported_context, &entry, offset, FLR_NONE) != 0;
            return !stopped;
        });
        return walked(x.scan, stopped, error);
    }
    return ok(error);
}

}  // namespace

namespace flashlog::api {

bool callerOptions(const flr_export_options *given, flr_export_options *options) {
    // The members up to the window are those of the first export options.
    constexpr size_t kFirstSize = offsetof(flr_export_options, index_sha256);
    flr_export_options_init(options);
    if (given == nullptr || given->size < kFirstSize || given->size > sizeof *given) return false;
    std::memcpy(options, given, given->size);
    options->size = sizeof *options;
    return true;
}

OutputFile watched(OutputFile file, const flr_export_options &o, flr_written_file which) {
    if (o.written != nullptr)
        file.onAppended([written = o.written, context = o.written_context, which](
                            uint64_t offset, const void *bytes, size_t count) {
            written(context, which, offset, bytes, count);
        });
    return file;
}

}  // namespace flashlog::api

extern "C" {

void flr_export_options_init(flr_export_options *options) {
    if (options == nullptr) return;
    *options = flr_export_options{};
    options->size = sizeof *options;
    options->fd = -1;
    options->index_fd = -1;
}

flr_status flr_card_export(flr_card *card, const flr_export_options *options,
                           flr_export_result *result, flr_error **error) {
    if (card == nullptr || options == nullptr || result == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card, options or result");
    flr_export_options o;
    if (!flashlog::api::callerOptions(options, &o))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the options were not set up by flr_export_options_init");
    if (o.fd < 0 && o.path == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no output: neither a descriptor nor a path");
    return guarded(error, [&]() { return runExport(*card, o, *result, error); });
}

flr_status flr_card_skipped(flr_card *card, flr_skipped_fn each, void *context,
                            flr_error **error) {
    return withLastScan(card, each != nullptr, error, [&](const ExportResult &x) {
        bool stopped = false;
        forEachSkipped(x, [&](uint64_t number, uint32_t slot, const char *reason) {
            stopped = each(context, number, slot, reason) != 0;
            return !stopped;
        });
        return walked(x.scan, stopped, error);
    });
}

flr_status flr_card_skipped_runs(flr_card *card, flr_skipped_run_fn each, void *context,
                                 flr_error **error) {
    return withLastScan(card, each != nullptr, error, [&](const ExportResult &x) {
        std::vector<flr_skipped_run> runs;
        for (const auto &run : x.scan.beyondDeviceRuns)
            runs.push_back({run.firstEntry, run.count, 1, run.firstSlot,
                            "in slots beyond the end of the device"});
        if (x.scan.entriesBeyondArea > 0)
            runs.push_back({x.scan.facts.housekeeping.ldi.le_total, x.scan.entriesBeyondArea, 0, 0,
                            "beyond the log area, which is not a ring (wrap-around disabled)"});
        bool stopped = false;
        for (const flr_skipped_run &r : runs)
            if (!stopped) stopped = each(context, &r) != 0;
        return walked(x.scan, stopped, error);
    });
}

void flr_remove_partial_output_on_signal(void) { flashlog::removePartialOutputOnSignal(); }

int flr_same_device(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    try {
        return flashlog::sameFile(a, b) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int flr_same_device_fd(const char *path, int fd) {
    struct stat onPath {};
    struct stat onFd {};
    if (path == nullptr || ::stat(path, &onPath) != 0 || ::fstat(fd, &onFd) != 0) return 0;
    return flashlog::sameFile(onPath, onFd) ? 1 : 0;
}

int flr_holds_card(const char *path) {
    if (path == nullptr) return 0;
    try {
        // Without blocking: a FIFO with no writer must not hang the check.
        fl::DeviceFile f = fl::DeviceFile::open(path, O_RDONLY | O_NONBLOCK);
        unsigned char raw[fl::kHousekeepingSize];
        if (!f.isOpen() || !f.readAt(raw, sizeof raw, 0)) return 0;
        logBookHousekeeping_s lh{};
        fl::decodeHousekeeping(raw, lh);
        return lh.magic_nr == FL_LH_MAGIC && fl::storedGeometryProblem(lh.ldi) == nullptr ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
