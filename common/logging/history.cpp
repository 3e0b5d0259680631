// The aircraft history record and the flight hours record stored in it.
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
#include <ctime>
#include <limits>
#include <vector>

#include "CRC32.h"
#include "device_file.h"
#include "device_open.h"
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

// The region's first byte. Both factors are 32-bit, so the product always fits in 64 bits.
uint64_t regionStart(const logDevInfo &ldi) { return uint64_t{ldi.ah_startblock} * ldi.bs; }

// nullptr when the history record of this geometry sits at a position that can be addressed;
// otherwise the reason, for a report. The geometry usually comes from the housekeeping record on
// the device, which may be damaged, so nothing is assumed.
const char *regionProblem(const logDevInfo &ldi) {
    if (ldi.bs == 0) return "invalid geometry: block size is 0, no aircraft history region";
    // Every record an int32 length can describe must end at an offset pread/pwrite can take.
    constexpr uint64_t kLargestRecord =
        fl::kHistoryHeaderSize + uint64_t{std::numeric_limits<int32_t>::max()};
    if (regionStart(ldi) > uint64_t{std::numeric_limits<int64_t>::max()} - kLargestRecord)
        return "invalid geometry: aircraft history region lies beyond the largest device offset";
    return nullptr;
}

// True when `nbytes` of payload fit in the region after the header. A negative count never fits.
// Computed in 64 bits: ah_blocks * bs can exceed 32 bits.
bool payloadFits(const logDevInfo &ldi, int32_t nbytes) {
    const uint64_t regionBytes = uint64_t{ldi.ah_blocks} * ldi.bs;
    return nbytes >= 0 && fl::kHistoryHeaderSize + static_cast<uint64_t>(nbytes) <= regionBytes;
}

// True when the bytes [start, start + count) overlap the 120-byte housekeeping record. A damaged
// or hand-made geometry must not let the history writer destroy the record that holds the
// device's geometry.
bool overlapsHousekeeping(const logDevInfo &ldi, uint64_t start, uint64_t count) {
    const uint64_t lhStart = uint64_t{ldi.lh_startblock} * ldi.bs;
    return start < lhStart + fl::kHousekeepingSize && lhStart < start + count;
}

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
bool regionUsable(const char *label, const logDevInfo &ldi) {
    if (const char *why = regionProblem(ldi)) {
        displayLoggerError(label, why, fl::kError);
        return false;
    }
    return true;
}

int writeHistory(const char *device, const logDevInfo *ldi, int32_t nbytes, const char *buffer) {
    if (!pointersPresent(kWriteLabel, device, ldi, buffer)) return -1;
    // The capacity test comes first: a region of no bytes (block size 0 included) holds no
    // payload, which is what the writer has always said about it.
    if (!payloadFits(*ldi, nbytes)) {
        displayLoggerError(kWriteLabel, "buffer too large for disk ", fl::kError);
        return -1;
    }
    if (!regionUsable(kWriteLabel, *ldi)) return -1;
    const size_t payloadSize = static_cast<size_t>(nbytes);
    const size_t recordSize = fl::kHistoryHeaderSize + payloadSize;
    const uint64_t start = regionStart(*ldi);
    if (overlapsHousekeeping(*ldi, start, recordSize)) {
        displayLoggerError(kWriteLabel,
                           "invalid geometry: aircraft history record would overwrite the "
                           "housekeeping record",
                           fl::kError);
        return -1;
    }

    logAircraftHistory header{};
    header.magic_nr = FL_AH_MAGIC;
    header.timestamp = static_cast<myTime_t>(fl::currentTime());
    header.length = nbytes;
    unsigned char crc[4];
    calculateCRC32(buffer, static_cast<uint32_t>(nbytes), crc);
    for (int i = 0; i < 4; ++i) header.CRCbuf[i] = crc[i];

    // Header and payload go to the device in one buffer and one positioned write. With O_SYNC
    // every write call is a round trip to the flash, and two calls would leave a window (a power
    // loss between them) in which the new header stands over the old payload; one call is one
    // request, and what the device still tears apart is caught by the CRC on the next read.
    std::vector<unsigned char> record(recordSize);
    fl::encodeHistoryHeader(header, record.data());
    if (payloadSize != 0) std::memcpy(record.data() + fl::kHistoryHeaderSize, buffer, payloadSize);

    // O_SYNC is the only thing that makes the record reach the device: no fsync follows. Never
    // O_CREAT: a device node that is not there must not turn into a regular file.
    fl::DeviceFile dev = fl::openDeviceReporting(kWriteLabel, device, O_WRONLY | O_SYNC);
    if (!dev.isOpen()) return -1;
    // A write that moves fewer bytes than the record (after the retries of the device layer)
    // fails: a record cut short must not be reported as stored.
    if (!dev.writeAt(record.data(), record.size(), static_cast<int64_t>(start))) {
        displayLoggerError(kWriteLabel, "writing history failed", fl::kError);
        return -1;
    }
    return 0;
}

