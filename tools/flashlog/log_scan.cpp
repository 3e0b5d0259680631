#include "log_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device_file.h"
#include "device_size.h"
#include "geometry.h"
#include "log_end_doubt.h"
#include "entry_core.h"
#include "history_core.h"
#include "housekeeping_core.h"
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

// Reads one slot on the open device and classifies it. `block` holds the block afterwards.
Slot readSlot(fl::DeviceFile &file, const logDevInfo_s &ldi, uint32_t slot,
              std::vector<unsigned char> &block) {
    Slot s;
    int64_t offset = 0;
    if (fl::entryLayoutProblem(ldi) != nullptr ||
        fl::entryOffset(ldi, slot, offset) != fl::OffsetStatus::Ok)
        return s;  // Unreadable
    const fl::EntryRead r = fl::readEntryBlock(file, ldi, offset, block.data());
    if (!r.transfer.complete) return s;
    // The stored length, not clamped: it tells whether the block is sane.
    s.nbytes = r.storedLength;
    s.timestamp = r.timestamp;
    if (r.checksumMatches)
        s.state = s.nbytes <= ldi.max_le_size ? SlotState::Sound : SlotState::Damaged;
    else
        s.state = isBlank(block) ? SlotState::Blank : SlotState::Damaged;
    return s;
}

// Reads each slot at most once, and shows every block read to `seen` (an export writes the
// payloads from there, in the same pass).
class SlotReader {
public:
    using Seen = std::function<void(uint32_t slot, const Slot &s, const unsigned char *block)>;

    SlotReader(fl::DeviceFile &file, ScanResult &r, const ScanOptions &options, uint64_t total,
               Seen seen)
        : file_(file),
          r_(r),
          options_(options),
          total_(total),
          seen_(std::move(seen)),
          block_(r.facts.housekeeping.ldi.bs) {
        ldi_ = r.facts.housekeeping.ldi;
    }

