// Log entries: entry number to offset mapping, the block the writer puts on the device, the
// reader's outputs and checksum verdict, and the refusals that keep both inside the block.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "device_file.h"
#include "entry_core.h"
#include "geometry.h"
#include "record_codec.h"
#include "fault_support.h"

namespace {

using fltest::Bytes;
using fltest::capture;
using flfault::Call;
using flfault::Effect;
using flfault::errorReport;

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;
constexpr uint32_t kBs = 4096;
constexpr uint64_t kDs = 3 * kMiB;  // 256 housekeeping + 256 history blocks, 256 entry slots

const std::string kOutOfRange = errorReport(
    "calculateLogEntryOffset",
    "running out of disk space ... enable ring buffer by setting wrap_around_mode=1 ");

// A clock past January 2038, when a 32-bit time_t has wrapped negative: 2040-01-01 00:00:00 UTC.
constexpr int64_t k2040 = 2208988800;

using Outcome = fltest::Printed;

template <typename Call>
Outcome run(Call call) {
    return fltest::printedBy(call);
}

// Each test makes a small sparse image with its derived geometry. The reader's once-per-process
// line is printed here, before any test captures output; its own test runs in a fresh process.
class Entries : public fltest::ImageTest {
protected:
    void SetUp() override {
        capture([] { readLogEntry(nullptr, nullptr, 0, nullptr, nullptr, nullptr); });
        inj.clear();
    }

    // What the device layer saw: opens with their flags, and the system-wide syncs.
    flfault::Injector inj;
    int opens() const { return inj.count(Call::Open); }
    int syncs() const { return inj.count(Call::Sync); }
    int lastOpenFlags() const {
        for (auto c = inj.calls().rbegin(); c != inj.calls().rend(); ++c)
            if (c->kind == Call::Open) return c->flags;
        return 0;
    }

    void makeImage(uint64_t ds = kDs, uint32_t bs = kBs) {
        fltest::makeSparseFile(image, ds);
        ldi = fltest::geometry(ds, bs);
    }

    Outcome write(uint32_t entry, const Bytes &payload) {
        return run([&] {
            return writeLogEntry(image.c_str(), &ldi, entry, static_cast<uint32_t>(payload.size()),
                                 payload.data());
        });
    }

    // Reads into a buffer of exactly bs bytes, so that ASan sees any access beyond the block.
    struct ReadBack {
        Outcome o;
        Bytes block;
        uint32_t nbytes;
        myTime_t timestamp;
    };
    ReadBack read(uint32_t entry) {
        ReadBack r{{}, Bytes(ldi.bs, 0xEE), 0xDEADBEEFu, -77};
        r.o = run([&] {
            return readLogEntry(image.c_str(), &ldi, entry, r.block.data(), &r.nbytes,
                                &r.timestamp);
        });
        return r;
    }

