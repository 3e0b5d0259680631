// The codec writes the documented little-endian layout whatever the host.
#include "record_codec.h"
#include "test_support.h"

namespace {

// Fills each field set here with a value whose bytes show their order, compares the encoded bytes,
// then decodes and encodes again to cover the way back.
TEST(Codec, HousekeepingBytesFollowTheLayout) {
    logBookHousekeeping lh{};
    // 1234 is 0x04D2, so the low byte D2 comes first and 04 second, followed by two zero bytes.
    lh.magic_nr = 1234;
    lh.start_time = 0x0102030405060708LL;
    lh.end_time = -2;
    lh.log_nr = 7;
    lh.opened = 1;
    lh.closed = 0;
    lh.first_block = 4;
    lh.nr_entries = 0xFFFFFFFFu;
    // The device info is derived for 1 GiB in 524288-byte blocks: 2048 blocks in total, of which
    // the check below expects 2044 as log slots.
    fillVarnelDeviceInfo(&lh.ldi, 1073741824ull, 524288u);
    unsigned char b[fl::kHousekeepingSize];
    fl::encodeHousekeeping(lh, b);
    const fltest::Bytes head(b, b + 40);
    const fltest::Bytes expected = {
        0xD2, 0x04, 0, 0,                                // magic 1234
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // start time, unaligned at 4
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // end time -2
        7, 0, 0, 0,                                      // log nr
        1, 0, 0, 0,                                      // opened
        0, 0, 0, 0,                                      // closed
        4, 0, 0, 0,                                      // first block
        0xFF, 0xFF, 0xFF, 0xFF};                         // entry count
    EXPECT_EQ(head, expected);
    // ds, bs, max_le_size, then le_total at 40 + 52 and offset_CRC at 40 + 76.
    EXPECT_EQ(fl::getU64(b + 40), 1073741824ull);
    EXPECT_EQ(fl::getU32(b + 48), 524288u);
    // 524288 - 32: the largest payload leaves 32 bytes of each block for the other stored data.
    EXPECT_EQ(fl::getU32(b + 52), 524256u);
    EXPECT_EQ(fl::getI32(b + 80), 1);  // wrap_around_mode
    EXPECT_EQ(fl::getU32(b + 92), 2044u);
    // 524284 + 4 = 524288, so the stored checksum takes the last four bytes of the block.
    EXPECT_EQ(fl::getU32(b + 116), 524284u);

    logBookHousekeeping back{};
    fl::decodeHousekeeping(b, back);
    // Comparing two encodings covers the device-info fields that have no check of their own above.
    unsigned char again[fl::kHousekeepingSize];
    fl::encodeHousekeeping(back, again);
    EXPECT_EQ(0, memcmp(b, again, sizeof b));
    // Unary plus yields a temporary, so the macro's reference parameters do not bind to the member
    // itself.
    EXPECT_EQ(+back.start_time, 0x0102030405060708LL);
    EXPECT_EQ(+back.ldi.le_total, 2044u);
}

TEST(Codec, HistoryHeaderAndFlightHours) {
    logAircraftHistory h{};
    h.magic_nr = 5678;
    h.timestamp = 1700000000;
    h.length = 16;
    h.CRCbuf[0] = 0xAA;
    h.CRCbuf[3] = 0x55;
    unsigned char b[fl::kHistoryHeaderSize];
    fl::encodeHistoryHeader(h, b);
    // 5678 is 0x162E, stored low byte first as 2E 16.
    EXPECT_EQ(fltest::Bytes(b, b + 4), (fltest::Bytes{0x2E, 0x16, 0, 0}));
    EXPECT_EQ(fl::getI64(b + 4), 1700000000);
    EXPECT_EQ(fl::getI32(b + 12), 16);
    EXPECT_EQ(b[16], 0xAA);
    EXPECT_EQ(b[19], 0x55);

    logFlightHours fh{};
    fh.number1 = -1;
    fh.number2 = 2;
    fh.number3 = 1.5;  // 0x3FF8000000000000
    unsigned char f[fl::kFlightHoursSize];
    fl::encodeFlightHours(fh, f);
    // The two 4-byte numbers come first and the double starts at offset 8; its high byte 0x3F is
    // therefore the last of the 16.
    const fltest::Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,
                                    0,    0,    0,    0,    0, 0, 0xF8, 0x3F};
    EXPECT_EQ(fltest::Bytes(f, f + 16), expected);
    logFlightHours back{};
    fl::decodeFlightHours(f, back);
    EXPECT_EQ(+back.number1, -1);
    EXPECT_EQ(+back.number3, 1.5);
}

}  // namespace
