// Which entries make up the current log and in what order: a closed log by its count, an open
// one by the content of its slots; and the counts and verdict over them.
#include <algorithm>
#include <optional>

#include "log_end_doubt.h"
#include "record_codec.h"
#include "scan_internal.h"

namespace flashlog {

namespace {

using namespace detail;

// Appends the entry in `slot` to the log: it extends the last run when it follows it in slot
// and number, which every entry does except where the ring passes the end of the log area or a
// short device's end.
void addEntry(ScanResult &r, uint32_t slot, uint64_t number) {
    if (!r.logRuns.empty()) {
        EntryRun &last = r.logRuns.back();
        if (last.firstSlot + last.count == slot && last.firstEntry + last.count == number) {
            ++last.count;
            return;
        }
    }
    r.logRuns.push_back({number, 1, slot});
}

// Damaged slots not yet followed by a candidate: always consecutive, so a count suffices.
struct Pending {
    uint32_t first = 0;
    uint32_t count = 0;
    void add(uint32_t slot) {
        if (count++ == 0) first = slot;
    }
};

// The slots after a closed log's counted run, up to the end of the log area: with a count
// below le_total the run starts in slot 0, where the ring would bring the walk back to it.
// Entries there stamped inside the record's own span, in non-decreasing time, were written by
// this log after the point its count names, so the count is contradicted (one flipped bit makes
// 50 read 18). The first slot that is not such an entry ends the walk: where the count holds,
// that is the one slot read here beyond the log's own.
void findCountContradiction(ScanResult &r, SlotReader &reader) {
    const auto &lh = r.facts.housekeeping;
    const uint64_t count = lh.nr_entries;
    if (count >= lh.ldi.le_total) return;  // every slot holds one of the counted entries
    CountContradiction &c = r.countContradiction;
    myTime_t last = lh.start_time;
    for (uint64_t slot = count; slot < r.slots.size(); ++slot) {
        const auto at = static_cast<uint32_t>(slot);
        if (r.holes.contains(at)) {
            // Not in the image: whether the log went on past its count is unknown.
            r.endNotRead = true;
            r.endHoleSlot = at;
            break;
        }
        reader.look(at);
        const Slot s = r.slots[at];
        if (s.state != SlotState::Sound || s.timestamp < last || s.timestamp > lh.end_time) break;
        last = s.timestamp;
        if (c.entries++ == 0) {
            c.firstEntry = count;
            c.firstSlot = at;
        }
    }
}

void planClosedLog(ScanResult &r, const ScanOptions &options, SlotReader &reader) {
    const auto &lh = r.facts.housekeeping;
    const uint64_t total = lh.ldi.le_total;
    const uint64_t count = lh.nr_entries;
    const bool ring = lh.ldi.wrap_around_mode == 1;
    uint64_t first = 0;
    uint64_t listed = std::min(count, total);
    if (count > total) {
        if (ring) {
            // The ring wrapped: the last le_total entries survive, the oldest of them in slot
            // count mod le_total.
            first = count - total;
            r.wrapped = true;
        } else {
            r.entriesBeyondArea = count - total;
        }
    }
    if (options.wholeArea)
        for (uint32_t s = 0; s < r.slots.size();) s += reader.readRun(s);
    // Entries in writing order; those in slots beyond the end of the device are skipped a run
    // at a time, so that a damaged le_total of billions costs nothing.
    const uint64_t onDevice = r.slots.size();
    for (uint64_t i = 0; i < listed;) {
        const uint64_t slot = (first + i) % total;
        if (slot >= onDevice) {
            const uint64_t run = std::min(listed - i, total - slot);
            r.entriesBeyondDevice += run;
            r.beyondDeviceRuns.push_back({first + i, run, slot});
            i += run;
            continue;
        }
        reader.read(static_cast<uint32_t>(slot));
        addEntry(r, static_cast<uint32_t>(slot), first + i);
        ++i;
    }
    findCountContradiction(r, reader);
}

// The lost slots after the log's last entry, `count` of them, the d-th in slot `slotOf(d)`,
// added by `add(d)`. A power loss tears one write, so the first is the torn newest entry; but
// what a block that could not be read holds is unknown, so the log may run on through it: then
// every one up to the last unreadable one is the log's (unreadable or damaged in its place), and
// none is called torn.
template <class SlotOf, class Add>
void addLostAfterLog(ScanResult &r, uint64_t count, const SlotOf &slotOf, const Add &add) {
    uint64_t through = 0;  // the lost slots that are the log's
    for (uint64_t d = 0; d < count; ++d)
        if (r.slots[slotOf(d)].state == SlotState::Unreadable) through = d + 1;
    if (through == 0) {
        r.damagedNewest = count > 0;
        through = count > 0 ? 1 : 0;
    }
    for (uint64_t d = 0; d < through; ++d) add(d);
}

// The ring never wrapped: the log runs from slot 0. A blank slot before `lastCandidate` is a
// torn entry (see planOpenLog), handled like a damaged one.
void planLinear(ScanResult &r, uint64_t total, int64_t lastCandidate) {
    fl::LinearRun run(r.facts.housekeeping.start_time);
    Pending pending;
    for (uint64_t i = 0; i < total; ++i) {
        const auto slot = static_cast<uint32_t>(i);
        if (slot >= r.slots.size()) break;  // beyond the end of the device
        const fl::LinearRun::Step step = run.next(r.slots[slot], int64_t{slot} < lastCandidate);
        if (step == fl::LinearRun::Step::Joins) {
            for (uint32_t d = 0; d < pending.count; ++d)
                addEntry(r, pending.first + d, pending.first + d);
            pending = {};
            addEntry(r, slot, slot);
        } else if (step == fl::LinearRun::Step::Pending) {
            pending.add(slot);
        } else {
            break;  // never written, an older log, or the time drops: the log ended before
        }
    }
    const auto slotOf = [&](uint64_t d) { return static_cast<uint32_t>(pending.first + d); };
    addLostAfterLog(r, pending.count, slotOf, [&](uint64_t d) { addEntry(r, slotOf(d), slotOf(d)); });
}

// Every slot holds a candidate or damage: the ring is full, and the oldest entry follows the
// point where the times drop. One pass in slot order finds the drops with constant state (the
// ring's last step, from the last candidate back to the first, comes last), so a ring of
// millions of entries keeps no list of them.
// `order` has seen every slot, in slot order.
void planFullRing(ScanResult &r, uint32_t total, fl::RingOrder &order) {
    const myTime_t start = r.facts.housekeeping.start_time;
    r.wrapped = true;
    r.entryNumbersKnown = false;

    if (!order.anyEntry()) return;  // nothing but damage
    order.finish();

    const uint32_t oldest = order.oldest();
    if (order.ambiguous()) {
        r.wrapAmbiguous = true;
        WrapAmbiguity &a = r.ambiguity;
        a.oldestSlot = oldest;
        if (order.drops() == 0) {
            a.kind = WrapAmbiguity::Kind::SameTime;
            a.entries = order.entries();
            a.time = order.firstTime();
            // A damaged slot (or a torn one that reads blank) is the likeliest place of the
            // last write, which tore it. In a full ring every slot that is not a candidate is one.
            a.afterDamagedSlot = order.lostSeen();
            a.damagedSlot = order.firstLost();
        } else {
            a.kind = WrapAmbiguity::Kind::SeveralDrops;
            a.drops = order.drops();
        }
    }

    if (order.entries() == total) {
        // Every slot holds an entry of the log: it is the whole ring from the oldest, in two
        // runs at most, without a walk over millions of slots.
        r.logRuns.push_back({0, total - oldest, oldest});
        if (oldest > 0) r.logRuns.push_back({total - oldest, oldest, 0});
        return;
    }

    // Walk the ring from the oldest entry; the last candidate met is the newest entry.
    // Damaged slots not yet followed by a candidate, as ring positions from the oldest.
    uint64_t pendingFrom = 0, pendingCount = 0;
    uint64_t number = 0;
    auto slotAt = [&](uint64_t p) { return static_cast<uint32_t>((uint64_t{oldest} + p) % total); };
    for (uint64_t p = 0; p < total; ++p) {
        const uint32_t slot = slotAt(p);
        if (isCandidate(r.slots[slot], start)) {
            for (uint64_t d = 0; d < pendingCount; ++d) addEntry(r, slotAt(pendingFrom + d), number++);
            pendingCount = 0;
            addEntry(r, slot, number++);
        } else if (pendingCount++ == 0) {
            pendingFrom = p;
        }
    }
    const auto slotOf = [&](uint64_t d) { return slotAt(pendingFrom + d); };
    addLostAfterLog(r, pendingCount, slotOf, [&](uint64_t d) { addEntry(r, slotOf(d), number + d); });
}

// Writing an entry erases its block before programming it: a power loss between the two leaves
// the newest entry's slot blank, like never-written space. So a blank slot ends the log only
// when no entry of this log (a candidate) follows it in slot order; a blank slot with a
// candidate after it is a torn entry, and where it is the only thing that made the ring look
// unwrapped, the ring wrapped and it is the torn newest entry.
void planOpenLog(ScanResult &r, SlotReader &reader) {
    const auto &lh = r.facts.housekeeping;
    const uint32_t total = lh.ldi.le_total;
    // What the plan needs of every slot is taken as each is read, in one sweep: a full card's
    // slot table is millions of records. Whether a slot shows an unwrapped ring depends on
    // whether an entry of the log follows it, known only at the end, so both answers are kept:
    // the first slot that shows it with an entry after it, the last that shows it without.
    // A blank run read at once (a piece read blank throughout) is seen through its first and
    // last slot: the slots between are the same blank, and count alike.
    const myTime_t start = lh.start_time;
    int64_t lastCandidate = -1;
    int64_t firstUnwrappedBefore = -1;  // shows an unwrapped ring if an entry follows it
    int64_t lastUnwrappedAfter = -1;    // shows one if none does
    fl::RingOrder order(start);
    const auto take = [&](uint32_t s) {
        const Slot slot = r.slots[s];
        if (isCandidate(slot, start)) lastCandidate = s;
        if (firstUnwrappedBefore < 0 && fl::showsUnwrappedRing(slot, start, true))
            firstUnwrappedBefore = s;
        if (fl::showsUnwrappedRing(slot, start, false)) lastUnwrappedAfter = s;
        order.add(s, slot);
    };
    for (uint32_t s = 0; s < r.slots.size();) {
        const uint32_t n = reader.readRun(s);
        take(s);
        if (n > 1) take(s + n - 1);
        s += n;
    }
    const bool ended = lh.ldi.wrap_around_mode != 1 || r.slots.size() < total ||
                       (firstUnwrappedBefore >= 0 && firstUnwrappedBefore < lastCandidate) ||
                       (lastUnwrappedAfter >= 0 && lastUnwrappedAfter >= lastCandidate);
    if (ended)
        planLinear(r, total, lastCandidate);
    else
        planFullRing(r, total, order);
}

// An open log whose last entries read are followed by slots not read: it may go on there, so
// its end is unknown. Those slots are the log's own last entries where the plan ran the log
// through them (as through unreadable ones); in a ring that never wrapped, any slot not read
// after the log may hold its next entries too (a blank slot before it would then be torn).
void findEndNotRead(ScanResult &r) {
    if (r.holes.empty() || r.state == LogState::Closed) return;
    const LogEntries entries = r.entries();
    size_t n = entries.size();
    std::optional<uint32_t> first;
    for (; n > 0 && r.holes.contains(entries[n - 1].slot); --n) first = entries[n - 1].slot;
    if (!first && !r.wrapped) first = r.holes.firstFrom(n == 0 ? 0 : uint64_t{entries[n - 1].slot} + 1);
    if (!first) return;
    r.endNotRead = true;
    r.endHoleSlot = *first;
}

void countEntries(ScanResult &r) {
    const myTime_t start = r.facts.housekeeping.start_time;
    bool haveLast = false;
    myTime_t last = 0;
    for (const LogEntry &e : r.entries()) {
        switch (e.state) {
            case SlotState::Sound: {
                const bool outOfOrder = e.timestamp < start || (haveLast && e.timestamp < last);
                haveLast = true;
                last = e.timestamp;
                ++r.sound;
                r.soundBytes += e.nbytes;
                if (outOfOrder) {
                    ++r.outOfOrder;
                    r.slots.markOutOfOrder(e.slot);
                }
                if (!r.haveTimes || e.timestamp < r.firstTime) r.firstTime = e.timestamp;
                if (!r.haveTimes || e.timestamp > r.lastTime) r.lastTime = e.timestamp;
                r.haveTimes = true;
                break;
            }
            case SlotState::Unreadable:
                ++(r.holes.contains(e.slot) ? r.notRead : r.unreadable);
                break;
            case SlotState::Blank: ++r.neverWritten; break;
            default: ++r.checksumErrors; break;
        }
    }
    r.unreadable += r.entriesBeyondArea + r.entriesBeyondDevice;
    r.notReadOutside = r.holes.count() - r.notRead;
    const CountContradiction &c = r.countContradiction;
    const auto followsCount = [&c](uint32_t s) {
        return s >= c.firstSlot && s - c.firstSlot < c.entries;
    };
    // Only the slots outside the log's ring range (a full card's log covers every slot), and
    // of those not the blank runs (a fresh card's are all of them): blank slots count nowhere.
    const LogSpan log(r);
    log.forEachRangeOutside(r.slots.size(), [&](uint32_t from, uint32_t to) {
        for (uint32_t s = from; s < to; ++s) {
            s += r.slots.blankRun(s, to);
            if (s == to) break;
            if (!r.slots.wasRead(s)) continue;
            const Slot slot = r.slots[s];
            if (slot.state == SlotState::Blank || followsCount(s)) continue;
            if (slot.state == SlotState::Sound) {
                if (slot.timestamp < start)
                    ++r.olderEntries;
                else
                    ++r.strayEntries;
            } else if (isDamage(slot)) {
                ++r.damagedOutside;
            }
        }
    });
}

// The record's start and end against the sound entries, and the start against the clock.
void checkRecordTimes(ScanResult &r) {
    const auto &lh = r.facts.housekeeping;
    RecordTimes &t = r.recordTimes;
    t.clock = static_cast<myTime_t>(fl::currentTime());
    t.startAfterClock = lh.start_time > t.clock;
    t.startBeforeEpoch = lh.start_time < 0;
    if (!r.haveTimes) return;
    t.startAfterFirstEntry = r.firstTime < lh.start_time;
    t.endBeforeLastEntry = r.state == LogState::Closed && r.lastTime > lh.end_time;
}

}  // namespace

bool ScanResult::isSound() const {
    return isSoundApartFromOrder() && !wrapAmbiguous;
}

bool ScanResult::isSoundApartFromOrder() const {
    return !hasDamage() && !doubtfulEnd && !incomplete();
}

bool ScanResult::recordTimesContradicted() const {
    // A start later than the clock with entries stamped before it: those may be this log's,
    // under a start time damaged into the future, rather than an earlier log's.
    return recordTimes.startAfterFirstEntry || recordTimes.endBeforeLastEntry ||
           recordTimes.startBeforeEpoch || (recordTimes.startAfterClock && olderEntries > 0);
}

bool ScanResult::hasDamage() const {
    return hasDamageApartFromRecord() || recordContradicted();
}

bool ScanResult::recordContradicted() const {
    return countContradiction.entries > 0 || recordTimesContradicted();
}

bool ScanResult::hasDamageApartFromRecord() const {
    // Stray entries of an open log may be entries of this log after a clock was set back,
    // which the scan cannot place: they are left out, so the result must not pass as sound.
    // Beside a closed log the count decides, and strays are only worth a note; those that
    // continue its counted run contradict the count (countContradiction).
    const bool open = state != LogState::Closed;
    const bool strayMatters = open && strayEntries > 0;
    // An open log has no count to say that nothing of it lay in the slots a shorter device
    // cuts off; a geometry that is not the derived one may place the log anywhere.
    const bool cutShort = open && facts.deviceSmaller;
    return !(facts.status == ReadStatus::Ok && checksumErrors == 0 && neverWritten == 0 &&
             unreadable == 0 && outOfOrder == 0 && !damagedNewest && !strayMatters &&
             !facts.closingTorn && !cutShort && facts.geometryDerived);
}

uint64_t ScanResult::timeSpan() const {
    return haveTimes ? static_cast<uint64_t>(lastTime) - static_cast<uint64_t>(firstTime) : 0;
}

namespace detail {

LogSpan::LogSpan(const ScanResult &r) : total_(r.facts.housekeeping.ldi.le_total) {
    if (r.logRuns.empty() || total_ == 0) return;
    empty_ = false;
    first_ = r.logRuns.front().firstSlot;
    const EntryRun &lastRun = r.logRuns.back();
    last_ = (lastRun.firstSlot + lastRun.count - 1 + total_ - first_) % total_;
}

bool inLog(const ScanResult &r, uint64_t slot) { return LogSpan(r).contains(slot); }

// The scan on a card already opened and judged formatted; `seen` sees every block read.
void scanOn(ScanResult &r, fl::DeviceFile &file, const ScanOptions &options,
            SlotReader::Seen seen) {
    const auto &lh = r.facts.housekeeping;
    r.slots.assign(r.facts.slotsOnDevice);
    if (options.map) r.holes = MapHoles::of(*options.map, lh.ldi, r.facts.slotsOnDevice);

    uint64_t toRead = r.facts.slotsOnDevice;
    if (r.facts.closed && !options.wholeArea) {
        // Only the log's own slots: the last min(count, le_total) entries.
        const uint64_t listed = std::min<uint64_t>(lh.nr_entries, lh.ldi.le_total);
        toRead = std::min<uint64_t>(listed, r.facts.slotsOnDevice);
    }
    SlotReader reader(file, r, options, toRead, std::move(seen));
    if (r.facts.closed) {
        r.state = LogState::Closed;
        planClosedLog(r, options, reader);
    } else {
        planOpenLog(r, reader);
        r.state = r.logRuns.empty() ? LogState::Open : LogState::OpenNeverClosed;
    }
    r.outsideCounted = !r.facts.closed || options.wholeArea;
    findEndNotRead(r);
    countEntries(r);
    checkRecordTimes(r);
    findDoubtfulEnd(r);  // after the counts; it leaves a closed log alone
    r.slots.flush();
    failIfTableLost(r);
}

bool failIfTableLost(ScanResult &r) {
    if (r.facts.status == ReadStatus::Ok && r.slots.failed()) {
        r.facts.status = ReadStatus::ReadFailed;
        r.facts.problem = r.slots.problem();
    }
    return r.facts.status != ReadStatus::Ok;
}

bool refuseRecordNotRead(DeviceFacts &f, const ScanOptions &options) {
    if (!options.map || f.status == ReadStatus::CannotOpen || options.map->finished(0, fl::kHousekeepingSize))
        return false;
    f.status = ReadStatus::ReadFailed;
    f.problem = "the image's map marks the housekeeping record (bytes 0-" +
                std::to_string(fl::kHousekeepingSize - 1) +
                ") as not read from the card: the image holds no log to read";
    return true;
}

DeviceFacts scanFactsOn(const std::string &device, fl::DeviceFile &file,
                        const ScanOptions &options) {
    DeviceFacts f = factsOn(device, file, options.readRetries);
    refuseRecordNotRead(f, options);
    return f;
}

}  // namespace detail

ScanResult scanLog(const std::string &device, const ScanOptions &options) {
    ScanResult r;
    fl::DeviceFile file = detail::openForReading(device);
    r.facts = detail::scanFactsOn(device, file, options);
    if (r.facts.status != ReadStatus::Ok) return r;
    detail::scanOn(r, file, options, {});
    return r;
}

}  // namespace flashlog