    logDevInfo_s ldi{};
};

TEST(EntryOffset, MapsEntriesToBlocksInRingOrder) {
    const logDevInfo_s gib = fltest::geometry(kGiB, 524288);
    const logDevInfo_s big = fltest::geometry(8 * kGiB, 524288);
    ASSERT_EQ(+gib.le_total, 2044u);
    ASSERT_EQ(+gib.log_startblock, 4u);
    ASSERT_EQ(+big.le_total, 16380u);
    struct {
        const logDevInfo_s *ldi;
        uint32_t entry;
        int64_t offset;
    } cases[] = {
        {&gib, 0, 2097152},          {&gib, 2043, 1073217536},       {&gib, 2044, 2097152},
        {&gib, 2045, 2621440},       {&gib, 4088 + 7, 2097152 + 7 * 524288},
        {&big, 8188, 4294967296},    {&big, 16379, 8589410304},      {&big, 16380, 2097152},
        {&big, 0xFFFFFFFFu, (4 + 0xFFFFFFFFll % 16380) * 524288},
    };
    for (const auto &c : cases) {
        int64_t offset = -1;
        const Outcome o = run([&] { return calculateLogEntryOffset(c.ldi, c.entry, &offset); });
        EXPECT_EQ(o.rc, 0) << c.entry;
        EXPECT_EQ(offset, c.offset) << c.entry;
        EXPECT_EQ(o.out, "") << c.entry;
    }
}

TEST(EntryOffset, RefusesWhatHasNoSlot) {
    logDevInfo_s noWrap = fltest::geometry(kDs, kBs);
    noWrap.wrap_around_mode = 0;
    logDevInfo_s empty = fltest::geometry(2 * kMiB, kBs);  // exactly the two reserved regions
    ASSERT_EQ(+empty.le_total, 0u);
    logDevInfo_s emptyNoWrap = empty;
    emptyNoWrap.wrap_around_mode = 0;
    // A damaged geometry whose slots from entry 2 on lie beyond any signed 64-bit byte offset:
    // (2^31 + 1) * (2^32 - 1) > 2^63 - 1 >= 2^31 * (2^32 - 1).
    logDevInfo_s huge = fltest::geometry(kDs, kBs);
    huge.bs = 0xFFFFFFFFu;
    huge.log_startblock = 0x7FFFFFFFu;
    huge.le_total = 0xFFFFFFFFu;
    const std::string noSlot =
        errorReport("calculateLogEntryOffset",
                    "log area has no entry slot (le_total is 0): no entry can be placed");
    struct {
        const logDevInfo_s *ldi;
        uint32_t entry;
        std::string out;
    } cases[] = {
        {&noWrap, 256, kOutOfRange},
        {&noWrap, 0xFFFFFFFFu, kOutOfRange},
        {&empty, 0, noSlot},
        {&empty, 12345, noSlot},
        {&emptyNoWrap, 0, kOutOfRange},
        {&huge, 2,
         errorReport("calculateLogEntryOffset", "entry offset exceeds the 64-bit byte range")},
        {nullptr, 0, errorReport("calculateLogEntryOffset", "NULL Pointer passed")},
    };
    for (const auto &c : cases) {
        int64_t offset = -1;
        const Outcome o = run([&] { return calculateLogEntryOffset(c.ldi, c.entry, &offset); });
        EXPECT_EQ(o.rc, -1) << c.entry;
        EXPECT_EQ(offset, -1) << c.entry;
        EXPECT_EQ(o.out, c.out) << c.entry;
    }
    int64_t offset = -1;
    // The last slot of the no-wrap log is still there.
    EXPECT_EQ(run([&] { return calculateLogEntryOffset(&noWrap, 255, &offset); }).rc, 0);
    EXPECT_EQ(offset, int64_t{(512 + 255) * kBs});
    // The last slot of the damaged geometry that has an offset.
    EXPECT_EQ(run([&] { return calculateLogEntryOffset(&huge, 1, &offset); }).rc, 0);
    EXPECT_EQ(offset, int64_t{0x80000000ll * 0xFFFFFFFFll});
}

TEST_F(Entries, WrittenBlockHasPayloadFillAndTrailer) {
    makeImage();
    const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
    const Outcome w = write(3, payload);
    ASSERT_EQ(w.rc, 0) << w.out;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(opens(), 1);
    EXPECT_EQ(lastOpenFlags() & (O_ACCMODE | O_DSYNC | O_CREAT), O_WRONLY | O_DSYNC);
    EXPECT_EQ(syncs(), 1);

    const Bytes block = fltest::readBytes(image, fltest::slotOffset(ldi, 3), kBs);
    ASSERT_EQ(block.size(), kBs);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), payload);
    EXPECT_EQ(Bytes(block.begin() + 5, block.begin() + (kBs - 16)), Bytes(kBs - 21, 0));
    EXPECT_EQ(Bytes(block.begin() + (kBs - 16), block.begin() + (kBs - 12)), (Bytes{5, 0, 0, 0}));
    const myTime_t stamp = fl::getI64(&block[kBs - 12]);
    EXPECT_LE(std::llabs(stamp - static_cast<myTime_t>(std::time(nullptr))), 5);
    EXPECT_EQ(fl::getU32(&block[kBs - 4]), fltest::referenceCRC32(block.data(), kBs - 4));
    // The neighbouring slots are untouched.
    EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 2), kBs), Bytes(kBs, 0));
    EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 4), kBs), Bytes(kBs, 0));

    const ReadBack r = read(3);
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.o.out, "");
    EXPECT_EQ(r.block, block);
    EXPECT_EQ(r.nbytes, 5u);
    EXPECT_EQ(r.timestamp, stamp);
    EXPECT_EQ(lastOpenFlags() & (O_ACCMODE | O_SYNC), O_RDONLY | O_SYNC);
}

