#include "log_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "device_file.h"
#include "device_size.h"
#include "geometry.h"
#include "log_end_doubt.h"
#include "history_core.h"
#include "module_output.h"
#include "record_codec.h"

namespace flashlog {

namespace {

// The system's text for a saved errno; 0 means the transfer ended early without an error,
// which for a read is the end of the device and for a write a device that takes no more.
std::string systemText(int error, const char *early = "short read") {
    return error != 0 ? std::strerror(error) : early;
}

// Erased flash reads as 0xFF, a never-written image or a trimmed card as 0x00.
bool isBlank(const std::vector<unsigned char> &block) {
    const unsigned char first = block.front();
    if (first != 0x00 && first != 0xFF) return false;
    return std::all_of(block.begin(), block.end(), [first](unsigned char b) { return b == first; });
}

// Reads one slot through the module's entry reader (the caller silences its reports).
Slot readSlot(const std::string &device, const logDevInfo_s &ldi, uint32_t slot,
              std::vector<unsigned char> &block) {
    Slot s;
    uint32_t nbytes = 0;
    myTime_t timestamp = 0;
    const int rc = readLogEntry(device.c_str(), &ldi, slot, block.data(), &nbytes, &timestamp);
    if (rc == -1) return s;  // Unreadable
    // The reader clamps the length it hands back; the stored field tells whether it was sane.
    s.nbytes = fl::getU32(block.data() + ldi.offset_nbytes);
    s.timestamp = timestamp;
    if (rc == 0)
        s.state = s.nbytes <= ldi.max_le_size ? SlotState::Sound : SlotState::Damaged;
    else
        s.state = isBlank(block) ? SlotState::Blank : SlotState::Damaged;
    return s;
}

class SlotReader {
public:
    SlotReader(const std::string &device, ScanResult &r, const ScanOptions &options, uint64_t total)
        : device_(device),
          r_(r),
          options_(options),
          total_(total),
          block_(r.facts.housekeeping.ldi.bs) {
        ldi_ = r.facts.housekeeping.ldi;
    }

