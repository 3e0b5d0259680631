// flr_card_salvage: every sound entry on the card, in runs, whatever the record says; its runs
// and damaged slots afterwards.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "device_file.h"
#include "device_size.h"
#include "entry_digests.h"
#include "export_index.h"
#include "geometry.h"
#include "output_file.h"
#include "readout_card.h"
#include "words.h"

using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

namespace {

using flashlog::OutputFile;
using flashlog::SalvagedEntry;
using flashlog::SalvageResult;
using flashlog::SalvageStatus;

// One line of the index, in the export index's layout: the entry's number where its log is
// known, its slot, time, length, offset in the output and run; "doubtful" is the plain export's
// and always null here.
std::string indexLine(const SalvagedEntry &e) {
    return flashlog::indexLine(
               {e.entry, e.slot, e.time, e.length, e.offset, e.run, std::nullopt, e.sha256}) +
           "\n";
}

// The index file, created with its first line (a salvage that finds nothing creates none) and
// written in pieces.
class SalvageIndex {
public:
    // Takes over the file but does not open it; the first add does that.
    explicit SalvageIndex(OutputFile file) : file_(std::move(file)) {}

    // Opens the file on the first entry and gathers lines in memory until they reach kPiece. With
    // lines of 200 bytes, the 328th brings the total to 65600 and causes the write. False means
    // the open or the write failed, and problem() then has the reason.
    bool add(const SalvagedEntry &e) {
        if (!opened_ && !file_.open()) return false;
        opened_ = true;
        pending_ += indexLine(e);
        ++lines_;
        return pending_.size() < kPiece || flush();
    }
    // Writes the last partial piece before committing the file. An index that was never opened has
    // nothing to commit and counts as a success.
    bool commit() { return !opened_ || ((pending_.empty() || flush()) && file_.commit()); }
    bool opened() const { return opened_; }
    uint64_t lines() const { return lines_; }
    std::string problem() const { return file_.problem(); }

private:
    // The pending text is dropped whether or not the write succeeded, so a failed piece is not
    // sent a second time.
    bool flush() {
        const bool written = file_.append(pending_.data(), pending_.size());
        pending_.clear();
        return written;
    }
    static constexpr size_t kPiece = 64 * 1024;
    OutputFile file_;
    std::string pending_;
    bool opened_ = false;
    uint64_t lines_ = 0;
};

// A descriptor takes precedence over a path, which then only names the output. Without a
// descriptor the path must not be null; refusal checks that beforehand.
OutputFile outputOf(const flr_export_options &o) {
    if (o.fd >= 0) return OutputFile::descriptor(o.fd, o.path != nullptr ? o.path : "the output");
    return OutputFile::atPath(o.path, o.in_place != 0);
}

// The descriptor "/dev/fd/N" names, or -1.
int descriptorNamed(const std::string &path) {
    const std::string prefix = "/dev/fd/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
    // The digits are read by hand so that anything else, such as "/dev/fd/3x", gives -1 and is
    // treated as an ordinary path. The limit is tested before each multiplication, so the value
    // stays at or below 1000009 and cannot overflow an int.
    int fd = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9' || fd > 100000) return -1;
        fd = fd * 10 + (path[i] - '0');
    }
    return fd;
}

// The index is staged where it is a regular file or a new one, whatever the output is (an
// output written in place, such as /dev/null, says nothing of the index); a FIFO, a character
// device or the like cannot be staged and is written in place. "/dev/fd/N" is descriptor N,
// written at its position (standard output redirected to a file can be neither staged beside
// nor reopened without truncating it).
OutputFile indexOf(const flr_export_options &o) {
    const int fd = descriptorNamed(o.index_path);
    if (fd >= 0) return OutputFile::descriptor(fd, o.index_path);
    return OutputFile::atPath(o.index_path, false);
}

// False if either stat fails, so an index path that does not exist yet counts as a different file.
bool sameAsDescriptor(int fd, const char *path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && flashlog::sameFile(a, b);
}

// Why the options cannot be written as asked, or "".
std::string refusal(const flr_export_options &o, const std::string &device) {
    if (o.fd < 0 && o.path == nullptr) return "no output: neither a descriptor nor a path";
    const auto isDevice = [&](const char *path) {
        return path != nullptr && flashlog::sameFile(path, device);
    };
    // With a descriptor the output path is only a label, so null takes its place, and isDevice
    // passes over null.
    for (const char *path : {o.fd < 0 ? o.path : nullptr, o.index_path})
        if (isDevice(path))
            return std::string("refusing to write ") + path + ": it is the device " + device +
                   " itself, which writing would destroy";
    // When there is no descriptor, the first check has already made sure that o.path is not null.
    if (o.index_path != nullptr &&
        (o.fd >= 0 ? sameAsDescriptor(o.fd, o.index_path) : flashlog::sameFile(o.index_path, o.path)))
        return "the index and the output are the same file";
    return "";
}