    void read(uint32_t slot) {
        if (slot >= r_.slots.size() || r_.slotRead[slot]) return;
        r_.slots[slot] = readSlot(file_, ldi_, slot, block_);
        r_.slotRead[slot] = true;
        if (seen_) seen_(slot, r_.slots[slot], block_.data());
        ++done_;
        if (options_.progress) options_.progress(done_ * ldi_.bs, total_ * ldi_.bs);
    }

private:
    fl::DeviceFile &file_;
    ScanResult &r_;
    const ScanOptions &options_;
    uint64_t total_;
    uint64_t done_ = 0;
    Seen seen_;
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

// An open log's state from its first slots, judged as the scan judges them (see planOpenLog),
// so that info and verify agree. Slot 0 decides unless it reads blank (a fresh card, or a
// wrapped ring whose newest entry there was torn) or damaged with more damage after it: then a
// candidate in slot 1 or the last slot still decides, and otherwise only the whole area would.
LogState glanceOpenLog(fl::DeviceFile &file, const DeviceFacts &f, bool &needsScan) {
    needsScan = false;
    const logDevInfo_s &ldi = f.housekeeping.ldi;
    const myTime_t start = f.housekeeping.start_time;
    std::vector<unsigned char> block(ldi.bs);
    const Slot first = readSlot(file, ldi, 0, block);
    if (isCandidate(first, start)) return LogState::OpenNeverClosed;
    if (first.state == SlotState::Sound) return LogState::Open;  // an older log's entry
    const uint32_t slots = f.slotsOnDevice;
    const bool fullAreaOnDevice = slots == ldi.le_total && ldi.wrap_around_mode == 1;
    if (isDamage(first)) {
        // A damaged slot 0 is an entry of the log (its first or its torn newest), unless every
        // slot of a full ring is damaged and no entry is left at all.
        if (!fullAreaOnDevice) return LogState::OpenNeverClosed;
        if (slots == 1) return LogState::Open;
        if (!isDamage(readSlot(file, ldi, 1, block))) return LogState::OpenNeverClosed;
        needsScan = true;
        return LogState::OpenNeverClosed;
    }
    // Blank: the log has entries exactly when a candidate follows somewhere.
    for (const uint32_t s : {uint32_t{1}, slots - 1})
        if (s > 0 && s < slots && isCandidate(readSlot(file, ldi, s, block), start))
            return LogState::OpenNeverClosed;
    needsScan = slots > 1;
    return LogState::Open;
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

namespace {

fl::DeviceFile openForReading(const std::string &device) {
    return fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
}

// The facts of the device `file` holds open (or failed to open).
DeviceFacts factsOn(const std::string &device, fl::DeviceFile &file) {
    DeviceFacts f;
    const auto notFormattedBySize = [&] {
        f.status = ReadStatus::NotFormatted;
        f.problem = "not formatted: the device holds " + std::to_string(f.deviceSize) +
                    " bytes, fewer than a housekeeping record";
    };
    if (!file.isOpen()) {
        // Measured by its path, as for a node that cannot hold a log (a FIFO, /dev/null): a
        // path that is there but does not open is a failed read, one that is not there cannot
        // be opened.
        int error = 0;
        if (!deviceSize(device, &f.deviceSize, &error)) {
            f.status = ReadStatus::CannotOpen;
            f.problem = "cannot open " + device + ": " + systemText(error);
        } else if (f.deviceSize < FL_LH_RECORD_SIZE) {
            notFormattedBySize();
        } else {
            f.status = ReadStatus::ReadFailed;
            f.problem = "reading the housekeeping record of " + device +
                        " failed: " + systemText(file.error());
        }
        return f;
    }
    if (!file.size(f.deviceSize)) {
        f.status = ReadStatus::CannotOpen;
        f.problem = "cannot open " + device + ": " + systemText(file.error());
        return f;
    }
    if (f.deviceSize < FL_LH_RECORD_SIZE) {
        notFormattedBySize();
        return f;
    }
    const fl::HousekeepingRead read = fl::readHousekeepingRecord(file);
    switch (read.status) {
        case fl::HousekeepingStatus::Ok: break;
        case fl::HousekeepingStatus::BadMagic:
            f.status = ReadStatus::NotFormatted;
            f.problem = "not formatted: no housekeeping record (magic number " +
                        std::to_string(fl::getI32(read.bytes)) + ", expected " +
                        std::to_string(FL_LH_MAGIC) + ")";
            return f;
        default:
            f.status = ReadStatus::ReadFailed;
            f.problem = "reading the housekeeping record of " + device +
                        " failed: " + systemText(read.transfer.error);
            return f;
    }
    f.housekeeping = read.record;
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

// The history header and, for a plausible length, the payload's checksum, read in bounded
// pieces on the open device.
HistoryInfo readHistory(fl::DeviceFile &file, const DeviceFacts &facts) {
    HistoryInfo h;
    const logDevInfo_s &ldi = facts.housekeeping.ldi;
    if (fl::historyRegionProblem(ldi) != nullptr) return h;
    const fl::HistoryRegion region = fl::historyRegion(ldi);
    if (region.start + FL_AH_HEADER_SIZE > facts.deviceSize) return h;
    const fl::HistoryHeaderRead read = fl::readHistoryHeader(file, ldi);
    if (!read.transfer.complete || read.header.magic_nr != FL_AH_MAGIC) return h;
    h.present = true;
    h.timestamp = read.header.timestamp;
    h.length = read.header.length;
    h.lengthPlausible = region.holds(h.length) &&
                        region.start + FL_AH_HEADER_SIZE + static_cast<uint64_t>(h.length) <=
                            facts.deviceSize;
    if (h.lengthPlausible)
        h.checksumOk = fl::checkHistoryPayload(file, ldi, read.header).checksumMatches;
    return h;
}

// The scan on a card already opened and judged formatted; `seen` sees every block read.
void scanOn(ScanResult &r, fl::DeviceFile &file, const ScanOptions &options,
            SlotReader::Seen seen) {
    const auto &lh = r.facts.housekeeping;
    r.slots.assign(r.facts.slotsOnDevice, Slot{});
    r.slotRead.assign(r.facts.slotsOnDevice, false);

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
        r.state = r.entries.empty() ? LogState::Open : LogState::OpenNeverClosed;
        findDoubtfulEnd(r);
    }
    countEntries(r);
}

// A scratch file beside the output, without a name (it vanishes with the process): the
// payloads an open log's scan meets after its first run, which a full ring exports first.
class Spool {
public:
    explicit Spool(const std::string &besidePath) {
        const size_t slash = besidePath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : besidePath.substr(0, slash + 1);
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    bool ok() const { return fd_ >= 0 && ok_; }
    uint64_t size() const { return size_; }
    void append(const unsigned char *p, size_t n) {
        if (!ok()) return;
        ok_ = writeAll(fd_, p, n, size_);
        size_ += n;
    }
    // Copies bytes [from, from + n) of the file at descriptor `src` to the spool's end.
    bool appendFrom(int src, uint64_t n) {
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = 0; at < n && ok();) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - at));
            if (!readAll(src, buf.data(), k, at)) return false;
            append(buf.data(), k);
            at += k;
        }
        return ok();
    }
    // Hands the spool to `out` piece by piece.
    bool copyTo(OutputFile &out) {
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = 0; at < size_;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at));
            if (!readAll(fd_, buf.data(), k, at) || !out.append(buf.data(), k)) return false;
            at += k;
        }
        return true;
    }

