// The aircraft history record and the flight hours record: device bytes, results, exact texts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "record_codec.h"
#include "fault_support.h"

namespace {

using fltest::Bytes;
using fltest::capture;

// At 4096 bytes a block this is 1024 blocks. The same two numbers feed the fixture's geometry and,
// in one test, the formatter, so the region sits at the same offset in both.
constexpr uint64_t kDisk = 4u << 20;
constexpr uint64_t kRegion = 1048576;  // ah_startblock 256 * bs 4096

// The expected texts are built from a line naming the function and level plus a line naming the
// reason. They are compared whole, so a reworded message or a changed order of lines fails the
// tests.
const std::string kWriteError = "Error in function: logWriteAircraftHistory\n";
const std::string kReadError = "Error in function: logReadAircraftHistory\n";
const std::string kReadWarning = "Warning in function: logReadAircraftHistory\n";
const std::string kAnnounce = "[logReadAircraftHistory] allocated CRC memory\n";
const std::string kTooSmall = "input buffer not large enough ... not reading all data\n";
const std::string kCRCDiffers = "CRC differs in aircraft history ... flash damaged ?\n";
const std::string kReadFailed = "reading history failed\n";

// The return code and the standard output of one library call. In these tests 0 means success, 1
// data delivered with a warning, and -1 a refusal or failure.
struct Outcome {
    int rc;
    std::string out;
};

// Every call made through this helper is also checked to print nothing on standard error, so the
// tests themselves compare only the code and the output text.
template <typename Call>
Outcome run(Call call) {
    const fltest::Printed p = fltest::printedBy(call);
    EXPECT_EQ(p.err, "");
    return {p.rc, p.out};
}

// Flight hours 7, -3, 1234.5 and their little-endian bytes, written out by hand
// (1234.5 is the binary64 0x40934A0000000000).
const logFlightHours_s kHours{7, -3, 1234.5};
// In two's complement -3 is 0xFFFFFFFD, hence FD first. The damage test relies on the first byte
// being 07, which becomes 8 when incremented.
const Bytes kHoursBytes = {0x07, 0x00, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0xFF,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x93, 0x40};

class History : public fltest::ImageTest {
protected:
    // The history calls take their geometry from this caller-held record, so most tests never
    // format the image. It is not const because some tests change fields to move or resize the
    // region.
    logDevInfo_s ldi = fltest::geometry(kDisk, 4096);

    void SetUp() override {
        // The fresh image reads as zeros, which is why a region that was never written has no
        // magic number.
        fltest::makeSparseFile(image, kDisk);
        // The reader announces its CRC scratch on the first call of the process; have that
        // happen here so that the exact texts below do not depend on which test runs first.
        capture([] { logReadAircraftHistory(nullptr, nullptr, 0, nullptr); });
    }

    // The payload length is narrowed to the library's signed 32-bit count. The payloads used here
    // are about 1 MiB at most, so nothing is lost.
    Outcome write(const Bytes &payload) {
        return run([&] {
            return logWriteAircraftHistory(image.c_str(), &ldi, static_cast<int32_t>(payload.size()),
                                           reinterpret_cast<const char *>(payload.data()));
        });
    }
    // The limit is passed apart from the buffer's size so that tests can ask for less than the
    // buffer holds. A limit above that size is acceptable only where the call must be refused
    // before it delivers anything.
    Outcome read(int32_t max, Bytes &buf) {
        return run([&] {
            return logReadAircraftHistory(image.c_str(), &ldi, max,
                                          reinterpret_cast<char *>(buf.data()));
        });
    }
    Outcome readHours(logFlightHours_s &fh) {
        return run([&] { return logReadFlightHours(image.c_str(), &ldi, &fh); });
    }
    Bytes regionBytes(size_t n = 4096) { return fltest::readBytes(image, kRegion, n); }
};

// Pins the layout on the device: magic at 0, time at 4, payload length at 12, checksum at 16 and
// payload from 20. Flight hours take 16 bytes, so the record is 36 bytes long.
TEST_F(History, FlightHoursRoundTripInLittleEndianLayout) {
    const auto w = run([&] { return logWriteFlightHours(image.c_str(), &ldi, &kHours); });
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.out, "");

