// Log entries, the C operations: the mapping from entry number to device offset, and the writer
// and reader of one entry block. They check their arguments, open the device, let the core
// (entry_core) do the work and turn its outcome into the reports.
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
#include <cstring>

#include "device_file.h"
#include "device_open.h"
#include "entry_core.h"
#include "geometry.h"
#include "reporter.h"

namespace {

constexpr const char *kOffsetLabel = "calculateLogEntryOffset";
constexpr const char *kWriteLabel = "write_logentry";
constexpr const char *kReadLabel = "readLogEntry";

constexpr const char *kNullPointer = "NULL Pointer passed";
constexpr const char *kOffsetFailed = "byte offset computation failed";

// The reader's computed CRC is kept here. It is process-wide and never released, so concurrent
// readers would share it: calls into the module must not run concurrently.
unsigned char gReadCRCbuf[4];
bool gReadCRCbufAnnounced = false;

// Reports an error under `label`; the result code of every failure.
int fail(const char *label, const char *message) {
    displayLoggerError(label, message, fl::kError);
    return -1;
}

// The mapping's outcome as its report; 0 when the entry has an offset.
int reportOffset(fl::OffsetStatus status) {
    switch (status) {
        case fl::OffsetStatus::Ok: return 0;
        case fl::OffsetStatus::BeyondArea:
            return fail(kOffsetLabel,
                        "running out of disk space ... enable ring buffer by setting "
                        "wrap_around_mode=1 ");
        case fl::OffsetStatus::NoSlot:
            return fail(kOffsetLabel,
                        "log area has no entry slot (le_total is 0): no entry can be placed");
        case fl::OffsetStatus::BeyondByteRange:
            return fail(kOffsetLabel, "entry offset exceeds the 64-bit byte range");
    }
    return -1;
}

int entryOffset(const logDevInfo_s &ldi, uint32_t entry_nr, int64_t &offset) {
    return reportOffset(fl::entryOffset(ldi, entry_nr, offset));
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
int storeBlock(const char *device, const fl::EntryBlockPieces &b, int64_t offset) {
    // O_DSYNC: the block is on the device when the write returns. Never O_CREAT: a device node
    // that is not there must not turn into a regular file.
    fl::DeviceFile dev = fl::openDeviceReporting(kWriteLabel, device, O_WRONLY | O_DSYNC);
    if (!dev.isOpen()) return -1;
    switch (fl::writeEntryBlock(dev, offset, b).status) {
        case fl::EntryWriteStatus::Ok: return 0;
        case fl::EntryWriteStatus::WriteFailed: return fail(kWriteLabel, "writing log entry failed");
        case fl::EntryWriteStatus::SyncFailed: return fail(kWriteLabel, "syncing failed");
    }
    return -1;
}

int writeEntry(const char *device, const logDevInfo *caller_ldi, uint32_t entry_nr,
               uint32_t nbytes, const void *buffer) {
    if (device == nullptr || caller_ldi == nullptr) return fail(kWriteLabel, kNullPointer);
    const logDevInfo_s ldi = fl::snapshotOf(*caller_ldi);
    if (buffer == nullptr) return fail(kWriteLabel, "buffer pointer is NULL");
    if (nbytes > ldi.max_le_size)
        return fail(kWriteLabel, "data size exceeds maximum log entry size");
    int64_t offset = 0;
    if (entryOffset(ldi, entry_nr, offset) != 0) return fail(kWriteLabel, kOffsetFailed);
    // The writer's own long-standing check, reported straight to standard error.
    if (uint64_t{ldi.offset_timestamp} + 8 >= ldi.bs) {
        fl::reportOnStandardError(kWriteLabel, "[writeLogEntry] error: wrong ldi size\n",
                                  "wrong ldi size");
        return -1;
    }
    if (!layoutUsable(kWriteLabel, ldi)) return -1;

    // The payload goes to the device from the caller's buffer: only the block's trailer (and
    // the fill of a short entry) is built here.
    const fl::EntryBlockPieces block = fl::buildEntryPieces(
        ldi, buffer, nbytes, static_cast<myTime_t>(fl::currentTime()));
    if (storeBlock(device, block, offset) != 0) return -1;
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
    const logDevInfo_s ldi = fl::snapshotOf(*caller_ldi);
    int64_t offset = 0;
    if (entryOffset(ldi, entry_nr, offset) != 0) return fail(kReadLabel, kOffsetFailed);
    if (!layoutUsable(kReadLabel, ldi)) return -1;

    fl::DeviceFile dev = fl::openDeviceReporting(kReadLabel, device, O_RDONLY | O_SYNC);
    if (!dev.isOpen()) return -1;
    const fl::EntryRead r =
        fl::readEntryBlock(dev, ldi, offset, static_cast<unsigned char *>(read_buffer));
    if (!r.transfer.complete) return fail(kReadLabel, "reading log entry from disk failed.");
    if (nbytes != nullptr) {
        *nbytes = r.storedLength;
        // A damaged length must not make the caller copy beyond the payload area; the CRC
        // check below tells whether the block is damaged.
        if (r.storedLength > ldi.max_le_size) {
            *nbytes = ldi.max_le_size;
            displayLoggerError(kReadLabel,
                               "size field in log entry exceeds max_le_size ... check whether CRC "
                               "errors occurred",
                               fl::kError);
        }
    }
    if (timestamp != nullptr) *timestamp = r.timestamp;
    std::memcpy(gReadCRCbuf, r.computedCRC, sizeof gReadCRCbuf);
    if (!r.checksumMatches) {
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
        if (entryOffset(fl::snapshotOf(*ldi), entry_nr, result) != 0) return -1;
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
