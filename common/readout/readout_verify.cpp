// flr_card_verify and what its scan gives: the summary, the bad entries, the slot map.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readout_card.h"
#include "scan_internal.h"

using flashlog::ExportResult;
using flashlog::ReadStatus;
using flashlog::ScanResult;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

namespace flashlog::api {

flr_status refused(flr_card &card, const DeviceFacts &f, flr_error **error) {
    if (f.status != ReadStatus::NotFormatted && f.status != ReadStatus::UnusableGeometry)
        return fail(error, statusOf(f.status), 0, f.problem);
    addRefusalFindings(card.findings, f, card.device);
    // The message names the salvage where the findings found entry blocks to recover.
    std::string message = f.problem;
    for (size_t i = 0; i < card.findings.size(); ++i)
        if (card.findings[i].code == FLR_FINDING_SALVAGE_POSSIBLE)
            message += std::string("; ") + card.findings[i].text;
    return fail(error, statusOf(f.status), EINVAL, message);
}

flr_status beginScan(flr_card &card, fl::DeviceFile &file, flr_error **error) {
    card.info.reset();
    card.salvage.reset();
    card.findings.clear();
    card.scan.emplace();
    card.scan->scan.facts = detail::scanFactsOn(card.device, file, scanOptions(card, false));
    const DeviceFacts &f = card.scan->scan.facts;
    return f.status == ReadStatus::Ok ? FLR_OK : refused(card, f, error);
}

flr_status keepScan(flr_card &card, flr_error **error) {
    const ScanResult &scan = card.scan->scan;
    const DeviceFacts &f = scan.facts;
    if (f.status != ReadStatus::Ok) return refused(card, f, error);
    // The slot table may have lost records with its scratch file.
    if (scan.slots.failed()) return fail(error, FLR_SCRATCH_FAILED, 0, scan.slots.problem());
    addLogFindings(card.findings, scan, card.device);
    return FLR_OK;
}

flr_status runScan(flr_card &card, flr_error **error, bool wholeArea) {
    fl::DeviceFile file = detail::openForReading(card.device);
    const flr_status s = beginScan(card, file, error);
    if (s != FLR_OK) return s;
    detail::scanOn(card.scan->scan, file, scanOptions(card, wholeArea), {});
    return keepScan(card, error);
}

flr_verdict verdictOf(const ScanResult &scan, bool changed) {
    if (scan.facts.status != ReadStatus::Ok) return FLR_VERDICT_UNREADABLE;
    if (changed) return FLR_VERDICT_DAMAGE_FOUND;
    if (scan.hasDamageApartFromRecord()) return FLR_VERDICT_DAMAGE_FOUND;
    // Nothing of the log is damaged, but the record is contradicted by its entries.
    if (scan.recordContradicted()) return FLR_VERDICT_CONTRADICTED;
    // Nothing read is wrong, but what was not read cannot be vouched for.
    if (scan.incomplete()) return FLR_VERDICT_NOT_READ;
    if (scan.doubtfulEnd) return FLR_VERDICT_DOUBTFUL_END;
    return scan.wrapAmbiguous ? FLR_VERDICT_ORDER_UNDECIDABLE : FLR_VERDICT_SOUND;
}

void summarize(const ScanResult &s, flr_log_summary *out) {
    flr_log_summary m{};
    m.verdict = verdictOf(s);
    m.sound = m.verdict == FLR_VERDICT_SOUND;
    m.state = stateOf(s.state);
    m.closing_torn = s.facts.closingTorn;
    m.stored_count = s.state == LogState::Closed ? uint64_t{s.facts.housekeeping.nr_entries} : FLR_NONE;
    m.entries = s.entries().size();
    m.entries_in_log = m.entries + s.entriesBeyondDevice + s.entriesBeyondArea;
    m.wrapped = s.wrapped;
    m.entry_numbers_known = s.entryNumbersKnown;
    m.sound_entries = s.sound;
    m.sound_bytes = s.soundBytes;
    m.checksum_errors = s.checksumErrors;
    m.never_written = s.neverWritten;
    m.unreadable = s.unreadable;
    m.out_of_order = s.outOfOrder;
    // Unreadable includes the entries counted beyond the device or the log area; an entry out
    // of order is sound, so the four never overlap.
    // Entries not read are listed among the bad ones too (they are not sound), without a
    // count of their own here: FLR_FINDING_NOT_READ counts them.
    m.bad_entries = s.checksumErrors + s.neverWritten + s.unreadable + s.notRead + s.outOfOrder;
    m.have_times = s.haveTimes;
    m.first_time = s.firstTime;
    m.last_time = s.lastTime;
    m.time_span = s.timeSpan();
    m.outside_counted = s.outsideCounted;
    m.older_entries = s.olderEntries;
    m.stray_entries = s.strayEntries;
    m.damaged_outside = s.damagedOutside;
    m.entries_beyond_area = s.entriesBeyondArea;
    m.entries_beyond_device = s.entriesBeyondDevice;
    m.device_smaller = s.facts.deviceSmaller;
    m.clock = s.recordTimes.clock;
    *out = m;
}

}  // namespace flashlog::api

