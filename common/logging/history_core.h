// The aircraft history record on an open device, without a word printed: where its region lies,
// what the header holds, whether the payload's checksum matches, as data. The C operations in
// history.cpp turn these outcomes into their reports; a read-out tool uses them as they are.
#ifndef FLASH_LOGGER_HISTORY_CORE_H
#define FLASH_LOGGER_HISTORY_CORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device_file.h"
#include "flash_logger.h"

namespace fl {

// The aircraft history region of a geometry: it starts at byte ah_startblock * bs and holds
// ah_blocks * bs bytes, the 20-byte header first. Both factors of each product are 32-bit, so
// the products always fit in 64 bits.
struct HistoryRegion {
    uint64_t start = 0;
    uint64_t bytes = 0;
    // True when a payload of `nbytes` fits after the header. A negative count never fits, and a
    // region smaller than the header holds no payload at all, not even an empty one.
    bool holds(int64_t nbytes) const;
};
HistoryRegion historyRegion(const logDevInfo_s &ldi);

// nullptr when the record of this geometry sits at a position that can be addressed (a block
// size other than 0, and every record an int32 length describes ending at an offset pread and
// pwrite take); otherwise the reason, for a report. The geometry usually comes from the
// housekeeping record on the device, which may be damaged, so nothing is assumed.
const char *historyRegionProblem(const logDevInfo_s &ldi);

// True when a record of `count` bytes at the region's start would overlap the 120-byte
// housekeeping record: a damaged or hand-made geometry must not let the history writer destroy
// the record that holds the device's geometry.
bool historyOverlapsHousekeeping(const logDevInfo_s &ldi, uint64_t count);

enum class HistoryHeaderStatus {
    Ok,
    IoError,         // the read failed or the device ended early (transfer tells which)
    BadMagic,        // no record: the magic number is not 5678
    NegativeLength,  // the length field (not covered by the CRC) is negative: damage
};

struct HistoryHeaderRead {
    HistoryHeaderStatus status = HistoryHeaderStatus::IoError;
    TransferOutcome transfer;
    logAircraftHistory_s header{};  // decoded whenever all 20 bytes were read
};

// Reads the header at the region's start. The geometry must have passed historyRegionProblem().
HistoryHeaderRead readHistoryHeader(DeviceFile &dev, const logDevInfo_s &ldi);

// Byte offset of the payload: right after the header.
int64_t historyPayloadOffset(const logDevInfo_s &ldi);

// The largest piece of a payload read at once when only its checksum is wanted: a damaged header
// can claim a payload of 2 GiB, which must not become one allocation.
constexpr size_t kHistoryPieceSize = 1u << 20;

struct HistoryPayloadCheck {
    TransferOutcome transfer;      // complete: every payload byte was read
    uint64_t bytesRead = 0;        // payload bytes read before the end or the failure
    bool checksumMatches = false;  // complete, and the CRC of the payload is the stored one
    unsigned char computedCRC[4] = {};
};

// Reads the whole payload `header` describes (length must be 0 or more) in pieces of at most
// kHistoryPieceSize bytes, hands each to `piece` when given, and checks the CRC over all of them.
// Memory: one piece, whatever the length.
HistoryPayloadCheck checkHistoryPayload(
    DeviceFile &dev, const logDevInfo_s &ldi, const logAircraftHistory_s &header,
    const std::function<void(const unsigned char *, size_t)> &piece = {});

// The CRC of `length` payload bytes into `computed`, and whether it is the one in `header`.
bool historyChecksumMatches(const logAircraftHistory_s &header, const unsigned char *payload,
                            size_t length, unsigned char computed[4]);

// The record as it goes to the device: the encoded header with `nbytes` of payload after it.
//
// Header and payload go to the device in one buffer and one positioned write. With O_SYNC every
// write call is a round trip to the flash, and two calls would leave a window (a power loss
// between them) in which the new header stands over the old payload; one call is one request,
// and what the device still tears apart is caught by the CRC on the next read.
std::vector<unsigned char> encodeHistoryRecord(const logAircraftHistory_s &header,
                                               const void *payload, size_t nbytes);

// Writes an encoded record at the region's start in one positioned write. The descriptor's
// O_SYNC is what makes it reach the device.
TransferOutcome writeHistoryRecord(DeviceFile &dev, const logDevInfo_s &ldi,
                                   const std::vector<unsigned char> &record);

}  // namespace fl

#endif  // FLASH_LOGGER_HISTORY_CORE_H