    void read(uint32_t slot) {
        if (slot >= r_.slots.size() || r_.slotRead[slot]) return;
        r_.slots[slot] = readSlot(device_, ldi_, slot, block_);
        r_.slotRead[slot] = true;
        ++done_;
        if (options_.progress) options_.progress(done_, total_);
    }

private:
    const std::string &device_;
    ScanResult &r_;
    const ScanOptions &options_;
    uint64_t total_;
    uint64_t done_ = 0;
    logDevInfo_s ldi_{};
    std::vector<unsigned char> block_;
};

Slot slotAt(const ScanResult &r, uint64_t slot) {
    return slot < r.slots.size() ? r.slots[slot] : Slot{};
}

LogEntry entryFor(const ScanResult &r, uint32_t slot, uint64_t number) {
    const Slot s = slotAt(r, slot);
    LogEntry e;
    e.slot = slot;
    e.entry = number;
    // A blank block where the count says an entry was written holds no valid entry: it fails
    // its checksum like any other damage.
    e.state = s.state == SlotState::Blank ? SlotState::Damaged : s.state;
    e.nbytes = s.nbytes;
    e.timestamp = s.timestamp;
    return e;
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
        for (uint32_t s = 0; s < r.slots.size(); ++s) reader.read(s);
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
        r.entries.push_back(entryFor(r, static_cast<uint32_t>(slot), first + i));
        ++i;
    }
}

bool isCandidate(const Slot &s, myTime_t start) {
    return s.state == SlotState::Sound && s.timestamp >= start;
}

bool isDamage(const Slot &s) {
    return s.state == SlotState::Damaged || s.state == SlotState::Unreadable;
}

// The ring never wrapped: the log runs from slot 0. A blank slot before `lastCandidate` is a
// torn entry (see planOpenLog), handled like a damaged one.
void planLinear(ScanResult &r, uint64_t total, int64_t lastCandidate) {
    const myTime_t start = r.facts.housekeeping.start_time;
    std::vector<uint32_t> pending;  // damaged slots not yet followed by a candidate
    myTime_t last = start;
    for (uint64_t i = 0; i < total; ++i) {
        const auto slot = static_cast<uint32_t>(i);
        if (slot >= r.slots.size()) break;  // beyond the end of the device
        const Slot s = r.slots[slot];
        if (isCandidate(s, start) && s.timestamp >= last) {
            for (uint32_t d : pending) r.entries.push_back(entryFor(r, d, d));
            pending.clear();
            r.entries.push_back(entryFor(r, slot, slot));
            last = s.timestamp;
        } else if (isDamage(s) ||
                   (s.state == SlotState::Blank && int64_t{slot} < lastCandidate)) {
            pending.push_back(slot);
        } else {
            break;  // never written, an older log, or the time drops: the log ended before
        }
    }
    if (!pending.empty()) {
        r.damagedNewest = true;
        r.entries.push_back(entryFor(r, pending.front(), pending.front()));
    }
}

// Every slot holds a candidate or damage: the ring is full, and the oldest entry follows the
// point where the times drop.
void planFullRing(ScanResult &r, uint32_t total) {
    const myTime_t start = r.facts.housekeeping.start_time;
    std::vector<uint32_t> cands;
    for (uint32_t s = 0; s < total; ++s)
        if (isCandidate(r.slots[s], start)) cands.push_back(s);
    r.wrapped = true;
    r.entryNumbersKnown = false;
    if (cands.empty()) return;  // nothing but damage

    const size_t m = cands.size();
    auto ts = [&](size_t j) { return r.slots[cands[j % m]].timestamp; };
    std::vector<size_t> drops;  // j: the times drop from cands[j] to cands[j+1]
    for (size_t j = 0; m > 1 && j < m; ++j)
        if (ts(j) > ts(j + 1)) drops.push_back(j);

    uint32_t oldest = cands.front();
    if (drops.size() == 1) {
        oldest = cands[(drops.front() + 1) % m];
    } else if (drops.empty() && m > 1) {
        r.wrapAmbiguous = true;
        // A damaged slot (or a torn one that reads blank) is the likeliest place of the last
        // write, which tore it. In a full ring every slot that is not a candidate is one.
        uint32_t damaged = total;
        for (uint32_t s = 0; s < total && damaged == total; ++s)
            if (!isCandidate(r.slots[s], start)) damaged = s;
        std::string text = "all " + std::to_string(m) + " entries carry the same time (" +
                           std::to_string(ts(0)) + "), so the oldest entry cannot be told " +
                           "from the times; ";
        if (damaged != total) {
            oldest = cands.front();
            for (uint32_t c : cands)
                if (c > damaged) {
                    oldest = c;
                    break;
                }
            text += "taken to follow the damaged slot " + std::to_string(damaged);
        } else {
            text += "exported in slot order from slot " + std::to_string(oldest);
        }
        r.ambiguity = text;
    } else if (drops.size() > 1) {
        r.wrapAmbiguous = true;
        size_t best = drops.front();
        for (size_t j : drops)
            if (static_cast<uint64_t>(ts(j)) - static_cast<uint64_t>(ts(j + 1)) >
                static_cast<uint64_t>(ts(best)) - static_cast<uint64_t>(ts(best + 1)))
                best = j;
        oldest = cands[(best + 1) % m];
        r.ambiguity = "the times drop at " + std::to_string(drops.size()) + " places (a " +
                      "clock set back, or damage); the oldest entry is taken to be slot " +
                      std::to_string(oldest) + ", after the largest drop";
    }

    // Walk the ring from the oldest entry; the last candidate met is the newest entry.
    std::vector<uint32_t> pending;
    uint64_t number = 0;
    for (uint32_t p = 0; p < total; ++p) {
        const uint32_t slot = static_cast<uint32_t>((uint64_t{oldest} + p) % total);
        if (isCandidate(r.slots[slot], start)) {
            for (uint32_t d : pending) r.entries.push_back(entryFor(r, d, number++));
            pending.clear();
            r.entries.push_back(entryFor(r, slot, number++));
        } else {
            pending.push_back(slot);
        }
    }
    if (!pending.empty()) {
        r.damagedNewest = true;
        r.entries.push_back(entryFor(r, pending.front(), number));
    }
}

// Writing an entry erases its block before programming it: a power loss between the two leaves
// the newest entry's slot blank, like never-written space. So a blank slot ends the log only
// when no entry of this log (a candidate) follows it in slot order; a blank slot with a
// candidate after it is a torn entry, and where it is the only thing that made the ring look
// unwrapped, the ring wrapped and it is the torn newest entry.
void planOpenLog(ScanResult &r, SlotReader &reader) {
    const auto &lh = r.facts.housekeeping;
    const uint32_t total = lh.ldi.le_total;
    for (uint32_t s = 0; s < r.slots.size(); ++s) reader.read(s);
    int64_t lastCandidate = -1;
    for (uint32_t s = 0; s < r.slots.size(); ++s)
        if (isCandidate(r.slots[s], lh.start_time)) lastCandidate = s;
    bool ended = lh.ldi.wrap_around_mode != 1 || r.slots.size() < total;
    for (uint32_t s = 0; s < r.slots.size() && !ended; ++s) {
        const Slot &slot = r.slots[s];
        ended = (slot.state == SlotState::Blank && int64_t{s} > lastCandidate) ||
                (slot.state == SlotState::Sound && slot.timestamp < lh.start_time);
    }
    if (ended)
        planLinear(r, total, lastCandidate);
    else
        planFullRing(r, total);
}

void countEntries(ScanResult &r) {
    const myTime_t start = r.facts.housekeeping.start_time;
    bool haveLast = false;
    myTime_t last = 0;
    std::vector<bool> inLog(r.slots.size(), false);
    for (auto &e : r.entries) {
        if (e.slot < inLog.size()) inLog[e.slot] = true;
        switch (e.state) {
            case SlotState::Sound: {
                e.outOfOrder = e.timestamp < start || (haveLast && e.timestamp < last);
                haveLast = true;
                last = e.timestamp;
                ++r.sound;
                if (e.outOfOrder) ++r.outOfOrder;
                if (!r.haveTimes || e.timestamp < r.firstTime) r.firstTime = e.timestamp;
                if (!r.haveTimes || e.timestamp > r.lastTime) r.lastTime = e.timestamp;
                r.haveTimes = true;
                break;
            }
            case SlotState::Unreadable: ++r.unreadable; break;
            default: ++r.checksumErrors; break;
        }
    }
    r.unreadable += r.entriesBeyondArea + r.entriesBeyondDevice;
    for (uint32_t s = 0; s < r.slots.size(); ++s) {
        if (!r.slotRead[s] || inLog[s]) continue;
        const Slot &slot = r.slots[s];
        if (slot.state == SlotState::Sound) {
            if (slot.timestamp < start)
                ++r.olderEntries;
            else
                ++r.strayEntries;
        } else if (isDamage(slot)) {
            ++r.damagedOutside;
        }
    }
}

}  // namespace

