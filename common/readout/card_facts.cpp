// The facts of a card: its size, the housekeeping record and the geometry's checks, the
// aircraft history record, and what `flashlog info` sees of the log from a few slots.
#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "device_size.h"
#include "geometry_check.h"
#include "history_core.h"
#include "housekeeping_core.h"
#include "record_codec.h"
#include "scan_internal.h"

namespace flashlog {

namespace detail {

fl::DeviceFile openForReading(const std::string &device) {
    return fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
}

namespace {

// `read()` again, after the slot passes' pause, while `failed` says its read failed, at most
// `retries` more times: a card reader's error often clears on a later read.
template <class Read, class Failed>
auto readTrying(unsigned retries, const Read &read, const Failed &failed) {
    auto result = read();
    for (unsigned t = 0; t < retries && failed(result); ++t) {
        std::this_thread::sleep_for(kRetryPause);
        result = read();
    }
    return result;
}

}  // namespace

// The facts of the device `file` holds open (or failed to open).
DeviceFacts factsOn(const std::string &device, fl::DeviceFile &file, unsigned retries) {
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
    // The device holds the whole record (measured above): a short read is a failing one too.
    const fl::HousekeepingRead read = readTrying(
        retries, [&] { return fl::readHousekeepingRecord(file); },
        [](const fl::HousekeepingRead &r) {
            return r.status == fl::HousekeepingStatus::IoError ||
                   r.status == fl::HousekeepingStatus::ShortRead;
        });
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
    f.storedGeometry = read.record.ldi;
    const StoredGeometryCheck check = checkStoredGeometry(f.storedGeometry);
    f.geometryDifferences = check.differences;
    f.status = ReadStatus::UnusableGeometry;
    if (!check.problem.empty()) {
        f.problem = check.problem;
        return f;
    }
    // From here on every slot is read by the derived geometry.
    f.housekeeping.ldi = check.readBy;
    const logDevInfo_s &ldi = f.housekeeping.ldi;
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
    f.geometryDerived = check.differences.empty();
    return f;
}

// The history header and, for a plausible length, the payload's checksum, read in bounded
// pieces on the open device.
HistoryInfo readHistory(fl::DeviceFile &file, const DeviceFacts &facts, unsigned retries) {
    HistoryInfo h;
    const logDevInfo_s &ldi = facts.housekeeping.ldi;
    if (fl::historyRegionProblem(ldi) != nullptr) return h;
    const fl::HistoryRegion region = fl::historyRegion(ldi);
    if (region.start + FL_AH_HEADER_SIZE > facts.deviceSize) return h;
    const fl::HistoryHeaderRead read = readTrying(
        retries, [&] { return fl::readHistoryHeader(file, ldi); },
        [](const fl::HistoryHeaderRead &r) { return !r.transfer.complete; });
    h.unreadable = !read.transfer.complete;
    if (!read.transfer.complete || read.header.magic_nr != FL_AH_MAGIC) return h;
    h.present = true;
    h.timestamp = read.header.timestamp;
    h.length = read.header.length;
    h.lengthPlausible = region.holds(h.length) &&
                        region.start + FL_AH_HEADER_SIZE + static_cast<uint64_t>(h.length) <=
                            facts.deviceSize;
    if (h.lengthPlausible) {
        const fl::HistoryPayloadCheck payload = readTrying(
            retries, [&] { return fl::checkHistoryPayload(file, ldi, read.header); },
            [](const fl::HistoryPayloadCheck &c) { return !c.transfer.complete; });
        h.checksumOk = payload.checksumMatches;
        h.unreadable = !payload.transfer.complete;
    }
    return h;
}

// An open log's state from its first slots, judged as the scan judges them (see planOpenLog),
// so that info and verify agree. Slot 0 decides unless it reads blank (a fresh card, or a
// wrapped ring whose newest entry there was torn) or damaged with more damage after it: then a
// candidate in slot 1 or the last slot still decides, and otherwise only the whole area would.
LogState glanceOpenLog(fl::DeviceFile &file, const DeviceFacts &f, bool &needsScan,
                       Glance &seen) {
    needsScan = false;
    seen = {};
    const logDevInfo_s &ldi = f.housekeeping.ldi;
    const myTime_t start = f.housekeeping.start_time;
    std::vector<unsigned char> block(ldi.bs);
    // Each slot read, with what it shows of earlier logs: sound, stamped before the start.
    const auto look = [&](uint32_t slot) {
        const Slot s = readSlotRetrying(file, ldi, slot, block, kDefaultReadRetries);
        ++seen.slotsRead;
        if (s.state == SlotState::Sound && s.timestamp < start) ++seen.earlierEntries;
        return s;
    };
    const Slot first = look(0);
    if (isCandidate(first, start)) return LogState::OpenNeverClosed;
    if (first.state == SlotState::Sound) return LogState::Open;  // an older log's entry
    const uint32_t slots = f.slotsOnDevice;
    const bool fullAreaOnDevice = slots == ldi.le_total && ldi.wrap_around_mode == 1;
    if (isDamage(first)) {
        // A damaged slot 0 is an entry of the log (its first or its torn newest), unless every
        // slot of a full ring is damaged and no entry is left at all.
        if (!fullAreaOnDevice) return LogState::OpenNeverClosed;
        if (slots == 1) return LogState::Open;
        if (!isDamage(look(1))) return LogState::OpenNeverClosed;
        needsScan = true;
        return LogState::OpenNeverClosed;
    }
    // Blank: the log has entries exactly when a candidate follows somewhere.
    for (const uint32_t s : {uint32_t{1}, slots - 1})
        if (s > 0 && s < slots && isCandidate(look(s), start))
            return LogState::OpenNeverClosed;
    needsScan = slots > 1;
    return LogState::Open;
}

}  // namespace detail

using namespace detail;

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
        c.state = glanceOpenLog(file, c.facts, c.stateNeedsScan, c.glance);
    }
    c.history = readHistory(file, c.facts);
    return c;
}

}  // namespace flashlog
