/*
 * Checks how the 120-byte housekeeping record at the start of a device is formatted, read back,
 * printed and written again. Most tests make a sparse image, run one library call under capture
 * and compare its return code, its exact text and the bytes on the image. Tests that need a valid
 * record get one by formatting quietly, then alter the record or cut the image short. The refusal
 * tests also compare the image's first 4096 bytes with a copy taken beforehand.
 */
#include <cstring>
#include <gmock/gmock.h>

#include "record_codec.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using fltest::Bytes;
using fltest::capture;

// With blocks of 524288 bytes this disk has 2048 blocks. Four of them come before the first log
// entry, which leaves room for 2044 entries.
constexpr uint64_t kGiB = 1073741824ull;

using fltest::kGeometryLines524288;

// The fixture supplies a path but creates no file. Each test makes the image it needs, and the
// missing-device test depends on there being none.
class Housekeeping : public fltest::ImageTest {};

TEST_F(Housekeeping, FormatWritesOnlyTheRecord) {
    fltest::makeSparseFile(image, kGiB);
    // Bytes that formatting must leave alone: right after the record, in the history region,
    // in the first entry slot and at the very end.
    const Bytes marker = {0xA5, 0x5A, 0xC3};
    // The offsets are the first byte after the record, the starts of blocks 2 and 4, and the last
    // three bytes of the disk.
    for (uint64_t at : {uint64_t{120}, uint64_t{1048576}, uint64_t{2097152}, kGiB - 3})
        fltest::writeBytes(image, at, marker);
    // Starting from the failure code means that a 0 can only have come from the call.
    int rc = -1;
    const auto out = capture([&] { rc = formatFlashLogger(image.c_str(), kGiB, 524288); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.out, std::string(kGeometryLines524288) +
                           "copying LDI data\nwrote logbook housekeeping data\nret from writeLH 0\n");
    const Bytes record = fltest::readBytes(image, 0, 120);
    // D2 04 is 0x04D2, or 1234, stored low byte first.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{0xD2, 0x04, 0, 0}));
    EXPECT_EQ(fl::getI64(&record[12]), 0);      // end time
    EXPECT_EQ(fl::getI32(&record[24]), 1);      // opened
    EXPECT_EQ(fl::getI32(&record[28]), 0);      // closed
    EXPECT_EQ(fl::getU32(&record[32]), 4u);     // first block
    // The entry count of a freshly formatted device is all ones, not 0. The printing function
    // shows the same value as -1.
    EXPECT_EQ(fl::getU32(&record[36]), 0xFFFFFFFFu);
    const int64_t start = fl::getI64(&record[4]);
    EXPECT_NEAR(static_cast<double>(start), static_cast<double>(time(nullptr)), 5.0);
    unsigned char ldiBytes[80];
    const logDevInfo_s derived = fltest::geometry(kGiB, 524288);
    fl::encodeDevInfo(derived, ldiBytes);
    // The geometry takes bytes 40 to 119, the last 80 of the record. The expected bytes come from
    // a geometry derived separately from the same disk and block size.
    EXPECT_EQ(0, memcmp(&record[40], ldiBytes, 80));
    for (uint64_t at : {uint64_t{120}, uint64_t{1048576}, uint64_t{2097152}, kGiB - 3})
        EXPECT_EQ(fltest::readBytes(image, at, 3), marker) << at;
    EXPECT_EQ(fltest::fileSize(image), kGiB);
}

TEST_F(Housekeeping, FormatRefusesBadGeometryWithoutTouchingTheDevice) {
    // Each case breaks one limit. Block size 31 is one below the minimum. A disk of 2097152 bytes
    // has four blocks, all taken before the first entry, and 1048576 bytes give only two. 2^37
    // bytes in 32-byte blocks make 2^32 blocks, one more than a 32-bit number can count up to. The
    // flag tells whether the geometry lines are printed before the refusal.
    struct {
        uint64_t ds;
        uint32_t bs;
        bool printsGeometry;
        const char *tail;
    } cases[] = {
        {100000, 524288, true,
         "Warning in function: checkLDIconsistency\nDisk size is not a multiple of block size. "
         "This seems odd, you may want to check whether disk size and block size are configured "
         "correctly.\nError in function: checkLDIconsistency\nBlock size is larger than disk "
         "size.\n"},
        {kGiB, 0, false,
         "Error in function: formatFlashLogger\nblock size must be at least 32 bytes (the entry "
         "trailer alone takes 32)\n"},
        {kGiB, 31, false,
         "Error in function: formatFlashLogger\nblock size must be at least 32 bytes (the entry "
         "trailer alone takes 32)\n"},
        {2097152, 524288, true,
         "Error in function: formatFlashLogger\ndisk too small: no room for a log entry after "
         "the housekeeping and aircraft history regions\n"},
        {1048576, 524288, true,
         "Error in function: formatFlashLogger\ndisk too small: no room for a log entry after "
         "the housekeeping and aircraft history regions\n"},
        {uint64_t{1} << 37, 32, true,
         "Error in function: formatFlashLogger\ndisk has 2^32 blocks or more: too large for this "
         "block size\n"},
    };
    // The image stays at 2 MiB whatever disk size a case claims, since the refusals follow from
    // the arguments alone.
    fltest::makeSparseFile(image, 4 * 524288);
    const Bytes before = fltest::readBytes(image, 0, 4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ds);
        int rc = 0;
        const auto out = capture([&] { rc = formatFlashLogger(image.c_str(), c.ds, c.bs); });
        EXPECT_EQ(rc, -1);
        const auto lines = fltest::splitLines(out.out);
        if (c.printsGeometry) {
            // An assertion that ends the test is used because the next line indexes into the list.
            // Only the first line and the closing message are compared, as the numbers in between
            // differ from case to case.
            ASSERT_GE(lines.size(), 18u);
            EXPECT_EQ(lines[0], "Disk size [bytes]: " + std::to_string(c.ds));
            EXPECT_EQ(out.out.substr(out.out.size() - strlen(c.tail)), c.tail);
        } else {
            EXPECT_EQ(out.out, c.tail);
        }
        // This line comes just before the record is written, as the successful format shows, so
        // its absence means the refusal came earlier.
        EXPECT_THAT(out.out, Not(HasSubstr("copying LDI data")));
        EXPECT_EQ(fltest::readBytes(image, 0, 4096), before);
    }
}

