// `flashlog record` over a flight: refused, with the card unchanged, unless told --continue (add
// to the open log) or --overwrite (a new log over it); and `hours --set`, which shows the record
// it replaces. The executable runs on a small crafted card: 16 entry slots of 4096 bytes.
#include <gmock/gmock.h>

#include "card_test.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 16;
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

class FlashlogRecord : public fltest::CardTest {
protected:
    FlashlogRecord() : CardTest(kCardSize, kBlockSize, kSlots) {}

    // `flashlog record ARGS` with `data` on standard input, in entries of 100 bytes.
    fltest::CommandResult record(const Bytes &data, const std::string &args = "") {
        const std::string input = tmp.path("input.bin");
        fltest::writeFile(input, data);
        return run("record " + img() + " --entry-size 100" + args + " < " + shellQuote(input));
    }
    // A blank card, formatted.
    void freshCard() {
        fltest::makeSparseFile(image, kCardSize);
        format();
    }
    // An open log of `n` entries, one a second from its start a while ago, as a power loss
    // leaves it.
    void openLogOf(uint32_t n) {
        lh.start_time -= 1000;
        writeHousekeeping(lh);
        for (uint32_t k = 0; k < n; ++k) craft(1, k, lh.start_time + k);
    }
};

TEST_F(FlashlogRecord, ACardThatHoldsAFlightIsRefusedUnchanged) {
    const std::string closedLine =
        "flashlog: refusing to record over the closed log of 3 entries on " + image +
        ": --overwrite starts a new log over it (--continue adds only to an open log); " + image +
        " is unchanged\n";
    const std::string openLine = "flashlog: refusing to record over the open log on " + image +
                                 ", which holds entries: --continue adds to it, --overwrite starts "
                                 "a new log over it; " + image + " is unchanged\n";
    struct Case {
        const char *name;
        bool closed;
        const char *args;
        const std::string &err;
    } cases[] = {
        {"closed", true, "", closedLine},
        {"closed, --continue", true, " --continue", closedLine},
        {"open", false, "", openLine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshCard();
        openLogOf(3);
        if (c.closed) closeLog(3);
        const Bytes before = fltest::readFile(image);
        const auto r = record(fltest::pattern(250, 1), c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fltest::readFile(image) == before);
    }
    const auto both = record(fltest::pattern(10, 1), " --continue --overwrite");
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, ::testing::HasSubstr("--continue excludes --overwrite")) << both.err;
}

TEST_F(FlashlogRecord, ContinueAddsToTheOpenLogAndOverwriteStartsANewOne) {
    // After a mistaken format the card holds an earlier log's entries but no flight of its own
    // log: recording needs no word.
    for (uint32_t k = 0; k < 3; ++k) craft(0, k, lh.start_time - 100 + k);
    closeLog(3);
    format();
    auto r = record(fltest::pattern(150, 2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "recorded 2 entries (150 bytes) on " + image + "\n");

    // A recorder's power loss after five entries; the recording goes on after them.
    freshCard();
    openLogOf(5);
    const Bytes more = fltest::pattern(250, 3);
    r = record(more, " --continue");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "continued the open log from entry 5\nrecorded 3 entries (250 bytes) on " +
                         image + "\n");
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).nr_entries, 8u);
    Bytes flight = payloads(1, 0, 4);
    flight.insert(flight.end(), more.begin(), more.end());
    r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fltest::readFile(out()) == flight);

    // --continue on a card without an open log opens one; --overwrite replaces the flight.
    freshCard();
    r = record(fltest::pattern(50, 4), " --continue");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "recorded 1 entry (50 bytes) on " + image + "\n");
    r = record(more, " --overwrite");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).nr_entries, 3u);
    EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 0);
    EXPECT_TRUE(fltest::readFile(out()) == more);
}

TEST_F(FlashlogRecord, HoursSetShowsTheRecordItReplaces) {
    auto r = run("hours " + img() + " --set 1 2 3.5");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no flight hours record to replace\nnumber1: 1\nnumber2: 2\nhours: 3.5\n");
    r = run("hours " + img() + " --set 12 -34 1234.25");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "replacing number1: 1, number2: 2, hours: 3.5\n"
                     "number1: 12\nnumber2: -34\nhours: 1234.25\n");

    // A damaged record is shown as stored and marked; under --json the line goes to standard
    // error, beside the document.
    fltest::incrementByte(image, uint64_t{ldi.ah_startblock} * kBlockSize + FL_AH_HEADER_SIZE);
    r = run("hours " + img() + " --set 5 6 7 --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "replacing number1: 13, number2: -34, hours: 1234.25 (damaged)\n");
    EXPECT_EQ(r.out.front(), '{') << r.out;
}

// --continue over an open log whose five entries all carry its start second (an earlier log's,
// or its own of a first second before a crash): nothing proves them this log's, so a new log
// starts after them, and they stay on the card.
TEST_F(FlashlogRecord, ContinueOverEntriesOfTheStartSecondOpensANewLogAfterThem) {
    lh.start_time -= 1000;
    writeHousekeeping(lh);
    for (uint32_t k = 0; k < 5; ++k) craft(1, k, lh.start_time);
    const Bytes before = fltest::readFile(image);
    const auto r = record(fltest::pattern(250, 3), " --continue");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "opened a new log from entry 5: the open log's entries carry only its start "
                     "second and may be an earlier log's\nrecorded 3 entries (250 bytes) on " +
                         image + "\n");
    const logBookHousekeeping_s stored = fltest::readHousekeepingQuietly(image);
    EXPECT_GT(+stored.start_time, lh.start_time);
    EXPECT_EQ(+stored.nr_entries, 8u);
    const Bytes card = fltest::readFile(image);
    const auto area = static_cast<ptrdiff_t>(fltest::slotOffset(ldi, 0));
    EXPECT_TRUE(std::equal(before.begin() + area, before.begin() + area + 5 * kBlockSize,
                           card.begin() + area));
    // The read-out finds the five stamped before the new log's start: never a sound export.
    EXPECT_EQ(run("verify " + img()).status, 1);
}

}  // namespace

namespace {

// A closed log whose stored count reads 0 (one flipped bit of a count of 1, 2, 4, ...) while
// its entries follow from slot 0 inside its span: the read-out calls the count contradicted,
// and recording over it would destroy the flight that --salvage still recovers.
TEST_F(FlashlogRecord, AContradictedCountOfNoEntriesIsAFlightToo) {
    openLogOf(4);
    closeLog(0);
    ASSERT_EQ(run("verify " + img()).status, 1);
    const Bytes before = fltest::readFile(image);
    const auto r = record(fltest::pattern(50, 5));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "flashlog: refusing to record over the closed log on " + image +
                         ": its stored count 0 is contradicted by 4 entries that follow it; "
                         "--overwrite starts a new log over them; " + image + " is unchanged\n");
    EXPECT_TRUE(fltest::readFile(image) == before);
    EXPECT_EQ(record(fltest::pattern(50, 5), " --overwrite").status, 0);
}

}  // namespace

namespace {

// A continued log that the recording carries past the ring's end writes over the flight's
// first entries: said as for a new log, with the log's own numbers.
TEST_F(FlashlogRecord, AContinuedLogThatPassesTheRingsEndSaysWhatWasOverwritten) {
    openLogOf(14);
    const auto r = record(fltest::pattern(450, 6), " --continue");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "continued the open log from entry 14\nrecorded 5 entries (450 bytes) on " +
                         image +
                         "\nthe ring holds 16 entries: the last 16 of the 19 recorded survive "
                         "(entries 0-2 were overwritten)\n");
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).nr_entries, 19u);
}

}  // namespace