    const Bytes rec = regionBytes(36);
    // Low byte first, 2E 16 00 00 is 0x162E, or 5678.
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{0x2E, 0x16, 0x00, 0x00}));
    // The writer stamps the current time, so the test can only ask for a value within five seconds
    // of now.
    EXPECT_NEAR(static_cast<double>(fl::getI64(&rec[4])), static_cast<double>(std::time(nullptr)),
                5.0);
    EXPECT_EQ(Bytes(rec.begin() + 12, rec.begin() + 16), (Bytes{0x10, 0x00, 0x00, 0x00}));
    // The checksum covers the payload alone. It is computed here by the test support's own
    // routine, so a fault in the library's CRC cannot hide by being used on both sides.
    const uint32_t crc = fltest::referenceCRC32(kHoursBytes.data(), kHoursBytes.size());
    EXPECT_EQ(Bytes(rec.begin() + 16, rec.begin() + 20),
              (Bytes{static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                     static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)}));
    EXPECT_EQ(Bytes(rec.begin() + 20, rec.end()), kHoursBytes);
    EXPECT_EQ(fltest::readBytes(image, kRegion + 36, 4), (Bytes{0, 0, 0, 0}));

    logFlightHours_s back{0, 0, 0.0};
    const auto r = readHours(back);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // The unary plus hands the macro a temporary value instead of the field. The macro takes its
    // arguments by reference, and a reference cannot be bound to a field of a packed struct.
    EXPECT_EQ(+back.number1, 7);
    EXPECT_EQ(+back.number2, -3);
    EXPECT_EQ(+back.number3, 1234.5);

    // The generic reader sees the same 16 payload bytes.
    Bytes buf(16, 0xEE);
    // The limit equals the stored length, so this is a full read and gives no warning.
    EXPECT_EQ(read(16, buf).rc, 0);
    EXPECT_EQ(buf, kHoursBytes);
}

// The stored payload has 20 bytes and a flight hours record takes 16, so the last four do not fit.
// That is a warning with code 1, and the caller still gets the first 16 bytes.
TEST_F(History, LongerPayloadDeliversTheFirstBytesWithAWarning) {
    const Bytes payload = fltest::pattern(20, 1);
    ASSERT_EQ(write(payload).rc, 0);

    logFlightHours_s fh{0, 0, 0.0};
    const auto r = readHours(fh);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, kReadWarning + kTooSmall);
    EXPECT_EQ(+fh.number1, fl::getI32(&payload[0]));
    EXPECT_EQ(+fh.number2, fl::getI32(&payload[4]));
    // The expected double is rebuilt from its little-endian bytes through an integer, so the
    // comparison does not depend on the byte order of the host.
    const uint64_t bits = fl::getU64(&payload[8]);
    double hours;
    std::memcpy(&hours, &bits, sizeof hours);
    // The pattern's bytes could form a NaN, which never compares equal to itself, so that case has
    // its own check.
    if (std::isnan(hours))
        EXPECT_TRUE(std::isnan(+fh.number3));
    else
        EXPECT_EQ(+fh.number3, hours);

    // Only max_nbytes bytes of the caller's buffer are written.
    Bytes buf(20, 0xEE);
    // Five of the 20 stored bytes are asked for. The other 15 bytes of the buffer must keep their
    // 0xEE fill.
    EXPECT_EQ(read(5, buf).rc, 1);
    Bytes expected(20, 0xEE);
    std::copy(payload.begin(), payload.begin() + 5, expected.begin());
    EXPECT_EQ(buf, expected);
}

