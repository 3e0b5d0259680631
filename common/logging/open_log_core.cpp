#include "open_log_core.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "entry_core.h"
#include "geometry.h"
#include "housekeeping_core.h"

namespace fl {

namespace {

// Rings smaller than this are simply read whole: it costs no more than the search's checks.
constexpr uint32_t kSearchFromSlots = 64;
// Slots read after the end the search found, to see that the log does not go on there.
constexpr uint32_t kEndCheckSlots = 16;

class Slots {
public:
    Slots(DeviceFile &dev, const logDevInfo_s &ldi) : dev_(dev), ldi_(ldi), block_(ldi.bs) {}
    Slot at(uint32_t slot) {
        ++reads;
        return readSlot(dev_, ldi_, slot, block_);
    }
    uint64_t reads = 0;

private:
    DeviceFile &dev_;
    const logDevInfo_s &ldi_;
    std::vector<unsigned char> block_;
};

uint32_t entryAfter(uint32_t newestSlot, bool wrapped, uint32_t total) {
    const uint64_t next = uint64_t{newestSlot} + 1;
    // A wrapped ring's number says so by lying beyond le_total; where that does not fit the
    // 32-bit entry number, the slot alone still places the next entry.
    if (wrapped && next < total && next + total <= UINT32_MAX)
        return static_cast<uint32_t>(next + total);
    return static_cast<uint32_t>(next);
}

OpenLogEnd noEntry() { return {}; }

OpenLogEnd endAt(uint32_t newestSlot, bool wrapped, uint32_t total) {
    OpenLogEnd e;
    e.anyEntry = true;
    e.newestSlot = newestSlot;
    e.wrapped = wrapped;
    e.nextEntry = entryAfter(newestSlot, wrapped, total);
    return e;
}

// A log that resumeFlashLogger opened after entries of its predecessor that nothing proved
// (stamped in one second, before this log's start) begins after them: the slot after that run
// of one second when it holds an entry of the log or is lost (its first entry torn), else 0. A
// restart must continue after this log's entries there, not write over them from slot 0.
uint32_t logBeginsAfterKeptSecond(Slots &slots, myTime_t start, uint32_t onDevice) {
    if (onDevice == 0) return 0;
    const Slot first = slots.at(0);
    if (first.state != SlotState::Sound || first.timestamp >= start) return 0;
    uint32_t s = 1;
    for (; s < onDevice; ++s) {
        const Slot slot = slots.at(s);
        if (isOpenLogEntry(slot, start) || isLostSlot(slot)) return s;
        if (slot.state != SlotState::Sound || slot.timestamp != first.timestamp) break;
    }
    return 0;
}

// A clean card decides from a few dozen slots. In slot order the log's newest lap runs from
// slot 0 with times that do not decrease; what follows it is never written or an earlier log's
// (the ring never wrapped), or the previous lap, whose newest entry is in the last slot and no
// newer than slot 0's. A binary search for the first slot outside the newest lap finds the end,
// as long as every slot it reads is what such a card holds there; anything else is doubt.
//
// In a ring that wrapped, T is the last slot's time: entries stamped after T are the newest
// lap's, entries before T the previous lap's. A recorder writes many entries a second, so the
// wrap itself usually falls inside one second: entries stamped T may then open the newest lap
// and close the previous one. Which one a slot stamped T belongs to follows from a slot
// already placed: above a slot of the newest lap it is the previous lap's tail, below one of the
// previous lap the newest lap's head. Probing slots 1, 2, 4, ... from the start places the first.
std::optional<OpenLogEnd> searchEnd(Slots &slots, myTime_t start, uint32_t total) {
    const Slot first = slots.at(0);
    if (!isOpenLogEntry(first, start)) {
        if (first.state == SlotState::Sound)  // an earlier log's entry
            return logBeginsAfterKeptSecond(slots, start, total) == 0
                       ? noEntry()
                       : std::optional<OpenLogEnd>{};
        // Blank or lost: no entry yet, or the first one torn; but a wrapped ring whose newest
        // entry, in slot 0, was torn has entries of the log in slots 1 and last.
        for (const uint32_t s : {uint32_t{1}, total - 1}) {
            const Slot slot = slots.at(s);
            if (isOpenLogEntry(slot, start) || isLostSlot(slot)) return std::nullopt;
        }
        return noEntry();
    }
    const myTime_t t0 = first.timestamp;
    const Slot last = slots.at(total - 1);
    if (isLostSlot(last)) return std::nullopt;
    // The ring wrapped when the last slot holds an entry of the log no newer than slot 0's;
    // newer, one lap fills the ring exactly; else the ring never wrapped.
    const bool wrapped = isOpenLogEntry(last, start) && last.timestamp <= t0;
    const bool oneLap = isOpenLogEntry(last, start) && last.timestamp > t0;
    const myTime_t T = last.timestamp;

    enum class Place { Newest, Previous, EitherLap, Doubt };
    auto place = [&](const Slot &s) {
        if (isLostSlot(s)) return Place::Doubt;
        const bool entry = isOpenLogEntry(s, start);
        if (!wrapped) {
            if (entry && s.timestamp >= t0) return Place::Newest;
            // Never written or an earlier log's: after the end. The times of the log dropping
            // without a wrap is doubt.
            return entry ? Place::Doubt : Place::Previous;
        }
        if (!entry) return Place::Doubt;  // a full ring holds nothing but the log's entries
        if (s.timestamp > T) return Place::Newest;
        if (s.timestamp < T || t0 > T) return Place::Previous;
        return Place::EitherLap;
    };

    // Slots below lo are in the newest lap; slot hi is not, unless hi == total.
    uint32_t lo = 1, hi = oneLap ? total : total - 1;
    bool newestSeen = false, previousSeen = false;  // placed by a probe, not by slot 0
    myTime_t loTime = t0;
    auto take = [&](uint32_t m, const Slot &s, Place p) {
        if (p == Place::EitherLap) p = newestSeen ? Place::Previous : Place::Newest;
        if (p == Place::Newest) {
            if (s.timestamp < loTime || (oneLap && s.timestamp > T)) return false;
            lo = m + 1;
            loTime = s.timestamp;
            newestSeen = true;
        } else {
            if (oneLap) return false;  // the lap has a hole
            hi = m;
            previousSeen = true;
        }
        return true;
    };
    if (wrapped && t0 == T) {
        // 64 bits: doubling past 2^31 must end the probe, not wrap back to slot 0 for ever.
        for (uint64_t probe = 1; probe < hi; probe *= 2) {
            const auto m = static_cast<uint32_t>(probe);
            const Slot s = slots.at(m);
            const Place p = place(s);
            if (p == Place::Doubt) return std::nullopt;
            if (p != Place::EitherLap) {
                if (!take(m, s, p)) return std::nullopt;
                break;
            }
            lo = m + 1;  // the newest lap's head, as long as nothing else is placed
        }
        if (!newestSeen && !previousSeen) return std::nullopt;  // all in the one second
    }
    while (lo < hi) {
        const uint32_t m = lo + (hi - lo) / 2;
        const Slot s = slots.at(m);
        const Place p = place(s);
        if (p == Place::Doubt || (p == Place::EitherLap && !newestSeen && !previousSeen))
            return std::nullopt;
        if (!take(m, s, p)) return std::nullopt;
    }
    const uint32_t end = lo;
    if (end == total) return endAt(total - 1, false, total);  // one lap fills the ring exactly
    // The slots after the end: never written, earlier logs, or the previous lap; no entry of the
    // newest lap (which a slot that reads blank or damaged inside it would have hidden).
    for (uint32_t s = end + 1; s < total && s <= uint64_t{end} + kEndCheckSlots; ++s) {
        const Place p = place(slots.at(s));
        if (p == Place::Doubt || p == Place::Newest) return std::nullopt;
    }
    return endAt(end - 1, wrapped, total);
}

// The read-out's decision, reading every slot: the first pass finds how the ring stands, the
// second follows a ring that never wrapped from slot 0.
OpenLogEnd scanEnd(Slots &slots, const logBookHousekeeping_s &lh, uint32_t onDevice) {
    const myTime_t start = lh.start_time;
    const uint32_t total = lh.ldi.le_total;
    int64_t lastEntry = -1, lastBlank = -1;
    bool earlierLog = false;
    RingOrder ring(start);
    for (uint32_t s = 0; s < onDevice; ++s) {
        const Slot slot = slots.at(s);
        if (isOpenLogEntry(slot, start)) lastEntry = s;
        if (slot.state == SlotState::Blank) lastBlank = s;
        if (slot.state == SlotState::Sound && slot.timestamp < start) earlierLog = true;
        ring.add(s, slot);
    }
    const bool unwrapped = lh.ldi.wrap_around_mode != 1 || onDevice < total || earlierLog ||
                           lastBlank > lastEntry;
    if (unwrapped) {
        LinearRun run(start);
        int64_t newest = -1;
        const uint32_t begin = logBeginsAfterKeptSecond(slots, start, onDevice);
        for (uint32_t s = begin; s < onDevice; ++s) {
            const LinearRun::Step step = run.next(slots.at(s), int64_t{s} < lastEntry);
            if (step == LinearRun::Step::Joins) newest = s;
            if (step == LinearRun::Step::Ends) break;
        }
        if (newest >= 0) return endAt(static_cast<uint32_t>(newest), false, total);
        OpenLogEnd none = noEntry();
        none.nextEntry = begin;  // over the torn first entry, after the kept ones
        return none;
    }
    ring.finish();
    if (!ring.anyEntry()) return noEntry();
    // The newest entry is the last one met walking the ring from the oldest: the first entry
    // before the oldest.
    uint32_t newest = ring.oldest();
    for (uint32_t k = 1; k < total; ++k) {
        const auto s = static_cast<uint32_t>((uint64_t{ring.oldest()} + total - k) % total);
        if (isOpenLogEntry(slots.at(s), start)) {
            newest = s;
            break;
        }
    }
    return endAt(newest, true, total);
}

// The start second's rule at the end found. A run that never wrapped ends with its latest
// entry, and no entry of the log lies in a later slot: that one entry decides. In a ring that
// wrapped every slot is the log's; walking down from the last slot, the first entry stamped
// after the start second is the last proving slot, and nothing below it can be in doubt.
void applyStartSecond(Slots &slots, myTime_t start, uint32_t total, OpenLogEnd &e) {
    if (!e.anyEntry) return;
    StartSecondProof proof(start);
    bool newestFed = false;
    myTime_t newestTime = 0;
    const uint32_t from = e.wrapped ? total - 1 : e.newestSlot;
    for (uint32_t s = from + 1; s-- > 0;) {
        if (!e.wrapped && s != e.newestSlot) break;
        const Slot slot = slots.at(s);
        if (!isOpenLogEntry(slot, start)) continue;
        proof.add(s, slot.timestamp);
        if (s == e.newestSlot) {
            newestFed = true;
            newestTime = slot.timestamp;
        }
        if (slot.timestamp > start) break;
    }
    e.newestInDoubt = newestFed && proof.inDoubt(e.newestSlot, newestTime);
    e.earlierLapInDoubt = !e.newestInDoubt && proof.anyInDoubt();
    if (e.earlierLapInDoubt) e.nextEntry = entryAfter(e.newestSlot, false, total);
}

}  // namespace

Slot readSlot(DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot,
              std::vector<unsigned char> &block) {
    Slot s;
    int64_t offset = 0;
    if (entryLayoutProblem(ldi) != nullptr || entryOffset(ldi, slot, offset) != OffsetStatus::Ok)
        return s;  // Unreadable
    const EntryRead r = readEntryBlock(dev, ldi, offset, block.data());
    if (!r.transfer.complete) return s;
    return classifySlot(ldi, r, block.data());
}

bool isBlankBlock(const unsigned char *block, size_t size) {
    // Erased flash reads as 0xFF, a never-written image or a trimmed card as 0x00.
    const unsigned char first = block[0];
    if (first != 0x00 && first != 0xFF) return false;
    // Compared with a page of the fill, a page at a time: the C library's vector memcmp at
    // memory speed, ending at the first page that differs.
    constexpr size_t kPage = 4096;
    static const std::array<unsigned char, kPage> zeros{};
    static const std::array<unsigned char, kPage> ones = [] {
        std::array<unsigned char, kPage> a;
        a.fill(0xFF);
        return a;
    }();
    const unsigned char *fill = first == 0x00 ? zeros.data() : ones.data();
    // The first page against the fill, then each byte against the one a page before it: one
    // call for the whole block, its second stream the bytes the first has just brought into
    // the cache.
    const size_t head = std::min(kPage, size);
    return std::memcmp(block, fill, head) == 0 &&
           (size == head || std::memcmp(block, block + kPage, size - kPage) == 0);
}

Slot classifySlot(const logDevInfo_s &ldi, const EntryRead &r, const unsigned char *block) {
    Slot s;
    // The stored length, not clamped: it tells whether the block is sane.
    s.nbytes = r.storedLength;
    s.timestamp = r.timestamp;
    if (r.checksumMatches)
        s.state = s.nbytes <= ldi.max_le_size ? SlotState::Sound : SlotState::Damaged;
    else
        s.state = isBlankBlock(block, ldi.bs) ? SlotState::Blank : SlotState::Damaged;
    return s;
}

bool isOpenLogEntry(const Slot &s, myTime_t start) {
    return s.state == SlotState::Sound && s.timestamp >= start;
}

bool isLostSlot(const Slot &s) {
    return s.state == SlotState::Damaged || s.state == SlotState::Unreadable;
}

bool showsUnwrappedRing(const Slot &s, myTime_t start, bool entryFollows) {
    return (s.state == SlotState::Blank && !entryFollows) ||
           (s.state == SlotState::Sound && s.timestamp < start);
}

LinearRun::Step LinearRun::next(const Slot &s, bool entryFollows) {
    if (isOpenLogEntry(s, start_) && s.timestamp >= last_) {
        last_ = s.timestamp;
        return Step::Joins;
    }
    if (isLostSlot(s) || (s.state == SlotState::Blank && entryFollows)) return Step::Pending;
    return Step::Ends;
}

void RingOrder::step(const Candidate &from, const Candidate &to) {
    if (from.time <= to.time) return;
    const uint64_t drop = static_cast<uint64_t>(from.time) - static_cast<uint64_t>(to.time);
    if (drops_ == 0 || drop > largestDrop_) {
        largestDrop_ = drop;
        afterLargestDrop_ = to.slot;
    }
    ++drops_;
}

void RingOrder::add(uint32_t slot, const Slot &s) {
    // In a full ring every slot that is not an entry is lost, or a torn write that reads blank.
    if (!isOpenLogEntry(s, start_)) {
        if (!lostSeen_) firstLost_ = slot;
        lostSeen_ = true;
        return;
    }
    const Candidate c{slot, s.timestamp};
    if (lostSeen_ && !candidateAfterLost_) {
        candidateAfterLost_ = true;
        afterLost_ = slot;
    }
    if (any_)
        step(previous_, c);
    else
        first_ = c;
    any_ = true;
    previous_ = c;
    ++candidates_;
}

void RingOrder::finish() {
    // The ring's last step, from the last entry in slot order back to the first.
    if (candidates_ > 1) step(previous_, first_);
}

uint32_t RingOrder::oldest() const {
    if (drops_ >= 1) return afterLargestDrop_;
    // No drop: a lost slot is the likeliest place of the last write, which tore it.
    if (candidates_ > 1 && lostSeen_ && candidateAfterLost_) return afterLost_;
    return first_.slot;
}

void StartSecondProof::add(uint32_t slot, myTime_t timestamp, bool mayProve) {
    if (timestamp != start_) {
        if (mayProve && timestamp > start_ && (!proven_ || slot > lastProver_)) {
            proven_ = true;
            lastProver_ = slot;
        }
        return;
    }
    if (!seen_) lowestSlot_ = highestSlot_ = slot;
    seen_ = true;
    lowestSlot_ = std::min(lowestSlot_, slot);
    highestSlot_ = std::max(highestSlot_, slot);
}

OpenLogEnd findOpenLogEnd(DeviceFile &dev, const logBookHousekeeping_s &lh,
                          uint32_t slotsOnDevice) {
    Slots slots(dev, lh.ldi);
    const uint32_t total = lh.ldi.le_total;
    std::optional<OpenLogEnd> end;
    if (total >= kSearchFromSlots && slotsOnDevice == total && lh.ldi.wrap_around_mode == 1)
        end = searchEnd(slots, lh.start_time, total);
    if (!end) {
        end = scanEnd(slots, lh, slotsOnDevice);
        end->scannedAll = true;
    }
    applyStartSecond(slots, lh.start_time, total, *end);
    end->slotsRead = slots.reads;
    return *end;
}

ResumePlan planResume(DeviceFile &dev) {
    ResumePlan p;
    p.read = readHousekeepingRecord(dev);
    switch (p.read.status) {
        case HousekeepingStatus::Ok: break;
        case HousekeepingStatus::IoError: p.status = ResumeStatus::ReadFailed; return p;
        default: p.status = ResumeStatus::NotFormatted; return p;
    }
    const logBookHousekeeping_s &lh = p.read.record;
    // A closing torn inside the record leaves closed == 1 beside the open log's count, which
    // closing never writes: that log was never closed.
    if (lh.closed == 1 && lh.nr_entries != 0xFFFFFFFFu) {
        p.status = ResumeStatus::Closed;
        return p;
    }
    logDevInfo_s derived{};
    if (storedGeometryProblem(lh.ldi) == nullptr && lh.ldi.bs <= kMaxReadableBlockSize) {
        fillVarnelDeviceInfo(&derived, lh.ldi.ds, lh.ldi.bs);
        // The ring mode is the caller's choice, not derived from the disk: a log area without
        // wrap-around is continued too (its end found from slot 0), not opened anew over it.
        derived.wrap_around_mode = lh.ldi.wrap_around_mode;
    }
    uint64_t deviceBytes = 0;
    if (!sameGeometry(derived, lh.ldi) || !dev.size(deviceBytes)) {
        p.status = ResumeStatus::UnusableGeometry;
        return p;
    }
    const uint64_t areaStart = uint64_t{lh.ldi.log_startblock} * lh.ldi.bs;
    const uint64_t onDevice =
        deviceBytes > areaStart
            ? std::min<uint64_t>(lh.ldi.le_total, (deviceBytes - areaStart) / lh.ldi.bs)
            : 0;
    p.status = ResumeStatus::Resume;
    p.end = findOpenLogEnd(dev, lh, static_cast<uint32_t>(onDevice));
    return p;
}

}  // namespace fl
