// The log dump: a small device (4 MiB in 4096-byte blocks, 512 entry slots) whose entry blocks
// are crafted directly, a housekeeping record patched to the state each case needs, and the
// dump's file and console output compared exactly.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>
#include <gmock/gmock.h>

#include "device_file.h"
#include "fault_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using fltest::Bytes;
using fltest::capture;

// 4 MiB makes 1024 blocks. The 256 housekeeping and 256 history blocks come first, so the log area
// starts at block 512 and its 512 slots end exactly at the last block. The geometry cases rely on
// this tight fit: one slot more or one byte less already breaks it.
constexpr uint64_t kDiskSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr const char *kCountLine = "[dumpLogDeviceToFile] number of data entries: ";
// Expected only where a test passes a positive count. With count 0 the dump takes the stored count
// and prints no such line.
constexpr const char *kChosenLine = "[dumpLogDeviceToFile] number of data entries to read set to: ";
constexpr const char *kStopLine =
    "[dumpLogDeviceToFile] timestamp difference exceeds threshold ... dumping stopped.\n";
constexpr const char *kNotClosedWarning =
    "Warning in function: dumpLogDeviceToFile\ndumping a logfile which hasn't been closed "
    "properly. Number of log entries may be unreliable.\n\n";
constexpr const char *kInconsistent =
    "Error in function: dumpLogDeviceToFile\nlog entries have inconsistent timestamps\n";
constexpr const char *kIOError = "Error in function: dumpLogDeviceToFile\nIO error reading logentry\n";

// Also used with 0: a failed output write still reports its byte count before the error.
std::string bytesWritten(size_t n) { return "bytes written " + std::to_string(n) + "\n"; }

using fltest::openDescriptors;

struct DumpRun {
    int rc;
    std::string out;
};