bool ScanResult::isSound() const {
    return isSoundApartFromOrder() && !wrapAmbiguous;
}

bool ScanResult::isSoundApartFromOrder() const {
    // Stray entries of an open log may be entries of this log after a clock was set back,
    // which the scan cannot place: they are left out, so the result must not pass as sound.
    // Beside a closed log the count decides, and strays are only worth a note.
    const bool open = state != LogState::Closed;
    const bool strayMatters = open && strayEntries > 0;
    // An open log has no count to say that nothing of it lay in the slots a shorter device
    // cuts off; a geometry that is not the derived one may place the log anywhere.
    const bool cutShort = open && facts.deviceSmaller;
    return facts.status == ReadStatus::Ok && checksumErrors == 0 && unreadable == 0 &&
           outOfOrder == 0 && !damagedNewest && !strayMatters && !facts.closingTorn &&
           !doubtfulEnd && !cutShort && facts.geometryDerived;
}

uint64_t ScanResult::timeSpan() const {
    return haveTimes ? static_cast<uint64_t>(lastTime) - static_cast<uint64_t>(firstTime) : 0;
}

DeviceFacts readDeviceFacts(const std::string &device) {
    DeviceFacts f;
    int error = 0;
    if (!deviceSize(device, &f.deviceSize, &error)) {
        f.status = ReadStatus::CannotOpen;
        f.problem = "cannot open " + device + ": " + systemText(error);
        return f;
    }
    if (f.deviceSize < FL_LH_RECORD_SIZE) {
        f.status = ReadStatus::NotFormatted;
        f.problem = "not formatted: the device holds " + std::to_string(f.deviceSize) +
                    " bytes, fewer than a housekeeping record";
        return f;
    }
    int rc = -1;
    {
        ModuleOutputGuard quiet;
        rc = readLogHousekeepingData(device.c_str(), &f.housekeeping);
    }
    if (rc != 0) {
        // The module's reader fails alike for a wrong magic number and for an I/O error. Read
        // the magic number again to tell an unformatted card from one that could not be read.
        unsigned char magic[4];
        fl::DeviceFile file = fl::DeviceFile::open(device.c_str(), O_RDONLY);
        if (!file.isOpen() || !file.readAt(magic, sizeof magic, 0)) {
            f.status = ReadStatus::ReadFailed;
            f.problem = "reading the housekeeping record of " + device +
                        " failed: " + systemText(file.error());
        } else if (fl::getI32(magic) == FL_LH_MAGIC) {
            f.status = ReadStatus::ReadFailed;
            f.problem = "reading the housekeeping record of " + device + " failed";
        } else {
            f.status = ReadStatus::NotFormatted;
            f.problem = "not formatted: no housekeeping record (magic number " +
                        std::to_string(fl::getI32(magic)) + ", expected " +
                        std::to_string(FL_LH_MAGIC) + ")";
        }
        return f;
    }
    const logDevInfo_s &ldi = f.housekeeping.ldi;
    f.status = ReadStatus::UnusableGeometry;
    if (const char *why = fl::storedGeometryProblem(ldi)) {
        f.problem = why;
        return f;
    }
    if (ldi.bs > fl::kMaxReadableBlockSize) {
        f.problem = "geometry unusable: block size " + std::to_string(ldi.bs) + " beyond " +
                    std::to_string(fl::kMaxReadableBlockSize) + " bytes";
        return f;
    }
    f.status = ReadStatus::Ok;
    f.closingTorn = f.housekeeping.closed == 1 && f.housekeeping.nr_entries == 0xFFFFFFFFu;
    f.closed = f.housekeeping.closed == 1 && !f.closingTorn;
    f.geometryBytes = ldi.ds;
    f.deviceSmaller = f.deviceSize < ldi.ds;
    const uint64_t areaStart = uint64_t{ldi.log_startblock} * ldi.bs;
    f.slotsOnDevice = f.deviceSize > areaStart
                          ? static_cast<uint32_t>(std::min<uint64_t>(
                                ldi.le_total, (f.deviceSize - areaStart) / ldi.bs))
                          : 0;
    logDevInfo_s derived{};
    fillVarnelDeviceInfo(&derived, ldi.ds, ldi.bs);
    f.geometryDerived = fl::sameGeometry(derived, ldi);
    return f;
}