private:
    static constexpr size_t kPiece = size_t{1} << 20;
    static bool writeAll(int fd, const unsigned char *p, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t k = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    static bool readAll(int fd, unsigned char *p, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t k = ::pread(fd, p + done, n - done, static_cast<off_t>(at + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = true;
    uint64_t size_ = 0;
};

// Writes the payloads of an export while the scan reads them. A closed log is read in export
// order, so each sound payload goes straight out. An open log is read in slot order before its
// order is known: the run from slot 0 (the whole log unless the ring wrapped) goes straight
// out, what follows it to the spool; a full ring's order is then the spool, then the run.
class PassWriter {
public:
    PassWriter(ExportResult &x, OutputFile &out, bool open, Spool *spool)
        : x_(x), out_(out), open_(open), spool_(spool), start_(x.scan.facts.housekeeping.start_time) {}

    void see(uint32_t slot, const Slot &s, const unsigned char *block) {
        const bool candidate = isCandidate(s, start_);
        if (!open_) {
            if (s.state == SlotState::Sound) write(slot, s, block);
            return;
        }
        if (inRun_) {
            if (candidate && s.timestamp >= last_) {
                last_ = s.timestamp;
                write(slot, s, block);
                return;
            }
            if (isDamage(s) || s.state == SlotState::Blank) return;  // damage inside the run
            inRun_ = false;
        }
        if (candidate && spool_ != nullptr) {
            spool_->append(block, s.nbytes);
            spooled_.push_back({slot, s.nbytes});
        }
    }

    struct Written {
        uint32_t slot;
        uint32_t nbytes;
    };
    const std::vector<Written> &written() const { return written_; }
    const std::vector<Written> &spooled() const { return spooled_; }
    bool failed() const { return failed_; }

private:
    void write(uint32_t slot, const Slot &s, const unsigned char *block) {
        if (failed_) return;
        if (!out_.append(block, s.nbytes)) {
            failed_ = true;
            x_.status = ReadStatus::OutputFailed;
            x_.problem = out_.problem();
            x_.outputIncomplete = true;
            x_.partialBytes = out_.transferred();
            x_.partialPath = out_.writingPath();
            return;
        }
        written_.push_back({slot, s.nbytes});
    }

    ExportResult &x_;
    OutputFile &out_;
    bool open_;
    Spool *spool_;
    myTime_t start_;
    myTime_t last_ = 0;
    bool inRun_ = true;
    bool failed_ = false;
    std::vector<Written> written_;
    std::vector<Written> spooled_;
};

// True when `got` lists exactly the slots of `want`, in order.
bool sameSlots(const std::vector<PassWriter::Written> &got, const std::vector<uint32_t> &want,
               size_t from = 0) {
    if (from + got.size() > want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].slot != want[from + i]) return false;
    return true;
}

// The old way, for an output that cannot be written again (a pipe) or an order the pass could
// not foresee: every sound entry read again, in export order, and checked again.
void copyAgain(ExportResult &x, fl::DeviceFile &file, OutputFile &out,
               const ScanOptions &options) {
    const logDevInfo_s ldi = x.scan.facts.housekeeping.ldi;
    std::vector<unsigned char> block(ldi.bs);
    uint64_t done = 0;
    for (size_t i = 0; i < x.scan.entries.size(); ++i) {
        const LogEntry &e = x.scan.entries[i];
        if (x.scan.doubtfulEnd && i == x.scan.doubtfulFrom) x.doubtfulFromByte = x.bytesWritten;
        if (e.state != SlotState::Sound) continue;
        const Slot now = readSlot(file, ldi, e.slot, block);
        if (options.progress) options.progress(++done * ldi.bs, x.scan.sound * ldi.bs);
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
            return;
        }
        x.bytesWritten += now.nbytes;
        ++x.entriesWritten;
    }
}

}  // namespace

DeviceFacts readDeviceFacts(const std::string &device) {
    fl::DeviceFile file = openForReading(device);
    return factsOn(device, file);
}

