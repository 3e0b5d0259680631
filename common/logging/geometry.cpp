/*
 * Derives a whole device geometry from just a disk size and a block size, then checks, prints,
 * copies and compares such geometries. Formatting depends on the derivation; a geometry read back
 * from a device is judged by deriving a second one from its own ds and bs and comparing the two.
 * checkLDIconsistency reports what it finds and sets errno, while the two functions ending in
 * Problem print nothing and hand back a reason for the caller to report. Copying and comparing
 * both expand the one field list FL_DEVINFO_FIELDS, so they cover the same fields apart from
 * cur_le_pos, which the comparison skips.
 */
#include "geometry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>

#include "devinfo_fields.h"
#include "reporter.h"

namespace {

constexpr const char *kCheckLabel = "checkLDIconsistency";

// Rounds up without forming bytes + bs - 1, which could overflow for a large bs. 1048576 bytes in
// blocks of 1000 give 1048 + 1 = 1049; a block larger than the region gives 0 + 1 = 1. bs must not
// be 0.
uint32_t blocksFor(uint32_t bytes, uint32_t bs) { return bytes / bs + (bytes % bs != 0 ? 1 : 0); }

}  // namespace

extern "C" void fillVarnelDeviceInfo(logDevInfo *ldi, uint64_t ds, uint32_t bs) {
    if (ldi == nullptr) return;
    ldi->ds = ds;
    ldi->bs = bs;
    // The trailer is counted back from the end of the block: CRC, timestamp, length, reserved.
    // Unsigned arithmetic: a block below 32 bytes wraps here, which is why formatting refuses
    // such a block size before it gets this far.
    const uint32_t offsetCRC = bs - 4;
    // With bs 65536 the CRC sits at 65532, the timestamp at 65524, the length at 65520 and the
    // reserved bytes at 65504.
    const uint32_t offsetTimestamp = offsetCRC - 8;
    const uint32_t offsetNbytes = offsetTimestamp - 4;
    const uint32_t offsetReserved = offsetNbytes - 16;
    ldi->offset_CRC = offsetCRC;
    ldi->offset_timestamp = offsetTimestamp;
    ldi->offset_nbytes = offsetNbytes;
    ldi->offset_reserved = offsetReserved;
    // The payload may run right up to the reserved bytes, so its limit is that offset.
    ldi->max_le_size = offsetReserved;

    ldi->lh_length = FL_LHSIZE;
    ldi->ah_length = FL_AHSIZE;
    // A zero block size has no division; it leaves the region and block counts at 0.
    const uint32_t lhBlocks = bs != 0 ? blocksFor(FL_LHSIZE, bs) : 0;
    const uint32_t ahBlocks = bs != 0 ? blocksFor(FL_AHSIZE, bs) : 0;
    ldi->lh_blocks = lhBlocks;
    ldi->ah_blocks = ahBlocks;
    ldi->lh_startblock = 0;
    ldi->ah_startblock = lhBlocks;
    // The regions lie end to end in whole blocks: with bs 65536 each takes 16 blocks, so the log
    // starts at block 32.
    ldi->log_startblock = lhBlocks + ahBlocks;

    const uint32_t blocksTotal = bs != 0 ? static_cast<uint32_t>(ds / bs) : 0;
    ldi->blocks_total = blocksTotal;
    ldi->remainder_bytes = bs != 0 ? static_cast<uint32_t>(ds % bs) : 0;
    // Unsigned: a disk with fewer blocks than the two regions wraps to a huge count (16 - 16 - 16
    // gives 4294967280). storedGeometryProblem refuses that, because log_startblock + le_total
    // then exceeds blocks_total.
    ldi->le_total = blocksTotal - ahBlocks - lhBlocks;
    ldi->cur_le_pos = 0;
    ldi->wrap_around_mode = 1;
}

// The tests do not stop at the first finding, so one call can report several; an error replaces
// the warning status. With ds 1000 and bs 4096 the remainder is 1000, so the warning comes first,
// then the block size error, and the result is -1.
extern "C" int checkLDIconsistency(const logDevInfo *ldi) {
    if (ldi == nullptr) {
        displayLoggerError(kCheckLabel, "NULL Pointer passed", fl::kError);
        errno = EINVAL;
        return -1;
    }
    int status = 0;
    if (ldi->remainder_bytes != 0) {
        displayLoggerError(kCheckLabel,
                           "Disk size is not a multiple of block size. This seems odd, you may "
                           "want to check whether disk size and block size are configured "
                           "correctly.",
                           fl::kWarning);
        status = 1;
    }
    if (ldi->max_le_size > ldi->offset_reserved) {
        displayLoggerError(kCheckLabel, "maximum log entry size is inconsistent with block size.",
                           fl::kError);
        status = -1;
    }
    if (ldi->bs > ldi->ds) {
        displayLoggerError(kCheckLabel, "Block size is larger than disk size.", fl::kError);
        status = -1;
    }
    if (status == -1) errno = EINVAL;  // a refused geometry, as for every operation's refusal
    return status;
}