// Reads `count` payload bytes at `offset` into the caller's buffer. The bytes are staged first so
// that a read that ends early (a device shorter than the record says) leaves the caller's buffer
// as it was: stale bytes must never sit under a checksum that might then match them.
bool readPayload(fl::DeviceFile &dev, int64_t offset, size_t count, char *buffer) {
    std::vector<unsigned char> staged(count);
    if (!dev.readAt(staged.data(), count, offset)) {
        displayLoggerError(kReadLabel, kReadFailed, fl::kError);
        return false;
    }
    if (count != 0) std::memcpy(buffer, staged.data(), count);
    return true;
}

int readHistory(const char *device, const logDevInfo *ldi, int32_t max_nbytes, char *buffer) {
    // Announced once per process, on the first call, before anything can fail.
    if (!gCRCScratchAnnounced) {
        gCRCScratchAnnounced = true;
        displayLoggerError(kReadLabel, "allocated CRC memory", fl::kTagged);
    }
    if (!pointersPresent(kReadLabel, device, ldi, buffer) || !regionUsable(kReadLabel, *ldi))
        return -1;
    if (max_nbytes < 0) {
        displayLoggerError(kReadLabel, "negative buffer size passed, nothing read", fl::kError);
        return -1;
    }

    fl::DeviceFile dev = fl::openDeviceReporting(kReadLabel, device, O_RDONLY);
    if (!dev.isOpen()) return -1;
    const int64_t start = static_cast<int64_t>(regionStart(*ldi));
    unsigned char headerBytes[fl::kHistoryHeaderSize];
    if (!dev.readAt(headerBytes, sizeof headerBytes, start)) {
        displayLoggerError(kReadLabel, kReadFailed, fl::kError);
        return -1;
    }
    logAircraftHistory_s header{};
    fl::decodeHistoryHeader(headerBytes, header);
    if (header.magic_nr != FL_AH_MAGIC) {
        displayLoggerError(kReadLabel, "magic numbers differ, not an aircraft history entry",
                           fl::kError);
        return -1;
    }
    // The length is not covered by the CRC; a negative one is damage, never a byte count.
    if (header.length < 0) {
        displayLoggerError(kReadLabel,
                           "stored payload length is negative, aircraft history header damaged",
                           fl::kError);
        return -1;
    }
    const int64_t payloadAt = start + static_cast<int64_t>(fl::kHistoryHeaderSize);
    if (header.length > max_nbytes) {
        // Only the first max_nbytes bytes are delivered; their CRC cannot be checked.
        displayLoggerError(kReadLabel, "input buffer not large enough ... not reading all data",
                           fl::kWarning);
        if (!readPayload(dev, payloadAt, static_cast<size_t>(max_nbytes), buffer)) return -1;
        return 1;
    }
    const size_t length = static_cast<size_t>(header.length);
    if (!readPayload(dev, payloadAt, length, buffer)) return -1;

    calculateCRC32(buffer, static_cast<uint32_t>(length), gCRCScratch);
    const unsigned char stored[4] = {header.CRCbuf[0], header.CRCbuf[1], header.CRCbuf[2],
                                     header.CRCbuf[3]};
    if (compare32bit(gCRCScratch, stored) != 0) {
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
