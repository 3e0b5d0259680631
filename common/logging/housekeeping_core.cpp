/*
 * Moves the housekeeping record between its raw bytes and an open DeviceFile, and returns the
 * outcome as data. Reading hands bytes on only when the whole record arrived, then lets the magic
 * number decide the status. Writing does not consult housekeepingRoom(), so a caller must do that
 * first.
 */
#include "housekeeping_core.h"

#include <cstring>

#include "record_codec.h"

namespace fl {

HousekeepingRead readHousekeepingRecord(DeviceFile &dev) {
    HousekeepingRead r;
    unsigned char staged[kHousekeepingSize];
    // A device shorter than the record fails here: nothing of a partial record is handed on.
    const bool complete = dev.readAt(staged, sizeof staged, 0);
    r.transfer = dev.outcome(complete);
    if (!complete) {
        r.status = r.transfer.error != 0 ? HousekeepingStatus::IoError
                                         : HousekeepingStatus::ShortRead;
        return r;
    }
    std::memcpy(r.bytes, staged, sizeof staged);
    decodeHousekeeping(r.bytes, r.record);
    r.status = r.record.magic_nr == FL_LH_MAGIC ? HousekeepingStatus::Ok
                                                : HousekeepingStatus::BadMagic;
    return r;
}

HousekeepingRoom housekeepingRoom(const logDevInfo_s &ldi) {
    if (ldi.lh_length >= kHousekeepingSize) return HousekeepingRoom::Enough;
    // The product is formed in 64 bits: 65536 blocks of 65536 bytes would come out as 0 in 32.
    if (uint64_t{ldi.bs} * ldi.lh_blocks >= kHousekeepingSize) return HousekeepingRoom::BeyondLength;
    return HousekeepingRoom::None;
}

TransferOutcome writeHousekeepingRecord(DeviceFile &dev, const logDevInfo_s &ldi,
                                        const logBookHousekeeping &lh) {
    unsigned char bytes[kHousekeepingSize];
    encodeHousekeeping(lh, bytes);
    // Reading starts at byte 0, so readHousekeepingRecord() finds this record again only when the
    // product is 0.
    const int64_t offset = static_cast<int64_t>(uint64_t{ldi.lh_startblock} * ldi.bs);
    return dev.outcome(dev.writeAt(bytes, sizeof bytes, offset));
}

}  // namespace fl