// The region spans two blocks of 524288 bytes, 1048576 in all. Less the 20-byte header, that
// leaves 1048556 bytes for the largest payload.
TEST_F(History, CapacityBoundaryWithHalfMebibyteBlocks) {
    constexpr uint64_t kGiB = 1073741824ull;
    fltest::makeSparseFile(image, kGiB);
    ldi = fltest::geometry(kGiB, 524288);  // history region: blocks 2 and 3
    ASSERT_EQ(+ldi.ah_startblock, 2u);
    ASSERT_EQ(+ldi.ah_blocks, 2u);
    // Block 4, at byte 2097152, is the first block after the history region. The marker byte put
    // there shows whether a write runs over the end.
    const uint64_t logArea = 4 * 524288;
    fltest::writeBytes(image, logArea, {0xA5});

    const Bytes largest = fltest::pattern(1048556, 7);
    auto w = write(largest);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.out, "");
    // These two bytes straddle the boundary: 1048576 + 20 + 1048556 = 2097152, so the payload's
    // last byte is at 2097151 and the marker follows directly.
    EXPECT_EQ(fltest::readBytes(image, logArea - 1, 2), (Bytes{largest.back(), 0xA5}));
    Bytes buf(largest.size());
    EXPECT_EQ(read(static_cast<int32_t>(buf.size()), buf).rc, 0);
    EXPECT_EQ(buf, largest);

    // One byte more, or any negative count, is refused and the stored record stays.
    const Bytes before = fltest::readBytes(image, kRegion, 40);
    // With its header this payload needs 1048577 bytes, one more than the region has.
    w = write(fltest::pattern(1048557, 8));
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.out, kWriteError + "buffer too large for disk \n");
    // A size check on the sum alone would let -1 through, since -1 + 20 = 19 fits the region. The
    // count has to be refused before the one-character buffer is used.
    for (int32_t n : {-1, INT32_MIN}) {
        w = run([&] { return logWriteAircraftHistory(image.c_str(), &ldi, n, "x"); });
        EXPECT_EQ(w.rc, -1);
        EXPECT_EQ(w.out, kWriteError + "buffer too large for disk \n");
    }
    EXPECT_EQ(fltest::readBytes(image, kRegion, 40), before);
    EXPECT_EQ(fltest::readBytes(image, logArea, 1), (Bytes{0xA5}));
}

TEST_F(History, PositionAndCapacityAreComputedIn64Bits) {
    // ah_startblock * bs and ah_blocks * bs are both 2^32: wrapped to 32 bits they would put the
    // record at byte 0 and leave no room at all.
    ldi.bs = 65536;
    // Start block and block count are each 65536, so with 65536-byte blocks both the offset and
    // the capacity come to 4294967296.
    ldi.ah_startblock = 65536;
    ldi.ah_blocks = 65536;
    const uint64_t at = uint64_t{1} << 32;
    // The file has to reach beyond 4 GiB to hold the record. Being sparse, it takes up little real
    // disk space.
    fltest::makeSparseFile(image, at + 65536);
    EXPECT_EQ(run([&] { return logWriteFlightHours(image.c_str(), &ldi, &kHours); }).rc, 0);
    EXPECT_EQ(fltest::readBytes(image, at, 4), (Bytes{0x2E, 0x16, 0x00, 0x00}));
    EXPECT_EQ(fltest::readBytes(image, at + 20, 16), kHoursBytes);
    // A position wrapped to 32 bits would have left the magic number here, at the start of the
    // image.
    EXPECT_EQ(fltest::readBytes(image, 0, 4), (Bytes{0, 0, 0, 0}));
    logFlightHours_s back{};
    EXPECT_EQ(readHours(back).rc, 0);
    EXPECT_EQ(+back.number3, 1234.5);
}

TEST_F(History, DamagedPayloadOrChecksumIsReported) {
    // First and last payload byte, first and last stored CRC byte.
    for (uint64_t offset : {20u, 35u, 16u, 19u}) {
        SCOPED_TRACE(offset);
        // Writing the record anew in each round removes the previous damage, so each read meets
        // one changed byte only.
        ASSERT_EQ(run([&] { return logWriteFlightHours(image.c_str(), &ldi, &kHours); }).rc, 0);
        fltest::incrementByte(image, kRegion + offset);
        logFlightHours_s fh{0, 0, 0.0};
        const auto r = readHours(fh);
        // A checksum mismatch is a warning with code 1, unlike a wrong magic number, which gives
        // -1 and delivers nothing.
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, kReadWarning + kCRCDiffers);
        // The bytes are delivered all the same, damage included.
        EXPECT_EQ(+fh.number1, offset == 20 ? 8 : 7);
    }
}