// The geometry is valid here, so the failure arises only when the record's writer opens the
// device. Formatting must pass that -1 on to its caller.
TEST_F(Housekeeping, MissingDeviceIsNotCreated) {
    int rc = 0;
    const auto out = capture([&] { rc = formatFlashLogger(image.c_str(), kGiB, 524288); });
    EXPECT_EQ(rc, -1);
    const std::string tail =
        "copying LDI data\nError in function: writeLogHousekeepingData\nopening device node "
        "failed\nret from writeLH -1\n";
    EXPECT_EQ(out.out.substr(out.out.size() - tail.size()), tail);
    EXPECT_FALSE(fltest::fileExists(image));
}

TEST_F(Housekeeping, ReadBackAndPrint) {
    fltest::makeSparseFile(image, kGiB);
    logBookHousekeeping_s lh = fltest::formatQuietly(image, kGiB, 524288);
    EXPECT_EQ(+lh.magic_nr, 1234);
    EXPECT_EQ(+lh.nr_entries, 0xFFFFFFFFu);
    EXPECT_EQ(+lh.ldi.le_total, 2044u);
    // The start time is replaced by a fixed value because the real one changes from run to run and
    // the text is compared exactly.
    lh.start_time = 1700000000;
    lh.log_nr = 3;
    const auto out = capture([&] { printLogHousekeepingData(&lh); });
    EXPECT_EQ(out.out, std::string("=============================\n"
                                   "== log housekeeping data  ===\n"
                                   "== magic nr: 1234\n"
                                   "== start time: 1700000000\n"
                                   "== end time: 0\n"
                                   "== log nr  (not used): 3\n"
                                   "== opened: 1\n"
                                   "== closed: 0\n"
                                   "== firstBlock 4\n"
                                   "== nr of entries -1\n"
                                   "== LDI :\n") +
                           kGeometryLines524288 + "=============================\n");
}

