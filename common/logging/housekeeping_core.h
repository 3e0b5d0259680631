// The housekeeping record on an open device, without a word printed: what reading it found and
// how writing it went come back as data. The C operations in housekeeping.cpp and log_state.cpp
// turn these outcomes into their reports; a read-out tool uses them as they are.
#ifndef FLASH_LOGGER_HOUSEKEEPING_CORE_H
#define FLASH_LOGGER_HOUSEKEEPING_CORE_H

#include <cstdint>

#include "device_file.h"
#include "flash_logger.h"

namespace fl {

enum class HousekeepingStatus {
    Ok,         // 120 bytes read, magic number 1234
    IoError,    // the read failed with an errno (transfer.error)
    ShortRead,  // the device ended before 120 bytes (transfer.transferred of them were read)
    BadMagic,   // 120 bytes read, but no housekeeping record: the magic number is not 1234
};

struct HousekeepingRead {
    HousekeepingStatus status = HousekeepingStatus::IoError;
    TransferOutcome transfer;
    // The bytes read, and the record they encode, whenever all 120 were read (Ok and BadMagic);
    // zero otherwise.
    unsigned char bytes[FL_LH_RECORD_SIZE] = {};
    logBookHousekeeping_s record{};
};

// Reads the record at byte 0 of `dev`.
HousekeepingRead readHousekeepingRecord(DeviceFile &dev);

// Room for the 120-byte record at the start of the housekeeping region of a geometry.
enum class HousekeepingRoom {
    Enough,       // lh_length holds the record
    BeyondLength, // lh_length is too small, but the region's blocks hold it
    None,         // not even the region's blocks hold it
};
HousekeepingRoom housekeepingRoom(const logDevInfo_s &ldi);

// Writes `lh` at the housekeeping region of `ldi` (byte lh_startblock * bs) in one positioned
// write. The descriptor's O_SYNC is what makes it reach the device before this returns.
TransferOutcome writeHousekeepingRecord(DeviceFile &dev, const logDevInfo_s &ldi,
                                        const logBookHousekeeping &lh);

}  // namespace fl

#endif  // FLASH_LOGGER_HOUSEKEEPING_CORE_H
