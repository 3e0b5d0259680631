// Entry blocks on an open device, without a word printed: where an entry lives, how a block is
// built, and what reading or writing one found, as data. The C operations in entries.cpp turn
// these outcomes into their reports; a read-out tool uses them as they are, reading each slot
// once on one descriptor.
#ifndef FLASH_LOGGER_ENTRY_CORE_H
#define FLASH_LOGGER_ENTRY_CORE_H

#include <cstdint>
#include <memory>

#include "device_file.h"
#include "flash_logger.h"

namespace fl {

enum class OffsetStatus {
    Ok,
    BeyondArea,      // entry number past le_total and the ring is off (wrap_around_mode != 1)
    NoSlot,          // le_total is 0: there is nothing to wrap into
    BeyondByteRange, // the byte offset would not fit a signed 64-bit value (a damaged geometry)
};

// Byte offset of entry `entry_nr`: slot entry_nr (mod le_total in ring mode) of the log area.
OffsetStatus entryOffset(const logDevInfo_s &ldi, uint32_t entry_nr, int64_t &offset);

// What one entry block holds, read whole and checked.
struct EntryRead {
    TransferOutcome transfer;      // complete: all bs bytes were read; nothing below is set else
    uint32_t storedLength = 0;     // the length field as stored, not clamped to max_le_size
    myTime_t timestamp = 0;        // the time of writing as stored
    bool checksumMatches = false;  // the stored CRC is that of bytes 0 .. offset_CRC - 1
    unsigned char computedCRC[4] = {};
};

// Reads the bs-byte entry block at `offset` into `block` (at least bs bytes) and checks it. The
// geometry must have passed entryLayoutProblem(): every trailer field then lies inside the block.
EntryRead readEntryBlock(DeviceFile &dev, const logDevInfo_s &ldi, int64_t offset,
                         unsigned char *block);

// Checks the bs-byte entry block already in memory at `block` (read by the caller, say as part
// of a larger read): the fields readEntryBlock sets after its read, with transfer.complete set.
// The same geometry precondition applies.
EntryRead decodeEntryBlock(const logDevInfo_s &ldi, const unsigned char *block);

// Builds the block of an entry written at `time` into `block` (bs bytes): `nbytes` of payload
// (at most max_le_size), zero fill and reserved bytes, length, time and CRC.
void buildEntryBlock(const logDevInfo_s &ldi, const void *payload, uint32_t nbytes, myTime_t time,
                     unsigned char *block);

// The same block as the writer sends it, without copying the payload: its first `inPlace` bytes
// straight from the caller's buffer, then rest() (bs - inPlace bytes: the rest of the payload,
// zero fill, reserved bytes, length, time and CRC). The payload stays in place up to the first
// trailer field a geometry puts inside it (a derived geometry puts none there).
//
// A full entry of a derived geometry leaves only its 32-byte trailer to build: that fits the
// pieces' own bytes, so the entry write allocates nothing. A longer rest (a short entry's zero
// fill, a geometry with trailer fields inside the payload area) is allocated.
struct EntryBlockPieces {
    static constexpr uint32_t kInlineRest = 64;

    const unsigned char *payload = nullptr;
    uint32_t inPlace = 0;
    uint32_t restSize = 0;
    std::unique_ptr<unsigned char[]> allocatedRest;  // only where restSize > kInlineRest
    unsigned char inlineRest[kInlineRest];

    unsigned char *rest() { return allocatedRest ? allocatedRest.get() : inlineRest; }
    const unsigned char *rest() const { return allocatedRest ? allocatedRest.get() : inlineRest; }
};
EntryBlockPieces buildEntryPieces(const logDevInfo_s &ldi, const void *payload, uint32_t nbytes,
                                  myTime_t time);

enum class EntryWriteStatus {
    Ok,
    WriteFailed,  // not all bs bytes reached the device (transfer tells how far it came)
    SyncFailed,   // written, but fsync failed (syncError)
};

struct EntryWrite {
    EntryWriteStatus status = EntryWriteStatus::WriteFailed;
    TransferOutcome transfer;
    int syncError = 0;
};

// Writes the finished block at `offset` and flushes it with fsync.
EntryWrite writeEntryBlock(DeviceFile &dev, const logDevInfo_s &ldi, int64_t offset,
                           const unsigned char *block);
EntryWrite writeEntryBlock(DeviceFile &dev, int64_t offset, const EntryBlockPieces &block);

}  // namespace fl

#endif  // FLASH_LOGGER_ENTRY_CORE_H