TEST_F(Housekeeping, ReadFailures) {
    logBookHousekeeping lh{};
    // A path that cannot be opened: the system's text for the error first.
    auto out = capture([&] { EXPECT_EQ(readLogHousekeepingData(image.c_str(), &lh), -1); });
    EXPECT_EQ(out.out, "errno says No such file or directory\nError in function: "
                       "readLogHousekeepingData\nopening device node failed\n");

    // Wrong magic: both messages, and the record holds the bytes read.
    fltest::makeSparseFile(image, 1 << 20);
    // The bytes 39 30 make 0x3039, or 12345, a wrong magic number. The fifth byte is the lowest
    // one of the start time, which therefore reads as 9.
    fltest::writeBytes(image, 0, {0x39, 0x30, 0, 0, 9});
    out = capture([&] { EXPECT_EQ(readLogHousekeepingData(image.c_str(), &lh), -1); });
    EXPECT_EQ(out.out, "Error in function: readLogHousekeepingData\ndata read doesn't seem to "
                       "be valid logbook housekeeping data.\nmagic nr is 12345\n");
    EXPECT_EQ(+lh.magic_nr, 12345);
    // The record is filled in although the call returns -1, so a caller must go by the return code
    // and not by the contents.
    EXPECT_EQ(+lh.start_time, 9);

    // A device shorter than the record fails even when the caller's record already holds a
    // valid one: nothing stale passes for data read.
    fltest::makeSparseFile(image, 4 << 20);
    logBookHousekeeping_s good = fltest::formatQuietly(image, 4 << 20, 4096);
    // Sixty bytes is half a record, so the magic number is still on the device but the read cannot
    // be completed.
    fltest::truncateTo(image, 60);
    out = capture([&] { EXPECT_EQ(readLogHousekeepingData(image.c_str(), &good), -1); });
    EXPECT_EQ(out.out, "Error in function: readLogHousekeepingData\nreading log housekeeping "
                       "data from disk failed.\n");
    EXPECT_EQ(+good.magic_nr, 1234);  // untouched
    // With an empty file the read meets the end at once and gets no bytes, which must count as a
    // failure as well.
    fltest::truncateTo(image, 0);
    out = capture([&] { EXPECT_EQ(readLogHousekeepingData(image.c_str(), &good), -1); });
    EXPECT_THAT(out.out, HasSubstr("reading log housekeeping data from disk failed."));
}

TEST_F(Housekeeping, WriterRefusals) {
    fltest::makeSparseFile(image, 4 << 20);
    logBookHousekeeping_s lh = fltest::formatQuietly(image, 4 << 20, 4096);
    const Bytes before = fltest::readBytes(image, 0, 4096);
    // Either pointer being null is refused with the same text, so the two calls here differ only
    // in which one is missing.
    auto out = capture([&] { EXPECT_EQ(writeLogHousekeepingData(image.c_str(), nullptr, &lh), -1); });
    EXPECT_EQ(out.out, "Error in function: writeLogHousekeepingData\nNULL Pointer passed\n");
    out = capture([&] { EXPECT_EQ(writeLogHousekeepingData(image.c_str(), &lh.ldi, nullptr), -1); });
    EXPECT_EQ(out.out, "Error in function: writeLogHousekeepingData\nNULL Pointer passed\n");

    const std::string noSpace = "not enough space reserved for logbook housekeeping data. fix "
                                "#define FL_LHSIZE in source.\n\n";
    logDevInfo small{};
    copyLogDevInfo(&small, &lh.ldi);
    // The record needs 120 bytes, so a reserved length of 100 brings the warning. With 0 blocks
    // the region has no room at all, which makes it an error too, and the same explanation is
    // printed twice.
    small.lh_length = 100;
    small.lh_blocks = 0;
    out = capture([&] { EXPECT_EQ(writeLogHousekeepingData(image.c_str(), &small, &lh), -1); });
    EXPECT_EQ(out.out, "Warning in function: writeLogHousekeepingData\n" + noSpace +
                           "Error in function: writeLogHousekeepingData\n" + noSpace);
    EXPECT_EQ(fltest::readBytes(image, 0, 4096), before);
    // Too little reserved, but the region's blocks hold the record: a warning, then the write.
    small.lh_blocks = 1;
    // One block of 4096 bytes holds the 120-byte record, so the short reserved length alone does
    // not stop the write.
    out = capture([&] { EXPECT_EQ(writeLogHousekeepingData(image.c_str(), &small, &lh), 0); });
    EXPECT_EQ(out.out, "Warning in function: writeLogHousekeepingData\n" + noSpace +
                           "wrote logbook housekeeping data\n");
}

}  // namespace