TEST_F(History, RegionWithoutTheMagicNumberIsRefused) {
    Bytes buf(16, 0xEE);
    auto r = read(16, buf);  // never written
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, kReadError + "magic numbers differ, not an aircraft history entry\n");
    // The first and the last byte of the magic number are changed in turn, so a reader that
    // compared only part of the four bytes would be caught.
    for (uint64_t offset : {0u, 3u}) {
        ASSERT_EQ(write(kHoursBytes).rc, 0);
        fltest::incrementByte(image, kRegion + offset);
        r = read(16, buf);
        EXPECT_EQ(r.rc, -1) << offset;
        EXPECT_EQ(r.out, kReadError + "magic numbers differ, not an aircraft history entry\n");
    }
    // One check after the loop covers all three refused reads, because they share this buffer and
    // none may write to it.
    EXPECT_EQ(buf, Bytes(16, 0xEE));
}

TEST_F(History, ZeroLengthPayload) {
    // An empty payload still needs a buffer pointer.
    EXPECT_EQ(run([&] { return logWriteAircraftHistory(image.c_str(), &ldi, 0, ""); }).rc, 0);
    // With no payload the record is the 20-byte header alone.
    const Bytes rec = regionBytes(20);
    EXPECT_EQ(Bytes(rec.begin() + 12, rec.end()), Bytes(8, 0));  // length 0, CRC of nothing
    Bytes buf(4, 0xEE);
    // A limit of 0 is valid, unlike a negative one. It matches the stored length, so there is no
    // warning either.
    const auto r = read(0, buf);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(buf, Bytes(4, 0xEE));
    // Read as flight hours nothing is delivered, so the caller's record keeps its values.
    logFlightHours_s fh{1, 2, 3.5};
    EXPECT_EQ(readHours(fh).rc, 0);
    EXPECT_EQ(+fh.number1, 1);
    EXPECT_EQ(+fh.number3, 3.5);
}

// The history lies outside what the logger's own life cycle may rewrite. Opening, closing,
// formatting again and reopening must leave the region's whole 1 MiB as it was, not just the
// record's 36 bytes.
TEST_F(History, FormattingOpeningAndClosingLeaveTheRecord) {
    logBookHousekeeping_s lh = fltest::formatQuietly(image, kDisk, 4096);
    ASSERT_EQ(run([&] { return logWriteFlightHours(image.c_str(), &ldi, &kHours); }).rc, 0);
    const Bytes before = fltest::readBytes(image, kRegion, 1048576);
    // The capture keeps the logger's messages out of the test output. Only the return codes matter
    // here.
    capture([&] {
        EXPECT_EQ(initFlashLogger(image.c_str(), &lh), 0);
        EXPECT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, 0), 0);
        EXPECT_EQ(formatFlashLogger(image.c_str(), kDisk, 4096), 0);
        EXPECT_EQ(initFlashLogger(image.c_str(), &lh), 0);
    });
    EXPECT_EQ(fltest::readBytes(image, kRegion, 1048576), before);
    logFlightHours_s back{};
    EXPECT_EQ(readHours(back).rc, 0);
    EXPECT_EQ(+back.number1, 7);
}

