// flr_entries_*: the walk over the current log's entries or every slot, with their payloads.
//
// The rows come from the scan the walk starts with (list_rows.h), one per call. The payloads
// come one of three ways:
//  - FLR_ENTRIES_PAYLOADS: read again from the device when asked for, block by block on the
//    walk's own descriptor, and checked by the rule the scan classified the slot by (the module
//    core's readSlot): an entry whose block no longer is what the scan saw is handed out as
//    damage, never as data.
//  - FLR_ENTRIES_STREAM on a closed log: out of the scan itself. The record gives the log's
//    order before any slot is read, so the scan runs on a thread of its own as the walk goes
//    (scan_stream.h), its pass reading the log's blocks in that order in large pieces, and
//    each row is built as its block comes out checked (closed_log_rows.h). The scan's result
//    is the card's once the walk has reached its end.
//  - FLR_ENTRIES_STREAM otherwise (a log never closed, whose order only the whole scan tells;
//    every slot; the last scan again): after the scan, one pass in large reads over the slots
//    of the walk's rows in the walk's order, each block checked against the scan as above.
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "closed_log_rows.h"
#include "list_rows.h"
#include "readout_card.h"
#include "scan_internal.h"
#include "scan_stream.h"

using flashlog::ClosedLogRows;
using flashlog::ListRow;
using flashlog::ListRowWalk;
using flashlog::RowStatus;
using flashlog::ScanOptions;
using flashlog::ScanResult;
using flashlog::detail::ScanStream;
using flashlog::detail::SlotPass;
using flashlog::detail::SlotSpan;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

namespace {

constexpr uint64_t kDigestSeed = 14695981039346656037ull;

}  // namespace

struct flr_entries {
    flr_card &card;
    logDevInfo_s ldi{};
    // Every walk but a closed log's stream: the finished scan and its rows.
    const ScanResult *scan = nullptr;
    std::unique_ptr<ListRowWalk> walk;
    // FLR_ENTRIES_PAYLOADS and FLR_ENTRIES_STREAM: the device, and one block to read it by.
    std::unique_ptr<fl::DeviceFile> device;
    std::vector<unsigned char> block;
    unsigned retries = 0;
    // FLR_ENTRIES_STREAM after the scan: the pass over the rows' slots.
    std::unique_ptr<SlotPass> pass;
    // FLR_ENTRIES_STREAM on a closed log: the scan as it reads, the rows it is walked by, the
    // card's hooks (called for the scan's events on the walk's thread) and the digest of the
    // rows handed out, held against the finished scan's.
    std::unique_ptr<ScanStream> stream;
    std::optional<ClosedLogRows> planned;
    ScanOptions hooks;
    uint64_t digest = kDigestSeed;
    bool ended = false;
    // The tag of the lent buffer the last payload was handed out in (null: none).
    void *lentTag = nullptr;

    flr_entries(flr_card &c, const logDevInfo_s &l) : card(c), ldi(l) {}
    uint64_t rows() const { return planned ? planned->rows() : walk->rows(); }
};

namespace {

constexpr unsigned kKnownFlags =
    FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_PAYLOADS | FLR_ENTRIES_LAST_SCAN | FLR_ENTRIES_STREAM;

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

}  // namespace

namespace flashlog::api {

// Filled in place, field by field: an entry built aside and then copied whole stalls each of
// millions of rows on loads of the fields just stored.
void fillEntry(const ListRow &r, flr_entry &e) {
    e.number = r.entry ? *r.entry : FLR_NONE;
    e.slot = r.slot;
    e.status = ::statusOf(r.status);  // the row's, not a read's
    e.has_time = r.time.has_value();
    e.time = r.time.value_or(0);
    e.length = r.length.value_or(0);
    e.out_of_order = r.outOfOrder;
    e.doubtful = r.doubtful;
    e.torn_newest = r.tornNewest;
    e.has_payload = 0;
}

}  // namespace flashlog::api

