/*
 * Converts the log's records between their in-memory structs and fixed little-endian byte arrays.
 * The scalar helpers move one byte at a time, and each record's encode and decode functions name
 * the same offsets, so a layout change must be made in both. Nothing here validates: magic
 * numbers, lengths and CRC bytes are carried as they stand, for the caller to judge.
 */
#include "record_codec.h"

#include <cstring>

#include "devinfo_fields.h"

namespace fl {

uint32_t getU32(const unsigned char *p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 as a
    // plain int would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t getU64(const unsigned char *p) {
    return static_cast<uint64_t>(getU32(p)) | static_cast<uint64_t>(getU32(p + 4)) << 32;
}

void putU32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void putU64(unsigned char *p, uint64_t v) {
    putU32(p, static_cast<uint32_t>(v));
    putU32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace {

// One field of logDevInfo at its place in the encoding, by the field's type.
void putField(unsigned char *p, uint64_t v) { putU64(p, v); }
void putField(unsigned char *p, uint32_t v) { putU32(p, v); }
void putField(unsigned char *p, int32_t v) { putI32(p, v); }
template <typename Field>
Field getField(const unsigned char *p) {
    // The width picks the read, and the cast restores the sign: FF FF FF FF becomes -1 in an
    // int32_t field.
    if constexpr (sizeof(Field) == 8)
        return static_cast<Field>(getU64(p));
    else
        return static_cast<Field>(getU32(p));
}

}  // namespace

// The array bound in the parameter is not enforced by the language, so the caller must supply all
// kDevInfoSize bytes.
void encodeDevInfo(const logDevInfo &in, unsigned char out[kDevInfoSize]) {
#define FL_PUT(field, at) putField(out + (at), in.field);
    FL_DEVINFO_FIELDS(FL_PUT)
#undef FL_PUT
}

void decodeDevInfo(const unsigned char in[kDevInfoSize], logDevInfo &out) {
// The field's type is passed explicitly because getField cannot deduce it from a byte pointer.
#define FL_GET(field, at) out.field = getField<decltype(logDevInfo_s::field)>(in + (at));
    FL_DEVINFO_FIELDS(FL_GET)
#undef FL_GET
}

void encodeHousekeeping(const logBookHousekeeping &in, unsigned char out[kHousekeepingSize]) {
    putI32(out + 0, in.magic_nr);
    putI64(out + 4, in.start_time);
    putI64(out + 12, in.end_time);
    putI32(out + 20, in.log_nr);
    putI32(out + 24, in.opened);
    putI32(out + 28, in.closed);
    putU32(out + 32, in.first_block);
    putU32(out + 36, in.nr_entries);
    // The nested record begins where nr_entries ends, 36 + 4 = 40.
    encodeDevInfo(in.ldi, out + kHousekeepingDevInfoOffset);
}

void decodeHousekeeping(const unsigned char in[kHousekeepingSize], logBookHousekeeping &out) {
    out.magic_nr = getI32(in + 0);
    out.start_time = getI64(in + 4);
    out.end_time = getI64(in + 12);
    out.log_nr = getI32(in + 20);
    out.opened = getI32(in + 24);
    out.closed = getI32(in + 28);
    out.first_block = getU32(in + 32);
    out.nr_entries = getU32(in + 36);
    decodeDevInfo(in + kHousekeepingDevInfoOffset, out.ldi);
}

void encodeHistoryHeader(const logAircraftHistory &in, unsigned char out[kHistoryHeaderSize]) {
    putI32(out + 0, in.magic_nr);
    putI64(out + 4, in.timestamp);
    putI32(out + 12, in.length);
    for (int i = 0; i < 4; ++i) out[16 + i] = in.CRCbuf[i];
}

void decodeHistoryHeader(const unsigned char in[kHistoryHeaderSize], logAircraftHistory &out) {
    out.magic_nr = getI32(in + 0);
    out.timestamp = getI64(in + 4);
    // Signed and unchecked, so a damaged header can yield a negative length; readHistory tests it
    // against the region before using it.
    out.length = getI32(in + 12);
    for (int i = 0; i < 4; ++i) out.CRCbuf[i] = in[16 + i];
}

void encodeFlightHours(const logFlightHours &in, unsigned char out[kFlightHoursSize]) {
    putI32(out + 0, in.number1);
    putI32(out + 4, in.number2);
    // A plain local copy, because memcpy does not accept a pointer to a volatile member.
    const double hours = in.number3;
    uint64_t bits;
    static_assert(sizeof bits == sizeof hours, "binary64 double");
    // Copies the bit pattern without converting the value: 1.0 becomes 0x3FF0000000000000, stored
    // with 3F as the last byte.
    std::memcpy(&bits, &hours, sizeof bits);
    putU64(out + 8, bits);
}

void decodeFlightHours(const unsigned char in[kFlightHoursSize], logFlightHours &out) {
    out.number1 = getI32(in + 0);
    out.number2 = getI32(in + 4);
    const uint64_t bits = getU64(in + 8);
    double hours;
    std::memcpy(&hours, &bits, sizeof hours);
    out.number3 = hours;
}

}  // namespace fl