TEST_F(History, RefusalsTouchNothing) {
    ASSERT_EQ(write(kHoursBytes).rc, 0);
    const Bytes before = fltest::readFile(image);
    const std::string missing = tmp.path("no-such-device");
    logDevInfo_s noBlocks = ldi;
    // With a block size of 0 the region has no bytes. The writer reports this as a payload that
    // does not fit, while the reader has a message of its own.
    noBlocks.bs = 0;
    logDevInfo_s farAway = ldi;
    // The product of the two fields is 2^64 - 2^33 + 1. It fits an unsigned 64-bit integer but
    // exceeds the largest signed file offset, 2^63 - 1, so the refusal must come before the value
    // is used as an offset.
    farAway.bs = 0xFFFFFFFFu;
    farAway.ah_startblock = 0xFFFFFFFFu;
    logDevInfo_s overHousekeeping = ldi;
    // Start block 0 puts the history record at byte 0, where the housekeeping record is kept.
    overHousekeeping.ah_startblock = 0;
    // This record is the source for the writes and the target for the reads, so its values at the
    // end show that no failed read stored anything in it.
    logFlightHours_s fh{1, 2, 3.0};
    char buf[16];
    const char *dev = image.c_str();

    const std::string nullPtr = "NULL Pointer passed\n";
    const std::string zeroBlock = "invalid geometry: block size is 0, no aircraft history region\n";
    const std::string beyond =
        "invalid geometry: aircraft history region lies beyond the largest device offset\n";
    // Each call is kept as a closure over the locals above and runs only in the loop below, so
    // those locals have to outlive the table.
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string out;
    } cases[] = {
        {"write, null ldi", [&] { return logWriteAircraftHistory(dev, nullptr, 4, "abcd"); },
         kWriteError + nullPtr},
        {"write, null buffer", [&] { return logWriteAircraftHistory(dev, &ldi, 4, nullptr); },
         kWriteError + nullPtr},
        {"write, null FH", [&] { return logWriteFlightHours(dev, &ldi, nullptr); },
         kWriteError + nullPtr},
        {"read, null ldi", [&] { return logReadAircraftHistory(dev, nullptr, 16, buf); },
         kReadError + nullPtr},
        {"read, null buffer", [&] { return logReadAircraftHistory(dev, &ldi, 16, nullptr); },
         kReadError + nullPtr},
        {"read, null FH", [&] { return logReadFlightHours(dev, &ldi, nullptr); },
         kReadError + nullPtr},
        {"write, bs 0: a region of no bytes", [&] { return logWriteFlightHours(dev, &noBlocks, &fh); },
         kWriteError + "buffer too large for disk \n"},
        {"read, bs 0", [&] { return logReadFlightHours(dev, &noBlocks, &fh); },
         kReadError + zeroBlock},
        {"write, offset too large", [&] { return logWriteFlightHours(dev, &farAway, &fh); },
         kWriteError + beyond},
        {"read, offset too large", [&] { return logReadFlightHours(dev, &farAway, &fh); },
         kReadError + beyond},
        {"write over the housekeeping record",
         [&] { return logWriteFlightHours(dev, &overHousekeeping, &fh); },
         kWriteError +
             "invalid geometry: aircraft history record would overwrite the housekeeping record\n"},
        {"write, missing device", [&] { return logWriteFlightHours(missing.c_str(), &ldi, &fh); },
         kWriteError + "opening device node failed\n"},
        {"read, missing device", [&] { return logReadFlightHours(missing.c_str(), &ldi, &fh); },
         kReadError + "opening device node failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.call);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(fltest::fileExists(missing));  // the writer never creates the device node
    // The whole image is compared, not just the region, so a refused write that landed at a wrong
    // offset would show too.
    EXPECT_EQ(fltest::readFile(image), before);
    EXPECT_EQ(+fh.number1, 1);  // untouched by every failed read
    EXPECT_EQ(+fh.number3, 3.0);
}

TEST_F(History, ShortReadsFailAndLeaveTheBufferAlone) {
    const Bytes payload = fltest::pattern(100, 3);
    // The stored payload has 100 bytes, and the cut at 70 bytes into the region leaves 50 of them.
    // A limit of 60 needs bytes that are gone and fails after the warning, while a limit of 40 is
    // met in full. That last case shows that a shortened read does not depend on the rest of the
    // payload and reports no checksum result.
    struct {
        uint64_t imageSize;
        int32_t max;
        int rc;
        std::string out;
    } cases[] = {
        {kRegion + 10, 100, -1, kReadError + kReadFailed},                  // header cut
        {kRegion + 20 + 50, 100, -1, kReadError + kReadFailed},             // payload cut
        {kRegion + 20 + 50, 60, -1, kReadWarning + kTooSmall + kReadError + kReadFailed},
        {kRegion + 20 + 50, 40, 1, kReadWarning + kTooSmall},               // the part present
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // The previous case truncated the image, so it is made anew at full size before the record
        // is written.
        fltest::makeSparseFile(image, kDisk);
        ASSERT_EQ(write(payload).rc, 0);
        fltest::truncateTo(image, c.imageSize);
        Bytes buf(100, 0xEE);
        const auto r = read(c.max, buf);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        if (c.rc == -1) {
            EXPECT_EQ(buf, Bytes(100, 0xEE));
        } else {
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.max, payload.begin()));
            // The byte just past the limit must still hold the fill value.
            EXPECT_EQ(buf[static_cast<size_t>(c.max)], 0xEE);
        }
    }
}