TEST_F(Entries, PayloadSizesAtTheBoundaries) {
    makeImage();
    const uint32_t max = ldi.max_le_size;
    ASSERT_EQ(max, kBs - 32);
    const Bytes full = fltest::pattern(max, 7);
    EXPECT_EQ(write(0, full).rc, 0);
    ReadBack r = read(0);
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.nbytes, max);
    EXPECT_EQ(Bytes(r.block.begin(), r.block.begin() + max), full);
    EXPECT_EQ(Bytes(r.block.begin() + max, r.block.begin() + max + 16), Bytes(16, 0));

    // A 0-byte payload from a real buffer: zeros, then the trailer.
    const unsigned char unused = 0xAB;
    const Outcome w = run([&] { return writeLogEntry(image.c_str(), &ldi, 1, 0, &unused); });
    EXPECT_EQ(w.rc, 0);
    r = read(1);
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.nbytes, 0u);
    EXPECT_EQ(r.block, fltest::entryBlock(ldi, {}, r.timestamp));

    const Bytes tooLong = fltest::pattern(max + 1, 8);
    inj.clear();
    const Outcome refused = write(2, tooLong);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.out,
              errorReport("write_logentry", "data size exceeds maximum log entry size"));
    EXPECT_EQ(opens(), 0);
    EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 2), kBs), Bytes(kBs, 0));
}

TEST_F(Entries, WritesLandAtExactOffsetsBeyond4GiBAndWrap) {
    makeImage(8 * kGiB, 524288);
    const Bytes a = fltest::pattern(1000, 1);
    const Bytes b = fltest::pattern(524256, 2);
    ASSERT_EQ(write(8188, a).rc, 0);
    ASSERT_EQ(write(16379, b).rc, 0);
    EXPECT_EQ(fltest::readBytes(image, 4294967296ull, 1000), a);
    EXPECT_EQ(fltest::readBytes(image, 8589410304ull, 524256), b);
    EXPECT_EQ(fltest::fileSize(image), 8 * kGiB);
    ReadBack r = read(8188);
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.nbytes, 1000u);
    r = read(16379 + 16380);  // the same slot, one lap later
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.nbytes, 524256u);
    EXPECT_EQ(Bytes(r.block.begin(), r.block.begin() + 524256), b);
}

// The stamp is the clock's full 64-bit value on every host, 32-bit ones included.
TEST_F(Entries, TimestampAfter2038IsStoredAndReadBackWhole) {
    makeImage();
    inj.fixClock(static_cast<time_t>(k2040));
    ASSERT_EQ(write(7, fltest::pattern(20, 7)).rc, 0);
    const Bytes stamp = fltest::readBytes(image, fltest::slotOffset(ldi, 7) + kBs - 12, 8);
    EXPECT_EQ(stamp, (Bytes{0x80, 0x7E, 0xAA, 0x83, 0, 0, 0, 0}));
    const ReadBack r = read(7);
    EXPECT_EQ(r.o.rc, 0);
    EXPECT_EQ(r.timestamp, k2040);
}

