// The aircraft history record and the flight hours record stored in it, the C operations: they
// check their arguments, open the device, let the core (history_core) do the work and turn its
// outcome into the reports.
//
// The record lives at byte ah_startblock * bs and is one 20-byte header (magic 5678, time of
// writing, payload length, CRC-32 of the payload; see record_codec.h) followed at once by the
// payload. There is one record per device; writing replaces it. Formatting and opening or closing
// the log never touch the region, so the record (above all the aircraft's flight hours) outlives
// every log.
//
// The CRC covers the payload only. A header whose length or CRC no longer matches the payload
// (a write cut short by a power loss, a worn cell) shows up on the next read as a CRC warning or
// a failure, never as a clean result.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CRC32.h"
#include "device_file.h"
#include "device_open.h"
#include "geometry.h"
#include "history_core.h"
#include "record_codec.h"
#include "reporter.h"

namespace {

constexpr const char *kWriteLabel = "logWriteAircraftHistory";
constexpr const char *kReadLabel = "logReadAircraftHistory";

constexpr const char *kReadFailed = "reading history failed";

// The reader's computed CRC. The device format promises a process-wide scratch buffer created on
// the reader's first call and kept for the life of the process; a static array is that buffer,
// and it cannot fail to be there. Readers must not run concurrently.
unsigned char gCRCScratch[4];
bool gCRCScratchAnnounced = false;

// The device path and both pointers present; false after a report under the caller's label.
bool pointersPresent(const char *label, const char *device, const logDevInfo *ldi,
                     const void *buffer) {
    if (device == nullptr || ldi == nullptr || buffer == nullptr) {
        displayLoggerError(label, "NULL Pointer passed", fl::kError);
        return false;
    }
    return true;
}

// A region that can be addressed; false after a report under the caller's label.
bool regionUsable(const char *label, const logDevInfo_s &ldi) {
    if (const char *why = fl::historyRegionProblem(ldi)) {
        displayLoggerError(label, why, fl::kError);
        return false;
    }
    return true;
}

int writeHistory(const char *device, const logDevInfo *caller_ldi, int32_t nbytes,
                 const char *buffer) {
    if (!pointersPresent(kWriteLabel, device, caller_ldi, buffer)) return -1;
    const logDevInfo_s ldi = fl::snapshotOf(*caller_ldi);
    // The capacity test comes first: a region of no bytes (block size 0 included) holds no
    // payload, which is what the writer has always said about it.
    if (!fl::historyRegion(ldi).holds(nbytes)) {
        displayLoggerError(kWriteLabel, "buffer too large for disk ", fl::kError);
        return -1;
    }
    if (!regionUsable(kWriteLabel, ldi)) return -1;
    const size_t payloadSize = static_cast<size_t>(nbytes);
    if (fl::historyOverlapsHousekeeping(ldi, fl::kHistoryHeaderSize + payloadSize)) {
        displayLoggerError(kWriteLabel,
                           "invalid geometry: aircraft history record would overwrite the "
                           "housekeeping record",
                           fl::kError);
        return -1;
    }

    logAircraftHistory_s header{};
    header.magic_nr = FL_AH_MAGIC;
    header.timestamp = static_cast<myTime_t>(fl::currentTime());
    header.length = nbytes;
    unsigned char crc[4];
    calculateCRC32(buffer, static_cast<uint32_t>(nbytes), crc);
    for (int i = 0; i < 4; ++i) header.CRCbuf[i] = crc[i];
    const std::vector<unsigned char> record = fl::encodeHistoryRecord(header, buffer, payloadSize);

    // O_SYNC is the only thing that makes the record reach the device: no fsync follows. Never
    // O_CREAT: a device node that is not there must not turn into a regular file.
    fl::DeviceFile dev = fl::openDeviceReporting(kWriteLabel, device, O_WRONLY | O_SYNC);
    if (!dev.isOpen()) return -1;
    if (!fl::writeHistoryRecord(dev, ldi, record).complete) {
        displayLoggerError(kWriteLabel, "writing history failed", fl::kError);
        return -1;
    }
    return 0;
}

// Reads `count` payload bytes into the caller's buffer. The bytes are staged first so that a
// read that ends early (a device shorter than the record says) leaves the caller's buffer as it
// was: stale bytes must never sit under a checksum that might then match them. The staging is
// no larger than the caller's own buffer.
bool readPayload(fl::DeviceFile &dev, const logDevInfo_s &ldi, size_t count, char *buffer) {
    std::vector<unsigned char> staged(count);
    if (!dev.readAt(staged.data(), count, fl::historyPayloadOffset(ldi))) {
        displayLoggerError(kReadLabel, kReadFailed, fl::kError);
        return false;
    }
    if (count != 0) std::memcpy(buffer, staged.data(), count);
    return true;
}

int readHistory(const char *device, const logDevInfo *caller_ldi, int32_t max_nbytes,
                char *buffer) {
    // Announced once per process, on the first call, before anything can fail.
    if (!gCRCScratchAnnounced) {
        gCRCScratchAnnounced = true;
        displayLoggerError(kReadLabel, "allocated CRC memory", fl::kTagged);
    }
    if (!pointersPresent(kReadLabel, device, caller_ldi, buffer)) return -1;
    const logDevInfo_s ldi = fl::snapshotOf(*caller_ldi);
    if (!regionUsable(kReadLabel, ldi)) return -1;
    if (max_nbytes < 0) {
        displayLoggerError(kReadLabel, "negative buffer size passed, nothing read", fl::kError);
        return -1;
    }

    fl::DeviceFile dev = fl::openDeviceReporting(kReadLabel, device, O_RDONLY);
    if (!dev.isOpen()) return -1;
    const fl::HistoryHeaderRead h = fl::readHistoryHeader(dev, ldi);
    switch (h.status) {
        case fl::HistoryHeaderStatus::IoError:
            displayLoggerError(kReadLabel, kReadFailed, fl::kError);
            return -1;
        case fl::HistoryHeaderStatus::BadMagic:
            displayLoggerError(kReadLabel, "magic numbers differ, not an aircraft history entry",
                               fl::kError);
            return -1;
        case fl::HistoryHeaderStatus::NegativeLength:
            displayLoggerError(kReadLabel,
                               "stored payload length is negative, aircraft history header damaged",
                               fl::kError);
            return -1;
        case fl::HistoryHeaderStatus::Ok: break;
    }
    if (h.header.length > max_nbytes) {
        // Only the first max_nbytes bytes are delivered; their CRC cannot be checked.
        displayLoggerError(kReadLabel, "input buffer not large enough ... not reading all data",
                           fl::kWarning);
        if (!readPayload(dev, ldi, static_cast<size_t>(max_nbytes), buffer)) return -1;
        return 1;
    }
    const size_t length = static_cast<size_t>(h.header.length);
    if (!readPayload(dev, ldi, length, buffer)) return -1;
    if (!fl::historyChecksumMatches(h.header, reinterpret_cast<const unsigned char *>(buffer),
                                    length, gCRCScratch)) {
        displayLoggerError(kReadLabel, "CRC differs in aircraft history ... flash damaged ?",
                           fl::kWarning);
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" int logWriteAircraftHistory(const char *device, const logDevInfo *ldi, int32_t nbytes,
                                       const char *buffer) {
    return fl::runGuarded(kWriteLabel, [&] { return writeHistory(device, ldi, nbytes, buffer); });
}

extern "C" int logReadAircraftHistory(const char *device, const logDevInfo *ldi,
                                      int32_t max_nbytes, char *buffer) {
    return fl::runGuarded(kReadLabel,
                          [&] { return readHistory(device, ldi, max_nbytes, buffer); });
}

// Flight hours travel as their 16-byte little-endian encoding, never as the host's struct bytes.
extern "C" int logWriteFlightHours(const char *device, const logDevInfo *ldi,
                                   const logFlightHours *FH) {
    return fl::runGuarded(kWriteLabel, [&] {
        unsigned char bytes[fl::kFlightHoursSize];
        if (FH != nullptr) fl::encodeFlightHours(*FH, bytes);
        const char *payload = FH != nullptr ? reinterpret_cast<const char *>(bytes) : nullptr;
        return writeHistory(device, ldi, static_cast<int32_t>(sizeof bytes), payload);
    });
}

extern "C" int logReadFlightHours(const char *device, const logDevInfo *ldi, logFlightHours *FH) {
    return fl::runGuarded(kReadLabel, [&] {
        // The local bytes start as the caller's record, so that whatever the device does not
        // deliver (a shorter stored payload) keeps its value, as with any other read buffer.
        unsigned char bytes[fl::kFlightHoursSize] = {};
        if (FH != nullptr) fl::encodeFlightHours(*FH, bytes);
        char *target = FH != nullptr ? reinterpret_cast<char *>(bytes) : nullptr;
        const int rc = readHistory(device, ldi, static_cast<int32_t>(sizeof bytes), target);
        // 0: the record; 1: its first 16 bytes, or bytes under a CRC that differs. The caller
        // gets them with the warning. -1: *FH untouched.
        if (rc != -1) fl::decodeFlightHours(bytes, *FH);
        return rc;
    });
}
