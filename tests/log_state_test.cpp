/*
 * Opens and closes a log on a 1 GiB image file and checks the result twice: in the raw bytes of
 * the record at the start of the image, and in the text the calls print. Each test begins with a
 * freshly formatted image, and the structure that formatting returned serves as the caller's copy
 * of the geometry. Refused calls are judged by reading the record before and after and expecting
 * identical bytes.
 */
#include <ctime>
#include <limits>

#include "record_codec.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::capture;

constexpr uint64_t kGiB = 1073741824ull;

// GoogleTest builds a new fixture and runs SetUp for each test, so a record damaged or closed in
// one test does not reach the next.
class LogState : public fltest::ImageTest {
protected:
    void SetUp() override {
        // The image has to exist at full size before it is formatted. With blocks of 524288 bytes
        // it holds 1073741824 / 524288 = 2048 blocks.
        fltest::makeSparseFile(image, kGiB);
        lh = fltest::formatQuietly(image, kGiB, 524288);
    }
    // Reads the image anew at each call, so a copy saved earlier can be compared with the present
    // state.
    Bytes record() { return fltest::readBytes(image, 0, 120); }
    logBookHousekeeping_s lh{};
};

TEST_F(LogState, OpeningRewritesTheRecordWithANewStartTime) {
    const Bytes before = record();
    int rc = -1;
    const auto out = capture([&] { rc = initFlashLogger(image.c_str(), &lh); });
    EXPECT_EQ(rc, 0);
    const auto lines = fltest::splitLines(out.out);
    // Fatal on a mismatch, because the indexes below would otherwise run past the end of the
    // vector.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Disk size [bytes]: 1073741824");
    EXPECT_EQ(lines[17], "wrap-around mode: enabled");
    EXPECT_EQ(lines[18], "wrote logbook housekeeping data");
    EXPECT_EQ(lines[19], "ret from writeLH 0");
    const Bytes after = record();
    // Equality is allowed because formatting and opening can fall within the same clock tick.
    EXPECT_GE(fl::getI64(&after[4]), fl::getI64(&before[4]));
    // Everything but the start time is as formatting left it.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 4), Bytes(before.begin(), before.begin() + 4));
    // The start time is the 64-bit value in bytes 4 to 11, so the comparison resumes at byte 12.
    EXPECT_EQ(Bytes(after.begin() + 12, after.end()), Bytes(before.begin() + 12, before.end()));
}

TEST_F(LogState, ClosingStampsCountEndTimeAndTheClosedMark) {
    lh.log_nr = 42;  // the caller's own value travels with the record
    // A failed ASSERT inside the lambda leaves only the lambda, not the test.
    capture([&] { ASSERT_EQ(initFlashLogger(image.c_str(), &lh), 0); });
    const int64_t opened = fl::getI64(&record()[4]);
    // The second count is the smaller, so a sum (20) or a maximum (17) would fail as well as a
    // stale value.
    for (int count : {17, 3}) {  // closing twice writes the new count over the old one
        int rc = -1;
        const auto out = capture([&] { rc = shutdownFlashLogger(image.c_str(), &lh.ldi, count); });
        EXPECT_EQ(rc, 0);
        const Bytes after = record();
        const int64_t end = fl::getI64(&after[12]);
        EXPECT_NEAR(static_cast<double>(end), static_cast<double>(time(nullptr)), 5.0);
        // The expected text is built from the times stored in the record, so what is printed must
        // agree with what was written.
        EXPECT_EQ(out.out, "Log start time: " + std::to_string(opened) + ", Log end time " +
                               std::to_string(end) + "\nLog first block: 4, Nr of entries:  " +
                               std::to_string(count) +
                               "\nwrote logbook housekeeping data\n"
                               "writeLogHousekeepingData returned 0\n");
        EXPECT_EQ(fl::getI64(&after[4]), opened);
        // Closing is handed only the geometry and the count, so 42 can only come from the record
        // that opening wrote.
        EXPECT_EQ(fl::getI32(&after[20]), 42);
        EXPECT_EQ(fl::getI32(&after[24]), 1);
        EXPECT_EQ(fl::getI32(&after[28]), 1);
        EXPECT_EQ(fl::getU32(&after[32]), 4u);
        EXPECT_EQ(fl::getU32(&after[36]), static_cast<uint32_t>(count));
    }
}