// Each test starts from a freshly formatted image, crafts entries straight into their slots,
// patches `lh` and stores it, then runs the dump and compares return code, console text and output
// file. `lh` is what the dump will find on the device, while `ldi` keeps the sound geometry used
// to place the entries and the record.
class Dump : public fltest::ImageTest {
protected:
    static void SetUpTestSuite() {
        // The entry reader announces its scratch buffer on its first call of the process; have
        // that happen here so that every case sees the same output.
        logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
        // The null buffer makes this call fail, which does not matter: the announcement comes
        // before the argument checks.
        capture([&] { readLogEntry("", &ldi, 0, nullptr, nullptr, nullptr); });
    }
    void SetUp() override {
        fltest::makeSparseFile(image, kDiskSize);
        lh = fltest::formatQuietly(image, kDiskSize, kBlockSize);
        // A separate copy, so that a test can damage `lh.ldi` and still have `craft` and `store`
        // work with the right offsets.
        ldi = lh.ldi;
    }
    // Rewrites the stored record from `lh` (placed by the formatted geometry).
    void store() {
        int rc = -1;
        capture([&] { rc = writeLogHousekeepingData(image.c_str(), &ldi, &lh); });
        // A fatal assertion in a helper returns from the helper only; the calling test is marked
        // failed but runs on.
        ASSERT_EQ(rc, 0);
    }
    // The count is stored as given and need not match what was crafted; several cases depend on
    // the two differing.
    void closeWith(uint32_t count) {
        lh.closed = 1;
        lh.nr_entries = count;
        store();
    }
    // Crafts entries in slots first, first + 1, ... stamped with `times`; returns the payloads.
    std::vector<Bytes> craft(uint32_t first, const std::vector<myTime_t> &times) {
        std::vector<Bytes> payloads;
        for (size_t k = 0; k < times.size(); ++k) {
            const uint32_t slot = first + static_cast<uint32_t>(k);
            // Neighbouring slots get different lengths, so a swapped or stale payload shows up in
            // the byte counts as well as in the content. Slot 0 gives 100 bytes, slot 1 gives 137,
            // and slot 511 gives 100 + 37 * 63 = 2431, the largest possible and well inside a
            // 4096-byte block.
            payloads.push_back(fltest::pattern(100 + 37 * (slot % 64), slot));
            fltest::craftEntry(image, ldi, slot, payloads.back(), times[k]);
        }
        return payloads;
    }
    DumpRun run(int32_t start, int32_t count, int32_t maxdiff) {
        return runTo(outPath.c_str(), start, count, maxdiff);
    }
    DumpRun runTo(const char *dst, int32_t start, int32_t count, int32_t maxdiff) {
        const fltest::Printed p = fltest::printedBy(
            [&] { return dumpLogDeviceToFile(image.c_str(), dst, start, count, maxdiff); });
        return {p.rc, p.out};
    }
    Bytes output() const { return fltest::readFile(outPath); }
    static Bytes concat(const std::vector<Bytes> &parts) {
        Bytes all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    logBookHousekeeping_s lh{};
    logDevInfo_s ldi{};
    // Only the name is made here. The file must not exist yet, because the refusal cases check
    // that the dump did not create it.
    std::string outPath = tmp.path("dump.bin");
};

TEST_F(Dump, ClosedLogWritesItsStoredCountOfPayloadsBackToBack) {
    const auto p = craft(0, {100, 101, 102, 103});  // the fourth lies beyond the stored count
    closeWith(3);
    const DumpRun r = run(0, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "3\n" + bytesWritten(p[0].size()) +
                         bytesWritten(p[1].size()) + bytesWritten(p[2].size()));
    EXPECT_EQ(output(), concat({p[0], p[1], p[2]}));
}

TEST_F(Dump, LogNotClosedNeedsACount) {
    const auto p = craft(0, {100, 101, 102});
    // Freshly formatted: the stored count is -1 and no file appears.
    DumpRun r = run(0, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, std::string(kCountLine) + "-1\n" + kNotClosedWarning +
                         "Warning in function: dumpLogDeviceToFile\n"
                         "Use parameters to extract log entries.\n\n");
    EXPECT_FALSE(fltest::fileExists(outPath));

    // The same unclosed log with an explicit count: the warning stays, but the dump now goes ahead
    // with entries 0 and 1.
    r = run(0, 2, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "-1\n" + kNotClosedWarning + kChosenLine + "2\n" +
                         bytesWritten(p[0].size()) + bytesWritten(p[1].size()));
    EXPECT_EQ(output(), concat({p[0], p[1]}));
}

TEST_F(Dump, StartAndCountSelectTheRun) {
    const auto p = craft(0, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    closeWith(10);
    // The second argument is a number of entries, not an end index: start 5 and count 2 give
    // entries 5 and 6, although the log holds ten.
    const DumpRun r = run(5, 2, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "10\n" + kChosenLine + "2\n" +
                         bytesWritten(p[5].size()) + bytesWritten(p[6].size()));
    EXPECT_EQ(output(), concat({p[5], p[6]}));
}

TEST_F(Dump, NegativeStartNamesEntriesNearTwoToThe32) {
    // In the ring, entry 2^32 - 1 lies in slot 4294967295 mod 512 = 511, and entry 2^32 in 0.
    const auto last = craft(511, {100});
    const auto first = craft(0, {101});
    closeWith(2);
    // Start -1 converted to 32 bits is 4294967295. Since 512 divides 2^32, a 32-bit entry number
    // that wraps to 0 also lands in slot 0, right after slot 511. The stored count 2 is the length
    // of the run, wherever it starts.
    const DumpRun r = run(-1, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(output(), concat({last[0], first[0]}));
}

TEST_F(Dump, NoEntriesForANegativeCount) {
    craft(0, {100});
    struct {
        uint32_t stored;
        int32_t asked;
    } cases[] = {{1, -1}, {1, std::numeric_limits<int32_t>::min()}, {0xFFFFFFFFu, 0}, {0, 0}};
    // The first two cases override a stored count of 1 with a negative one. The third asks for the
    // stored count, and 0xFFFFFFFF taken as signed is -1. The record is marked closed here, so
    // this -1 gives an empty dump with result 0, unlike the refusal for an unclosed log.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.asked));
        closeWith(c.stored);
        // Old content in the file tells an output that was opened and emptied from one that was
        // never touched.
        fltest::writeFile(outPath, {1, 2, 3});  // truncated by the dump
        const DumpRun r = run(0, c.asked, 0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(fltest::fileSize(outPath), 0u);
        EXPECT_THAT(r.out, Not(HasSubstr("bytes written")));
    }
}

TEST_F(Dump, BadChecksumIsReportedAndStillWritten) {
    auto p = craft(0, {100, 101, 102});
    fltest::incrementByte(image, fltest::slotOffset(ldi, 1) + 7);
    // Mirrors the change made on the device, because the dump is expected to write the damaged
    // payload as it was read. The cast keeps the sum within one byte.
    p[1][7] = static_cast<unsigned char>(p[1][7] + 1);
    closeWith(3);
    const DumpRun r = run(0, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "3\n" + bytesWritten(p[0].size()) +
                         "Error in function: readLogEntry\nChecksum error while reading log entry\n"
                         "Error in function: dumpLogDeviceToFile\nCRC checksum error reading "
                         "logfile\n" +
                         bytesWritten(p[1].size()) + bytesWritten(p[2].size()));
    EXPECT_EQ(output(), concat(p));
}

TEST_F(Dump, TimeThresholdStopsTheDump) {
    // The run starts at 3 so that "the first entry" means `start`, not slot 0.
    const auto p = craft(3, {100, 105, 200});
    closeWith(6);
    // Entry 3 is written although its time 100 is more than 10 away from the initial 0: the entry
    // at `start` is exempt from the threshold. Entry 4 is 5 seconds later and passes; entry 5 is
    // 95 seconds after that and stops the dump without being written.
    const DumpRun r = run(3, 3, 10);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "6\n" + kChosenLine + "3\n" +
                         bytesWritten(p[0].size()) + bytesWritten(p[1].size()) + kStopLine);
    EXPECT_EQ(output(), concat({p[0], p[1]}));
}

TEST_F(Dump, TimestampGapAndOrderCases) {
    constexpr myTime_t kMin = std::numeric_limits<myTime_t>::min();
    constexpr myTime_t kMax = std::numeric_limits<myTime_t>::max();
    struct Case {
        const char *what;
        std::vector<myTime_t> times;
        int32_t maxdiff;
        size_t written;  // entries that reach the file
    } cases[] = {
        {"gap exactly at the threshold", {100, 110}, 10, 2},
        {"threshold 0 disables the test", {100, 100000}, 0, 2},
        {"a negative threshold disables it too", {100, 100000}, -5, 2},
        {"older, but within the threshold", {100, 95}, 10, 2},
        {"older by more than the threshold", {100, 50}, 10, 1},
        // A 32-bit difference would see 5 seconds here, and INT32_MIN (no absolute value) next.
        {"gap of 2^32 + 5 seconds", {1000, 1000 + (myTime_t{1} << 32) + 5}, 10, 1},
        {"gap of 2^31 seconds", {1000, 1000 + (myTime_t{1} << 31)}, 10, 1},
        {"extremes upwards", {kMin, kMax}, std::numeric_limits<int32_t>::max(), 1},
        {"extremes downwards", {kMax, kMin}, 1, 1},
        {"extremes without a threshold", {kMax, kMin}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites slots 0 and 1, and the dump truncates its output, so nothing
        // carries over from the case before.
        const auto p = craft(0, c.times);
        closeWith(2);
        const DumpRun r = run(0, 0, c.maxdiff);
        EXPECT_EQ(r.rc, 0);
        std::string expected = std::string(kCountLine) + "2\n";
        myTime_t previous = 0;  // what the first entry is compared with
        for (size_t k = 0; k < 2; ++k) {
            // The order check is separate from the threshold and comes first, so its message
            // precedes either the byte count or the stop line. It covers the first entry too: with
            // kMin, 0 > kMin reports entry 0 with t_last=0. For {100, 95} entry 1 is reported and
            // still written.
            if (previous > c.times[k])
                expected += std::string(kInconsistent) + "affected logentry nr " +
                            std::to_string(k) + " t_last=" + std::to_string(previous) +
                            " t=" + std::to_string(c.times[k]) + "\n";
            previous = c.times[k];
            // With two entries and at least one written, the stop line can appear only once, for
            // entry 1.
            expected += k < c.written ? bytesWritten(p[k].size()) : std::string(kStopLine);
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(output(), concat(std::vector<Bytes>(p.begin(), p.begin() + c.written)));
    }
}

TEST_F(Dump, UnreadableFirstEntryLeavesTimestampZeroForTheNext) {
    // Without the ring, entry 2^32 - 1 is refused by the mapping; the next one, entry 0, then
    // has a clock time 0 before it and stops the dump at once.
    craft(0, {static_cast<myTime_t>(std::time(nullptr))});
    // Changes only the stored geometry, which is the one the dump follows; the entry above was
    // already placed.
    lh.ldi.wrap_around_mode = 0;
    closeWith(2);
    // The threshold exemption belongs to the entry at `start`, and the failed read uses it up.
    // Entry 0 is then compared with 0, and the current time is far more than 3600 seconds away
    // from that.
    const DumpRun r = run(-1, 0, 3600);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "2\n" +
                         "Error in function: calculateLogEntryOffset\nrunning out of disk space "
                         "... enable ring buffer by setting wrap_around_mode=1 \n"
                         "Error in function: readLogEntry\nbyte offset computation failed\n" +
                         kIOError + kStopLine);
    EXPECT_EQ(fltest::fileSize(outPath), 0u);
}

// Fails the read of one entry block; everything else goes through.
TEST_F(Dump, UnreadableEntryContributesNothing) {
    // The payloads have different lengths, so a buffer left over from entry 0 would show.
    const auto p = craft(0, {100, 101, 102});
    closeWith(3);
    DumpRun r{};
    {
        flfault::Injector inj;
        // Bound to the offset of slot 1, so the reads of the record and of the other entries pass.
        // Failing every later read there as well keeps a retry from succeeding.
        inj.arm(flfault::Fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO)
                    .atOffset(static_cast<int64_t>(fltest::slotOffset(ldi, 1)))
                    .andEveryLater());
        // The threshold 10 shows which time survives a failed read: entry 2 (102) is written
        // because it is compared with entry 0's 100. Compared with 0 it would stop the dump.
        r = run(0, 0, 10);
    }
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(kCountLine) + "3\n" + bytesWritten(p[0].size()) +
                         "Error in function: readLogEntry\nreading log entry from disk failed.\n" +
                         kIOError + bytesWritten(p[2].size()));
    EXPECT_EQ(output(), concat({p[0], p[2]}));
}

TEST_F(Dump, RefusalsBeforeAnyEntry) {
    craft(0, {100});
    closeWith(1);
    const std::string dumpError = "Error in function: dumpLogDeviceToFile\n";
    // Taken before the first refusal and compared after the last, so a descriptor left open on any
    // of these paths is noticed.
    const int descriptors = openDescriptors();

    DumpRun r = runTo(nullptr, 0, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, dumpError + "at least one input pointers (filename) is NULL\n\n");
    // `runTo` always passes the image, so a null device name needs a direct call.
    r.out = capture([&] { r.rc = dumpLogDeviceToFile(nullptr, outPath.c_str(), 0, 0, 0); }).out;
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, dumpError + "at least one input pointers (filename) is NULL\n\n");