// A caller's stop reaches the engine as a refused index entry, so IndexFailed has two meanings,
// and `stopped` tells a wish to stop from a real write failure.
flr_status statusOf(SalvageStatus s, bool stopped) {
    switch (s) {
        case SalvageStatus::Ok: return FLR_OK;
        case SalvageStatus::CannotOpen: return FLR_CANNOT_OPEN;
        case SalvageStatus::NoGeometry: return FLR_NO_GEOMETRY;
        case SalvageStatus::ReadChanged: return FLR_READ_FAILED;
        case SalvageStatus::OutputFailed: return FLR_OUTPUT_FAILED;
        case SalvageStatus::IndexFailed: return stopped ? FLR_STOPPED : FLR_OUTPUT_FAILED;
    }
    return FLR_READ_FAILED;
}

// The entry's number is FLR_NONE where its log is not known. A salvaged entry is reported as sound
// and with a time in every case.
flr_entry entryOf(const SalvagedEntry &e) {
    flr_entry x{};
    x.number = e.entry ? *e.entry : FLR_NONE;
    x.slot = e.slot;
    x.status = FLR_ENTRY_SOUND;
    x.has_time = 1;
    x.time = e.time;
    x.length = e.length;
    return x;
}

// The text fields of the result point into `r`, so it must be the copy kept in the card, not a
// local one.
void fill(const SalvageResult &r, const SalvageIndex *index, flr_salvage_result *out) {
    *out = flr_salvage_result{};
    out->device_size = r.deviceSize;
    out->record_usable = r.recordUsable;
    out->record_problem = r.recordProblem.c_str();
    out->record = r.record;
    // Any source other than named or probed is reported as stored.
    out->source = r.source == flashlog::GeometrySource::Named    ? FLR_GEOMETRY_NAMED
                  : r.source == flashlog::GeometrySource::Probed ? FLR_GEOMETRY_PROBED
                                                                 : FLR_GEOMETRY_STORED;
    out->geometry = r.geometry;
    out->probe_sound = r.probeSound;
    out->probe_slots = r.probeSlots;
    out->slots_on_device = r.slotsOnDevice;
    // The number of runs held, and so the bound for the index given to flr_card_salvage_run.
    out->runs = r.runs.size();
    out->runs_capped = r.runsCapped;
    out->sound_entries = r.soundEntries;
    out->blank_slots = r.blankSlots;
    out->damaged_slots = r.damagedSlots;
    out->unreadable_slots = r.unreadableSlots;
    out->entries_written = r.entriesWritten;
    out->bytes_written = r.bytesWritten;
    out->output_incomplete = r.outputIncomplete;
    out->partial_path = r.partialPath.c_str();
    // Tells whether the index file was opened, not whether one was asked for: a salvage that found
    // no entry reports 0 here.
    out->index_written = index != nullptr && index->opened();
    out->index_lines = index != nullptr ? index->lines() : 0;
}

}  // namespace