extern "C" void printVarnelDeviceInfo(const logDevInfo *ldi) {
    if (ldi == nullptr) return;
    // A named object, so it lives until the function returns; a temporary would be gone before the
    // first line is printed.
    const fl::OperationLabel running("printVarnelDeviceInfo");
    // Every value but the disk size is shown as a signed 32-bit number, as the recorder's
    // engineers have always read it.
    auto s32 = [](uint32_t v) { return static_cast<int32_t>(v); };
    fl::printOut("Disk size [bytes]: %llu\n", static_cast<unsigned long long>(ldi->ds));
    fl::printOut("Block size [bytes]: %d\n", s32(ldi->bs));
    fl::printOut("Maximum log entry size [bytes]: %d\n", s32(ldi->max_le_size));
    fl::printOut("offset for reserved space [bytes]: %d\n", s32(ldi->offset_reserved));
    fl::printOut("offset for nr of bytes in entry [bytes]: %d\n", s32(ldi->offset_nbytes));
    fl::printOut("offset for timestamp [bytes]: %d\n", s32(ldi->offset_timestamp));
    fl::printOut("offset for CRC [bytes]: %d\n", s32(ldi->offset_CRC));
    fl::printOut("start block for aircraft history log %d\n", s32(ldi->ah_startblock));
    fl::printOut("length of aircraft history log [bytes] %d\n", s32(ldi->ah_length));
    fl::printOut("start block for logbook housekeeping data: %d\n", s32(ldi->lh_startblock));
    fl::printOut("length of logbook housekeeping data [bytes] %d\n", s32(ldi->lh_length));
    fl::printOut("start block number for log file: %d\n", s32(ldi->log_startblock));
    fl::printOut("total number of erase blocks on disk %d\n", s32(ldi->blocks_total));
    fl::printOut("unused bytes %d\n", s32(ldi->remainder_bytes));
    fl::printOut("total number of log entries that will fit on device %d\n", s32(ldi->le_total));
    fl::printOut("number of blocks for aircraft history %d\n", s32(ldi->ah_blocks));
    fl::printOut("number of blocks for logbook housekeeping %d\n", s32(ldi->lh_blocks));
    fl::printOut("wrap-around mode: %s\n", ldi->wrap_around_mode == 1 ? "enabled" : "disabled");
}

extern "C" void copyLogDevInfo(logDevInfo *dst, const logDevInfo *src) {
    if (dst == nullptr || src == nullptr) return;
// Field by field because a volatile struct has no implicit assignment in C++. The offset argument
// is not needed here.
#define FL_COPY(field, at) dst->field = src->field;
    FL_DEVINFO_FIELDS(FL_COPY)
#undef FL_COPY
}

namespace fl {

logDevInfo_s snapshotOf(const logDevInfo &ldi) {
    logDevInfo_s copy{};
    copyLogDevInfo(&copy, &ldi);
    return copy;
}

// A stored geometry with wrap-around off yields one entry, wrap_around_mode with 0 and 1. The
// names are string literals, so they stay valid after the list is gone.
std::vector<GeometryDifference> geometryDifferences(const logDevInfo_s &stored,
                                                    const logDevInfo_s &derived) {
    constexpr size_t kCarriedAlong = offsetof(logDevInfo_s, cur_le_pos);
    std::vector<GeometryDifference> differences;
#define FL_DIFFER(field, at)                                                                     \
    if ((at) != kCarriedAlong && stored.field != derived.field)                                  \
        differences.push_back({#field, static_cast<int64_t>(stored.field),                       \
                               static_cast<int64_t>(derived.field)});
    FL_DEVINFO_FIELDS(FL_DIFFER)
#undef FL_DIFFER
    return differences;
}

// wrap_around_mode counts too, so a geometry with it off never equals a freshly derived one.
bool sameGeometry(const logDevInfo_s &a, const logDevInfo_s &b) {
    return geometryDifferences(a, b).empty();
}

const char *entryLayoutProblem(const logDevInfo &ldi) {
    const uint64_t bs = ldi.bs;
    if (bs < FL_MIN_BLOCK_SIZE) return "geometry unusable: block size below 32 bytes";
    // 64-bit sums: a damaged field near 2^32 must not wrap back inside the block.
    const bool fits = uint64_t{ldi.max_le_size} <= ldi.offset_reserved &&
                      uint64_t{ldi.offset_reserved} + 16 <= bs &&
                      uint64_t{ldi.offset_nbytes} + 4 <= bs &&
                      uint64_t{ldi.offset_timestamp} + 8 <= bs &&
                      uint64_t{ldi.offset_CRC} + 4 <= bs;
    if (!fits) return "geometry unusable: entry payload or trailer fields outside the block";
    return nullptr;
}

const char *storedGeometryProblem(const logDevInfo &ldi) {
    if (const char *why = entryLayoutProblem(ldi)) return why;
    if (uint64_t{ldi.bs} > ldi.ds) return "geometry unusable: block size larger than disk size";
    // Needs its own test: zero slots would pass the range check below.
    if (ldi.le_total == 0) return "geometry unusable: the log area has no entry slot";
    // 64-bit: damaged fields near 2^32 must not wrap back onto the disk.
    if (uint64_t{ldi.log_startblock} + ldi.le_total > ldi.blocks_total ||
        uint64_t{ldi.blocks_total} * ldi.bs > ldi.ds)
        return "geometry unusable: the log area does not lie on the disk the geometry describes";
    return nullptr;
}

}  // namespace fl