    // The count line appears here because the record is read before the output file is opened.
    r = runTo(tmp.path("no/such/dir/dump.bin").c_str(), 0, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, std::string(kCountLine) + "1\n" + dumpError + "opening output file failed\n");

    // Wipes the magic number at the start of the record. This has to be the last case, since the
    // image is unusable afterwards.
    fltest::writeBytes(image, 0, {0, 0, 0, 0});
    r = run(0, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Error in function: readLogHousekeepingData\ndata read doesn't seem to be "
                     "valid logbook housekeeping data.\nmagic nr is 0\n" +
                         dumpError + "error reading logbook housekeeping data\n\n");

    EXPECT_FALSE(fltest::fileExists(outPath));
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(Dump, StoredGeometryThatCannotBeRightIsRefused) {
    craft(0, {100});
    // A 4-byte CRC at 4094 would end at 4098, past the 4096-byte block. An 8-byte timestamp at
    // 0xFFFFFFFC ends at 2^32 + 4, which 32-bit arithmetic would wrap to 4 and wrongly accept. A
    // maximum payload of 4065 is one byte over the 4064 that the layout leaves.
    const std::string trailerOutside =
        "geometry unusable: entry payload or trailer fields outside the block";
    // With the log area starting at block 512, 513 slots would need 1025 blocks of 1024. Taking
    // one byte off the disk size leaves 1023 whole blocks for the same 1024.
    const std::string offTheDisk =
        "geometry unusable: the log area does not lie on the disk the geometry describes";
    struct Case {
        const char *what;
        void (*damage)(logDevInfo_s &);
        std::string reason;
        uint32_t count = 1;
    } cases[] = {
        {"block below 32 bytes", [](logDevInfo_s &g) { g.bs = 16; },
         "geometry unusable: block size below 32 bytes"},
        {"block larger than the disk", [](logDevInfo_s &g) { g.bs = 8u << 20; },
         "geometry unusable: block size larger than disk size"},
        {"CRC beyond the block", [](logDevInfo_s &g) { g.offset_CRC = 4094; }, trailerOutside},
        {"timestamp near 2^32", [](logDevInfo_s &g) { g.offset_timestamp = 0xFFFFFFFCu; },
         trailerOutside},
        {"payload over the trailer", [](logDevInfo_s &g) { g.max_le_size = 4065; },
         trailerOutside},
        {"no entry slot", [](logDevInfo_s &g) { g.le_total = 0; },
         "geometry unusable: the log area has no entry slot"},
        // Without this refusal the dump would try 369940626 reads off the disk, for hours.
        {"log area starting near 2^32", [](logDevInfo_s &g) { g.log_startblock = 0xFFFFFFFFu; },
         offTheDisk, 369940626},
        {"log area past the last block", [](logDevInfo_s &g) { g.le_total += 1; }, offTheDisk},
        {"more blocks than the disk holds", [](logDevInfo_s &g) { g.ds -= 1; }, offTheDisk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's damage, so that each case has exactly one wrong field.
        lh.ldi = ldi;
        c.damage(lh.ldi);
        closeWith(c.count);
        const DumpRun r = run(0, 0, 0);
        EXPECT_EQ(r.rc, -1);
        // No count line is expected: the geometry is refused before the count is printed and
        // before the output file is created.
        EXPECT_EQ(r.out, "Error in function: dumpLogDeviceToFile\n" + c.reason + "\n");
        EXPECT_FALSE(fltest::fileExists(outPath));
    }
}

TEST_F(Dump, OutputWriteFailureEndsTheDump) {
    const auto p = craft(0, {100, 101, 102});
    closeWith(3);
    const int descriptors = openDescriptors();
    const std::string failed = "Error in function: dumpLogDeviceToFile\nerror writing to output file\n";

    DumpRun r{};
    if (fltest::fileExists("/dev/full")) {  // every write to it fails with "no space left"
        r = runTo("/dev/full", 0, 0, 0);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, std::string(kCountLine) + "3\n" + bytesWritten(0) + failed);
    }

    {
        // The write of the second output chunk, and every one after it, finds no space left.
        flfault::Injector inj;
        // Output chunks are counted, so chunk 1 (entry 0) goes through and chunk 2 (entry 1)
        // fails. Covering the later writes too keeps a retry from hiding the failure.
        inj.arm(flfault::Fault(2, flfault::Call::Pwrite, flfault::Effect::Fail, ENOSPC).andEveryLater());
        r = run(0, 0, 0);
    }
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out,
              std::string(kCountLine) + "3\n" + bytesWritten(p[0].size()) + bytesWritten(0) + failed);
    EXPECT_EQ(output(), p[0]);  // what was written before the failure stays
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A read-out application may stream the dump into a pipe or FIFO, which has no positions.
TEST_F(Dump, StreamsIntoAPipe) {
    const auto p = craft(0, {100, 101, 102});
    closeWith(3);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // the payloads fit the pipe's buffer: no reader needed meanwhile
    // Opening this path gives the dump a descriptor of its own on the pipe, apart from `fds[1]`.
    // The three payloads come to 100 + 137 + 174 = 411 bytes.
    const std::string writeEnd = "/proc/self/fd/" + std::to_string(fds[1]);
    const DumpRun r = runTo(writeEnd.c_str(), 0, 0, 0);
    ::close(fds[1]);
    EXPECT_EQ(r.rc, 0) << r.out;
    Bytes piped;
    unsigned char buf[4096];
    // Ends when `read` returns 0, which happens only once no write end is open. That is why the
    // test closes its own end first; a descriptor left open by the dump would make this loop wait
    // forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) piped.insert(piped.end(), buf, buf + n);
    ::close(fds[0]);
    Bytes expected;
    for (const auto &payload : p) expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(piped, expected);
}

// Dumping into the device itself (by its own path, or through a link) would truncate the log.
TEST_F(Dump, RefusesTheDeviceItselfAsOutput) {
    craft(0, {100, 101, 102});
    closeWith(3);
    const Bytes before = fltest::readFile(image);
    const std::string link = tmp.path("link.img");
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    // The link has a different path but leads to the same file, so comparing names alone would not
    // pass this test.
    for (const std::string &dst : {image, link}) {
        const DumpRun r = runTo(dst.c_str(), 0, 0, 0);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "Error in function: dumpLogDeviceToFile\noutput file is the log device "
                         "itself: nothing written\n");
        // The whole image is compared, since opening it for truncation would already destroy the
        // log before any write.
        EXPECT_EQ(fltest::readFile(image), before);
    }
}

}  // namespace
