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

// The record and the aircraft history are read again as a slot is: a read that fails within the
// retries loses nothing; one that keeps failing is a failed read of the record, and a history
// that could not be read is unreadable, not absent (nor damaged).
TEST_F(CardReads, TheRecordAndTheHistoryAreReadAgainAndUnreadableIsSaid) {
    logFlightHours_s hours{};
    hours.number1 = 1;
    fltest::capture(
        [&] { ASSERT_EQ(logWriteFlightHours(image.c_str(), &lh.ldi, &hours), 0); });
    const int64_t history = int64_t{lh.ldi.ah_startblock} * kBlockSize;
    const int64_t historyPayload = history + FL_AH_HEADER_SIZE;
    struct Case {
        const char *what;
        int64_t offset;
        int failures;  // -1: every read
        bool recordRead, historyPresent, historyUnreadable;
    };
    const Case cases[] = {
        {"record, failing twice", 0, 2, true, true, false},
        {"record, failing", 0, -1, false, false, false},
        {"history header, failing twice", history, 2, true, true, false},
        {"history header, failing", history, -1, true, false, true},
        {"history payload, failing", historyPayload, -1, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flfault::Injector inj;
        if (c.failures < 0)
            inj.arm(failingFrom(c.offset));
        else
            failFirstReads(inj, c.offset, c.failures);
        const flashlog::CardInfo info = flashlog::inspectCard(image);
        EXPECT_TRUE(inj.fired());
        if (!c.recordRead) {
            EXPECT_EQ(info.facts.status, flashlog::ReadStatus::ReadFailed);
            EXPECT_THAT(info.facts.problem, HasSubstr("reading the housekeeping record of " +
                                                      image + " failed: Input/output error"));
            continue;
        }
        ASSERT_EQ(info.facts.status, flashlog::ReadStatus::Ok) << info.facts.problem;
        EXPECT_EQ(info.history.present, c.historyPresent);
        EXPECT_EQ(info.history.unreadable, c.historyUnreadable);
        EXPECT_EQ(info.history.checksumOk, c.historyPresent && !c.historyUnreadable);
    }
}

// Salvage reads the log area twice in large reads, writes each payload once to the output
// and nothing anywhere else; the second pass reads only the runs' slots, in output order.
TEST_F(CardReads, SalvageWritesEachPayloadOnceAndNoScratch) {
    lay("567.0123");  // one run through slot 0: slots 4-7, then 0-2
    const fltest::PieceSlots pieces(2);
    const std::string out = tmp.path("salvage.bin");
    flfault::Injector inj;
    flashlog::OutputFile output = flashlog::OutputFile::staged(out);
    const flashlog::SalvageResult r = flashlog::salvage(image, output);
    ASSERT_EQ(r.status, flashlog::SalvageStatus::Ok) << r.problem;
    ASSERT_EQ(r.runs.size(), 1u);
    Bytes expected;
    for (uint32_t slot : {4u, 5u, 6u, 7u, 0u, 1u, 2u}) {
        const Bytes p = fltest::slotPayload(slot);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fltest::readFile(out) == expected);
    uint64_t written = 0;
    std::vector<uint64_t> areaReads;  // bytes of each read of the log area
    for (const flfault::CallRecord &call : inj.calls()) {
        if (call.kind == Call::Pwrite) {
            EXPECT_NE(call.path.find("salvage.bin"), std::string::npos) << call.path;
            written += call.bytes;
        }
        if (call.kind == Call::Pread && call.path == image && call.bytes >= kBlockSize)
            areaReads.push_back(call.bytes / kBlockSize);
    }
    EXPECT_EQ(written, expected.size());
    // The whole area in pieces of two slots, then the run's slots: 4-5, 6-7, 0-1, 2.
    EXPECT_EQ(areaReads, (std::vector<uint64_t>{2, 2, 2, 2, 2, 2, 2, 1}));
}

// A slot that read sound in the first pass and fails in the second (past its retries) leaves
// no silent gap: the salvage fails naming the slot and the partial output.
TEST_F(CardReads, ASalvageWhoseSecondReadDiffersFailsNamingTheSlot) {
    lay("0123456.");
    const std::string out = tmp.path("salvage.bin");
    flfault::Injector inj;
    inj.arm(failingFrom(slotAt(5), 2));  // the first pass's read of it succeeds
    flashlog::OutputFile output = flashlog::OutputFile::staged(out);
    const flashlog::SalvageResult r = flashlog::salvage(image, output);
    EXPECT_EQ(r.status, flashlog::SalvageStatus::ReadChanged);
    EXPECT_THAT(r.problem, HasSubstr("slot 5 read differently the second time"));
    EXPECT_TRUE(r.outputIncomplete);
    EXPECT_EQ(r.entriesWritten, 5u);
    EXPECT_FALSE(fltest::fileExists(out));
}

// A block that fails in the first pass is unreadable and splits its run, as a damaged one does;
// one whose error clears within the retries is a sound entry.
TEST_F(CardReads, SalvageRetriesAFailingBlock) {
    lay("0123456.");
    for (const int failures : {2, -1}) {
        SCOPED_TRACE(failures);
        flfault::Injector inj;
        if (failures < 0)
            inj.arm(failingFrom(slotAt(3)));
        else
            failFirstReads(inj, slotAt(3), failures);
        const flashlog::SalvageResult r = flashlog::salvage(image, nullptr);
        ASSERT_EQ(r.status, flashlog::SalvageStatus::Ok) << r.problem;
        EXPECT_EQ(r.unreadableSlots, failures < 0 ? 1u : 0u);
        EXPECT_EQ(r.runs.size(), failures < 0 ? 2u : 1u);
        EXPECT_EQ(r.soundEntries, failures < 0 ? 6u : 7u);
    }
}

// --retries on the commands that read the whole card: a whole number of tries, from 0 to 100.
TEST_F(CardReads, TheReadingCommandsTakeARetriesCount) {
    lay("012.....");
    const std::string tool = fltest::shellQuote(FLASHLOG_PATH);
    const std::string card = fltest::shellQuote(image);
    const std::string out = fltest::shellQuote(tmp.path("out.bin"));
    for (const std::string &command : {"verify " + card, "list " + card, "export " + card + " " + out,
                                      "export " + card + " " + out + " --salvage --force"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(fltest::runCommand(tool + " " + command + " --retries 0").status, 0);
        EXPECT_EQ(fltest::runCommand(tool + " " + command + " --retries 100").status, 0);
        const fltest::CommandResult bad = fltest::runCommand(tool + " " + command + " --retries 101");
        EXPECT_EQ(bad.status, 2);
        EXPECT_THAT(bad.err, HasSubstr("--retries: 101 is not a whole number from 0 to 100"));
    }
}

}  // namespace
