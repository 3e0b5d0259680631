/*
 * Turns a device geometry into the position of the aircraft history record, then reads, checks,
 * encodes and writes the record there. A caller first lets historyRegionProblem() vet the
 * geometry, because later functions cast the region's start to a signed offset without testing it
 * again. Reading goes from readHistoryHeader() to checkHistoryPayload(), which needs the decoded
 * header for the length and the stored CRC. Writing goes from encodeHistoryRecord() to
 * writeHistoryRecord(), which does not itself check that the record fits its region.
 */
#include "history_core.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "CRC32.h"
#include "crc32_paths.h"
#include "record_codec.h"

namespace fl {

// The sign is tested before the cast: -1 would become 2^64 - 1, and adding the 20 header bytes
// would wrap to 19 and seem to fit. A 32-byte region holds 12 payload bytes, not 13.
bool HistoryRegion::holds(int64_t nbytes) const {
    return nbytes >= 0 && kHistoryHeaderSize + static_cast<uint64_t>(nbytes) <= bytes;
}

HistoryRegion historyRegion(const logDevInfo_s &ldi) {
    return {uint64_t{ldi.ah_startblock} * ldi.bs, uint64_t{ldi.ah_blocks} * ldi.bs};
}

const char *historyRegionProblem(const logDevInfo_s &ldi) {
    if (ldi.bs == 0) return "invalid geometry: block size is 0, no aircraft history region";
    constexpr uint64_t kLargestRecord =
        kHistoryHeaderSize + uint64_t{std::numeric_limits<int32_t>::max()};
    if (historyRegion(ldi).start > uint64_t{std::numeric_limits<int64_t>::max()} - kLargestRecord)
        return "invalid geometry: aircraft history region lies beyond the largest device offset";
    return nullptr;
}

bool historyOverlapsHousekeeping(const logDevInfo_s &ldi, uint64_t count) {
    const uint64_t start = historyRegion(ldi).start;
    const uint64_t lhStart = uint64_t{ldi.lh_startblock} * ldi.bs;
    // Ranges that merely touch do not overlap: with housekeeping at byte 0, a record starting at
    // 120 is clear of it and one starting at 96 is not.
    return start < lhStart + kHousekeepingSize && lhStart < start + count;
}

HistoryHeaderRead readHistoryHeader(DeviceFile &dev, const logDevInfo_s &ldi) {
    HistoryHeaderRead r;
    unsigned char bytes[kHistoryHeaderSize];
    const bool complete =
        dev.readAt(bytes, sizeof bytes, static_cast<int64_t>(historyRegion(ldi).start));
    r.transfer = dev.outcome(complete);
    if (!complete) return r;
    decodeHistoryHeader(bytes, r.header);
    if (r.header.magic_nr != FL_AH_MAGIC)
        r.status = HistoryHeaderStatus::BadMagic;
    else if (r.header.length < 0)
        r.status = HistoryHeaderStatus::NegativeLength;
    else
        r.status = HistoryHeaderStatus::Ok;
    return r;
}

int64_t historyPayloadOffset(const logDevInfo_s &ldi) {
    return static_cast<int64_t>(historyRegion(ldi).start + kHistoryHeaderSize);
}

namespace {

void crcBytes(uint32_t crc, unsigned char out[4]) {
    // The running value is inverted last, then stored low byte first. An empty payload leaves
    // 0xFFFFFFFF, which becomes four zero bytes.
    crc = ~crc;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(crc >> (8 * i));
}

bool sameCRC(const logAircraftHistory_s &header, const unsigned char computed[4]) {
    const unsigned char stored[4] = {header.CRCbuf[0], header.CRCbuf[1], header.CRCbuf[2],
                                     header.CRCbuf[3]};
    return compare32bit(computed, stored) == 0;
}

}  // namespace

HistoryPayloadCheck checkHistoryPayload(
    DeviceFile &dev, const logDevInfo_s &ldi, const logAircraftHistory_s &header,
    const std::function<void(const unsigned char *, size_t)> &piece) {
    HistoryPayloadCheck c;
    const uint64_t length = header.length > 0 ? static_cast<uint64_t>(header.length) : 0;
    std::vector<unsigned char> buffer(std::min<uint64_t>(length, kHistoryPieceSize));
    const crc32::Path path = crc32::activePath();
    uint32_t crc = 0xFFFFFFFFu;
    const int64_t at = historyPayloadOffset(ldi);
    while (c.bytesRead < length) {
        // A length of 2,500,000 gives pieces of 1,048,576, 1,048,576 and 402,848 bytes. With
        // length 0 the buffer is empty and the loop is not entered.
        const auto n = static_cast<size_t>(std::min<uint64_t>(length - c.bytesRead, buffer.size()));
        const bool complete = dev.readAt(buffer.data(), n, at + static_cast<int64_t>(c.bytesRead));
        c.bytesRead += dev.transferred();
        if (!complete) {
            // The count spans all pieces, not just the one that failed.
            c.transfer = {false, dev.error(), static_cast<size_t>(c.bytesRead)};
            return c;
        }
        crc = crc32::update(path, crc, buffer.data(), n);
        // The buffer is reused for the next piece and the checksum is known only after the last,
        // so a receiver must copy what it keeps and treat it as unverified until then.
        if (piece) piece(buffer.data(), n);
    }
    c.transfer = {true, 0, static_cast<size_t>(c.bytesRead)};
    crcBytes(crc, c.computedCRC);
    c.checksumMatches = sameCRC(header, c.computedCRC);
    return c;
}

bool historyChecksumMatches(const logAircraftHistory_s &header, const unsigned char *payload,
                            size_t length, unsigned char computed[4]) {
    calculateCRC32(reinterpret_cast<const char *>(payload), static_cast<uint32_t>(length),
                   computed);
    return sameCRC(header, computed);
}

std::vector<unsigned char> encodeHistoryRecord(const logAircraftHistory_s &header,
                                               const void *payload, size_t nbytes) {
    std::vector<unsigned char> record(kHistoryHeaderSize + nbytes);
    encodeHistoryHeader(header, record.data());
    // With nbytes 0 the payload may be null, which memcpy must not be given even for a size of 0.
    // The length and CRC in the header must already be set by the caller.
    if (nbytes != 0) std::memcpy(record.data() + kHistoryHeaderSize, payload, nbytes);
    return record;
}

TransferOutcome writeHistoryRecord(DeviceFile &dev, const logDevInfo_s &ldi,
                                   const std::vector<unsigned char> &record) {
    // A write that moves fewer bytes than the record (after the retries of the device layer)
    // fails: a record cut short must not be reported as stored.
    return dev.outcome(
        dev.writeAt(record.data(), record.size(), static_cast<int64_t>(historyRegion(ldi).start)));
}

}  // namespace fl