TEST_F(Entries, WrapWritesIntoTheFirstSlots) {
    makeImage();
    const Bytes p = fltest::pattern(10, 3);
    ASSERT_EQ(write(256 + 1, p).rc, 0);  // le_total is 256
    EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 1), 10), p);
    EXPECT_EQ(read(1).nbytes, 10u);
}

// Refusals before the device is opened: result, exact report, no open, outputs untouched.
TEST_F(Entries, ArgumentRefusalsTouchNothing) {
    makeImage();
    logDevInfo_s noWrap = ldi;
    noWrap.wrap_around_mode = 0;
    logDevInfo_s empty = fltest::geometry(2 * kMiB, kBs);
    const std::string noSlot =
        errorReport("calculateLogEntryOffset",
                    "log area has no entry slot (le_total is 0): no entry can be placed");
    const Bytes payload = fltest::pattern(5, 1);
    struct {
        const char *what;
        const logDevInfo_s *ldi;
        uint32_t entry;
        bool nullBuffer;
        std::string writeOut;
        std::string readOut;
    } cases[] = {
        {"entry le_total without wrap", &noWrap, 256, false,
         kOutOfRange + errorReport("write_logentry", "byte offset computation failed"),
         kOutOfRange + errorReport("readLogEntry", "byte offset computation failed")},
        {"no slot at all", &empty, 0, false,
         noSlot + errorReport("write_logentry", "byte offset computation failed"),
         noSlot + errorReport("readLogEntry", "byte offset computation failed")},
        {"null geometry", nullptr, 0, false, errorReport("write_logentry", "NULL Pointer passed"),
         errorReport("readLogEntry", "NULL Pointer passed")},
        {"null buffer", &ldi, 0, true, errorReport("write_logentry", "buffer pointer is NULL"),
         errorReport("readLogEntry", "invalid buffer pointer")},
    };
    for (const auto &c : cases) {
        inj.clear();
        // nbytes 0 with a null buffer is refused too.
        const Outcome w = run([&] {
            return writeLogEntry(image.c_str(), c.ldi, c.entry, c.nullBuffer ? 0 : 5,
                                 c.nullBuffer ? nullptr : payload.data());
        });
        EXPECT_EQ(w.rc, -1) << c.what;
        EXPECT_EQ(w.out, c.writeOut) << c.what;
        Bytes buf(kBs, 0xEE);
        uint32_t n = 0xDEADBEEFu;
        myTime_t t = -77;
        const Outcome r = run([&] {
            return readLogEntry(image.c_str(), c.ldi, c.entry, c.nullBuffer ? nullptr : buf.data(),
                                &n, &t);
        });
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.out, c.readOut) << c.what;
        EXPECT_EQ(n, 0xDEADBEEFu) << c.what;
        EXPECT_EQ(t, -77) << c.what;
        EXPECT_EQ(buf, Bytes(kBs, 0xEE)) << c.what;
        EXPECT_EQ(opens(), 0) << c.what;
    }
    EXPECT_EQ(fltest::readFile(image), Bytes(kDs, 0));
}

TEST_F(Entries, DeviceFailures) {
    makeImage();
    const std::string absent = tmp.path("absent");
    const Bytes p = fltest::pattern(5, 1);
    Outcome o = run([&] { return writeLogEntry(absent.c_str(), &ldi, 0, 5, p.data()); });
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.out, errorReport("write_logentry", "opening device node failed"));
    EXPECT_FALSE(fltest::fileExists(absent));  // never created
    Bytes buf(kBs);
    o = run([&] { return readLogEntry(absent.c_str(), &ldi, 0, buf.data(), nullptr, nullptr); });
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.out, errorReport("readLogEntry", "opening device node failed"));

    inj.arm({1, Call::Fsync, Effect::Fail, EIO});
    o = write(0, p);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.out, errorReport("write_logentry", "syncing failed"));
    EXPECT_EQ(syncs(), 0);
}