namespace flashlog::api {

flr_status walked(const ScanResult &scan, bool stopped, flr_error **error) {
    if (scan.slots.failed()) return fail(error, FLR_SCRATCH_FAILED, 0, scan.slots.problem());
    if (stopped) return fail(error, FLR_STOPPED, 0, "stopped by the callback");
    return ok(error);
}

}  // namespace flashlog::api

using flashlog::api::runScan;
using flashlog::api::walked;
using flashlog::api::withLastScan;
using flashlog::api::summarize;
using flashlog::api::verdictOf;

extern "C" {

const char *flr_verdict_text(flr_verdict verdict) {
    switch (verdict) {
        case FLR_VERDICT_SOUND: return "sound";
        case FLR_VERDICT_DAMAGE_FOUND: return "damage found";
        // The record contradicted is damage to a reader: the same words.
        case FLR_VERDICT_CONTRADICTED: return "damage found";
        case FLR_VERDICT_DOUBTFUL_END: return "doubtful end";
        case FLR_VERDICT_ORDER_UNDECIDABLE: return "order undecidable";
        case FLR_VERDICT_NOTHING_EXPORTED: return "nothing exported";
        case FLR_VERDICT_UNREADABLE: return "unreadable";
        case FLR_VERDICT_NOT_READ: return "not read in full";
    }
    return "unknown verdict";
}

const char *flr_slot_map_legend(void) {
    return "# entry of this log, o other sound entry, ! damaged, . never written, ? not read";
}

flr_status flr_card_verify(flr_card *card, flr_log_summary *summary, flr_error **error) {
    if (card == nullptr || summary == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the summary");
    return guarded(error, [&]() -> flr_status {
        const flr_status s = runScan(*card, error);
        if (s != FLR_OK) return s;
        summarize(card->scan->scan, summary);
        return ok(error);
    });
}

flr_status flr_card_summary(const flr_card *card, flr_log_summary *summary, flr_error **error) {
    return withLastScan(card, summary != nullptr, error, [&](const ExportResult &x) {
        summarize(x.scan, summary);
        // An export's entries that failed or changed while copied are damage.
        summary->verdict = verdictOf(x.scan, !x.changedSinceScan.empty());
        summary->sound = summary->verdict == FLR_VERDICT_SOUND;
        return ok(error);
    });
}

flr_status flr_card_bad_entries(flr_card *card, flr_number_fn each, void *context,
                                flr_error **error) {
    return withLastScan(card, each != nullptr, error, [&](const ExportResult &x) {
        bool stopped = false;
        flashlog::forEachBadEntry(x.scan, [&](uint64_t entry) {
            stopped = each(context, entry) != 0;
            return !stopped;
        });
        return walked(x.scan, stopped, error);
    });
}

flr_status flr_card_slot_map(flr_card *card, uint32_t slots_per_char, char *map, size_t size,
                             size_t *length, flr_error **error) {
    return withLastScan(card, map != nullptr || size == 0, error, [&](const ExportResult &x) {
        const std::string text = flashlog::slotMap(x.scan, slots_per_char);
        // The map reads the slot table, which may lose its scratch file meanwhile: a map drawn
        // from a table that failed would show slots it no longer knows.
        const flr_status s = walked(x.scan, false, error);
        if (s != FLR_OK) return s;
        if (length != nullptr) *length = text.size();
        if (size > 0) {
            const size_t n = std::min(size - 1, text.size());
            std::memcpy(map, text.data(), n);
            map[n] = '\0';
        }
        return FLR_OK;
    });
}

uint32_t flr_card_slots_per_char(const flr_card *card, uint32_t max_chars) {
    if (card == nullptr || !card->scan || card->scan->scan.facts.status != ReadStatus::Ok)
        return 1;
    return flashlog::slotsPerCharFor(card->scan->scan, max_chars);
}

flr_status flr_card_scan_check(const flr_card *card, flr_error **error) {
    return withLastScan(card, true, error,
                        [&](const ExportResult &x) { return walked(x.scan, false, error); });
}

}  // extern "C"
