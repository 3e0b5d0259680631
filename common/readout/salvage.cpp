#include "salvage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "entry_digests.h"
#include "geometry_check.h"
#include "geometry_probe.h"
#include "housekeeping_core.h"
#include "payload_writer.h"
#include "salvage_slot.h"
#include "record_codec.h"
#include "scan_internal.h"
#include "slot_pass.h"

namespace flashlog {

namespace {

std::string systemText(int error) {
    return error != 0 ? std::strerror(error) : "the device ended early";
}

// What the record tells about the current log, when salvage reads through its geometry.
struct RecordLog {
    bool tells = false;
    bool closed = false;
    uint64_t count = 0;
    myTime_t start = 0;
    uint32_t oldest = 0;  // slot of the log's oldest entry (closed, or open and not wrapped)
};

RecordLog recordLog(const SalvageResult &r) {
    RecordLog log;
    if (!r.recordUsable || r.source != GeometrySource::Stored) return log;
    const auto &lh = r.record;
    const uint64_t slots = r.geometry.le_total;
    log.tells = true;
    log.start = lh.start_time;
    log.closed = lh.closed == 1 && lh.nr_entries != 0xFFFFFFFFu;
    log.count = lh.nr_entries;
    if (log.closed && log.count > slots) log.oldest = static_cast<uint32_t>(log.count % slots);
    return log;
}

// True when a run must not continue from the slot before `slot` into `slot`, whatever the
// times: a closed log's count marks where it starts and ends, and where the record's log starts
// its start time separates it from an earlier log's entries before it (a full ring of an older
// log whose first slots a newer log overwrote).
bool boundaryBefore(const RecordLog &log, uint32_t slot, uint32_t slots, myTime_t before,
                    myTime_t at) {
    if (!log.tells) return false;
    if (slot == log.oldest && before < log.start && at >= log.start) return true;
    if (!log.closed || log.count == 0) return false;
    return slot == log.oldest || slot == log.count % slots;
}

bool chooseGeometry(fl::DeviceFile &dev, const SalvageOptions &options, SalvageResult &r) {
    const fl::HousekeepingRead hk = fl::readHousekeepingRecord(dev);
    r.record = hk.record;
    StoredGeometryCheck check;
    if (options.map && !options.map->finished(0, fl::kHousekeepingSize)) {
        r.recordProblem = "the image's map marks the housekeeping record as not read";
    } else switch (hk.status) {
        case fl::HousekeepingStatus::Ok:
            check = checkStoredGeometry(hk.record.ldi);
            r.recordProblem = check.problem;
            break;
        case fl::HousekeepingStatus::BadMagic:
            r.recordProblem = "no housekeeping record (magic number " +
                              std::to_string(hk.record.magic_nr) + ", expected " +
                              std::to_string(FL_LH_MAGIC) + ")";
            break;
        case fl::HousekeepingStatus::IoError:
            r.recordProblem = "reading the housekeeping record failed: " +
                              systemText(hk.transfer.error);
            break;
        case fl::HousekeepingStatus::ShortRead:
            r.recordProblem = "the device holds fewer bytes than a housekeeping record";
            break;
    }
    r.recordUsable = r.recordProblem.empty();
    r.status = SalvageStatus::NoGeometry;
    if (options.blockSize != 0) {
        r.source = GeometrySource::Named;
        if (const char *why = derivedGeometry(r.deviceSize, options.blockSize, r.geometry)) {
            r.problem = "block size " + std::to_string(options.blockSize) + " on " +
                        std::to_string(r.deviceSize) + " bytes: " + why;
            return false;
        }
    } else if (r.recordUsable) {
        r.source = GeometrySource::Stored;
        r.geometry = check.readBy;
        r.geometryDifferences = check.differences;
    } else {
        r.source = GeometrySource::Probed;
        const ProbeOutcome p = probeBlockSize(dev, r.deviceSize);
        if (!p.found) {
            r.problem = "the housekeeping record is unusable (" + r.recordProblem + ") and ";
            r.problem += p.tiedWith != 0
                             ? "block sizes " + std::to_string(p.blockSize) + " and " +
                                   std::to_string(p.tiedWith) + " both hold " +
                                   std::to_string(p.soundSlots) +
                                   " sound entries in the slots probed"
                             : std::string("no block size from 512 bytes to 16 MiB holds sound "
                                           "entries at its slot boundaries");
            r.problem += "; --block-size names the block size";
            return false;
        }
        derivedGeometry(r.deviceSize, p.blockSize, r.geometry);
        r.probeSound = p.soundSlots;
        r.probeSlots = p.slotsProbed;
    }
    const logDevInfo_s &g = r.geometry;
    const uint64_t areaStart = uint64_t{g.log_startblock} * g.bs;
    r.slotsOnDevice = r.deviceSize > areaStart
                          ? static_cast<uint32_t>(std::min<uint64_t>(
                                g.le_total, (r.deviceSize - areaStart) / g.bs))
                          : 0;
    r.status = SalvageStatus::Ok;
    return true;
}


// The first pass: every slot read once, the runs in slot order.
void findRuns(fl::DeviceFile &dev, const SalvageOptions &options, const RecordLog &log,
              SalvageResult &r, std::vector<SalvageRun> &runs) {
    const logDevInfo_s &g = r.geometry;
    if (r.slotsOnDevice == 0) return;
    if (options.map) r.holes = MapHoles::of(*options.map, g, r.slotsOnDevice);
    detail::SlotPass pass(dev, g, detail::withoutHoles({{0, r.slotsOnDevice}}, r.holes),
                          detail::checkingThreads(options.threads), options.readRetries);
    bool runOpen = false;
    uint32_t s = 0;
    uint64_t expected = 0;  // the slot after the last one read: a hole lies before any other
    Slot read;
    const unsigned char *block = nullptr;
    for (;;) {
        // A piece read blank throughout is counted at once (a fresh card's pieces are).
        const uint32_t blank = pass.blankAhead(read, block);
        if (blank > 0 && read.state == SlotState::Blank && pass.peek(s)) {
            runOpen = false;
            r.blankSlots += blank;
            expected = uint64_t{s} + blank;
            pass.skip(blank);
            // The bar is told each slot, as for any other.
            for (uint64_t done = s + 1; options.progress && done <= expected; ++done)
                options.progress(done * g.bs, uint64_t{r.slotsOnDevice} * g.bs);
            continue;
        }
        if (!pass.next(s, read, block)) break;
        // What the slots not read held is unknown: a run does not go on across them.
        if (s != expected) runOpen = false;
        expected = uint64_t{s} + 1;
        const SalvageSlot slot = salvageSlotOf(read);
        // The bar counts bytes of the log area, as every pass over a card does.
        if (options.progress)
            options.progress((uint64_t{s} + 1) * g.bs, uint64_t{r.slotsOnDevice} * g.bs);
        if (slot.state != SalvageSlotState::Sound) {
            runOpen = false;
            if (slot.state == SalvageSlotState::Blank) {
                ++r.blankSlots;
                continue;
            }
            ++(slot.state == SalvageSlotState::Damaged ? r.damagedSlots : r.unreadableSlots);
            if (r.firstDamagedSlots.size() < kDamagedSlotsListed) r.firstDamagedSlots.push_back(s);
            continue;
        }
        bool extend = runOpen && runs.back().lastTime <= slot.time &&
                      !boundaryBefore(log, s, g.le_total, runs.back().lastTime, slot.time);
        if (!extend && runs.size() >= kMaxRuns) extend = r.runsCapped = true;
        if (!extend) {
            SalvageRun run;
            run.firstSlot = s;
            run.firstTime = slot.time;
            runs.push_back(run);
        }
        SalvageRun &run = runs.back();
        run.lastSlot = s;
        run.lastTime = slot.time;
        ++run.entries;
        run.bytes += slot.length;
        ++r.soundEntries;
        runOpen = true;
    }
}

// A closed log's count places each of its entries: entry e lies in slot e mod slots, and the log
// holds entries count - slots (or 0) to count - 1, from the slot of the oldest on. Every run that
// starts inside those slots, stamped at or after the log's start, is the log's: the first one,
// and those after a damaged slot that split it (no run crosses the log's ends: boundaryBefore).
// Each takes its entry numbers from its first slot. With the runs capped, the last run in slot
// order took in entries from anywhere after it, so it gets no numbers.
void markClosedLogRuns(std::vector<SalvageRun> &runs, const RecordLog &log, uint32_t slots,
                       bool capped) {
    if (log.count == 0 || runs.empty()) return;
    const uint64_t firstEntry = log.count > slots ? log.count - slots : 0;
    const uint64_t slotsOfLog = log.count - firstEntry;
    const size_t numbered = capped ? runs.size() - 1 : runs.size();
    for (size_t i = 0; i < numbered; ++i) {
        SalvageRun &run = runs[i];
        const uint64_t fromOldest = (uint64_t{run.firstSlot} + slots - log.oldest) % slots;
        if (fromOldest >= slotsOfLog || run.firstTime < log.start) continue;
        run.current = true;
        run.firstEntry = firstEntry + fromOldest;
    }
}

// The runs in output order: the run ending in the last slot continues into the one starting in
// slot 0 when the times allow it (the ring wrapped), and then oldest first.
std::vector<SalvageRun> orderRuns(std::vector<SalvageRun> runs, const RecordLog &log,
                                  const SalvageResult &r) {
    const uint32_t slots = r.geometry.le_total;
    if (runs.size() >= 2 && !r.runsCapped && r.slotsOnDevice == slots) {
        const SalvageRun first = runs.front();
        SalvageRun &last = runs.back();
        if (first.firstSlot == 0 && last.lastSlot == slots - 1 &&
            last.lastTime <= first.firstTime &&
            !boundaryBefore(log, 0, slots, last.lastTime, first.firstTime)) {
            last.lastSlot = first.lastSlot;
            last.entries += first.entries;
            last.bytes += first.bytes;
            last.lastTime = first.lastTime;
            runs.erase(runs.begin());
        }
    }
    if (log.closed) markClosedLogRuns(runs, log, slots, r.runsCapped);
    std::stable_sort(runs.begin(), runs.end(), [](const SalvageRun &a, const SalvageRun &b) {
        return a.firstTime < b.firstTime;
    });
    if (!log.tells || log.closed) return runs;
    // The current log, never closed: the run that starts where the record puts its oldest
    // entry (a full ring: the run through slot 0), stamped at or after its start.
    for (SalvageRun &run : runs) {
        const bool throughZero = run.throughZero();
        const bool starts = run.firstSlot == log.oldest || throughZero;
        if (!starts || run.firstTime < log.start) continue;
        run.current = true;
        if (!throughZero) run.firstEntry = 0;
        break;
    }
    return runs;
}

// The slots of the runs, in output order: a run through slot 0 is two spans.
std::vector<detail::SlotSpan> runSpans(const std::vector<SalvageRun> &runs, uint32_t slots) {
    std::vector<detail::SlotSpan> spans;
    for (const SalvageRun &run : runs) {
        const uint32_t end = run.throughZero() ? slots : run.lastSlot + 1;
        spans.push_back({run.firstSlot, end - run.firstSlot});
        if (run.throughZero()) spans.push_back({0, run.lastSlot + 1});
    }
    return spans;
}

// The second pass: the runs' slots read again in output order, each sound payload written
// once. A run holds sound entries only (the capped last run passes over other slots), so a
// slot of a run that no longer reads sound, or a run whose count or bytes differ from the first
// pass's, means the card read differently: the output is not the salvage the counts tell of.
void writeRuns(fl::DeviceFile &dev, OutputFile &output, const SalvageOptions &options,
               SalvageResult &r) {
    const auto failed = [&](SalvageStatus status, const std::string &problem) {
        r.status = status;
        r.problem = problem;
        r.outputIncomplete = true;
        r.partialPath = output.writingPath();
    };
    const auto changed = [&](uint32_t slot) {
        failed(SalvageStatus::ReadChanged,
               "slot " + std::to_string(slot) +
                   " read differently the second time (a failing card?); " +
                   output.writingPath() + " holds the salvage up to there");
    };
    // Counted, and shown to the index, once its payload is in the output.
    PayloadWriter<SalvagedEntry> writer(output, [&](const SalvagedEntry &e) {
        r.bytesWritten += e.length;
        ++r.entriesWritten;
        return !options.entryWritten || options.entryWritten(e);
    });
    const auto writeFailed = [&] {
        if (writer.stopped())
            failed(SalvageStatus::IndexFailed,
                   options.indexProblem ? options.indexProblem() : "writing the index failed");
        else
            failed(SalvageStatus::OutputFailed, output.problem());
    };
    const uint32_t slots = r.geometry.le_total;
    detail::SlotPass pass(dev, r.geometry, runSpans(r.runs, slots),
                          detail::checkingThreads(options.threads), options.readRetries);
    uint64_t offset = 0;  // where the next payload goes in the output
    for (size_t ri = 0; ri < r.runs.size(); ++ri) {
        const SalvageRun &run = r.runs[ri];
        const uint64_t runSlots =
            (uint64_t{run.lastSlot} + slots - run.firstSlot) % slots + 1;
        const bool capped = r.runsCapped && run.entries != runSlots;
        uint64_t inRun = 0;
        uint64_t bytes = 0;
        for (uint64_t k = 0; k < runSlots; ++k) {
            uint32_t slot = 0;
            Slot read;
            const unsigned char *block = nullptr;
            if (!pass.next(slot, read, block)) {
                writer.flush();
                changed(run.firstSlot);
                return;
            }
            if (read.state != SlotState::Sound) {
                if (capped) continue;
                writer.flush();
                changed(slot);
                return;
            }
            SalvagedEntry e;
            e.slot = slot;
            e.time = read.timestamp;
            e.length = read.nbytes;
            if (run.firstEntry) e.entry = *run.firstEntry + inRun;
            e.offset = offset;
            e.run = ri + 1;
            if (options.digestEntries) {
                e.sha256 = EntryDigests::of(block, read.nbytes);
                if (e.sha256.empty()) {
                    writer.flush();
                    failed(SalvageStatus::IndexFailed,
                           "OpenSSL's SHA-256 of an entry's payload failed");
                    return;
                }
            }
            offset += e.length;
            bytes += e.length;
            ++inRun;
            if (!writer.add(block, read.nbytes, e)) {
                writeFailed();
                return;
            }
        }
        if (inRun != run.entries || bytes != run.bytes) {
            writer.flush();
            changed(run.lastSlot);
            return;
        }
    }
    if (!writer.flush()) {
        writeFailed();
        return;
    }
    if (!output.commit()) {
        r.status = SalvageStatus::OutputFailed;
        r.problem = output.problem() + "; the complete salvage is in " + output.writingPath();
    }
}

}  // namespace

SalvageResult salvage(const std::string &device, OutputFile &output,
                      const SalvageOptions &options) {
    return salvage(device, &output, options);
}

SalvageResult salvage(const std::string &device, OutputFile *output,
                      const SalvageOptions &options) {
    SalvageResult r;
    fl::DeviceFile dev = fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
    if (!dev.isOpen()) {
        r.problem = "cannot open " + device + ": " +
                    (dev.refusedType() != nullptr
                         ? std::string("it is ") + dev.refusedType() +
                               ", not a block device or an image file"
                         : systemText(dev.error()));
        return r;
    }
    if (!dev.size(r.deviceSize)) {
        r.problem = "cannot measure " + device + ": " + systemText(dev.error());
        return r;
    }
    if (!chooseGeometry(dev, options, r)) return r;
    const RecordLog log = recordLog(r);
    std::vector<SalvageRun> slotRuns;
    findRuns(dev, options, log, r, slotRuns);
    r.runs = orderRuns(std::move(slotRuns), log, r);
    // Nothing to write: the output is not touched.
    if (r.soundEntries == 0 || output == nullptr) return r;
    if (!output->open()) {
        r.status = SalvageStatus::OutputFailed;
        r.problem = output->problem();
        return r;
    }
    writeRuns(dev, *output, options, r);
    return r;
}

}  // namespace flashlog