TEST_F(Entries, DamagedBlocksReadAsChecksumErrors) {
    makeImage();
    const Bytes p = fltest::pattern(100, 4);
    ASSERT_EQ(write(0, p).rc, 0);
    ASSERT_EQ(write(1, p).rc, 0);
    // Each entry carries the second of its own writing; the two may differ.
    const myTime_t stamp = read(0).timestamp;
    const myTime_t stamp1 = read(1).timestamp;
    const std::string checksum =
        errorReport("readLogEntry", "Checksum error while reading log entry");

    fltest::incrementByte(image, fltest::slotOffset(ldi, 0) + 50);
    ReadBack r = read(0);
    EXPECT_EQ(r.o.rc, -2);
    EXPECT_EQ(r.o.out, checksum);
    EXPECT_EQ(r.nbytes, 100u);
    EXPECT_EQ(r.timestamp, stamp);

    Bytes length(4);
    fl::putU32(length.data(), ldi.max_le_size + 1);
    fltest::writeBytes(image, fltest::slotOffset(ldi, 1) + ldi.offset_nbytes, length);
    r = read(1);
    EXPECT_EQ(r.o.rc, -2);
    EXPECT_EQ(r.o.out, errorReport("readLogEntry",
                                   "size field in log entry exceeds max_le_size ... check whether "
                                   "CRC errors occurred") +
                           checksum);
    EXPECT_EQ(r.nbytes, +ldi.max_le_size);
    EXPECT_EQ(r.timestamp, stamp1);

    // The outputs are optional.
    const Outcome o = run([&] {
        return readLogEntry(image.c_str(), &ldi, 0, r.block.data(), nullptr, nullptr);
    });
    EXPECT_EQ(o.rc, -2);
    EXPECT_EQ(o.out, checksum);
}

// The reader's process-wide scratch buffer is announced once, on the very first call, even when
// that call fails. Each case runs in a freshly executed copy of this test binary.
TEST(EntryReaderOnce, AnnouncesItsCRCMemoryOnFirstCallOnly) {
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const std::string line = "[readLogEntry] allocated CRC memory\n";
    auto firstTwoCalls = [](bool firstFails) {
        {  // the scratch directory goes before the process exits
            fltest::TempDir tmp;
            const std::string image = tmp.path("device.img");
            fltest::makeSparseFile(image, kDs);
            const logDevInfo_s ldi = fltest::geometry(kDs, kBs);
            fltest::craftEntry(image, ldi, 0, fltest::pattern(9, 1), 1700000000);
            Bytes buf(kBs);
            int rc1 = 99;
            int rc2 = 99;
            const auto first = capture([&] {
                rc1 = readLogEntry(image.c_str(), &ldi, 0, firstFails ? nullptr : buf.data(),
                                   nullptr, nullptr);
            });
            const auto second = capture(
                [&] { rc2 = readLogEntry(image.c_str(), &ldi, 0, buf.data(), nullptr, nullptr); });
            std::fprintf(stderr, "rc %d %d\nfirst:\n%ssecond:\n%s", rc1, rc2, first.out.c_str(),
                         second.out.c_str());
        }
        std::exit(0);
    };
    EXPECT_EXIT(firstTwoCalls(false), testing::ExitedWithCode(0),
                "^rc 0 0\nfirst:\n\\[readLogEntry\\] allocated CRC memory\nsecond:\n$");
    EXPECT_EXIT(firstTwoCalls(true), testing::ExitedWithCode(0),
                "^rc -1 0\nfirst:\n\\[readLogEntry\\] allocated CRC memory\nError in function: "
                "readLogEntry\ninvalid buffer pointer\nsecond:\n$");
}