namespace {

using flashlog::api::fillEntry;

bool holdsPayload(const flr_entry &e) {
    return e.status == FLR_ENTRY_SOUND || e.status == FLR_ENTRY_OTHER_LOG;
}

// The payload of the sound entry `e` from its block read again (`now`, `block`). A block that
// reads back other than the scan saw it (damaged since, another entry written over it) makes
// the entry a checksum error, one that cannot be read an unreadable one: what the caller gets
// is either the scanned entry's payload or no data (null).
const unsigned char *vouched(flr_entry &e, const fl::Slot &now, const unsigned char *block) {
    const bool same = now.state == fl::SlotState::Sound && now.nbytes == e.length &&
                      now.timestamp == e.time;
    if (!same) {
        e.status = now.state == fl::SlotState::Unreadable ? FLR_ENTRY_UNREADABLE
                                                          : FLR_ENTRY_CHECKSUM_ERROR;
        e.has_time = 0;
        e.time = 0;
        e.length = 0;
        return nullptr;
    }
    e.has_payload = 1;
    return block;  // the payload fills the block from its first byte
}

// The block of `slot` from the walk's pass, which reads the rows' slots in the walk's order;
// a slot it does not hand out next (never expected) is read alone.
fl::Slot readFromPass(flr_entries &w, uint32_t slot, const unsigned char *&block) {
    uint32_t next = 0;
    fl::Slot s;
    if (w.pass && w.pass->peek(next) && next == slot && w.pass->next(next, s, block)) return s;
    s = flashlog::detail::readSlotRetrying(*w.device, w.ldi, slot, w.block, w.retries);
    block = w.block.data();
    return s;
}

// The slots the walk's rows read, in its order, as the few runs they make: the log's runs of
// slots, or the whole area.
std::vector<SlotSpan> rowSpans(const ScanResult &scan, bool allSlots) {
    if (allSlots) {
        if (scan.slots.size() == 0) return {};
        return {{0, static_cast<uint32_t>(scan.slots.size())}};
    }
    std::vector<SlotSpan> spans;
    for (const flashlog::EntryRun &r : scan.logRuns)
        spans.push_back({static_cast<uint32_t>(r.firstSlot), static_cast<uint32_t>(r.count)});
    return spans;
}

// A row of a walk over a finished scan.
flr_status stepScanned(flr_entries &w, flr_entry &out, const unsigned char *&payload,
                       flr_error **error) {
    ListRow row;
    if (!w.walk->next(row)) {
        if (w.scan->slots.failed())
            return fail(error, FLR_SCRATCH_FAILED, 0, w.scan->slots.problem());
        ok(error);
        return FLR_NOT_AVAILABLE;
    }
    flr_entry &e = out;
    fillEntry(row, e);
    if (w.device) {
        const bool onDevice = e.slot < w.scan->slots.size();
        if (w.pass && onDevice) {
            // Every row's slot is taken from the pass, to keep it in step with the rows.
            const unsigned char *block = nullptr;
            const fl::Slot now = readFromPass(w, e.slot, block);
            if (holdsPayload(e)) payload = vouched(e, now, block);
        } else if (!w.pass && holdsPayload(e)) {
            payload = vouched(e, fl::readSlot(*w.device, w.ldi, e.slot, w.block), w.block.data());
        }
    }
    return ok(error);
}

// The next slot the streamed scan read in its order; the card's hooks are called for what it
// read before it. False when the scan has ended.
bool nextSeen(flr_entries &w, ScanStream::Event &e) {
    while (w.stream->next(e)) {
        switch (e.kind) {
            case ScanStream::Kind::Seen: return true;
            case ScanStream::Kind::AreaRead: w.hooks.areaRead(e.slot, e.block, e.size); break;
            case ScanStream::Kind::Progress: w.hooks.progress(e.done, e.total); break;
        }
    }
    return false;
}

// The end of a closed log's streamed walk: the rest of the scan (the slots after the counted
// run) is waited for, and its result becomes the card's, its findings with it. The rows handed
// out must be those the finished scan gives.
flr_status finishStream(flr_entries &w, flr_error **error) {
    ScanStream::Event e;
    if (nextSeen(w, e))
        return fail(error, FLR_READ_FAILED, 0,
                    "the scan read slot " + std::to_string(e.slot) + " after the log's entries");
    flr_card &card = w.card;
    card.scan.emplace();
    card.scan->scan = std::move(w.stream->result());
    w.stream.reset();
    w.ended = true;
    const flr_status s = flashlog::api::keepScan(card, error);
    if (s != FLR_OK) return s;
    ListRowWalk again(card.scan->scan, false);
    uint64_t digest = kDigestSeed;
    for (ListRow row; again.next(row);) digest = flashlog::digestRow(digest, row);
    if (digest != w.digest)
        return fail(error, FLR_READ_FAILED, 0,
                    "the entries handed out are not those the scan of " + card.device + " found");
    if (card.scan->scan.slots.failed())
        return fail(error, FLR_SCRATCH_FAILED, 0, card.scan->scan.slots.problem());
    ok(error);
    return FLR_NOT_AVAILABLE;
}

// A row of a closed log's streamed walk, built as the scan's pass hands its block over.
flr_status stepStreamed(flr_entries &w, flr_entry &out, const unsigned char *&payload,
                        flr_error **error) {
    ClosedLogRows::Place place;
    if (!w.planned->next(place)) return finishStream(w, error);
    ScanStream::Event e;
    const fl::Slot *read = nullptr;
    if (place.onDevice) {
        if (!nextSeen(w, e) || e.slot != place.slot)
            return fail(error, FLR_READ_FAILED, 0,
                        "the scan did not read entry " + std::to_string(place.entry) +
                            "'s slot " + std::to_string(place.slot) + " in the log's order");
        read = &e.s;
    }
    const ListRow row = w.planned->row(place, read);
    w.digest = flashlog::digestRow(w.digest, row);
    fillEntry(row, out);
    // The pass checked the block's checksum and trailer before it handed it over.
    if (out.status == FLR_ENTRY_SOUND) {
        out.has_payload = 1;
        payload = e.block;
        w.lentTag = e.tag;
    }
    return ok(error);
}

flr_status step(flr_entries &w, flr_entry &out, const unsigned char *&payload,
                flr_error **error) {
    payload = nullptr;
    w.lentTag = nullptr;
    if (w.ended) {
        ok(error);
        return FLR_NOT_AVAILABLE;
    }
    return w.stream ? stepStreamed(w, out, payload, error) : stepScanned(w, out, payload, error);
}

// A closed log's streamed walk, its scan started on `file` (facts read): null where no thread
// can be had for the scan.
std::unique_ptr<flr_entries> streamedWalk(flr_card &card, fl::DeviceFile &file,
                                          ScanResult facts) {
    auto w = std::make_unique<flr_entries>(card, facts.facts.housekeeping.ldi);
    w->planned.emplace(facts.facts);
    w->hooks = flashlog::api::scanOptions(card, false);
    w->stream = std::make_unique<ScanStream>(std::move(file), std::move(facts), w->hooks);
    try {
        w->stream->start();
    } catch (const std::system_error &) {
        return nullptr;
    }
    return w;
}

flr_status openWalk(flr_card &card, unsigned flags, flr_entries **entries, flr_error **error) {
    const bool allSlots = (flags & FLR_ENTRIES_ALL_SLOTS) != 0;
    const bool stream = (flags & FLR_ENTRIES_STREAM) != 0;
    std::optional<fl::DeviceFile> file;
    if ((flags & FLR_ENTRIES_LAST_SCAN) != 0) {
        // A program that shows one scan several ways (a report) walks it again instead of
        // reading the card once more, which would also give it another card's state.
        if (!card.scan || card.scan->scan.facts.status != flashlog::ReadStatus::Ok)
            return fail(error, FLR_NOT_AVAILABLE, 0, "no log has been read from the card yet");
        // A closed log's own slots say nothing of the others: no walk over every slot.
        if (allSlots && !card.scan->scan.outsideCounted)
            return fail(error, FLR_NOT_AVAILABLE, 0,
                        "the last scan read only the log's own slots, not every slot");
    } else if (!stream) {
        const flr_status s = flashlog::api::runScan(card, error, allSlots);
        if (s != FLR_OK) return s;
    } else {
        // The streamed walk scans on the descriptor it reads the payloads on.
        file.emplace(flashlog::detail::openForReading(card.device));
        flr_status s = flashlog::api::beginScan(card, *file, error);
        if (s != FLR_OK) return s;
        // An image read by its map is walked after its scan: the rows of the slots the map
        // leaves not read come from the scan's holes, which the streamed rows do not know.
        if (card.scan->scan.facts.closed && !allSlots && card.map == nullptr) {
            ScanResult facts = std::move(card.scan->scan);
            card.scan.reset();  // the summary is the walk's end's
            if (auto w = streamedWalk(card, *file, std::move(facts))) {
                *entries = w.release();
                return ok(error);
            }
            // No thread for the scan: it runs now, and the payloads are read after it.
            file.emplace(flashlog::detail::openForReading(card.device));
            s = flashlog::api::beginScan(card, *file, error);
            if (s != FLR_OK) return s;
        }
        flashlog::detail::scanOn(card.scan->scan, *file,
                                 flashlog::api::scanOptions(card, allSlots), {});
        s = flashlog::api::keepScan(card, error);
        if (s != FLR_OK) return s;
    }
    const ScanResult &scan = card.scan->scan;
    auto w = std::make_unique<flr_entries>(card, scan.facts.housekeeping.ldi);
    w->scan = &scan;
    w->walk = std::make_unique<ListRowWalk>(scan, allSlots);
    if ((flags & (FLR_ENTRIES_PAYLOADS | FLR_ENTRIES_STREAM)) != 0) {
        if (!file) file.emplace(flashlog::detail::openForReading(card.device));
        if (!file->isOpen())
            return fail(error, FLR_CANNOT_OPEN, file->error(),
                        "cannot open " + card.device + ": " +
                            flashlog::detail::systemText(file->error()));
        w->device = std::make_unique<fl::DeviceFile>(std::move(*file));
        w->block.resize(w->ldi.bs);
        w->retries = card.options.read_retries;
        if (stream && fl::entryLayoutProblem(w->ldi) == nullptr)
            w->pass = std::make_unique<SlotPass>(
                *w->device, w->ldi, rowSpans(scan, allSlots),
                flashlog::detail::checkingThreads(card.options.threads), w->retries);
    }
    *entries = w.release();
    return ok(error);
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
    return guarded(error, [&]() { return openWalk(*card, flags, entries, error); });
}

flr_status flr_entries_get_info(const flr_entries *entries, flr_entries_info *info,
                                flr_error **error) {
    if (entries == nullptr || info == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no walk or no place for its facts");
    flr_entries_info i{};
    i.rows = entries->rows();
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
    const bool payloads = w.device || w.stream;
    if (payloads && (size < w.ldi.max_le_size || (payload == nullptr && w.ldi.max_le_size > 0)))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the payload buffer holds fewer than the " +
                        std::to_string(w.ldi.max_le_size) + " bytes an entry may hold");
    return guarded(error, [&]() -> flr_status {
        const unsigned char *bytes = nullptr;
        // A step fills the entry only when it gives one.
        const flr_status s = step(w, *entry, bytes, error);
        if (s != FLR_OK) return s;
        if (bytes != nullptr && entry->length > 0) std::memcpy(payload, bytes, entry->length);
        return FLR_OK;
    });
}

flr_status flr_entries_next_lent(flr_entries *entries, flr_entry *entry, const void **payload,
                                 void **tag, flr_error **error) {
    if (payload != nullptr) *payload = nullptr;
    if (tag != nullptr) *tag = nullptr;
    if (entries == nullptr || entry == nullptr || payload == nullptr || tag == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "no walk, or no place for the entry, its payload or its buffer's tag");
    return guarded(error, [&]() -> flr_status {
        const unsigned char *bytes = nullptr;
        const flr_status s = step(*entries, *entry, bytes, error);
        if (s != FLR_OK) return s;
        *payload = bytes;
        *tag = entries->lentTag;
        return FLR_OK;
    });
}

flr_status flr_entries_next_view(flr_entries *entries, flr_entry *entry, const void **payload,
                                 flr_error **error) {
    if (payload != nullptr) *payload = nullptr;
    if (entries == nullptr || entry == nullptr || payload == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "no walk, or no place for the entry or its payload");
    void *tag = nullptr;  // a caller reading views takes no lent buffer back
    return flr_entries_next_lent(entries, entry, payload, &tag, error);
}

flr_status flr_entries_lend(flr_entries *entries, void *buffer, size_t size, void *tag,
                            flr_error **error) {
    if (entries == nullptr || buffer == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no walk or no buffer to lend it");
    if (size < entries->ldi.max_le_size)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the lent buffer holds fewer than the " +
                        std::to_string(entries->ldi.max_le_size) +
                        " bytes an entry may hold");
    if (!entries->stream)
        return fail(error, FLR_NOT_AVAILABLE, 0,
                    "only a closed log's streamed walk copies payloads into lent buffers");
    return guarded(error, [&]() {
        entries->stream->lend(static_cast<unsigned char *>(buffer), tag);
        return ok(error);
    });
}

flr_status flr_entries_next_batch(flr_entries *entries, flr_entry *rows, size_t max,
                                  size_t *got, flr_error **error) {
    if (got != nullptr) *got = 0;
    if (entries == nullptr || rows == nullptr || max == 0 || got == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no walk, or no room for its rows");
    flr_entries &w = *entries;
    // Only a walk over a finished scan without payloads: the others read a block a row.
    if (w.device || w.stream || w.ended)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "a walk that reads the entries' payloads hands its rows out one at a time");
    return guarded(error, [&]() -> flr_status {
        size_t n = 0;
        for (ListRow row; n < max && w.walk->next(row);) fillEntry(row, rows[n++]);
        *got = n;
        if (n > 0) return ok(error);
        if (w.scan->slots.failed())
            return fail(error, FLR_SCRATCH_FAILED, 0, w.scan->slots.problem());
        ok(error);
        return FLR_NOT_AVAILABLE;
    });
}

void flr_entries_close(flr_entries *entries) { delete entries; }

}  // extern "C"
