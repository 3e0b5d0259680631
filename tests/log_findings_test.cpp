// What the read-out says when the housekeeping record and the entries disagree, and what it
// says of earlier logs' entries left on the card: a small crafted card each, run through the
// real executable (and the scan itself where the clock is set).
#include <gmock/gmock.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "card_test.h"
#include "fault_support.h"
#include "log_scan.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// 3 MiB in blocks of 4096 bytes: 256 entry slots after the two reserved regions.
constexpr uint64_t kCardSize = 3u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 256;

class LogFindings : public fltest::CardTest {
protected:
    LogFindings() : CardTest(kCardSize, kBlockSize, kSlots) {}

    std::string exportArgs() const { return "export " + img() + " " + shellQuote(out()); }
    myTime_t start() const { return lh.start_time; }
    // Entries first .. last of log 0, one a second from the opening on.
    void craftRun(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) craft(0, n, start() + myTime_t(n));
    }
    // The stored count, as a flipped bit leaves it.
    void storeCount(uint32_t count) {
        fltest::writeBytes(image, 36, {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                                       uint8_t(count >> 24)});
    }
    // A time of the record: `at` 4 is start_time, 12 end_time.
    void storeTime(uint64_t at, myTime_t t) {
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[size_t(i)] = uint8_t(static_cast<uint64_t>(t) >> (8 * i));
        fltest::writeBytes(image, at, b);
    }
    std::string contradiction(uint32_t stored, uint64_t n, const std::string &which) const {
        return "the stored count " + std::to_string(stored) + " is contradicted by " +
               std::to_string(n) + " entries that follow it: " + which +
               ", stamped inside the log's own span; flashlog export " + image +
               " OUTFILE --salvage recovers them";
    }
};

// ---- a damaged entry count -----------------------------------------------------------------

// One flipped bit of the count: 50 made 18, and in a wrapped ring 400 made 144. The entries
// after the counted run continue it inside the record's span, so every command says so, with
// their numbers, and exits 1; export writes the counted entries only.
TEST_F(LogFindings, EntriesThatContinueTheCountedRunContradictTheCount) {
    struct Case {
        const char *what;
        uint64_t firstWritten, written;  // the log's entries firstWritten .. written-1
        uint32_t damaged;                // the count as stored
        uint64_t following;
        std::string which;
        uint64_t firstExported;  // the entries export writes, in order, from this one
    };
    const Case cases[] = {
        {"50 made 18", 0, 50, 18, 32, "entries 18-49 (slots 18-49)", 0},
        // Entries 144..399 survive; the count 144 reads slots 0..143 (entries 256..399) as the
        // whole log, and slots 144..255 (entries 144..255) follow it.
        {"a wrapped ring, 400 made 144", 144, 400, 144, 112, "entries 144-255 (slots 144-255)",
         256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fltest::makeSparseFile(image, kCardSize);
        format();
        craftRun(c.firstWritten, c.written - 1);
        closeLog(int(c.written));
        storeCount(c.damaged);
        const std::string line = "\nwarning: " + contradiction(c.damaged, c.following, c.which) + "\n";

        auto r = run("verify " + img());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(line)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nresult: damage found\n"));
        // Each entry is named once: those after the count are not also strays.
        EXPECT_THAT(r.out, Not(HasSubstr("stray entries")));

        r = run(exportArgs());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(line)) << r.out;
        EXPECT_EQ(fltest::readFile(out()), payloads(0, c.firstExported,
                                                     c.firstExported + c.damaged - 1));

        r = run("list " + img());
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("flashlog: warning: " +
                                     contradiction(c.damaged, c.following, c.which) + "\n"));

        const json v = runJson("verify " + img(), 1);
        const json x = runJson(exportArgs(), 1);
        const json expected = {{"stored_count", c.damaged},
                               {"entries", c.following},
                               {"first_entry", c.damaged},
                               {"last_entry", c.damaged + c.following - 1},
                               {"first_slot", c.damaged},
                               {"last_slot", c.damaged + c.following - 1}};
        EXPECT_EQ(v["count_contradicted"], expected);
        EXPECT_EQ(x["count_contradicted"], expected);
        EXPECT_EQ(v["outside_log"]["stray_entries"], 0);
    }
}

