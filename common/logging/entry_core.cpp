#include "entry_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "CRC32.h"
#include "crc32_paths.h"
#include "record_codec.h"

namespace fl {

OffsetStatus entryOffset(const logDevInfo_s &ldi, uint32_t entry_nr, int64_t &offset) {
    const uint32_t total = ldi.le_total;
    if (entry_nr >= total) {
        if (ldi.wrap_around_mode != 1) return OffsetStatus::BeyondArea;
        // A log area without a single slot (a device that holds exactly the two reserved
        // regions) has nothing to wrap into.
        if (total == 0) return OffsetStatus::NoSlot;
        entry_nr %= total;
    }
    // Block numbers are 32-bit but their sum and the byte offset are not: 64-bit arithmetic,
    // and a damaged geometry whose offset would not even fit a signed 64-bit value is refused.
    const uint64_t block = uint64_t{entry_nr} + ldi.log_startblock;
    const uint64_t bs = ldi.bs;
    if (bs != 0 && block > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / bs)
        return OffsetStatus::BeyondByteRange;
    offset = static_cast<int64_t>(block * bs);
    return OffsetStatus::Ok;
}

EntryRead readEntryBlock(DeviceFile &dev, const logDevInfo_s &ldi, int64_t offset,
                         unsigned char *block) {
    // Fewer than bs bytes (a truncated device) is a failure: whatever the buffer held before
    // must not pass for this entry.
    const bool complete = dev.readAt(block, ldi.bs, offset);
    EntryRead r = complete ? decodeEntryBlock(ldi, block) : EntryRead{};
    r.transfer = dev.outcome(complete);
    return r;
}

EntryRead decodeEntryBlock(const logDevInfo_s &ldi, const unsigned char *block) {
    EntryRead r;
    r.transfer.complete = true;
    r.transfer.transferred = ldi.bs;
    r.storedLength = getU32(block + ldi.offset_nbytes);
    r.timestamp = getI64(block + ldi.offset_timestamp);
    const uint32_t offsetCRC = ldi.offset_CRC;
    calculateCRC32(reinterpret_cast<const char *>(block), offsetCRC, r.computedCRC);
    r.checksumMatches = compare32bit(r.computedCRC, block + offsetCRC) == 0;
    return r;
}

namespace {

// Bytes `from` .. bs - 1 of the entry block into `rest`; the block's first `from` bytes are the
// payload's own (no trailer field lies among them).
void buildEntryRest(const logDevInfo_s &ldi, const unsigned char *payload, uint32_t nbytes,
                    myTime_t time, uint32_t from, unsigned char *rest) {
    const uint32_t bs = ldi.bs;
    if (nbytes > from) std::memcpy(rest, payload + from, nbytes - from);
    // Zero fill covers the unused payload space and the reserved bytes, and leaves nothing of
    // an earlier allocation in the block.
    std::memset(rest + (nbytes - from), 0, bs - nbytes);
    putU32(rest + (ldi.offset_nbytes - from), nbytes);
    putI64(rest + (ldi.offset_timestamp - from), time);
    // The CRC of the block's first offset_CRC bytes, from wherever they are.
    uint32_t crc = crc32::updateActive(0xFFFFFFFFu, payload, from);
    crc = crc32::updateActive(crc, rest, ldi.offset_CRC - from);
    putU32(rest + (ldi.offset_CRC - from), ~crc);
}

EntryWrite synced(DeviceFile &dev, bool complete) {
    EntryWrite w;
    // A partly written block counts as a failed write: its CRC would fail on reading anyway,
    // and the caller must know the entry is not on the device.
    w.transfer = dev.outcome(complete);
    if (!complete) return w;
    if (!dev.syncData()) {
        w.status = EntryWriteStatus::SyncFailed;
        w.syncError = dev.error();
        return w;
    }
    w.status = EntryWriteStatus::Ok;
    return w;
}

}  // namespace

void buildEntryBlock(const logDevInfo_s &ldi, const void *payload, uint32_t nbytes, myTime_t time,
                     unsigned char *block) {
    buildEntryRest(ldi, static_cast<const unsigned char *>(payload), nbytes, time, 0, block);
}

EntryBlockPieces buildEntryPieces(const logDevInfo_s &ldi, const void *payload, uint32_t nbytes,
                                  myTime_t time) {
    EntryBlockPieces b;
    b.payload = static_cast<const unsigned char *>(payload);
    b.inPlace = std::min({nbytes, ldi.offset_nbytes, ldi.offset_timestamp, ldi.offset_CRC});
    b.restSize = ldi.bs - b.inPlace;
    if (b.restSize > EntryBlockPieces::kInlineRest)
        b.allocatedRest = std::make_unique_for_overwrite<unsigned char[]>(b.restSize);
    buildEntryRest(ldi, b.payload, nbytes, time, b.inPlace, b.rest());
    return b;
}

EntryWrite writeEntryBlock(DeviceFile &dev, const logDevInfo_s &ldi, int64_t offset,
                           const unsigned char *block) {
    return synced(dev, dev.writeAt(block, ldi.bs, offset));
}

EntryWrite writeEntryBlock(DeviceFile &dev, int64_t offset, const EntryBlockPieces &block) {
    const DeviceFile::Piece pieces[] = {{block.payload, block.inPlace},
                                        {block.rest(), block.restSize}};
    return synced(dev, dev.writeAt(pieces, 2, offset));
}

}  // namespace fl