TEST_F(History, NegativeSizesNeverReachARead) {
    ASSERT_EQ(write(kHoursBytes).rc, 0);
    Bytes buf(16, 0xEE);
    // A negative limit turned into an unsigned size would become a huge one, so it is refused by a
    // message of its own.
    for (int32_t max : {-1, INT32_MIN}) {
        const auto r = read(max, buf);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, kReadError + "negative buffer size passed, nothing read\n");
    }
    // A stored length is not covered by the CRC: a negative one is damage.
    fltest::writeBytes(image, kRegion + 12, {0xFF, 0xFF, 0xFF, 0xFF});
    // The stored length now reads as -1, which is smaller than each of these limits, so taking the
    // lesser of the two would yield a negative count. INT32_MAX goes far beyond the 16-byte buffer
    // and can be passed only because the header is refused first.
    for (int32_t max : {0, 16, INT32_MAX}) {
        const auto r = read(max, buf);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out,
                  kReadError + "stored payload length is negative, aircraft history header damaged\n");
    }
    EXPECT_EQ(buf, Bytes(16, 0xEE));
}

// The write moves the header and the first 100 bytes of the payload, then the device refuses the
// rest as too large (as the file-size limit makes the kernel do).
TEST_F(History, WriteCutShortByTheFileSizeLimitFails) {
    // An older record of the same length is stored first, so that the interrupted write leaves its
    // remains behind the new bytes.
    ASSERT_EQ(write(fltest::pattern(1000, 4)).rc, 0);
    const Bytes newer = fltest::pattern(1000, 5);
    Outcome w{};
    {
        flfault::Injector inj;
        // The first write call moves 120 of the record's 1020 bytes: the 20-byte header and 100 of
        // payload. The writer has to go on with the rest and then meets the error on the second
        // call. The injector's scope ends before the image is read back.
        inj.arm(flfault::Fault::part(1, flfault::Call::Pwrite, 20 + 100));
        inj.add(flfault::Fault(2, flfault::Call::Pwrite, flfault::Effect::Fail, EFBIG).andEveryLater());
        w = write(newer);
    }
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.out, kWriteError + "writing history failed\n");
    // What did reach the device is the new header over a partly new payload: the next read
    // warns instead of passing it as good.
    EXPECT_EQ(fltest::readBytes(image, kRegion + 20, 100), Bytes(newer.begin(), newer.begin() + 100));
    Bytes buf(1000);
    const auto r = read(1000, buf);
    // The header carries the new checksum, but only 100 payload bytes are new and 900 are old. The
    // stored length is 1000 in both records, so the read is complete and the checksum is compared.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, kReadWarning + kCRCDiffers);
}

// The reader's once-per-process line needs a process of its own: the test re-executes the binary
// and runs there, where no reader has been called yet.
TEST(HistoryProcess, ScratchIsAnnouncedOnceEvenWhenTheFirstCallFails) {
    // This style starts the binary afresh for the child. A plain fork would inherit a process in
    // which the fixture's setup may already have used up the announcement.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The child makes two failing calls and expects the announcement before the first error only.
    // Its result reaches the parent through the exit status, 0 for equal texts. _Exit runs no
    // destructors, hence the inner block that lets the temporary directory clean up first.
    EXPECT_EXIT(
        {
            bool same = false;
            {  // the scratch directory goes before the process exits
                fltest::TempDir dir;
                const std::string missing = dir.path("no-such-device");
                const logDevInfo_s ldi = fltest::geometry(kDisk, 4096);
                logFlightHours_s fh{};
                std::string out =
                    capture([&] { logReadAircraftHistory(nullptr, &ldi, 16, nullptr); }).out;
                out += capture([&] { logReadFlightHours(missing.c_str(), &ldi, &fh); }).out;
                const std::string expected = kAnnounce + kReadError + "NULL Pointer passed\n" +
                                             kReadError + "opening device node failed\n";
                std::fputs(out.c_str(), stderr);  // shown if the comparison fails
                same = out == expected;
            }
            std::_Exit(same ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