// Beyond a count that holds lie an earlier log's entries (stamped before the start), or
// nothing: no contradiction, and export reads just the one slot after the counted run.
TEST_F(LogFindings, AnEarlierLogAfterTheCountIsNoContradictionAndExportReadsOneSlotBeyond) {
    for (uint64_t n = 0; n < 40; ++n) craft(1, n, start() - 5000 + myTime_t(n));
    craftRun(0, 17);
    closeLog(18);
    auto r = run("verify " + img());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("contradicted")));
    EXPECT_THAT(r.out, HasSubstr("\nresult: sound\n"));
    r = run(exportArgs());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fltest::readFile(out()), payloads(0, 0, 17));
    // Export reads no slot beyond the one after the log: it says what it saw there.
    const std::string seen = "\nnote: sound entries of earlier logs remain on the card (seen in "
                             "the slot after the log); flashlog verify counts them, flashlog "
                             "export " + image + " OUTFILE --salvage recovers them\n";
    EXPECT_THAT(r.out, HasSubstr(seen)) << r.out;
    EXPECT_TRUE(runJson(exportArgs(), 0)["outside_log"]["older_entries"].is_null());

    // The reads of an export: the counted slots once each, and slot 18 after them, nothing
    // further. A fault armed on any later read, or on a second read of slot 18, never strikes.
    for (const auto &[slot, nth] : {std::pair{18u, 2}, std::pair{19u, 1}, std::pair{255u, 1}}) {
        flfault::Injector inj;
        inj.arm(flfault::Fault(nth, flfault::Call::Pread, flfault::Effect::Fail, EIO)
                    .atOffset(int64_t(fltest::slotOffset(ldi, slot))));
        const flashlog::ExportResult x = flashlog::exportLog(image, tmp.path("x.bin"));
        EXPECT_FALSE(inj.fired()) << "slot " << slot << ", read " << nth;
        EXPECT_EQ(x.entriesWritten, 18u);
        EXPECT_TRUE(x.scan.isSound());
    }
    flfault::Injector inj;
    inj.arm(flfault::Fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO)
                .atOffset(int64_t(fltest::slotOffset(ldi, 18))));
    flashlog::exportLog(image, tmp.path("x.bin"));
    EXPECT_TRUE(inj.fired()) << "the slot after the counted run was not read";

    // A log closed with no entry beside the earlier one: an export of nothing is no sound one.
    fltest::makeSparseFile(image, kCardSize);
    format();
    for (uint64_t n = 0; n < 40; ++n) craft(1, n, start() - 5000 + myTime_t(n));
    closeLog(0);
    r = run(exportArgs());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(seen)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nresult: nothing exported\n"));
}

// ---- the record's times against the entries and the clock ----------------------------------

