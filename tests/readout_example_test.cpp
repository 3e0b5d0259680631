// The example program on the read-out library's public header (examples/readout_summary.c), run
// on crafted cards: its whole output and its exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace {

using fltest::Bytes;

// 3 MiB in blocks of 4096 bytes: 256 entry slots after the two reserved regions.
constexpr uint64_t kCardSize = 3u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 256;

class ReadoutExample : public fltest::FormattedCardTest {
protected:
    ReadoutExample() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}

    fltest::CommandResult summary(const std::string &device) {
        return fltest::runCommand(fltest::shellQuote(READOUT_SUMMARY_PATH) + " " +
                                  fltest::shellQuote(device));
    }
    void craft(uint32_t slot, size_t length, myTime_t t) {
        fltest::craftEntry(image, ldi, slot, fltest::pattern(length, slot), t);
    }
    // A row as the example prints it.
    static std::string row(const std::string &entry, uint32_t slot, const std::string &time,
                           const std::string &length, const std::string &status) {
        char line[128];
        std::snprintf(line, sizeof line, "%8s  %8u  %12s  %8s  %s\n", entry.c_str(), slot,
                      time.c_str(), length.c_str(), status.c_str());
        return line;
    }
    std::string at(myTime_t offset) const { return std::to_string(lh.start_time + offset); }
    static constexpr const char *kHeader =
        "   entry      slot          time    length  status\n";
};

TEST_F(ReadoutExample, PrintsTheVerdictTheFindingsAndTheEntries) {
    // A closed log of two entries: sound.
    craft(0, 100, lh.start_time);
    craft(1, 250, lh.start_time + 1);
    int rc = -1;
    fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, 2); });
    ASSERT_EQ(rc, 0);
    fltest::endNotBefore(image, lh.start_time + 1);
    auto r = summary(image);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verdict: sound\nentries: 2\n" + std::string(kHeader) +
                         row("0", 0, at(0), "100", "sound") + row("1", 1, at(1), "250", "sound"));
    EXPECT_EQ(r.err, "");

    // Never closed, its newest entry torn by the power loss: a finding, and not sound.
    format();
    craft(0, 100, lh.start_time);
    craft(1, 250, lh.start_time + 1);
    craft(2, 300, lh.start_time + 2);
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10);
    r = summary(image);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "verdict: damage found\n"
                     "newest entry: damaged (slot 2), probably torn by the power loss\n"
                     "entries: 3\n" + std::string(kHeader) + row("0", 0, at(0), "100", "sound") +
                         row("1", 1, at(1), "250", "sound") +
                         row("2", 2, "-", "-", "checksum error"));
}

TEST_F(ReadoutExample, ACardItCannotReadIsExitTwo) {
    const std::string missing = tmp.path("missing.img");
    auto r = summary(missing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "readout_summary: cannot open " + missing + ": No such file or directory\n");

    // No record, and no entry block to salvage: the finding says why.
    fltest::makeSparseFile(image, kCardSize);
    r = summary(image);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "error: not formatted: no housekeeping record (magic number 0, expected 1234)\n");
    EXPECT_EQ(r.err, "readout_summary: not formatted: no housekeeping record (magic number 0, "
                     "expected 1234)\n");
}

}  // namespace
