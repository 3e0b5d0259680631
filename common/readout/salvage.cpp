#include "salvage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "geometry_check.h"
#include "geometry_probe.h"
#include "housekeeping_core.h"
#include "record_codec.h"
#include "salvage_slot.h"
#include "scratch_file.h"

namespace flashlog {

namespace {

std::string systemText(int error) {
    return error != 0 ? std::strerror(error) : "the device ended early";
}

// Each sound entry's slot, length and time, 16 bytes in slot order beside the payloads.
constexpr size_t kMetaSize = 16;

struct Scratch {
    std::unique_ptr<fl::DeviceFile> payloads;
    std::unique_ptr<fl::DeviceFile> metas;
    uint64_t payloadBytes = 0;
};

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
    switch (hk.status) {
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


// The one pass: every slot read once, each sound entry's payload and its slot, length and time
// kept in the scratch files, the runs in slot order.
bool readSlots(fl::DeviceFile &dev, const SalvageOptions &options, const RecordLog &log,
               Scratch &scratch, SalvageResult &r, std::vector<SalvageRun> &runs) {
    const logDevInfo_s &g = r.geometry;
    std::vector<unsigned char> block;
    bool runOpen = false;
    for (uint32_t s = 0; s < r.slotsOnDevice; ++s) {
        const SalvageSlot slot = readSalvageSlot(dev, g, s, block);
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
            run.pieces[0] = {r.soundEntries, 0, scratch.payloadBytes};
            run.pieceCount = 1;
            runs.push_back(run);
        }
        SalvageRun &run = runs.back();
        run.lastSlot = s;
        run.lastTime = slot.time;
        ++run.entries;
        ++run.pieces[0].entries;
        run.bytes += slot.length;
        unsigned char meta[kMetaSize];
        fl::putU32(meta, s);
        fl::putU32(meta + 4, slot.length);
        fl::putI64(meta + 8, slot.time);
        // Finding the runs alone keeps no payload.
        if (scratch.payloads &&
            (!scratch.payloads->append(block.data(), slot.length) ||
             !scratch.metas->append(meta, sizeof meta))) {
            r.status = SalvageStatus::ScratchFailed;
            r.problem = "writing the scratch file in " + options.scratchDirectory +
                        " failed: " + std::strerror(scratch.payloads->error() != 0
                                                        ? scratch.payloads->error()
                                                        : scratch.metas->error());
            return false;
        }
        scratch.payloadBytes += slot.length;
        ++r.soundEntries;
        runOpen = true;
    }
    return true;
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
            last.pieces[last.pieceCount++] = first.pieces[0];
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
        const bool throughZero = run.pieceCount == 2;
        const bool starts = run.firstSlot == log.oldest || throughZero;
        if (!starts || run.firstTime < log.start) continue;
        run.current = true;
        if (!throughZero) run.firstEntry = 0;
        break;
    }
    return runs;
}

// Copies the payloads from the scratch file into the output, run by run.
void copyRuns(Scratch &scratch, OutputFile &output, const SalvageOptions &options,
              SalvageResult &r) {
    std::vector<unsigned char> payload(r.geometry.bs);
    const auto failed = [&](SalvageStatus status, const std::string &problem) {
        r.status = status;
        r.problem = problem;
        r.outputIncomplete = true;
        r.partialPath = output.writingPath();
    };
    for (size_t ri = 0; ri < r.runs.size(); ++ri) {
        const SalvageRun &run = r.runs[ri];
        uint64_t inRun = 0;
        for (size_t p = 0; p < run.pieceCount; ++p) {
            const SalvageRun::Piece &piece = run.pieces[p];
            uint64_t at = piece.scratchOffset;
            for (uint64_t k = 0; k < piece.entries; ++k, ++inRun) {
                unsigned char meta[kMetaSize];
                SalvagedEntry e;
                if (!scratch.metas->readAt(meta, sizeof meta,
                                           static_cast<int64_t>((piece.firstIndex + k) * kMetaSize))) {
                    failed(SalvageStatus::ScratchFailed,
                           "reading the scratch file failed: " +
                               systemText(scratch.metas->error()));
                    return;
                }
                e.slot = fl::getU32(meta);
                e.length = fl::getU32(meta + 4);
                e.time = fl::getI64(meta + 8);
                if (e.length > 0 &&
                    !scratch.payloads->readAt(payload.data(), e.length, static_cast<int64_t>(at))) {
                    failed(SalvageStatus::ScratchFailed,
                           "reading the scratch file failed: " +
                               systemText(scratch.payloads->error()));
                    return;
                }
                at += e.length;
                if (!output.append(payload.data(), e.length)) {
                    failed(SalvageStatus::OutputFailed, output.problem());
                    return;
                }
                if (run.firstEntry) e.entry = *run.firstEntry + inRun;
                e.offset = r.bytesWritten;
                e.run = ri + 1;
                r.bytesWritten += e.length;
                ++r.entriesWritten;
                if (options.entryWritten && !options.entryWritten(e)) {
                    failed(SalvageStatus::IndexFailed,
                           options.indexProblem ? options.indexProblem() : "writing the index failed");
                    return;
                }
            }
        }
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
    Scratch scratch;
    if (output != nullptr) {
        scratch.payloads = openScratchFile(options.scratchDirectory);
        scratch.metas = openScratchFile(options.scratchDirectory);
    }
    if (output != nullptr && (!scratch.payloads->isOpen() || !scratch.metas->isOpen())) {
        r.status = SalvageStatus::ScratchFailed;
        r.problem = "cannot create a scratch file in " + options.scratchDirectory + ": " +
                    std::strerror(scratch.payloads->isOpen() ? scratch.metas->error()
                                                             : scratch.payloads->error());
        return r;
    }
    const RecordLog log = recordLog(r);
    std::vector<SalvageRun> slotRuns;
    if (!readSlots(dev, options, log, scratch, r, slotRuns)) return r;
    r.runs = orderRuns(std::move(slotRuns), log, r);
    // Nothing to write: the output is not touched.
    if (r.soundEntries == 0 || output == nullptr) return r;
    if (!output->open()) {
        r.status = SalvageStatus::OutputFailed;
        r.problem = output->problem();
        return r;
    }
    copyRuns(scratch, *output, options, r);
    return r;
}

}  // namespace flashlog
