// The on-device byte layout of every record, and the only code that knows it.
//
// All integers are little-endian, no padding between fields:
//
//   logDevInfo (80)         ds u64 @0, then eighteen 32-bit fields @8..76 in declaration order
//                           (wrap_around_mode signed @40)
//   logBookHousekeeping     magic_nr i32 @0, start_time i64 @4, end_time i64 @12, log_nr i32 @20,
//   (120)                   opened i32 @24, closed i32 @28, first_block u32 @32,
//                           nr_entries u32 @36, ldi @40..119
//   logAircraftHistory (20) magic_nr i32 @0, timestamp i64 @4, length i32 @12, CRC bytes @16..19
//   logFlightHours (16)     number1 i32 @0, number2 i32 @4, number3 IEEE 754 binary64 @8
//   entry block trailer     reserved 16 zero bytes @offset_reserved, nbytes u32 @offset_nbytes,
//                           timestamp i64 @offset_timestamp, CRC bytes @offset_CRC
//
// The callers' structs are volatile and packed; decoding writes them field by field, encoding
// reads them field by field, so the host's byte order and alignment never reach the device.
#ifndef FLASH_LOGGER_RECORD_CODEC_H
#define FLASH_LOGGER_RECORD_CODEC_H

#include <cstddef>
#include <cstdint>

#include "flash_logger.h"

namespace fl {

constexpr size_t kDevInfoSize = 80;
constexpr size_t kHousekeepingSize = FL_LH_RECORD_SIZE;
constexpr size_t kHousekeepingDevInfoOffset = 40;
constexpr size_t kHistoryHeaderSize = FL_AH_HEADER_SIZE;
constexpr size_t kFlightHoursSize = FL_FH_SIZE;

// Little-endian scalars at an arbitrary (unaligned) position.
uint32_t getU32(const unsigned char *p);
uint64_t getU64(const unsigned char *p);
void putU32(unsigned char *p, uint32_t v);
void putU64(unsigned char *p, uint64_t v);
inline int32_t getI32(const unsigned char *p) { return static_cast<int32_t>(getU32(p)); }
inline int64_t getI64(const unsigned char *p) { return static_cast<int64_t>(getU64(p)); }
inline void putI32(unsigned char *p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }
inline void putI64(unsigned char *p, int64_t v) { putU64(p, static_cast<uint64_t>(v)); }

void encodeDevInfo(const logDevInfo &in, unsigned char out[kDevInfoSize]);
void decodeDevInfo(const unsigned char in[kDevInfoSize], logDevInfo &out);

void encodeHousekeeping(const logBookHousekeeping &in, unsigned char out[kHousekeepingSize]);
void decodeHousekeeping(const unsigned char in[kHousekeepingSize], logBookHousekeeping &out);

void encodeHistoryHeader(const logAircraftHistory &in, unsigned char out[kHistoryHeaderSize]);
void decodeHistoryHeader(const unsigned char in[kHistoryHeaderSize], logAircraftHistory &out);

void encodeFlightHours(const logFlightHours &in, unsigned char out[kFlightHoursSize]);
void decodeFlightHours(const unsigned char in[kFlightHoursSize], logFlightHours &out);

}  // namespace fl

#endif  // FLASH_LOGGER_RECORD_CODEC_H