extern "C" {

// With options, the entries are written out and may be indexed and reported one by one; with null
// options there is no output, and the call only gathers runs, counts and findings. Options are
// checked and refused before any file is set up. The result is kept in the card for
// flr_card_salvage_run and flr_card_salvage_damaged_slots, until another operation on the card
// clears it.
flr_status flr_card_salvage(flr_card *card, const flr_export_options *options,
                            flr_salvage_result *result, flr_error **error) {
    if (card == nullptr || result == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the result");
    // Declared outside the lambda because `options` is pointed at it below and is used all through
    // the salvage.
    flr_export_options given;
    if (options != nullptr && !flashlog::api::callerOptions(options, &given))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the export options were not set up by flr_export_options_init");
    if (options != nullptr) options = &given;
    return guarded(error, [&]() -> flr_status {
        card->salvage.reset();
        card->findings.clear();
        *result = flr_salvage_result{};
        // Empty strings instead of null, so the caller can print these fields even when the call
        // is refused early.
        result->record_problem = result->partial_path = "";
        if (options != nullptr && (options->has_from != 0 || options->has_until != 0))
            return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                        "a salvage takes no time window: its runs are not one log's order");
        if (options != nullptr) {
            const std::string why = refusal(*options, card->device);
            if (!why.empty()) return fail(error, FLR_INVALID_ARGUMENT, EINVAL, why);
        }
        // Both stay empty when not asked for. The callbacks below refer to `index` and `stopped`
        // by reference, so these must outlive the call to salvage.
        std::optional<OutputFile> output;
        std::optional<SalvageIndex> index;
        if (options != nullptr)
            output.emplace(flashlog::api::watched(outputOf(*options), *options, FLR_WRITTEN_OUTPUT));
        if (options != nullptr && options->index_path != nullptr)
            index.emplace(flashlog::api::watched(indexOf(*options), *options, FLR_WRITTEN_INDEX));

        flashlog::SalvageOptions so;
        // The digests have no place but the index line, so they are taken only when there is an
        // index.
        so.digestEntries = index && options->index_sha256 != 0;
        if (so.digestEntries && !flashlog::EntryDigests::available())
            return fail(error, FLR_NOT_AVAILABLE, ENOTSUP,
                        "this read-out library was built without OpenSSL: it takes no digests "
                        "of the entries");
        so.blockSize = card->options.block_size;
        so.threads = card->options.threads;
        so.readRetries = card->options.read_retries;
        so.map = card->map;
        so.progress = flashlog::api::scanOptions(*card, true).progress;
        bool stopped = false;
        // An index exists only with options, so `options` is not null inside the callbacks.
        // Without an index or an exported function, neither callback is set.
        if (index || (options != nullptr && options->exported != nullptr)) {
            so.entryWritten = [&](const SalvagedEntry &e) {
                // The index line comes before the caller is told, so the entry at which a caller
                // stops already has its line.
                if (index && !index->add(e)) return false;
                if (options->exported == nullptr) return true;
                const flr_entry entry = entryOf(e);
                // A nonzero answer means stop. It is remembered in `stopped`, because the false
                // returned here looks the same as a failed index write.
                stopped = options->exported(options->exported_context, &entry, e.offset, e.run) != 0;
                return !stopped;
            };
            so.indexProblem = [&] {
                // A stop leaves no problem in the index file, and there may be no index at all, so
                // `stopped` has to be tested first.
                return stopped ? std::string("stopped by the caller") : index->problem();
            };
        }
        SalvageResult r = flashlog::salvage(card->device, output ? &*output : nullptr, so);
        // The index is committed only after a successful salvage. A failure here changes the
        // status before the result is stored, so that the findings, the result and the returned
        // error all agree.
        if (r.status == SalvageStatus::Ok && index && !index->commit()) {
            r.status = SalvageStatus::IndexFailed;
            r.problem = index->problem();
        }
        // Moved into the card before fill, which hands out pointers into its strings; the caller
        // may read them until the card's salvage is reset.
        card->salvage = std::move(r);
        const SalvageResult &kept = *card->salvage;
        flashlog::addSalvageFindings(card->findings, kept, card->device);
        fill(kept, index ? &*index : nullptr, result);
        if (kept.status != SalvageStatus::Ok)
            return fail(error, statusOf(kept.status, stopped), 0, kept.problem);
        return ok(error);
    });
}

// Copies one run of the last salvage, counted from 0: with 3 runs, 0 to 2 are valid, and 3 is
// refused as "run 3 of 3". A salvage that failed may still have runs to give, as its result is
// kept too.
flr_status flr_card_salvage_run(const flr_card *card, uint64_t index, flr_salvage_run *run,
                                flr_error **error) {
    if (card == nullptr || run == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the run");
    if (!card->salvage)
        return fail(error, FLR_NOT_AVAILABLE, 0, "no salvage has run on this card");
    const auto &runs = card->salvage->runs;
    if (index >= runs.size())
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "run " + std::to_string(index) + " of " + std::to_string(runs.size()));
    const flashlog::SalvageRun &r = runs[index];
    *run = flr_salvage_run{};
    run->first_slot = r.firstSlot;
    run->last_slot = r.lastSlot;
    run->entries = r.entries;
    run->bytes = r.bytes;
    run->first_time = r.firstTime;
    run->last_time = r.lastTime;
    run->current = r.current;
    // FLR_NONE stands for a run whose first entry has no known number.
    run->first_entry = r.firstEntry ? *r.firstEntry : FLR_NONE;
    return ok(error);
}

// Copies at most `max` slots and returns how many were copied, not how many are listed: with 5
// listed and room for 3 it returns 3. A return equal to `max` can therefore mean that there are
// more. 0 also covers a null card, no salvage, and a null array with room claimed.
size_t flr_card_salvage_damaged_slots(const flr_card *card, uint32_t *slots, size_t max) {
    if (card == nullptr || !card->salvage || (slots == nullptr && max > 0)) return 0;
    const auto &listed = card->salvage->firstDamagedSlots;
    size_t n = 0;
    for (; n < listed.size() && n < max; ++n) slots[n] = listed[n];
    return n;
}

}  // extern "C"
