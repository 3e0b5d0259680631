// flr_entries_*: the walk over the current log's entries or every slot, with their payloads.
//
// The rows come from the scan the walk starts with (list_rows.h), one per call. A payload is
// read again from the device when it is asked for, block by block on the walk's own descriptor,
// and checked by the rule the scan classified the slot by (the module core's readSlot): an
// entry whose block no longer is what the scan saw is handed out as damage, never as data.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "list_rows.h"
#include "readout_card.h"
#include "scan_internal.h"

using flashlog::ListRow;
using flashlog::ListRowWalk;
using flashlog::RowStatus;
using flashlog::ScanResult;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

struct flr_entries {
    const ScanResult &scan;
    ListRowWalk walk;
    logDevInfo_s ldi{};
    // FLR_ENTRIES_PAYLOADS only: the device, and one block to read it by.
    std::unique_ptr<fl::DeviceFile> device;
    std::vector<unsigned char> block;

    flr_entries(const ScanResult &s, bool allSlots)
        : scan(s), walk(s, allSlots), ldi(s.facts.housekeeping.ldi) {}
};

namespace {

constexpr unsigned kKnownFlags = FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_PAYLOADS | FLR_ENTRIES_LAST_SCAN;

flr_entry_status statusOf(RowStatus s) {
    switch (s) {
        case RowStatus::Sound: return FLR_ENTRY_SOUND;
        case RowStatus::ChecksumError: return FLR_ENTRY_CHECKSUM_ERROR;
        case RowStatus::Unreadable: return FLR_ENTRY_UNREADABLE;
        case RowStatus::NeverWritten: return FLR_ENTRY_NEVER_WRITTEN;
        case RowStatus::OtherLog: return FLR_ENTRY_OTHER_LOG;
        case RowStatus::NotRead: return FLR_ENTRY_NOT_READ;
    }
    return FLR_ENTRY_UNREADABLE;
}

flr_entry entryOf(const ListRow &r) {
    flr_entry e{};
    e.number = r.entry ? *r.entry : FLR_NONE;
    e.slot = r.slot;
    e.status = statusOf(r.status);
    e.has_time = r.time.has_value();
    e.time = r.time.value_or(0);
    e.length = r.length.value_or(0);
    e.out_of_order = r.outOfOrder;
    e.doubtful = r.doubtful;
    e.torn_newest = r.tornNewest;
    return e;
}

// Reads the sound entry `e` again into `payload`. A block that reads back other than the scan
// saw it (damaged since, another entry written over it) makes the entry a checksum error, one
// that cannot be read an unreadable one: what the caller gets is either the scanned entry's
// payload or no data.
void readPayload(flr_entries &w, flr_entry &e, void *payload) {
    const fl::Slot now = fl::readSlot(*w.device, w.ldi, e.slot, w.block);
    const bool same = now.state == fl::SlotState::Sound && now.nbytes == e.length &&
                      now.timestamp == e.time;
    if (!same) {
        e.status = now.state == fl::SlotState::Unreadable ? FLR_ENTRY_UNREADABLE
                                                          : FLR_ENTRY_CHECKSUM_ERROR;
        e.has_time = 0;
        e.time = 0;
        e.length = 0;
        return;
    }
    // The payload fills the block from its first byte.
    if (now.nbytes > 0) std::memcpy(payload, w.block.data(), now.nbytes);
    e.has_payload = 1;
}

}  // namespace

extern "C" {

flr_status flr_entries_open(flr_card *card, unsigned flags, flr_entries **entries,
                            flr_error **error) {
    if (entries != nullptr) *entries = nullptr;
    if (card == nullptr || entries == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card or no place for the walk");
    if ((flags & ~kKnownFlags) != 0)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "unknown flags for the entries' walk");
    return guarded(error, [&]() -> flr_status {
        const bool allSlots = (flags & FLR_ENTRIES_ALL_SLOTS) != 0;
        if ((flags & FLR_ENTRIES_LAST_SCAN) != 0) {
            // A program that shows one scan several ways (a report) walks it again instead of
            // reading the card once more, which would also give it another card's state.
            if (!card->scan || card->scan->scan.facts.status != flashlog::ReadStatus::Ok)
                return fail(error, FLR_NOT_AVAILABLE, 0, "no log has been read from the card yet");
            // A closed log's own slots say nothing of the others: no walk over every slot.
            if (allSlots && !card->scan->scan.outsideCounted)
                return fail(error, FLR_NOT_AVAILABLE, 0,
                            "the last scan read only the log's own slots, not every slot");
        } else {
            const flr_status s = flashlog::api::runScan(*card, error, allSlots);
            if (s != FLR_OK) return s;
        }
        auto w = std::make_unique<flr_entries>(card->scan->scan, allSlots);
        if ((flags & FLR_ENTRIES_PAYLOADS) != 0) {
            w->device = std::make_unique<fl::DeviceFile>(
                flashlog::detail::openForReading(card->device));
            if (!w->device->isOpen())
                return fail(error, FLR_CANNOT_OPEN, w->device->error(),
                            "cannot open " + card->device + ": " +
                                flashlog::detail::systemText(w->device->error()));
            w->block.resize(w->ldi.bs);
        }
        *entries = w.release();
        return ok(error);
    });
}

flr_status flr_entries_get_info(const flr_entries *entries, flr_entries_info *info,
                                flr_error **error) {
    if (entries == nullptr || info == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no walk or no place for its facts");
    flr_entries_info i{};
    i.rows = entries->walk.rows();
    i.slots = entries->ldi.le_total;
    i.entry_capacity = entries->ldi.max_le_size;
    i.geometry = entries->ldi;
    *info = i;
    return ok(error);
}

flr_status flr_entries_next(flr_entries *entries, flr_entry *entry, void *payload, size_t size,
                            flr_error **error) {
    if (entries == nullptr || entry == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no walk or no place for the entry");
    flr_entries &w = *entries;
    // A geometry whose entries hold no byte needs no buffer at all.
    if (w.device && (size < w.ldi.max_le_size || (payload == nullptr && w.ldi.max_le_size > 0)))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the payload buffer holds fewer than the " +
                        std::to_string(w.ldi.max_le_size) + " bytes an entry may hold");
    return guarded(error, [&]() -> flr_status {
        ListRow row;
        if (!w.walk.next(row)) {
            if (w.scan.slots.failed())
                return fail(error, FLR_SCRATCH_FAILED, 0, w.scan.slots.problem());
            ok(error);
            return FLR_NOT_AVAILABLE;
        }
        flr_entry e = entryOf(row);
        if (w.device && (e.status == FLR_ENTRY_SOUND || e.status == FLR_ENTRY_OTHER_LOG))
            readPayload(w, e, payload);
        *entry = e;
        return ok(error);
    });
}

void flr_entries_close(flr_entries *entries) { delete entries; }

}  // extern "C"
