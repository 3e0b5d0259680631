// The housekeeping record at byte 0 of the device: its writer, reader and print-out, and
// formatting, which derives the geometry and writes a fresh record.
#include <fcntl.h>

#include <cinttypes>

#include "device_file.h"
#include "device_open.h"
#include "geometry.h"
#include "housekeeping_core.h"
#include "record_codec.h"
#include "reporter.h"

namespace {

constexpr const char *kWriteLabel = "writeLogHousekeepingData";
constexpr const char *kReadLabel = "readLogHousekeepingData";
constexpr const char *kFormatLabel = "formatFlashLogger";

constexpr const char *kNoSpace =
    "not enough space reserved for logbook housekeeping data. fix #define FL_LHSIZE in source.\n";

// The caller's ldi, not the copy inside lh, decides where the record goes and whether it fits; the
// two are not compared. The device is opened only after the pointers and the room have been
// checked, so a refusal leaves it untouched.
int writeHousekeeping(const char *device, const logDevInfo *caller_ldi,
                      const logBookHousekeeping *lh) {
    if (device == nullptr || caller_ldi == nullptr || lh == nullptr) {
        displayLoggerError(kWriteLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    // One snapshot serves both the room check and the write offset, so the two work from the same
    // geometry.
    const logDevInfo_s ldi = fl::snapshotOf(*caller_ldi);
    const fl::HousekeepingRoom room = fl::housekeepingRoom(ldi);
    // A short lh_length only warns as long as the region's blocks can take the 120 bytes:
    // lh_length 64 with one 128-byte block is still written. With three 32-byte blocks there are
    // just 96 bytes, so the warning is followed by the error and nothing is written.
    if (room != fl::HousekeepingRoom::Enough) {
        displayLoggerError(kWriteLabel, kNoSpace, fl::kWarning);
        if (room == fl::HousekeepingRoom::None) {
            displayLoggerError(kWriteLabel, kNoSpace, fl::kError);
            return -1;
        }
    }
    // Never O_CREAT: a device node that is not there must not turn into a regular file.
    fl::DeviceFile dev = fl::openDeviceReporting(kWriteLabel, device, O_WRONLY | O_SYNC);
    if (!dev.isOpen()) return -1;
    if (!fl::writeHousekeepingRecord(dev, ldi, *lh).complete) {
        displayLoggerError(kWriteLabel, "writing logbook housekeeping  data failed\n", fl::kError);
        return -1;
    }
    // O_SYNC is what makes the record reach the device before the write returns.
    fl::printOut("wrote logbook housekeeping data\n");
    return 0;
}

// The caller's record changes only once all 120 bytes have been read. It is filled even when the
// magic number is wrong, so callers must go by the return value, not by the contents.
int readHousekeeping(const char *device, logBookHousekeeping *lh) {
    if (device == nullptr || lh == nullptr) {
        displayLoggerError(kReadLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    fl::DeviceFile dev =
        fl::openDeviceReporting(kReadLabel, device, O_RDONLY | O_SYNC, fl::ErrnoLine::Print);
    if (!dev.isOpen()) return -1;
    const fl::HousekeepingRead r = fl::readHousekeepingRecord(dev);
    switch (r.status) {
        case fl::HousekeepingStatus::IoError:
        case fl::HousekeepingStatus::ShortRead:
            // Stale bytes in the caller's record must not pass for a record read from the device.
            displayLoggerError(kReadLabel, "reading log housekeeping data from disk failed.",
                               fl::kError);
            return -1;
        case fl::HousekeepingStatus::BadMagic:
            // The caller gets the bytes read, as they are.
            fl::decodeHousekeeping(r.bytes, *lh);
            displayLoggerError(kReadLabel,
                               "data read doesn't seem to be valid logbook housekeeping data.",
                               fl::kError);
            fl::printOut("magic nr is %d\n", static_cast<int>(r.record.magic_nr));
            return -1;
        case fl::HousekeepingStatus::Ok: break;
    }
    // Only Ok gets here, as the other cases have returned. The geometry in the record is passed on
    // unchecked.
    fl::decodeHousekeeping(r.bytes, *lh);
    return 0;
}

// Geometries that formatting refuses before anything is derived or written; nullptr if none.
const char *blockSizeRefusal(uint32_t bs) {
    if (bs < FL_MIN_BLOCK_SIZE)
        return "block size must be at least 32 bytes (the entry trailer alone takes 32)";
    return nullptr;
}

// Geometries that derive but leave no usable log; nullptr if none.
const char *diskSizeRefusal(uint64_t ds, const logDevInfo &ldi) {
    // The division rounds down, so a partial last block does not count. With 512-byte blocks, 2^41
    // bytes make exactly 2^32 blocks and are refused.
    const uint64_t blocks = ds / ldi.bs;
    if (blocks > UINT32_MAX) return "disk has 2^32 blocks or more: too large for this block size";
    // At least one block must be left for entries: with 4 housekeeping and 124 history blocks, a
    // disk of 128 blocks is refused and one of 129 passes. The sum is widened to 64 bits so that
    // two large 32-bit counts cannot wrap to a small one.
    if (blocks <= uint64_t{ldi.lh_blocks} + ldi.ah_blocks)
        return "disk too small: no room for a log entry after the housekeeping and aircraft "
               "history regions";
    return nullptr;
}

// The checks all come before the single write at the end, so a refused geometry leaves the device
// as it was. Only the housekeeping record is written; formatting does not go over the device to
// erase older entries.
int format(const char *device, uint64_t ds, uint32_t bs) {
    if (device == nullptr) {
        displayLoggerError(kFormatLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    if (const char *why = blockSizeRefusal(bs)) {
        displayLoggerError(kFormatLabel, why, fl::kError);
        return -1;
    }
    logDevInfo ldi{};
    fillVarnelDeviceInfo(&ldi, ds, bs);
    printVarnelDeviceInfo(&ldi);
    if (checkLDIconsistency(&ldi) == -1) return -1;
    if (const char *why = diskSizeRefusal(ds, ldi)) {
        displayLoggerError(kFormatLabel, why, fl::kError);
        return -1;
    }
    logBookHousekeeping lh{};
    lh.magic_nr = FL_LH_MAGIC;
    // This is the time of formatting; initFlashLogger() replaces it when it opens a log.
    lh.start_time = static_cast<myTime_t>(fl::currentTime());
    lh.end_time = 0;
    lh.log_nr = 0;
    lh.first_block = ldi.log_startblock;
    // The number of entries is not known while the log is open. shutdownFlashLogger() stores the
    // real count together with closed = 1.
    lh.nr_entries = 0xFFFFFFFFu;
    lh.opened = 1;
    lh.closed = 0;
    fl::printOut("copying LDI data\n");
    // The geometry has to travel inside the record, because resumeFlashLogger() hands its caller
    // the one stored on the device.
    copyLogDevInfo(&lh.ldi, &ldi);
    // The public writer opens the device and reports its own failures, so its result is only
    // passed on here.
    const int ret = writeLogHousekeepingData(device, &ldi, &lh);
    fl::printOut("ret from writeLH %d\n", ret);
    return ret;
}

}  // namespace

extern "C" int writeLogHousekeepingData(const char *device, const logDevInfo *ldi,
                                        const logBookHousekeeping *lh_data) {
    return fl::runGuarded(kWriteLabel, [&] { return writeHousekeeping(device, ldi, lh_data); });
}

extern "C" int readLogHousekeepingData(const char *device, logBookHousekeeping *lh_data) {
    return fl::runGuarded(kReadLabel, [&] { return readHousekeeping(device, lh_data); });
}

extern "C" void printLogHousekeepingData(const logBookHousekeeping *lh) {
    if (lh == nullptr) return;
    const fl::OperationLabel running("printLogHousekeepingData");
    // These 32-bit fields are shown signed, so the 0xFFFFFFFF of an open log prints as -1, and a
    // block number from 2^31 up prints as negative.
    auto s32 = [](uint32_t v) { return static_cast<int32_t>(v); };
    fl::printOut("=============================\n");
    fl::printOut("== log housekeeping data  ===\n");
    fl::printOut("== magic nr: %d\n", static_cast<int>(lh->magic_nr));
    fl::printOut("== start time: %" PRId64 "\n", static_cast<int64_t>(lh->start_time));
    fl::printOut("== end time: %" PRId64 "\n", static_cast<int64_t>(lh->end_time));
    fl::printOut("== log nr  (not used): %d\n", static_cast<int>(lh->log_nr));
    fl::printOut("== opened: %d\n", static_cast<int>(lh->opened));
    fl::printOut("== closed: %d\n", static_cast<int>(lh->closed));
    fl::printOut("== firstBlock %d\n", s32(lh->first_block));
    fl::printOut("== nr of entries %d\n", s32(lh->nr_entries));
    fl::printOut("== LDI :\n");
    printVarnelDeviceInfo(&lh->ldi);
    fl::printOut("=============================\n");
}

extern "C" int formatFlashLogger(const char *device, uint64_t ds, uint32_t bs) {
    return fl::runGuarded(kFormatLabel, [&] { return format(device, ds, bs); });
}
