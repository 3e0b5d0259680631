// Log entries: the mapping from entry number to device offset, and the writer and reader of one
// entry block.
//
// The log area is a ring of le_total blocks starting at block log_startblock; entry n lives in
// slot n (modulo le_total when wrap_around_mode is 1) and each write replaces the whole erase
// block. An entry block of bs bytes, with every position taken from the geometry in use (the
// values in brackets are those of a derived geometry):
//
//   0                      nbytes bytes of payload
//   nbytes                 zero fill up to the reserved bytes
//   offset_reserved        16 reserved bytes, zero          [bs - 32]
//   offset_nbytes          payload length, u32 LE           [bs - 16]
//   offset_timestamp       time of writing, myTime_t LE     [bs - 12]
//   offset_CRC             CRC-32 of bytes 0 .. offset_CRC - 1, least significant byte first
//                                                           [bs - 4]
//
// The CRC therefore covers payload, fill, reserved bytes, length and timestamp.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "CRC32.h"
#include "device_file.h"
#include "device_open.h"
#include "geometry.h"
#include "record_codec.h"
#include "reporter.h"

namespace {

constexpr const char *kOffsetLabel = "calculateLogEntryOffset";
constexpr const char *kWriteLabel = "write_logentry";
constexpr const char *kReadLabel = "readLogEntry";

constexpr const char *kNullPointer = "NULL Pointer passed";
constexpr const char *kOffsetFailed = "byte offset computation failed";

// The reader's computed CRC lands here. It is process-wide and never released, so concurrent
// readers would share it: calls into the module must not run concurrently.
unsigned char gReadCRCbuf[4];
bool gReadCRCbufAnnounced = false;

// Reports an error under `label`; the result code of every failure.
int fail(const char *label, const char *message) {
    displayLoggerError(label, message, fl::kError);
    return -1;
}

// The caller's geometry is volatile and could change under us; every check and every access
// below works on one copy of it, so what was checked is what is used.
logDevInfo_s snapshot(const logDevInfo *ldi) {
    logDevInfo_s copy{};
    copyLogDevInfo(&copy, ldi);
    return copy;
}

int entryOffset(const logDevInfo_s &ldi, uint32_t entry_nr, int64_t &offset) {
    const uint32_t total = ldi.le_total;
    if (entry_nr >= total) {
        if (ldi.wrap_around_mode != 1)
            return fail(kOffsetLabel,
                        "running out of disk space ... enable ring buffer by setting "
                        "wrap_around_mode=1 ");
        // A log area without a single slot (a device that holds exactly the two reserved
        // regions) has nothing to wrap into.
        if (total == 0)
            return fail(kOffsetLabel,
                        "log area has no entry slot (le_total is 0): no entry can be placed");
        entry_nr %= total;
    }
    // Block numbers are 32-bit but their sum and the byte offset are not: 64-bit arithmetic,
    // and a damaged geometry whose offset would not even fit a signed 64-bit value is refused.
    const uint64_t block = uint64_t{entry_nr} + ldi.log_startblock;
    const uint64_t bs = ldi.bs;
    if (bs != 0 && block > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / bs)
        return fail(kOffsetLabel, "entry offset exceeds the 64-bit byte range");
    offset = static_cast<int64_t>(block * bs);
    return 0;
}

// Refuses a geometry whose entry block cannot be handled inside a bs-byte buffer (a damaged
// housekeeping record can hand over anything).
bool layoutUsable(const char *label, const logDevInfo_s &ldi) {
    if (const char *why = fl::entryLayoutProblem(ldi)) {
        displayLoggerError(label, why, fl::kError);
        return false;
    }
    return true;
}

// Writes the finished block and flushes it; the device is closed when this returns.
int storeBlock(const char *device, const unsigned char *b, uint32_t bs, int64_t offset) {
    // O_DSYNC: the block is on the device when the write returns. Never O_CREAT: a device node
    // that is not there must not turn into a regular file.
    fl::DeviceFile dev = fl::openDeviceReporting(kWriteLabel, device, O_WRONLY | O_DSYNC);
    if (!dev.isOpen()) return -1;
    // A partly written block counts as a failed write: its CRC would fail on reading anyway,
    // and the caller must know the entry is not on the device.
    if (!dev.writeAt(b, bs, offset)) return fail(kWriteLabel, "writing log entry failed");
    if (!dev.syncData()) return fail(kWriteLabel, "syncing failed");
    return 0;
}

int writeEntry(const char *device, const logDevInfo *caller_ldi, uint32_t entry_nr,
               uint32_t nbytes, const void *buffer) {
    if (device == nullptr || caller_ldi == nullptr) return fail(kWriteLabel, kNullPointer);
    const logDevInfo_s ldi = snapshot(caller_ldi);
    if (buffer == nullptr) return fail(kWriteLabel, "buffer pointer is NULL");
    if (nbytes > ldi.max_le_size)
        return fail(kWriteLabel, "data size exceeds maximum log entry size");
    int64_t offset = 0;
    if (entryOffset(ldi, entry_nr, offset) != 0) return fail(kWriteLabel, kOffsetFailed);
    const uint32_t bs = ldi.bs;
    // The writer's own long-standing check, reported straight to standard error.
    if (uint64_t{ldi.offset_timestamp} + 8 >= bs) {
        std::fputs("[writeLogEntry] error: wrong ldi size\n", stderr);
        std::fflush(stderr);
        return -1;
    }
    if (!layoutUsable(kWriteLabel, ldi)) return -1;

    const uint32_t offsetCRC = ldi.offset_CRC;
    auto block = std::make_unique_for_overwrite<unsigned char[]>(bs);
    unsigned char *b = block.get();
    if (nbytes != 0) std::memcpy(b, buffer, nbytes);
    // Zero fill covers the unused payload space and the reserved bytes, and leaves nothing of
    // an earlier allocation in the block.
    std::memset(b + nbytes, 0, bs - nbytes);
    fl::putU32(b + ldi.offset_nbytes, nbytes);
    fl::putI64(b + ldi.offset_timestamp, static_cast<myTime_t>(fl::currentTime()));
    calculateCRC32(reinterpret_cast<const char *>(b), offsetCRC, b + offsetCRC);

    if (storeBlock(device, b, bs, offset) != 0) return -1;
    // The recorder's durability promise: nothing of this entry is left in any buffer.
    fl::syncAllFileSystems();
    return 0;
}

int readEntry(const char *device, const logDevInfo *caller_ldi, uint32_t entry_nr,
              void *read_buffer, uint32_t *nbytes, myTime_t *timestamp) {
    if (!gReadCRCbufAnnounced) {
        gReadCRCbufAnnounced = true;
        fl::printOut("[readLogEntry] allocated CRC memory\n");
    }
    if (device == nullptr || caller_ldi == nullptr) return fail(kReadLabel, kNullPointer);
    if (read_buffer == nullptr) return fail(kReadLabel, "invalid buffer pointer");
    const logDevInfo_s ldi = snapshot(caller_ldi);
    int64_t offset = 0;
    if (entryOffset(ldi, entry_nr, offset) != 0) return fail(kReadLabel, kOffsetFailed);
    if (!layoutUsable(kReadLabel, ldi)) return -1;

    fl::DeviceFile dev = fl::openDeviceReporting(kReadLabel, device, O_RDONLY | O_SYNC);
    if (!dev.isOpen()) return -1;
    // Fewer than bs bytes (a truncated device) is a failure: whatever the buffer held before
    // must not pass for this entry.
    auto *b = static_cast<unsigned char *>(read_buffer);
    if (!dev.readAt(b, ldi.bs, offset))
        return fail(kReadLabel, "reading log entry from disk failed.");
    if (nbytes != nullptr) {
        const uint32_t stored = fl::getU32(b + ldi.offset_nbytes);
        const uint32_t maxSize = ldi.max_le_size;
        *nbytes = stored;
        // A damaged length must not make the caller copy beyond the payload area; the CRC
        // check below tells whether the block is damaged.
        if (stored > maxSize) {
            *nbytes = maxSize;
            displayLoggerError(kReadLabel,
                               "size field in log entry exceeds max_le_size ... check whether CRC "
                               "errors occurred",
                               fl::kError);
        }
    }
    if (timestamp != nullptr) *timestamp = fl::getI64(b + ldi.offset_timestamp);

    const uint32_t offsetCRC = ldi.offset_CRC;
    calculateCRC32(reinterpret_cast<const char *>(b), offsetCRC, gReadCRCbuf);
    if (compare32bit(gReadCRCbuf, b + offsetCRC) != 0) {
        displayLoggerError(kReadLabel, "Checksum error while reading log entry", fl::kError);
        return -2;
    }
    return 0;
}

}  // namespace

extern "C" int calculateLogEntryOffset(const logDevInfo *ldi, uint32_t entry_nr, int64_t *offset) {
    return fl::runGuarded(kOffsetLabel, [&] {
        if (ldi == nullptr || offset == nullptr) return fail(kOffsetLabel, kNullPointer);
        int64_t result = 0;
        if (entryOffset(snapshot(ldi), entry_nr, result) != 0) return -1;
        *offset = result;
        return 0;
    });
}

extern "C" int writeLogEntry(const char *device, const logDevInfo *ldi, uint32_t entry_nr,
                             uint32_t nbytes, const void *buffer) {
    return fl::runGuarded(kWriteLabel,
                          [&] { return writeEntry(device, ldi, entry_nr, nbytes, buffer); });
}

extern "C" int readLogEntry(const char *device, const logDevInfo *ldi, uint32_t entry_nr,
                            void *read_buffer, uint32_t *nbytes, myTime_t *timestamp) {
    return fl::runGuarded(kReadLabel, [&] {
        return readEntry(device, ldi, entry_nr, read_buffer, nbytes, timestamp);
    });
}
