// The scan's decisions, called directly: which slots form an open log, in what order, and what
// the scan says about its end; and that an export reads each block once and writes what the
// scan decided. The read-out tool's texts, exit codes and JSON are flashlog_test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "fault_support.h"
#include "log_scan.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

// One case: a layout of the log area, one character per slot ('.' never written, 'd' damaged,
// 'o' an entry of an older log, a digit an entry stamped that many seconds after the start),
// and what the scan must make of it.
struct Case {
    const char *name;
    const char *layout;
    std::vector<uint32_t> order;  // slots of the log's entries, oldest first
    bool wrapped;
    bool damagedNewest;
    bool ambiguous;
};

const Case kCases[] = {
    {"fresh", "........", {}, false, false, false},
    {"plain", "012.....", {0, 1, 2}, false, false, false},
    {"damage inside", "01d3....", {0, 1, 2, 3}, false, false, false},
    {"torn newest", "012d....", {0, 1, 2, 3}, false, true, false},
    {"older log after it", "012o....", {0, 1, 2}, false, false, false},
    {"full ring", "45670123", {4, 5, 6, 7, 0, 1, 2, 3}, true, false, false},
    {"full ring, newest torn blank", "567.1234", {4, 5, 6, 7, 0, 1, 2, 3}, true, true, false},
    {"full ring, newest in slot 0 torn", ".1234567", {1, 2, 3, 4, 5, 6, 7, 0}, true, true, false},
    {"one time", "00000000", {0, 1, 2, 3, 4, 5, 6, 7}, true, false, true},
    {"two drops", "34501267", {3, 4, 5, 6, 7, 0, 1, 2}, true, false, true},
};

class LogScan : public fltest::ImageTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        ASSERT_EQ(+lh.ldi.le_total, kSlots);
    }
    static Bytes payload(uint32_t slot) { return fltest::pattern(100 + slot * 300, slot); }
    void lay(const std::string &layout) {
        const logDevInfo_s ldi = lh.ldi;
        for (uint32_t s = 0; s < layout.size(); ++s) {
            const char c = layout[s];
            if (c == '.') continue;
            const myTime_t t = c == 'o' ? lh.start_time - 100
                               : c == 'd' ? lh.start_time
                                          : lh.start_time + (c - '0');
            fltest::craftEntry(image, ldi, s, payload(s), t);
            if (c == 'd') fltest::incrementByte(image, fltest::slotOffset(ldi, s) + 1);
        }
    }
    logBookHousekeeping_s lh{};
};

TEST_P(LogScan, FindsTheOpenLogAndExportsItReadingEachBlockOnce) {
    const Case &c = GetParam();
    lay(c.layout);
    const flashlog::ScanResult scan = flashlog::scanLog(image);
    ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok);
    std::vector<uint32_t> order;
    for (const auto &e : scan.entries) order.push_back(e.slot);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(scan.wrapped, c.wrapped);
    EXPECT_EQ(scan.damagedNewest, c.damagedNewest);
    EXPECT_EQ(scan.wrapAmbiguous, c.ambiguous);
    EXPECT_EQ(scan.state, c.order.empty() ? flashlog::LogState::Open
                                          : flashlog::LogState::OpenNeverClosed);
    // info's glance at a few slots agrees with the whole scan.
    EXPECT_EQ(flashlog::inspectCard(image).state, scan.state);

    Bytes expected;
    for (const auto &e : scan.entries)
        if (e.state == flashlog::SlotState::Sound) {
            const Bytes p = payload(e.slot);
            expected.insert(expected.end(), p.begin(), p.end());
        }
    const std::string exported = tmp.path("export.bin");
    flfault::Injector calls;
    flashlog::OutputFile out = flashlog::OutputFile::staged(exported);
    const flashlog::ExportResult x = flashlog::exportLog(image, out);
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    EXPECT_TRUE(fltest::readFile(exported) == expected);
    EXPECT_EQ(x.bytesWritten, expected.size());
    // One open of the device; the housekeeping record, then every slot once.
    int opens = 0, reads = 0;
    for (const auto &call : calls.calls()) {
        if (call.path != image) continue;
        opens += call.kind == flfault::Call::Open;
        reads += call.kind == flfault::Call::Pread;
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reads, 1 + int{kSlots});
}

INSTANTIATE_TEST_SUITE_P(Layouts, LogScan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             std::string n;
                             for (const char *p = param.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// A closed log is read in export order: only its entries' blocks, each once.
TEST_F(LogScan, AClosedWrappedLogReadsOnlyItsEntriesOnce) {
    lay("89ab4567");  // entries 4..11 of a closed log of 12: the oldest, entry 4, in slot 4
    ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, 12), 0);
    flfault::Injector calls;
    const flashlog::ExportResult x = flashlog::exportLog(image, tmp.path("export.bin"));
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    EXPECT_EQ(x.entriesWritten, kSlots);
    int reads = 0;
    for (const auto &call : calls.calls())
        reads += call.path == image && call.kind == flfault::Call::Pread;
    EXPECT_EQ(reads, 1 + int{kSlots});
    Bytes expected;
    for (uint32_t s : {4u, 5u, 6u, 7u, 0u, 1u, 2u, 3u}) {
        const Bytes p = payload(s);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fltest::readFile(tmp.path("export.bin")) == expected);
}

// An output that cannot be written again (standard output, a pipe) gets a full ring's entries
// in order all the same: they are read again once the order is known.
TEST_F(LogScan, AFullRingToAnOutputWrittenOnceIsReadAgainInOrder) {
    lay("45670123");
    const std::string path = tmp.path("stdout.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    flashlog::OutputFile out = flashlog::OutputFile::descriptor(fd, "standard output");
    const flashlog::ExportResult x = flashlog::exportLog(image, out);
    ::close(fd);
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    Bytes expected;
    for (uint32_t s : {4u, 5u, 6u, 7u, 0u, 1u, 2u, 3u}) {
        const Bytes p = payload(s);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fltest::readFile(path) == expected);
    EXPECT_TRUE(x.changedSinceScan.empty());
}

}  // namespace