CardInfo inspectCard(const std::string &device) {
    CardInfo c;
    c.facts = readDeviceFacts(device);
    if (c.facts.status != ReadStatus::Ok) return c;
    const auto &lh = c.facts.housekeeping;
    const logDevInfo_s ldi = lh.ldi;
    ModuleOutputGuard quiet;
    if (c.facts.closed) {
        c.state = LogState::Closed;
    } else if (c.facts.slotsOnDevice > 0) {
        // Whether an open log holds entries is decided as the scan decides it, so that info and
        // verify never disagree. A candidate in slot 0 settles it (the log starts there, or the
        // ring is full); otherwise a blank or damaged slot 0 may be the torn newest entry of a
        // wrapped ring, which only the whole log area tells.
        std::vector<unsigned char> block(ldi.bs);
        const Slot first = readSlot(device, ldi, 0, block);
        c.state = isCandidate(first, lh.start_time) ? LogState::OpenNeverClosed
                                                    : scanLog(device).state;
    }

    // The history header's time and length are not handed back by the module: read them with
    // the codec.
    const fl::HistoryRegion region = fl::historyRegion(ldi);
    const uint64_t at = region.start;
    if (at + FL_AH_HEADER_SIZE > c.facts.deviceSize) return c;
    unsigned char raw[FL_AH_HEADER_SIZE];
    fl::DeviceFile file = fl::DeviceFile::open(device.c_str(), O_RDONLY);
    if (!file.isOpen() || !file.readAt(raw, sizeof raw, static_cast<int64_t>(at))) return c;
    logAircraftHistory_s header{};
    fl::decodeHistoryHeader(raw, header);
    HistoryInfo &h = c.history;
    h.present = header.magic_nr == FL_AH_MAGIC;
    if (!h.present) return c;
    h.timestamp = header.timestamp;
    h.length = header.length;
    h.lengthPlausible =
        region.holds(h.length) &&
        at + FL_AH_HEADER_SIZE + static_cast<uint64_t>(h.length) <= c.facts.deviceSize;
    if (h.lengthPlausible) {
        std::vector<char> payload(static_cast<size_t>(h.length) + 1);
        h.checksumOk = logReadAircraftHistory(device.c_str(), &ldi, h.length, payload.data()) == 0;
    }
    return c;
}