TEST_F(LogFindings, RecordTimesThatDoNotFitTheEntriesAreFindingsWithTheirFigures) {
    struct Case {
        const char *what;
        bool closed;
        bool entries;
        uint64_t at;  // 4 start_time, 12 end_time
        myTime_t offset;  // from the real start; an absolute time when `absolute`
        bool absolute;
        int status;
        std::string finding;  // the start of the warning
    };
    const myTime_t year = 365 * 24 * 3600;
    const Case cases[] = {
        {"start after the first entry", true, true, 4, 2, false, 1,
         "the record's start time "},
        {"end before the last entry", true, true, 12, 2, false, 1, "the record's end time "},
        {"a start in 1913", true, true, 4, -1798000000, true, 1, "the record's start time "},
        {"a start next year, entries before it", false, true, 4, year, false, 1,
         "the record's start time "},
        {"a start next year on an empty card", false, false, 4, year, false, 0,
         "the record's start time "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fltest::makeSparseFile(image, kCardSize);
        format();
        if (c.entries) craftRun(0, 4);
        if (c.closed) closeLog(5);
        const myTime_t t = c.absolute ? c.offset : start() + c.offset;
        storeTime(c.at, t);
        const auto r = run("verify " + img());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nwarning: " + c.finding)) << r.out;
        EXPECT_EQ(run(exportArgs()).status, c.status);
    }

    // The figures, exactly: the end two seconds after the start, before the last entry's time.
    fltest::makeSparseFile(image, kCardSize);
    format();
    craftRun(0, 4);
    closeLog(5);
    storeTime(12, start() + 2);
    const std::string end = std::to_string(start() + 2), last = std::to_string(start() + 4);
    const json j = runJson("verify " + img(), 1);
    EXPECT_EQ(j["record_times"]["end_before_last_entry"], true);
    EXPECT_EQ(j["record_times"]["start_after_first_entry"], false);
    const auto r = run("verify " + img());
    EXPECT_THAT(r.out, HasSubstr(" (" + end + ") is before the last entry's time ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" (" + last + ")\n")) << r.out;
}

// The clock the start is held against is the module's: a start one second past it is in the
// future, one equal to it is not.
TEST_F(LogFindings, AStartLaterThanTheClockIsToldByTheModulesClock) {
    for (uint64_t n = 0; n < 3; ++n) craft(1, n, start() - 100 + myTime_t(n));  // an earlier log
    for (const myTime_t ahead : {0, 1}) {
        flfault::Injector inj;
        inj.fixClock(time_t(start() - ahead));
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        EXPECT_EQ(scan.recordTimes.startAfterClock, ahead == 1);
        EXPECT_EQ(scan.recordTimes.clock, start() - ahead);
        // The earlier log's entries may be this log's under a start damaged into the future.
        EXPECT_EQ(scan.isSound(), ahead == 0);
    }
}

// ---- earlier logs' entries left on the card --------------------------------------------------

// mkflashlog over a card with a closed flight: every command says how many entries remain (info
// what it saw) and names the salvage, and an export that writes nothing exits 1.
TEST_F(LogFindings, AFormatOverAFlightPointsToTheSalvage) {
    for (uint64_t n = 0; n < 40; ++n) craft(1, n, start() - 5000 + myTime_t(n));
    closeLog(40);
    format();
    const std::string salvage = "flashlog export " + image + " OUTFILE --salvage recovers them";
    const std::string note = "40 sound entries of earlier logs remain on the card; " + salvage;

    auto r = run("info " + img());
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("\nstate: open, no entries since the opening (a card formatted "
                                 "over a log reads this way)\n"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nwarning: sound entries of earlier logs remain on the card "
                                 "(seen in the one slot read); flashlog verify counts them, " +
                                 salvage + "\n"));
    EXPECT_EQ(runJson("info " + img(), 0)["earlier_entries_seen"],
              json({{"slots_read", 1}, {"entries", 1}}));

    r = run("verify " + img());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("log: open, no entries since the opening\n"));
    EXPECT_THAT(r.out, HasSubstr("\nnote: " + note + "\n"));

    r = run("list " + img());
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("flashlog: note: " + note + "\n"));

    r = run(exportArgs());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(fltest::fileSize(out()), 0u);
    EXPECT_THAT(r.out, HasSubstr("\nnote: " + note + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\nresult: nothing exported\n"));
    const json j = runJson(exportArgs(), 1);
    EXPECT_EQ(j["result"], "nothing exported");
    EXPECT_EQ(j["sound"], false);

    // Slot 0 blank (a torn first write): info sees the earlier log in the other slots it reads.
    fltest::writeBytes(image, fltest::slotOffset(ldi, 0), Bytes(kBlockSize, 0));
    r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("(seen in 1 of the 3 slots read)")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("(a card formatted over a log reads this way; only flashlog "
                                 "verify"));

    // A fresh card: nothing of the kind.
    fltest::makeSparseFile(image, kCardSize);
    format();
    r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("a freshly formatted card reads this way"));
    EXPECT_THAT(r.out, Not(HasSubstr("earlier logs")));
    EXPECT_EQ(run(exportArgs()).status, 0);
}

// ---- one JSON truth --------------------------------------------------------------------------