CardInfo inspectCard(const std::string &device) {
    CardInfo c;
    fl::DeviceFile file = openForReading(device);
    c.facts = factsOn(device, file);
    if (c.facts.status != ReadStatus::Ok) return c;
    if (c.facts.closed) {
        c.state = LogState::Closed;
    } else if (c.facts.slotsOnDevice > 0) {
        c.state = glanceOpenLog(file, c.facts, c.stateNeedsScan);
    }
    c.history = readHistory(file, c.facts);
    return c;
}

ScanResult scanLog(const std::string &device, const ScanOptions &options) {
    ScanResult r;
    fl::DeviceFile file = openForReading(device);
    r.facts = factsOn(device, file);
    if (r.facts.status != ReadStatus::Ok) return r;
    scanOn(r, file, options, {});
    return r;
}

ExportResult exportLog(const std::string &device, OutputFile &out, const ScanOptions &options) {
    ExportResult x;
    fl::DeviceFile file = openForReading(device);
    x.scan.facts = factsOn(device, file);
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
    ScanOptions scanOptions = options;
    scanOptions.wholeArea = false;
    const bool open = !x.scan.facts.closed;
    bool doubtPlaced = false;  // doubtfulFromByte set while copying again
    if (open && !out.rewindable()) {
        // An open log's order is known only after the scan, and a pipe cannot be written again.
        scanOn(x.scan, file, scanOptions, {});
        copyAgain(x, file, out, options);
        doubtPlaced = true;
    } else {
        Spool spool(out.writingPath());
        PassWriter pass(x, out, open, open ? &spool : nullptr);
        scanOn(x.scan, file, scanOptions,
               [&pass](uint32_t slot, const Slot &s, const unsigned char *block) {
                   pass.see(slot, s, block);
               });
        std::vector<uint32_t> order;  // the slots of the sound entries, in export order
        for (const LogEntry &e : x.scan.entries)
            if (e.state == SlotState::Sound) order.push_back(e.slot);
        const auto &run = pass.written();
        const auto &later = pass.spooled();
        auto count = [&](const std::vector<PassWriter::Written> &w) {
            for (const auto &e : w) {
                x.bytesWritten += e.nbytes;
                ++x.entriesWritten;
            }
        };
        if (pass.failed()) {
            // The output holds the run up to the failed write: whole entries of the export's
            // beginning when the run is where the export begins, otherwise nothing is kept.
            if (sameSlots(run, order)) {
                count(run);
            } else if (out.rewind()) {
                x.partialBytes = 0;
            }
        } else if (run.size() == order.size() && sameSlots(run, order)) {
            count(run);
        } else if (!later.empty() && run.size() + later.size() == order.size() &&
                   sameSlots(later, order) && sameSlots(run, order, later.size()) && spool.ok()) {
            // A full ring: the spooled entries come first. The run is copied back from the
            // output behind them, and the whole is written again in that order.
            uint64_t runBytes = 0;
            for (const auto &e : run) runBytes += e.nbytes;
            const int fd = ::open(out.writingPath().c_str(), O_RDONLY | O_CLOEXEC);
            const bool copied = fd >= 0 && spool.appendFrom(fd, runBytes);
            if (fd >= 0) ::close(fd);
            if (copied && out.rewind() && spool.copyTo(out)) {
                count(later);
                count(run);
            } else if (x.status == ReadStatus::Ok) {
                x.status = ReadStatus::OutputFailed;
                x.problem = out.problem().empty() ? "writing " + out.writingPath() + " failed"
                                                  : out.problem();
                x.outputIncomplete = true;
                x.partialPath = out.writingPath();
            }
        } else if (out.rewind()) {
            copyAgain(x, file, out, options);
            doubtPlaced = true;
        } else {
            x.status = ReadStatus::OutputFailed;
            x.problem = out.problem();
            x.outputIncomplete = true;
            x.partialPath = out.writingPath();
        }
    }
    // Where the doubtful entries begin in the output, once the output reaches them.
    if (x.scan.doubtfulEnd && !doubtPlaced) {
        uint64_t at = 0, before = 0;
        for (size_t i = 0; i < x.scan.entries.size() && i < x.scan.doubtfulFrom; ++i)
            if (x.scan.entries[i].state == SlotState::Sound) {
                at += x.scan.entries[i].nbytes;
                ++before;
            }
        if (x.entriesWritten >= before) x.doubtfulFromByte = at;
    }
    if (x.status != ReadStatus::Ok) return x;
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
