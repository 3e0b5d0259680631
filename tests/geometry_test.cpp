/*
 * Checks how a log device's layout is derived from disk size and block size, and what the code
 * then does with the result: check it for consistency, print it, copy it, judge it when it comes
 * from a stored record, and compare two of them. The tests mostly start from a sound derived
 * geometry and change single fields, so a differing result points to the changed field. Calls that
 * print run inside capture, which lets the wording be compared as well as the status.
 */
#include "geometry.h"
#include "record_codec.h"
#include "test_support.h"

namespace {

using fltest::capture;
using fltest::geometry;

struct DerivationCase {
    uint64_t ds;
    uint32_t bs;
    // Two regions of regionBlocks each come first, so logStart is twice regionBlocks and leTotal
    // is blocksTotal less logStart. With 4096-byte blocks, 1 MiB takes 256 blocks, the log starts
    // at 512, and 262144 - 512 leaves 261632 slots.
    uint32_t blocksTotal, remainder, leTotal, regionBlocks, logStart, maxLe;
};

TEST(Geometry, DerivesTheLayout) {
    const DerivationCase cases[] = {
        {1073741824ull, 524288, 2048, 0, 2044, 2, 4, 524256},
        {1000000000ull, 524288, 1907, 182784, 1903, 2, 4, 524256},
        {1073741824ull, 4096, 262144, 0, 261632, 256, 512, 4064},
        {8589934592ull, 524288, 16384, 0, 16380, 2, 4, 524256},
        {1073741824ull, 3000000, 357, 2741824, 355, 1, 2, 2999968},  // region rounds up
    };
    for (const auto &c : cases) {
        const logDevInfo_s ldi = geometry(c.ds, c.bs);
        SCOPED_TRACE(c.bs);
        // The unary plus yields a temporary value, so EXPECT_EQ binds its reference to that and
        // not to the struct member.
        EXPECT_EQ(+ldi.ds, c.ds);
        EXPECT_EQ(+ldi.bs, c.bs);
        EXPECT_EQ(+ldi.blocks_total, c.blocksTotal);
        EXPECT_EQ(+ldi.remainder_bytes, c.remainder);
        EXPECT_EQ(+ldi.le_total, c.leTotal);
        EXPECT_EQ(+ldi.lh_blocks, c.regionBlocks);
        EXPECT_EQ(+ldi.ah_blocks, c.regionBlocks);
        EXPECT_EQ(+ldi.lh_startblock, 0u);
        EXPECT_EQ(+ldi.ah_startblock, c.regionBlocks);
        EXPECT_EQ(+ldi.log_startblock, c.logStart);
        EXPECT_EQ(+ldi.max_le_size, c.maxLe);
        // The last 32 bytes of a block are its trailer, which is why the largest entry is bs - 32.
        // For 4096-byte blocks the offsets are 4064, 4080, 4084 and 4092.
        EXPECT_EQ(+ldi.offset_reserved, c.bs - 32);
        EXPECT_EQ(+ldi.offset_nbytes, c.bs - 16);
        EXPECT_EQ(+ldi.offset_timestamp, c.bs - 12);
        EXPECT_EQ(+ldi.offset_CRC, c.bs - 4);
        // The length stays 1 MiB for each block size, even where the region rounds up to one
        // 3000000-byte block.
        EXPECT_EQ(+ldi.lh_length, 1048576u);
        EXPECT_EQ(+ldi.ah_length, 1048576u);
        EXPECT_EQ(+ldi.cur_le_pos, 0u);
        EXPECT_EQ(+ldi.wrap_around_mode, 1);
    }
}

TEST(Geometry, ConsistencyCheckFindings) {
    // A remainder alone gives a warning and status 1. A disk smaller than one block also leaves a
    // remainder, so the warning is printed first and the error then decides the status, -1.
    struct {
        logDevInfo_s ldi;
        int status;
        const char *out;
    } cases[] = {
        {geometry(1073741824ull, 524288), 0, ""},
        {geometry(1000000000ull, 524288), 1,
         "Warning in function: checkLDIconsistency\nDisk size is not a multiple of block size. "
         "This seems odd, you may want to check whether disk size and block size are configured "
         "correctly.\n"},
        {geometry(100000ull, 524288), -1,
         "Warning in function: checkLDIconsistency\nDisk size is not a multiple of block size. "
         "This seems odd, you may want to check whether disk size and block size are configured "
         "correctly.\nError in function: checkLDIconsistency\nBlock size is larger than disk "
         "size.\n"},
    };
    for (auto &c : cases) {
        // 99 is none of the expected results, so the comparison cannot pass unless the check has
        // run.
        int status = 99;
        const auto out = capture([&] { status = checkLDIconsistency(&c.ldi); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out.out, c.out);
    }
    logDevInfo_s bad = geometry(1073741824ull, 524288);
    // One byte more than fits: an entry of 524257 bytes would run into the trailer at 524256. The
    // disk size is a multiple of the block size here, so no warning precedes the error.
    bad.max_le_size = bad.offset_reserved + 1;
    int status = 0;
    const auto out = capture([&] { status = checkLDIconsistency(&bad); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out.out, "Error in function: checkLDIconsistency\nmaximum log entry size is "
                       "inconsistent with block size.\n");
}

TEST(Geometry, PrintOut) {
    logDevInfo_s ldi = geometry(1073741824ull, 524288);
    const auto out = capture([&] { printVarnelDeviceInfo(&ldi); });
    EXPECT_EQ(out.out, fltest::kGeometryLines524288);
    // Mode 2 is nonzero yet must print as disabled, so a plain truth test of the field would fail
    // here.
    for (int mode : {0, 2}) {
        ldi.wrap_around_mode = mode;
        const auto lines = fltest::splitLines(capture([&] { printVarnelDeviceInfo(&ldi); }).out);
        ASSERT_EQ(lines.size(), 18u);
        EXPECT_EQ(lines.back(), "wrap-around mode: disabled");
    }
}

TEST(Geometry, CopyTakesEveryField) {
    // Every one of the 80 bytes differs, so a field left out or copied into the wrong place
    // shows in the encoded copy.
    unsigned char bytes[fl::kDevInfoSize];
    // The values run from 1 to 80, never 0, so a field the copy skips stays zero in dst and cannot
    // match.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    logDevInfo src{};
    fl::decodeDevInfo(bytes, src);
    logDevInfo dst{};
    copyLogDevInfo(&dst, &src);
    unsigned char copied[fl::kDevInfoSize];
    fl::encodeDevInfo(dst, copied);
    EXPECT_EQ(0, memcmp(bytes, copied, sizeof bytes));
}

}  // namespace

// A stored geometry is trusted only where it addresses a log area on the disk it describes.
TEST(Geometry, StoredGeometryChecks) {
    struct Case {
        const char *name;
        // Lambdas without captures convert to this plain function pointer.
        void (*damage)(logDevInfo_s &);
        bool usable;
    };
    // The derived log area fills the disk exactly: start block 4 plus 2044 slots is 2048 blocks.
    // One slot more, or one byte less of disk, therefore breaks it, while one slot less still
    // fits. For the start block 0xFFFFFFFF, a 32-bit sum with 2044 would wrap to 2043 and look
    // valid.
    const Case cases[] = {
        {"derived", [](logDevInfo_s &) {}, true},
        {"block below 32 bytes", [](logDevInfo_s &g) { g.bs = 16; }, false},
        {"block larger than disk", [](logDevInfo_s &g) { g.ds = g.bs - 1; }, false},
        {"no entry slot", [](logDevInfo_s &g) { g.le_total = 0; }, false},
        {"log area starts off the disk", [](logDevInfo_s &g) { g.log_startblock = 0xFFFFFFFFu; },
         false},
        {"one slot too many", [](logDevInfo_s &g) { g.le_total += 1; }, false},
        {"more blocks than the disk holds", [](logDevInfo_s &g) { g.ds -= 1; }, false},
        {"fewer slots than the disk holds", [](logDevInfo_s &g) { g.le_total -= 1; }, true},
    };
    for (const Case &c : cases) {
        logDevInfo_s g{};
        // Derived afresh for each case, so one case's damage does not carry into the next.
        fillVarnelDeviceInfo(&g, 1073741824ull, 524288);
        c.damage(g);
        EXPECT_EQ(fl::storedGeometryProblem(g) == nullptr, c.usable) << c.name;
    }
}

namespace {

// The differences come in record order, each with its name and both values as the record holds
// them (wrap_around_mode signed); cur_le_pos, carried along and never read, is not one of them.
TEST(GeometryDifferences, NameEachDifferingFieldInRecordOrderWithBothValues) {
    const logDevInfo_s derived = geometry(1073741824ull, 524288);
    logDevInfo_s stored = derived;
    // The fields are changed out of record order, so a result in record order cannot come from the
    // order of these assignments.
    stored.offset_CRC = 0;
    stored.wrap_around_mode = -1;
    stored.lh_startblock = 1;
    stored.cur_le_pos = 7;
    const auto d = fl::geometryDifferences(stored, derived);
    // Four fields were changed but three are reported, as cur_le_pos is left out. The assertion
    // ends the test on another count, before the loop could index past expected.
    ASSERT_EQ(d.size(), 3u);
    const struct {
        const char *field;
        // 64 signed bits hold both -1 and the full range of an unsigned 32-bit field.
        int64_t stored, derived;
    } expected[] = {{"lh_startblock", 1, 0}, {"wrap_around_mode", -1, 1}, {"offset_CRC", 0, 524284}};
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_STREQ(d[i].field, expected[i].field);
        EXPECT_EQ(d[i].stored, expected[i].stored) << d[i].field;
        EXPECT_EQ(d[i].derived, expected[i].derived) << d[i].field;
    }
    EXPECT_TRUE(fl::geometryDifferences(derived, derived).empty());
}

}  // namespace