TEST_F(Entries, ReadingPastTheEndOfATruncatedDeviceFails) {
    makeImage();
    fltest::craftEntry(image, ldi, 0, fltest::pattern(40, 1), 1700000000);
    fltest::craftEntry(image, ldi, 1, fltest::pattern(40, 2), 1700000001);
    ReadBack r = read(0);
    ASSERT_EQ(r.o.rc, 0);
    // Slot 1 is cut in half, slot 2 is gone entirely. The buffer still holds entry 0, which
    // must not be handed back as entry 1 or 2.
    fltest::truncateTo(image, fltest::slotOffset(ldi, 1) + kBs / 2);
    for (uint32_t entry : {1u, 2u}) {
        uint32_t n = 0xDEADBEEFu;
        myTime_t t = -77;
        const Outcome o = run([&] {
            return readLogEntry(image.c_str(), &ldi, entry, r.block.data(), &n, &t);
        });
        EXPECT_EQ(o.rc, -1) << entry;
        EXPECT_EQ(o.out, errorReport("readLogEntry", "reading log entry from disk failed."));
        EXPECT_EQ(n, 0xDEADBEEFu);
        EXPECT_EQ(t, -77);
    }
}

// A write that the device stops part-way (half the block moved, then "file too large", as the
// file-size limit does) is a failure, not a short success.
TEST_F(Entries, WriteStoppedPartWayFails) {
    makeImage();
    const uint64_t at = fltest::slotOffset(ldi, 5);
    const Bytes p = fltest::pattern(ldi.max_le_size, 5);
    inj.arm(flfault::Fault::part(1, Call::Pwrite, kBs / 2));
    inj.add(flfault::Fault(2, Call::Pwrite, Effect::Fail, EFBIG).andEveryLater());
    const Outcome o = write(5, p);
    inj.disarm();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.out, errorReport("write_logentry", "writing log entry failed"));
    // The first half reached the slot, the rest did not: the block no longer checks out.
    EXPECT_EQ(fltest::readBytes(image, at, kBs / 2), Bytes(p.begin(), p.begin() + kBs / 2));
    EXPECT_EQ(fltest::readBytes(image, at + kBs / 2, kBs / 2), Bytes(kBs / 2, 0));
    EXPECT_EQ(read(5).o.rc, -2);
}

// Geometries from a damaged housekeeping record: refused before any access outside a bs-byte
// block (the read buffer below is exactly bs bytes, so ASan would see a stray access).
TEST_F(Entries, UnusableGeometriesAreRefused) {
    makeImage();
    auto with = [&](auto change) {
        logDevInfo_s g = ldi;
        change(g);
        return g;
    };
    const std::string wrongSize = "[writeLogEntry] error: wrong ldi size\n";
    struct {
        const char *what;
        logDevInfo_s g;
        bool writerOwnCheck;  // the writer's timestamp check fires first
    } cases[] = {
        {"block of 24 bytes", with([](logDevInfo_s &g) {
             g.bs = 24;
             g.max_le_size = 0;
             g.offset_reserved = 0;
             g.offset_nbytes = 4;
             g.offset_timestamp = 8;
             g.offset_CRC = 20;
         }),
         false},
        {"block of 16 bytes, derived fields", with([](logDevInfo_s &g) { g.bs = 16; }), true},
        {"CRC sticks out", with([](logDevInfo_s &g) { g.offset_CRC = kBs - 2; }), false},
        {"length far outside", with([](logDevInfo_s &g) { g.offset_nbytes = 0xFFFFFFFEu; }),
         false},
        {"payload over the trailer", with([](logDevInfo_s &g) { g.max_le_size = kBs - 8; }),
         false},
        {"timestamp at the end", with([](logDevInfo_s &g) { g.offset_timestamp = 0xFFFFFFF8u; }),
         true},
    };
    for (const auto &c : cases) {
        const char *problem = fl::entryLayoutProblem(c.g);
        ASSERT_NE(problem, nullptr) << c.what;
        inj.clear();
        const unsigned char one = 1;
        const Outcome w =
            run([&] { return writeLogEntry(image.c_str(), &c.g, 0, 0, &one); });
        EXPECT_EQ(w.rc, -1) << c.what;
        EXPECT_EQ(w.out, c.writerOwnCheck ? "" : errorReport("write_logentry", problem))
            << c.what;
        EXPECT_EQ(w.err, c.writerOwnCheck ? wrongSize : "") << c.what;

        Bytes buf(c.g.bs, 0xEE);
        uint32_t n = 0xDEADBEEFu;
        const Outcome r = run([&] {
            return readLogEntry(image.c_str(), &c.g, 0, buf.data(), &n, nullptr);
        });
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.out, errorReport("readLogEntry", problem)) << c.what;
        EXPECT_EQ(n, 0xDEADBEEFu) << c.what;
        EXPECT_EQ(opens(), 0) << c.what;
    }
    // The writer's own check also catches a timestamp that ends exactly at the block's end.
    const logDevInfo_s tight = with([](logDevInfo_s &g) { g.offset_timestamp = kBs - 8; });
    const Bytes p = fltest::pattern(5, 1);
    const Outcome w = run([&] { return writeLogEntry(image.c_str(), &tight, 0, 5, p.data()); });
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, wrongSize);
    EXPECT_EQ(fltest::readFile(image), Bytes(kDs, 0));
}