TEST_F(LogState, ClosingKeepsTheStoredGeometryAndPlacesByTheCallers) {
    // The caller's geometry says where the record goes; the record keeps what was stored.
    logDevInfo_s callers = fltest::geometry(kGiB, 524288);
    // Only the disk size is falsified; the remaining geometry still matches the image.
    callers.ds = 12345;
    capture([&] { ASSERT_EQ(shutdownFlashLogger(image.c_str(), &callers, 1), 0); });
    // The unary plus passes a copy of the value, since EXPECT_EQ takes its arguments by reference,
    // which a packed member may not allow.
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).ldi.ds, kGiB);
}

TEST_F(LogState, ClosingFailuresLeaveTheDeviceUnchanged) {
    // A null geometry: the record is read and its lines printed, then the writer refuses.
    Bytes before = record();
    // Starts at 0 so that the -1 expected below must come from the call.
    int rc = 0;
    auto out = capture([&] { rc = shutdownFlashLogger(image.c_str(), nullptr, 5); });
    EXPECT_EQ(rc, -1);
    const auto lines = fltest::splitLines(out.out);
    ASSERT_EQ(lines.size(), 5u);
    // rfind with position 0 is a prefix test; the times that follow vary from run to run.
    EXPECT_EQ(lines[0].rfind("Log start time: ", 0), 0u);
    EXPECT_EQ(lines[1], "Log first block: 4, Nr of entries:  5");
    EXPECT_EQ(lines[2], "Error in function: writeLogHousekeepingData");
    EXPECT_EQ(lines[3], "NULL Pointer passed");
    EXPECT_EQ(lines[4], "writeLogHousekeepingData returned -1");
    EXPECT_EQ(record(), before);

    // A bad magic number: the reader's messages, then the closing's own.
    fltest::writeBytes(image, 0, {0, 0, 0, 0});
    // Takes a new baseline, since the overwritten magic number already makes the record differ
    // from the first copy.
    before = record();
    out = capture([&] { rc = shutdownFlashLogger(image.c_str(), &lh.ldi, 5); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, "Error in function: readLogHousekeepingData\ndata read doesn't seem to be "
                       "valid logbook housekeeping data.\nmagic nr is 0\nError in function: "
                       "shutdownFlashLogger\nerror reading housekeeping data\n\n");
    EXPECT_EQ(record(), before);
}

// A negative count would be stored as a number near 2^32: 0xFFFFFFFF beside closed = 1 is what a
// torn closing write leaves, so a properly closed log would read as damaged.
TEST_F(LogState, ClosingRefusesANegativeCountWithoutTouchingTheDevice) {
    const Bytes before = record();
    const std::string absent = tmp.path("absent");
    // These are the two ends of the negative range.
    for (const int count : {-1, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(count);
        for (const std::string &device : {image, absent}) {  // the absent one is never opened
            int rc = 0;
            const auto out =
                capture([&] { rc = shutdownFlashLogger(device.c_str(), &lh.ldi, count); });
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(out.out, "Error in function: shutdownFlashLogger\nnegative entry count "
                               "passed, log not closed\n");
            // Reads the formatted image on both passes, also when the call was given the absent
            // path.
            EXPECT_EQ(record(), before);
        }
    }
}

TEST_F(LogState, OpeningRefusals) {
    const Bytes before = record();
    logBookHousekeeping_s bad = lh;
    fillVarnelDeviceInfo(&bad.ldi, 100000, 524288);  // block larger than the disk
    int rc = 0;
    auto out = capture([&] { rc = initFlashLogger(image.c_str(), &bad); });
    EXPECT_EQ(rc, -1);
    const auto lines = fltest::splitLines(out.out);
    // The refusal's four lines follow 18 others, so they sit at indexes 18 to 21.
    ASSERT_EQ(lines.size(), 18u + 4u);
    EXPECT_EQ(lines[18], "Warning in function: checkLDIconsistency");
    EXPECT_EQ(lines[20], "Error in function: checkLDIconsistency");
    EXPECT_EQ(lines[21], "Block size is larger than disk size.");
    EXPECT_EQ(record(), before);

    out = capture([&] { rc = initFlashLogger(image.c_str(), nullptr); });
    EXPECT_EQ(rc, -1);
    // The whole output is compared, so a null structure must be refused before any geometry line
    // is printed.
    EXPECT_EQ(out.out, "Error in function: initFlashLogger\nNULL Pointer passed\n");
    EXPECT_EQ(record(), before);
}

}  // namespace
