// The card's facts: what flashlog info shows (flr_card_info_read, and flr_card_record_read
// without the salvage probe), and what a writer checks before its first write
// (flr_card_write_check, flr_card_recording_check).
#include <fcntl.h>

#include <cerrno>

#include "device_file.h"
#include "geometry.h"
#include "history_core.h"
#include "open_log_core.h"
#include "readout_card.h"
#include "scan_internal.h"
#include "write_guard.h"

using flashlog::CardInfo;
using flashlog::DeviceFacts;
using flashlog::ReadStatus;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

static_assert(FLR_MAX_BLOCK_SIZE == fl::kMaxReadableBlockSize,
              "the interface names the block size limit the engine reads by");

namespace {

// What a glance read where an image's map marks the bytes not read is the image's, not the
// card's: the slots cannot settle the state, and the history record is not known.
void leaveOutWhatWasNotRead(CardInfo &c, const flashlog::RescueMap &map) {
    const DeviceFacts &f = c.facts;
    if (f.status != ReadStatus::Ok) return;
    const logDevInfo_s &ldi = f.housekeeping.ldi;
    if (!f.closed && f.slotsOnDevice > 0) {
        const flashlog::MapHoles holes = flashlog::MapHoles::of(map, ldi, f.slotsOnDevice);
        for (const uint32_t slot : {uint32_t{0}, uint32_t{1}, f.slotsOnDevice - 1})
            if (holes.contains(slot)) c.stateNeedsScan = true;
    }
    if (fl::historyRegionProblem(ldi) == nullptr) {
        const fl::HistoryRegion region = fl::historyRegion(ldi);
        const flashlog::HistoryInfo &h = c.history;
        const uint64_t used =
            FL_AH_HEADER_SIZE + (h.present && h.lengthPlausible ? uint64_t(h.length) : 0);
        if (!map.finished(region.start, used)) {
            c.history = flashlog::HistoryInfo{};
            c.history.unreadable = true;
        }
    }
}

void fillInfo(const CardInfo &c, flr_card_info *info) {
    const DeviceFacts &f = c.facts;
    flr_card_info out{};
    out.status = flashlog::api::statusOf(f.status);
    out.problem = f.problem.c_str();
    out.device_size = f.deviceSize;
    out.formatted = f.status == ReadStatus::Ok || f.status == ReadStatus::UnusableGeometry;
    if (out.formatted) {
        out.record = f.housekeeping;
        out.stored_geometry = f.storedGeometry;
        out.geometry_derived = f.geometryDifferences.empty();
    }
    if (f.status == ReadStatus::Ok) {
        out.state = flashlog::api::stateOf(c.state);
        out.state_needs_scan = c.stateNeedsScan;
        out.closing_torn = f.closingTorn;
        out.device_smaller = f.deviceSmaller;
        out.geometry_bytes = f.geometryBytes;
        out.slots_on_device = f.slotsOnDevice;
        out.slots_read = c.glance.slotsRead;
        out.earlier_entries_seen = c.glance.earlierEntries;
        out.history_present = c.history.present;
        out.history_time = c.history.timestamp;
        out.history_length = c.history.length;
        out.history_length_plausible = c.history.lengthPlausible;
        out.history_checksum_ok = c.history.checksumOk;
        out.history_unreadable = c.history.unreadable;
    }
    *info = out;
}

// Reads the card's facts into the handle, replacing the last operation's results; a card that
// cannot be read at all is a failure. `probe`: an unformatted card is probed for entry blocks
// that salvage would recover (up to 8 slots of each block size: some 256 MiB).
flr_status inspect(flr_card &card, bool probe, flr_error **error) {
    card.scan.reset();
    card.salvage.reset();
    card.findings.clear();
    card.info = flashlog::inspectCard(card.device);
    // An image's map that leaves the record not read: the record read is not the card's.
    flashlog::detail::refuseRecordNotRead(card.info->facts, flashlog::api::scanOptions(card, false));
    if (card.map) leaveOutWhatWasNotRead(*card.info, *card.map);
    const DeviceFacts &f = card.info->facts;
    if (f.status == ReadStatus::CannotOpen || f.status == ReadStatus::ReadFailed) {
        const std::string problem = f.problem;
        card.info.reset();
        return fail(error, flashlog::api::statusOf(f.status), 0, problem);
    }
    if (f.status == ReadStatus::NotFormatted && !probe)
        card.findings.add(FLR_FINDING_NOT_FORMATTED, flr_finding{}, f.problem, card.device);
    else
        addInfoFindings(card.findings, *card.info, card.device);
    return FLR_OK;
}

// The module's own plan for resumeFlashLogger, so that a writer can say beforehand whether a
// resume continues the log or opens a new one.
void addResumePlan(const std::string &device, flr_recording_check &check) {
    fl::DeviceFile dev = fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
    const fl::ResumePlan plan = fl::planResume(dev);
    check.resume_continues = plan.status == fl::ResumeStatus::Resume;
    check.resume_has_entries = check.resume_continues && plan.end.anyEntry;
    check.resume_new_log_after_doubt = check.resume_continues && plan.end.newestInDoubt;
}

flr_status readInfo(flr_card *card, bool probe, flr_card_info *info, flr_error **error) {
    if (card == nullptr || info == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for its facts");
    *info = flr_card_info{};
    info->problem = "";
    return guarded(error, [&]() -> flr_status {
        if (const flr_status s = inspect(*card, probe, error); s != FLR_OK) return s;
        fillInfo(*card->info, info);
        return ok(error);
    });
}

}  // namespace

extern "C" {

flr_status flr_card_info_read(flr_card *card, flr_card_info *info, flr_error **error) {
    return readInfo(card, true, info, error);
}

flr_status flr_card_record_read(flr_card *card, flr_card_info *info, flr_error **error) {
    return readInfo(card, false, info, error);
}

flr_status flr_card_write_check(flr_card *card, flr_card_info *info, flr_write_check *check,
                                flr_error **error) {
    if (card == nullptr || info == nullptr || check == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the check");
    *info = flr_card_info{};
    info->problem = "";
    *check = flr_write_check{};
    check->problem = "";
    return guarded(error, [&]() -> flr_status {
        if (const flr_status s = inspect(*card, false, error); s != FLR_OK) return s;
        const CardInfo &c = *card->info;
        fillInfo(c, info);
        if (c.facts.status != ReadStatus::Ok)
            return fail(error, info->status, EINVAL, c.facts.problem);
        card->writeProblem = flashlog::writableGeometryProblem(c.facts);
        check->problem = card->writeProblem.c_str();
        check->writable = card->writeProblem.empty();
        return ok(error);
    });
}

flr_status flr_card_recording_check(flr_card *card, flr_recording_check *check,
                                    flr_error **error) {
    if (card == nullptr || check == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the check");
    *check = flr_recording_check{};
    return guarded(error, [&]() -> flr_status {
        if (!card->info || card->info->facts.status != ReadStatus::Ok)
            return fail(error, FLR_NOT_AVAILABLE, 0, "no usable record was read on this card");
        const DeviceFacts &f = card->info->facts;
        if (!f.closed) {
            addResumePlan(card->device, *check);
        } else if (f.housekeeping.nr_entries == 0) {
            // A count of 0 beside entries that continue from slot 0 inside the log's span is a
            // damaged count, not an empty log: only the log's own slots and the one after are
            // read.
            const flashlog::ScanResult scan =
                flashlog::scanLog(card->device, flashlog::api::scanOptions(*card, false));
            check->entries_after_count = scan.countContradiction.entries;
        }
        return ok(error);
    });
}

}  // extern "C"