ScanResult scanLog(const std::string &device, const ScanOptions &options) {
    ScanResult r;
    r.facts = readDeviceFacts(device);
    if (r.facts.status != ReadStatus::Ok) return r;
    const auto &lh = r.facts.housekeeping;
    r.slots.assign(r.facts.slotsOnDevice, Slot{});
    r.slotRead.assign(r.facts.slotsOnDevice, false);

    uint64_t toRead = r.facts.slotsOnDevice;
    if (r.facts.closed && !options.wholeArea) {
        // Only the log's own slots: the last min(count, le_total) entries.
        const uint64_t listed = std::min<uint64_t>(lh.nr_entries, lh.ldi.le_total);
        toRead = std::min<uint64_t>(listed, r.facts.slotsOnDevice);
    }
    ModuleOutputGuard quiet;
    SlotReader reader(device, r, options, toRead);
    if (r.facts.closed) {
        r.state = LogState::Closed;
        planClosedLog(r, options, reader);
    } else {
        planOpenLog(r, reader);
        r.state = r.entries.empty() ? LogState::Open : LogState::OpenNeverClosed;
        findDoubtfulEnd(r);
    }
    countEntries(r);
    return r;
}

ExportResult exportLog(const std::string &device, OutputFile &out, const ScanOptions &options) {
    ExportResult x;
    ScanOptions scanOptions = options;
    scanOptions.wholeArea = false;
    x.scan = scanLog(device, scanOptions);
    if (x.scan.facts.status != ReadStatus::Ok) {
        x.status = x.scan.facts.status;
        x.problem = x.scan.facts.problem;
        return x;
    }
    if (!out.open()) {
        x.status = ReadStatus::OutputFailed;
        x.problem = out.problem();
        return x;
    }
    const logDevInfo_s ldi = x.scan.facts.housekeeping.ldi;
    std::vector<unsigned char> block(ldi.bs);
    ModuleOutputGuard quiet;
    uint64_t done = 0;
    const uint64_t total = x.scan.sound;
    for (size_t i = 0; i < x.scan.entries.size(); ++i) {
        const LogEntry &e = x.scan.entries[i];
        if (x.scan.doubtfulEnd && i == x.scan.doubtfulFrom) x.doubtfulFromByte = x.bytesWritten;
        if (e.state != SlotState::Sound) continue;
        // Read again: the scan kept only the classification, not the payloads.
        const Slot now = readSlot(device, ldi, e.slot, block);
        if (options.progress) options.progress(++done, total);
        if (now.state != SlotState::Sound || now.nbytes != e.nbytes ||
            now.timestamp != e.timestamp) {
            x.changedSinceScan.push_back(e.entry);
            continue;
        }
        if (!out.append(block.data(), now.nbytes)) {
            x.status = ReadStatus::OutputFailed;
            x.problem = out.problem();
            x.outputIncomplete = true;
            x.partialBytes = out.transferred();
            x.partialPath = out.writingPath();
            return x;
        }
        x.bytesWritten += now.nbytes;
        ++x.entriesWritten;
    }
    if (!out.commit()) {
        // Every byte is written, but not under OUTFILE: the problem names where it is.
        x.status = ReadStatus::OutputFailed;
        x.problem = out.problem() + "; the complete export is in " + out.writingPath();
    }
    return x;
}

