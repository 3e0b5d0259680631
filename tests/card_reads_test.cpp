// Reading a real card: failing reads tried again block by block, and salvage's two passes over
// the log area in large reads, through the device layer's fault injector on small crafted cards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fault_support.h"
#include "log_scan.h"
#include "salvage.h"
#include "scan_digest.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using flfault::Call;
using flfault::Effect;
using flfault::Fault;
using flashlog::SlotState;
using ::testing::HasSubstr;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

class CardReads : public fltest::ImageTest {
protected:
    void SetUp() override {
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        ASSERT_EQ(+lh.ldi.le_total, kSlots);
    }
    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    int64_t slotAt(uint32_t slot) const { return int64_t(fltest::slotOffset(lh.ldi, slot)); }
    // Every read covering `offset` fails, from the `first`-th on.
    static Fault failingFrom(int64_t offset, int first = 1) {
        return Fault(first, Call::Pread, Effect::Fail, EIO).atOffset(offset).andEveryLater();
    }
    // The first `n` reads covering `offset` fail, the later ones succeed.
    static void failFirstReads(flfault::Injector &inj, int64_t offset, int n) {
        for (int k = 1; k <= n; ++k)
            inj.add(Fault(k, Call::Pread, Effect::Fail, EIO).atOffset(offset));
    }
    // The state of each of the scan's entries, by slot.
    static std::string states(const flashlog::ScanResult &scan) {
        std::string s;
        for (const flashlog::LogEntry &e : scan.entries())
            s += e.state == SlotState::Sound ? 's' : e.state == SlotState::Unreadable ? 'u' : '?';
        return s;
    }
    logBookHousekeeping_s lh{};
};

// A read of a piece that fails is read again block by block, each block tried `retries` more
// times: a block whose error clears within them loses nothing, one that stays failing is
// unreadable in its place, on one thread and on several.
TEST_F(CardReads, AFailingBlockIsTriedAgainUpToTheRetries) {
    lay("0123456.");
    const fltest::PieceSlots pieces(3);  // slots 3, 4 and 5 are read in one piece
    struct Case {
        int failures;  // reads of slot 4 that fail: the piece's, then the block's own; -1: all
        unsigned retries;
        bool unreadable;
    };
    const Case cases[] = {
        {2, 0, true},    // the piece and the block's one read
        {2, 1, false},   // clears on the block's second read
        {3, 1, true},
        {3, 2, false},   // the default retries
        {4, 2, true},
        {-1, 5, true},  // a failing sector: every read fails
    };
    for (const unsigned threads : {1u, 8u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(c.failures) +
                         " failing reads, " + std::to_string(c.retries) + " retries");
            flfault::Injector inj;
            if (c.failures < 0)
                inj.arm(failingFrom(slotAt(4)));
            else
                failFirstReads(inj, slotAt(4), c.failures);
            flashlog::ScanOptions options;
            options.threads = threads;
            options.readRetries = c.retries;
            const flashlog::ScanResult scan = flashlog::scanLog(image, options);
            ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok) << scan.facts.problem;
            EXPECT_EQ(states(scan), c.unreadable ? "ssssuss" : "sssssss");
            EXPECT_EQ(scan.unreadable, c.unreadable ? 1u : 0u);
            EXPECT_EQ(scan.isSound(), !c.unreadable);
        }
    }
}

// Failing blocks at the end of the ring: the log's end is not placed before them (they may hold
// its newest entries), none is called torn or never written, and the verdict counts them.
TEST_F(CardReads, FailingBlocksAtTheRingsEndAreUnreadableNotTheLogsEnd) {
    struct Case {
        const char *layout;
        std::vector<uint32_t> failing;
        const char *order;   // the log's slots, oldest first
        const char *states;  // s sound, u unreadable, ? other
        bool torn;           // the newest entry is called torn
    };
    const Case cases[] = {
        {"01234567", {5, 6, 7}, "01234567", "sssssuuu", false},
        {"0123456d", {5, 6, 7}, "01234567", "sssssuuu", false},
        {"01234dd7", {6}, "01234567", "sssssdus", false},
        {"0123456d", {5}, "01234567", "sssssusd", true},  // the damage after it is the torn one
        {"89234567", {5, 6, 7}, "23456701", "sssuuuss", false},  // full ring
        // Past a never-written slot that no entry follows the log has ended, as always.
        {"0123....", {5, 6, 7}, "0123", "ssss", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        lay(c.layout);
        flfault::Injector inj;
        for (uint32_t slot : c.failing) inj.add(failingFrom(slotAt(slot)));
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok) << scan.facts.problem;
        std::string order;
        for (const flashlog::LogEntry &e : scan.entries()) order += std::to_string(e.slot);
        EXPECT_EQ(order, c.order);
        std::string st;
        for (const flashlog::LogEntry &e : scan.entries())
            st += e.state == SlotState::Sound        ? 's'
                  : e.state == SlotState::Unreadable ? 'u'
                  : e.state == SlotState::Damaged    ? 'd'
                                                     : '?';
        EXPECT_EQ(st, c.states);
        EXPECT_EQ(scan.unreadable, std::count(st.begin(), st.end(), 'u'));
        EXPECT_EQ(scan.damagedNewest, c.torn);
        EXPECT_EQ(scan.isSound(), st.find_first_not_of('s') == std::string::npos);
        // The slot map marks each failing slot lost, in the log or not.
        const std::string map = flashlog::slotMap(scan, 1);
        for (uint32_t slot : c.failing) EXPECT_EQ(map[slot], '!') << map;
    }
}

}  // namespace