// verify and export agree on every count they both carry; export, which reads a closed log's
// own slots only, gives null for the slots outside it, not 0.
TEST_F(LogFindings, VerifyAndExportJsonAgreeAndWhatWasNotReadIsNull) {
    for (uint64_t n = 0; n < 60; ++n) craft(1, n, start() - 5000 + myTime_t(n));
    craftRun(0, 29);
    closeLog(30);
    storeCount(20);  // entries 20..29 contradict it
    fltest::incrementByte(image, fltest::slotOffset(ldi, 3));
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "never closed");
        if (!closed) {
            lh = fltest::readHousekeepingQuietly(image);
            lh.closed = 0;
            lh.nr_entries = 0xFFFFFFFF;
            lh.end_time = 0;
            writeHousekeeping(lh);
        }
        json v = runJson("verify " + img(), 1);
        json x = runJson(exportArgs(), 1);
        if (closed) {
            EXPECT_EQ(v["outside_log"], json({{"older_entries", 30}, {"stray_entries", 0},
                                             {"damaged_slots", 0}}));
            EXPECT_EQ(x["outside_log"], json({{"older_entries", nullptr},
                                             {"stray_entries", nullptr},
                                             {"damaged_slots", nullptr}}));
        }
        v["record_times"].erase("clock");
        x["record_times"].erase("clock");
        size_t compared = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!x.contains(it.key()) || it.key() == "device") continue;
            if (closed && it.key() == "outside_log") continue;
            EXPECT_EQ(x[it.key()], it.value()) << it.key();
            ++compared;
        }
        EXPECT_GT(compared, 20u);
    }
}

// ---- words that say what happened ------------------------------------------------------------

TEST_F(LogFindings, ADoubtfulEndWithNoDamageReadsDoubtfulEnd) {
    for (uint64_t n = 0; n < 5; ++n) craft(0, n, start());  // all in the log's start second
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "and a torn entry" : "alone");
        if (torn) fltest::incrementByte(image, fltest::slotOffset(ldi, 2));
        const char *verdict = torn ? "damage found" : "doubtful end";
        for (const std::string &cmd : {"verify " + img(), exportArgs()}) {
            const auto r = run(cmd);
            EXPECT_EQ(r.status, 1) << cmd;
            EXPECT_THAT(r.out, HasSubstr(std::string("\nresult: ") + verdict + "\n")) << r.out;
            EXPECT_EQ(runJson(cmd, 1)["result"], verdict) << cmd;
        }
    }
}

TEST_F(LogFindings, ASlotOfAClosedCountNeverWrittenReadsNeverWritten) {
    craftRun(0, 1);
    craftRun(3, 4);  // entry 2 never written
    closeLog(5);
    auto r = run("verify " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nchecksum errors: 0\nnever written: 1\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nbad entries: 2\n"));
    const json j = runJson("verify " + img(), 1);
    EXPECT_EQ(j["never_written"], 1);
    EXPECT_EQ(j["checksum_errors"], 0);

    r = run(exportArgs());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nskipped entry 2 (slot 2): never written\n")) << r.out;
    EXPECT_EQ(runJson(exportArgs(), 1)["skipped"],
              json::parse(R"([{"entry":2,"slot":2,"reason":"never written"}])"));

    r = run("list " + img() + " --csv");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\n2,2,,,,never written\n")) << r.out;

    // An open log's blank slot inside its run is a torn entry: damage, as before.
    lh = fltest::readHousekeepingQuietly(image);
    lh.closed = 0;
    lh.nr_entries = 0xFFFFFFFF;
    writeHousekeeping(lh);
    EXPECT_EQ(runJson("verify " + img(), 1)["checksum_errors"], 1);
}

TEST_F(LogFindings, EntriesOfTheCountBeyondTheDeviceAreNamedInASentence) {
    craftRun(0, 19);
    closeLog(20);
    fltest::truncateTo(image, fltest::slotOffset(ldi, 15));
    const auto r = run("verify " + img());
    EXPECT_THAT(r.out, HasSubstr("\nnote: 5 entries of the stored count lie in slots beyond the "
                                 "end of the device\n"))
        << r.out;
}

}  // namespace

namespace {

// list prints "sound" on each row of a doubtful part; its standard error says which rows are
// in doubt and why, as verify does, beside the exit status 1.
TEST_F(LogFindings, ListNamesTheDoubtfulPartBesideItsRows) {
    for (uint64_t n = 0; n < 3; ++n) craft(0, n, start());  // all in the log's start second
    const std::string line = "doubtful: entries 0-2 (slots 0-2) may belong to an earlier log: ";
    EXPECT_THAT(run("verify " + img()).out, HasSubstr("\n" + line));
    for (const char *how : {"", " --json", " --csv"}) {
        const auto r = run("list " + img() + how);
        EXPECT_EQ(r.status, 1) << how;
        EXPECT_THAT(r.err, ::testing::StartsWith("flashlog: " + line)) << how << "\n" << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("doubtful: "))) << how;
    }
}

}  // namespace