ExportResult exportLog(const std::string &device, const std::string &outfile,
                       const ScanOptions &options) {
    OutputFile out = OutputFile::direct(outfile);
    return exportLog(device, out, options);
}

std::string slotMap(const ScanResult &scan, uint32_t slotsPerChar) {
    if (slotsPerChar == 0) slotsPerChar = 1;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    std::vector<bool> inLog(scan.slots.size(), false);
    for (const auto &e : scan.entries)
        if (e.slot < inLog.size()) inLog[e.slot] = true;
    // Rank of each mark: the worst one of a group is shown.
    auto rank = [](char c) {
        switch (c) {
            case '!': return 4;
            case '?': return 3;
            case '#': return 2;
            case 'o': return 1;
            default: return 0;
        }
    };
    std::string map;
    for (uint64_t first = 0; first < total; first += slotsPerChar) {
        char mark = '.';
        const uint64_t end = std::min<uint64_t>(total, first + slotsPerChar);
        const uint64_t endOnDevice = std::min<uint64_t>(end, scan.slots.size());
        for (uint64_t s = first; s < endOnDevice && mark != '!'; ++s) {
            const Slot &slot = scan.slots[s];
            char c = '!';
            if (!scan.slotRead[s])
                c = '?';
            else if (slot.state == SlotState::Blank)
                c = inLog[s] ? '!' : '.';  // in the log: a torn entry that reads blank
            else if (slot.state == SlotState::Sound)
                c = inLog[s] ? '#' : 'o';
            if (rank(c) > rank(mark)) mark = c;
        }
        // Slots beyond the end of the device were never read.
        if (end > endOnDevice && rank('?') > rank(mark)) mark = '?';
        map += mark;
    }
    return map;
}

uint32_t slotsPerCharFor(const ScanResult &scan, uint32_t maxChars) {
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (maxChars == 0) maxChars = 1;
    const uint64_t group = (total + maxChars - 1) / maxChars;
    return static_cast<uint32_t>(std::max<uint64_t>(group, 1));
}

std::vector<uint64_t> firstBadEntries(const ScanResult &scan, size_t limit) {
    std::vector<uint64_t> bad;
    for (const auto &e : scan.entries) {
        if (bad.size() >= limit) break;
        if (e.state != SlotState::Sound || e.outOfOrder) bad.push_back(e.entry);
    }
    // Entries counted but not listed exist only beside a closed log, whose entry numbers are
    // distinct and known: merge them in by number, up to `limit` from each run.
    std::vector<ScanResult::EntryRun> unlisted = scan.beyondDeviceRuns;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (scan.entriesBeyondArea > 0) unlisted.push_back({total, scan.entriesBeyondArea, total});
    if (unlisted.empty()) return bad;
    for (const auto &run : unlisted)
        for (uint64_t k = 0; k < run.count && k < limit; ++k) bad.push_back(run.firstEntry + k);
    std::sort(bad.begin(), bad.end());
    if (bad.size() > limit) bad.resize(limit);
    return bad;
}

}  // namespace flashlog