// The calls of an entry write are the ones its contract needs (open, pwrite, fsync, close, sync)
// and the device check's statx and fcntl, once each. The statx asks for the file's type alone:
// a file whose times were asked for gets a finer-grained time stamped at its next write, which
// makes the entry write's fsync commit the inode as well.
TEST_F(Entries, AWriteMakesOnlyItsOwnCallsAndAsksForNoTimes) {
    makeImage();
    const Bytes payload = fltest::pattern(1000, 3);
    inj.clear();
    ASSERT_EQ(write(5, payload).rc, 0);
    std::vector<Call> kinds;
    for (const flfault::CallRecord &c : inj.calls()) {
        kinds.push_back(c.kind);
        if (c.kind == Call::Fstatx) {
            EXPECT_EQ(c.flags, int{STATX_TYPE});
        }
    }
    EXPECT_EQ(kinds, (std::vector<Call>{Call::Open, Call::Fstatx, Call::Fcntl, Call::Pwrite,
                                        Call::Fsync, Call::Close, Call::Sync}));
}

// The writer sends the payload from the caller's buffer and builds only the rest of the block;
// on the device that is the block the layout describes, byte for byte, for a full and a short
// payload, and also where a geometry puts a trailer field inside the payload (the payload then
// stays in place only up to that field). The rest of the block is built in the writer's own
// bytes while it fits them and allocated beyond: both sides of that edge are in the table.
TEST_F(Entries, TheBlockOnTheDeviceIsTheBlockTheLayoutDescribes) {
    makeImage();
    const logDevInfo_s derived = ldi;
    logDevInfo_s fieldsInside = derived;
    fieldsInside.offset_timestamp = 100;
    fieldsInside.offset_nbytes = 700;
    struct {
        const logDevInfo_s *geometry;
        uint32_t nbytes;
    } cases[] = {{&derived, derived.max_le_size}, {&derived, 1}, {&derived, 4000},
                 {&fieldsInside, 1000}, {&fieldsInside, 50},
                 {&derived, kBs - fl::EntryBlockPieces::kInlineRest},
                 {&derived, kBs - fl::EntryBlockPieces::kInlineRest - 1}};
    const Bytes payload = fltest::pattern(derived.max_le_size, 11);
    inj.fixClock(1700000000);
    for (const auto &c : cases) {
        ldi = *c.geometry;
        const Outcome w = write(7, Bytes(payload.begin(), payload.begin() + c.nbytes));
        ASSERT_EQ(w.rc, 0) << w.out << c.nbytes;
        Bytes expected(kBs, 0xEE);
        fl::buildEntryBlock(ldi, payload.data(), c.nbytes, 1700000000, expected.data());
        EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 7), kBs), expected)
            << "timestamp at " << ldi.offset_timestamp << ", " << c.nbytes << " bytes";
        EXPECT_EQ(read(7).o.rc, 0);
    }
}

}  // namespace

