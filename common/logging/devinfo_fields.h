// The fields of logDevInfo, listed once: name and byte offset, in declaration order. The byte
// offset is the field's place both in the packed struct and in its 80-byte encoding (ds u64 @0,
// eighteen 32-bit fields from @8, wrap_around_mode the one signed among them). The codec, the
// copy and the comparison of two geometries are made from this list, and the checks below keep
// it and the public struct from drifting apart.
#ifndef FLASH_LOGGER_DEVINFO_FIELDS_H
#define FLASH_LOGGER_DEVINFO_FIELDS_H

#include <cstddef>

#include "flash_logger.h"

#define FL_DEVINFO_FIELDS(X)                                                                     \
    X(ds, 0) X(bs, 8) X(max_le_size, 12) X(lh_startblock, 16) X(lh_length, 20)                    \
    X(ah_startblock, 24) X(ah_length, 28) X(log_startblock, 32) X(cur_le_pos, 36)                 \
    X(wrap_around_mode, 40) X(blocks_total, 44) X(remainder_bytes, 48) X(le_total, 52)            \
    X(lh_blocks, 56) X(ah_blocks, 60) X(offset_reserved, 64) X(offset_nbytes, 68)                 \
    X(offset_timestamp, 72) X(offset_CRC, 76)

namespace fl::devinfo {

#define FL_CHECK_OFFSET(field, at)                                                               \
    static_assert(offsetof(logDevInfo_s, field) == (at), #field " offset");
FL_DEVINFO_FIELDS(FL_CHECK_OFFSET)
#undef FL_CHECK_OFFSET

// Every byte of the struct is a listed field: a field added to the struct but not to the list
// fails here.
#define FL_FIELD_SIZE(field, at) +sizeof(logDevInfo_s::field)
static_assert(0 FL_DEVINFO_FIELDS(FL_FIELD_SIZE) == sizeof(logDevInfo_s), "every field listed");
#undef FL_FIELD_SIZE

}  // namespace fl::devinfo

#endif  // FLASH_LOGGER_DEVINFO_FIELDS_H
