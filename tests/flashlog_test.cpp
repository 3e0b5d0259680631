// The read-out tool, run as the real executable on small crafted cards: 4 MiB images in blocks
// of 4096 bytes, 512 entry slots. Entries are crafted straight into their slots; only record
// goes through the module's writer.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "card_test.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::CommandResult;
using fltest::shellQuote;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kCardSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 512;

class Flashlog : public fltest::CardTest {
protected:
    explicit Flashlog(uint64_t cardSize = kCardSize, uint32_t slots = kSlots)
        : CardTest(cardSize, kBlockSize, slots) {}

    myTime_t start() const { return lh.start_time; }
    // These tests tell entries apart by their number alone: all are log 0's.
    static Bytes payload(uint64_t n) { return CardTest::payload(0, n); }
    static Bytes payloads(uint64_t first, uint64_t last) {
        return CardTest::payloads(0, first, last);
    }
    void craft(uint64_t n, myTime_t timestamp) { CardTest::craft(0, n, timestamp); }
    // A write cut off half-way: the second half of the block keeps what the slot held before.
    void tear(uint32_t slot) {
        writeBytes(image, fltest::slotOffset(ldi, slot) + kBlockSize / 2,
                   fltest::pattern(kBlockSize / 2, 999));
    }
    void writeBytes(const std::string &path, uint64_t at, const Bytes &b) {
        fltest::writeBytes(path, at, b);
    }
};

// ---- info --------------------------------------------------------------------------------

TEST_F(Flashlog, InfoTellsTheStateOfAFormattedAnOpenAndAClosedCard) {
    json j = runJson("info " + img(), 0);
    EXPECT_TRUE(j["formatted"].get<bool>());
    EXPECT_EQ(j["state"], "open");
    EXPECT_TRUE(j["entries"].is_null());
    EXPECT_TRUE(j["end_time"].is_null());
    EXPECT_EQ(j["start_time"]["seconds"], start());
    EXPECT_EQ(j["geometry"]["block_size"], kBlockSize);
    EXPECT_EQ(j["geometry"]["entry_capacity"], kBlockSize - 32);
    EXPECT_EQ(j["geometry"]["slots"], kSlots);
    EXPECT_EQ(j["geometry"]["regions"]["log"], json({{"first_block", 512}, {"blocks", kSlots}}));
    EXPECT_EQ(j["aircraft_history"], json::parse(R"({"present": false, "time": null,
                                                     "length": null, "checksum_ok": null})"));
    EXPECT_EQ(j["warnings"], json::array());
    // A fresh card: info reads only a few slots, so it names the command that reads them all.
    auto r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("\nstate: open, no entries in its first and last slots (a freshly "
                         "formatted card reads this way; only flashlog verify, reading every slot, "
                         "tells it from a wrapped ring whose newest entry was torn)\n"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nentries: not stored (the log is not closed)\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  entry slots: 512 (ring buffer)\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  log area: blocks 512-1023\n"));

    // Entries written since the opening, never closed: the power-loss case.
    craft(0, start());
    craft(1, start() + 1);
    EXPECT_EQ(runJson("info " + img(), 0)["state"], "never_closed");
    r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("\nstate: open and never closed")) << r.out;

    // Closed, with a flight hours record in the aircraft history region.
    closeLog(2);
    logFlightHours_s fh{};
    fh.number3 = 12.5;
    fltest::capture([&] { ASSERT_EQ(logWriteFlightHours(image.c_str(), &ldi, &fh), 0); });
    j = runJson("info " + img(), 0);
    const auto stored = fltest::readHousekeepingQuietly(image);
    EXPECT_EQ(j["state"], "closed");
    EXPECT_EQ(j["entries"], 2);
    EXPECT_EQ(j["end_time"]["seconds"], stored.end_time);
    EXPECT_EQ(j["aircraft_history"]["present"], true);
    EXPECT_EQ(j["aircraft_history"]["length"], 16);
    EXPECT_EQ(j["aircraft_history"]["checksum_ok"], true);
    r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("\nstate: closed properly\nstart time: "));
    EXPECT_THAT(r.out, HasSubstr("\nentries: 2\n"));
    EXPECT_THAT(r.out, HasSubstr("\naircraft history: present, written "));
    EXPECT_THAT(r.out, HasSubstr(", 16 bytes\n"));
}

TEST_F(Flashlog, InfoTimesAreUtcIso8601) {
    // Stamp a known time into the record: 2021-03-04T05:06:07Z.
    Bytes t(8);
    for (int i = 0; i < 8; ++i) t[size_t(i)] = uint8_t(uint64_t{1614834367} >> (8 * i));
    writeBytes(image, 4, t);
    const auto r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("\nstart time: 2021-03-04T05:06:07Z (1614834367)\n"))
        << r.out;
}

TEST_F(Flashlog, InfoWarnsAboutASmallDeviceAndTellsAnUnformattedOne) {
    fltest::truncateTo(image, kCardSize / 2);
    json j = runJson("info " + img(), 0);
    ASSERT_EQ(j["warnings"].size(), 1u);
    EXPECT_EQ(j["warnings"][0],
              "the device holds 2097152 bytes, fewer than the 4194304 its "
              "geometry claims");

    writeBytes(image, 0, Bytes(4, 0));  // no magic number
    j = runJson("info " + img(), 0);
    EXPECT_FALSE(j["formatted"].get<bool>());
    EXPECT_THAT(run("info " + img()).out, HasSubstr("\nformatted: no ("));

    const auto r = run("info " + shellQuote(tmp.path("missing")));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fltest::splitLines(r.err).size(), 1u);
    EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
}

// ---- verify ------------------------------------------------------------------------------

TEST_F(Flashlog, VerifySoundAndDamagedLog) {
    for (uint64_t n = 0; n < 6; ++n) craft(n, start() + myTime_t(n));
    closeLog(6);
    auto r = run("verify " + img());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("log: closed properly, 6 entries stored\nsound entries: 6\nchecksum "
                         "errors: 0\nunreadable entries: 0\ntimestamps out of order: 0\n"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr(" (5 s)\n"));
    // Off a terminal the map takes two lines of 80 characters: 4 slots per character here.
    EXPECT_THAT(r.out,
                HasSubstr("(1 character = 4 slots; # entry of this log, o other sound entry, ! "
                         "damaged, . never written, ? not read):\n##......"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nresult: sound\n"));

    // A payload byte changed in entry 2, and entry 4 stamped before entry 3.
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10);
    craft(4, start());
    json j = runJson("verify " + img(), 1);
    EXPECT_EQ(j["sound_entries"], 5);
    EXPECT_EQ(j["checksum_errors"], 1);
    EXPECT_EQ(j["out_of_order"], 1);
    EXPECT_EQ(j["bad_entries"], json({2, 4}));
    EXPECT_EQ(j["slot_map"]["map"].get<std::string>().substr(0, 4), "!#..");
    r = run("verify " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nbad entries: 2, 4\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nresult: damage found\n"));
    // The module's own report of the checksum error stays out of the tool's output.
    EXPECT_THAT(r.out, Not(HasSubstr("Checksum error")));
}

// The text names the first ten bad entries and ends in "..." only when more remain; the JSON
// lists every one.
TEST_F(Flashlog, TheBadEntryListEndsInDotsOnlyWhenMoreRemain) {
    for (const uint64_t damaged : {10u, 11u, 300u}) {
        SCOPED_TRACE(std::to_string(damaged) + " damaged entries");
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        for (uint64_t n = 0; n < 400; ++n) craft(n, start() + myTime_t(n));
        for (uint64_t n = 0; n < damaged; ++n)
            fltest::incrementByte(image, fltest::slotOffset(ldi, uint32_t(n)) + 10);
        closeLog(400);
        const auto r = run("verify " + img());
        EXPECT_EQ(r.status, 1);
        const std::string first = "\nbad entries: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9";
        EXPECT_THAT(r.out, HasSubstr(first + (damaged > 10 ? ", ...\n" : "\n")))
            << r.out;
        json all = json::array();
        for (uint64_t n = 0; n < damaged; ++n) all.push_back(n);
        EXPECT_EQ(runJson("verify " + img(), 1)["bad_entries"], all);
    }
}

TEST_F(Flashlog, VerifyOfACardCutShortCountsTheMissingEntries) {
    for (uint64_t n = 0; n < 6; ++n) craft(n, start() + myTime_t(n));
    closeLog(6);
    fltest::truncateTo(image, fltest::slotOffset(ldi, 4) + 100);  // slot 4 only partly there
    const json j = runJson("verify " + img(), 1);
    EXPECT_EQ(j["sound_entries"], 4);
    EXPECT_EQ(j["unreadable"], 2);
    EXPECT_EQ(j["entries_beyond_device"], 2);
    EXPECT_EQ(j["device_smaller_than_geometry"], true);
    EXPECT_EQ(j["slot_map"]["map"].get<std::string>().substr(0, 3), "#??");
    // The device warnings info gives, verify and export repeat.
    const std::string warning = "the device holds " +
                                std::to_string(fltest::slotOffset(ldi, 4) + 100) +
                                " bytes, fewer than the 4194304 its geometry claims";
    EXPECT_EQ(j["warnings"], json({warning}));
    EXPECT_EQ(runJson("info " + img(), 0)["warnings"], json({warning}));
    const auto r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_THAT(r.out, HasSubstr("\nwarning: " + warning + "\n")) << r.out;
}

// The summary accounts for every stored entry, also those in slots the device does not reach:
// a plain log, and a wrapped one whose ring passes the end of the device on both sides of its
// oldest entry.
TEST_F(Flashlog, ExportOfACardCutShortAccountsForTheEntriesBeyondIt) {
    struct Case {
        uint64_t stored;
        uint32_t slotsLeft;
        json skipped;
        uint64_t firstExported;
    };
    const std::vector<Case> cases = {
        {100, 25, json::parse(R"([{"first_entry":25,"last_entry":99,"count":75,"first_slot":25,
                          "reason":"in slots beyond the end of the device"}])"),
         0},
        {600, 50, json::parse(R"([{"first_entry":88,"last_entry":511,"count":424,"first_slot":88,
                          "reason":"in slots beyond the end of the device"},
                         {"first_entry":562,"last_entry":599,"count":38,"first_slot":50,
                          "reason":"in slots beyond the end of the device"}])"),
         512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " stored, " + std::to_string(c.slotsLeft) +
                     " slots on the device");
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        for (uint64_t n = 0; n < c.stored; ++n) craft(n, start() + myTime_t(n));
        closeLog(int(c.stored));
        fltest::truncateTo(image, fltest::slotOffset(ldi, c.slotsLeft));
        const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
        EXPECT_EQ(j["entries_written"], c.slotsLeft);
        EXPECT_EQ(j["entries_in_log"], std::min<uint64_t>(c.stored, kSlots));
        EXPECT_EQ(j["skipped"], c.skipped);
        // Every entry beyond the device is listed as bad, in order, the runs merged.
        json bad = json::array();
        for (const json &run : c.skipped)
            for (uint64_t e = run["first_entry"]; e <= run["last_entry"].get<uint64_t>(); ++e)
                bad.push_back(e);
        EXPECT_EQ(j["bad_entries"], bad);
        EXPECT_EQ(fltest::readFile(out()),
                  payloads(c.firstExported, c.firstExported + c.slotsLeft - 1));
        const auto r = run("export " + img() + " " + shellQuote(out()));
        EXPECT_EQ(r.out.rfind("exported " + std::to_string(c.slotsLeft) + " of " +
                                  std::to_string(std::min<uint64_t>(c.stored, kSlots)) +
                                  " entries",
                              0),
                  0u)
            << r.out;
        EXPECT_THAT(r.out,
                    HasSubstr("\nskipped entries " + c.skipped[0]["first_entry"].dump() + "-"))
            << r.out;
    }
}

TEST_F(Flashlog, VerifyCannotReadIsExitTwo) {
    writeBytes(image, 0, Bytes(4, 0));
    auto r = run("verify " + img());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "flashlog: not formatted: no housekeeping record (magic number 0, expected "
              "1234)\n");
}

// ---- export ------------------------------------------------------------------------------

TEST_F(Flashlog, ExportClosedLogSkipsDamagedEntries) {
    for (uint64_t n = 0; n < 5; ++n) craft(n, start() + myTime_t(n));
    closeLog(5);
    auto r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fltest::readFile(out()), payloads(0, 4));
    EXPECT_THAT(r.out, HasSubstr("exported 5 of 5 entries"));

    fltest::incrementByte(image, fltest::slotOffset(ldi, 3) + kBlockSize - 12);  // timestamp
    const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(j["entries_written"], 4);
    EXPECT_EQ(j["skipped"], json::parse(R"([{"entry":3,"slot":3,"reason":"checksum error"}])"));
    Bytes expected = payloads(0, 2);
    const Bytes last = payload(4);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(fltest::readFile(out()), expected);
}

TEST_F(Flashlog, ExportWrappedClosedLogStartsAtTheOldestEntry) {
    // 515 entries in 512 slots: entries 0..2 were overwritten by 512..514.
    for (uint64_t n = 0; n < kSlots + 3; ++n) craft(n, start() + myTime_t(n / 10));
    closeLog(kSlots + 3);
    const json j = runJson("export " + img() + " " + shellQuote(out()), 0);
    EXPECT_EQ(j["entries_written"], kSlots);
    EXPECT_EQ(j["wrapped"], true);
    EXPECT_EQ(fltest::readFile(out()), payloads(3, kSlots + 2));
}

// A write that fails part-way (here the file size limit of the shell) leaves OUTFILE as it was
// and the partial export under its temporary name: the tool says so and what that file holds,
// in words and in JSON.
TEST_F(Flashlog, AFailedOutputWriteNamesWhatTheIncompleteFileHolds) {
    for (uint64_t n = 0; n < 60; ++n) craft(n, start() + myTime_t(n));
    closeLog(60);
    const Bytes previous = fltest::pattern(300, 5);
    fltest::writeFile(out(), previous);
    const std::string limited = "ulimit -f 40; " + shellQuote(FLASHLOG_PATH) + " export " +
                                img() + " " + shellQuote(out());
    auto r = fltest::runCommand(limited + " --json");
    ASSERT_EQ(r.status, 2) << r.out << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["output_incomplete"], true);
    EXPECT_EQ(j["sound"], false);
    EXPECT_EQ(j["result"], "output incomplete");
    const std::string partial = j["partial_output"];
    EXPECT_EQ(partial.rfind(out() + ".partial-", 0), 0u) << partial;
    EXPECT_EQ(fltest::readFile(out()), previous);
    const uint64_t whole = j["entries_written"];
    ASSERT_GT(whole, 0u);
    ASSERT_LT(whole, 60u);
    const Bytes held = fltest::readFile(partial);
    EXPECT_EQ(j["output_bytes"], held.size());
    Bytes expected = payloads(0, whole);  // the whole entries and the start of the next
    ASSERT_GE(expected.size(), held.size());
    expected.resize(held.size());
    EXPECT_EQ(held, expected);
    EXPECT_EQ(j["bytes_written"], payloads(0, whole - 1).size());
    EXPECT_EQ(fltest::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("File too large; " + partial + " is incomplete: it holds the first " +
                                 std::to_string(whole) + " of 60 entries ("));
    EXPECT_THAT(r.err, HasSubstr("; " + out() + " was left as it was\n")) << r.err;

    r = fltest::runCommand(limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err,
                HasSubstr(" is incomplete: it holds the first " + std::to_string(whole) + " of 60"))
        << r.err;
    EXPECT_EQ(fltest::readFile(out()), previous);
}

TEST_F(Flashlog, ExportAfterPowerLossGivesTheSoundEntriesSinceTheOpening) {
    // An earlier log left 20 entries; the new one wrote 7 over them, the 7th torn by the loss.
    for (uint64_t n = 0; n < 20; ++n) craft(n, start() - 1000 + myTime_t(n));
    for (uint64_t n = 0; n < 7; ++n) craft(n, start() + myTime_t(n / 3));
    tear(6);
    const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(fltest::readFile(out()), payloads(0, 5));
    EXPECT_EQ(j["state"], "never_closed");
    EXPECT_EQ(j["entries_written"], 6);
    EXPECT_EQ(j["damaged_newest"], json({{"slot", 6}, {"entry", 6}}));
    EXPECT_EQ(j["outside_log"]["older_entries"], 13);
    EXPECT_EQ(j["wrap_ambiguous"], false);
    const auto r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_THAT(r.out,
                HasSubstr("\nnewest entry: damaged (slot 6), probably torn by the power loss\n"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nskipped entry 6 (slot 6): damaged newest entry"));

    // Damage in the middle of the run is skipped and the run goes on past it.
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2));
    const json k = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(k["bad_entries"], json({2, 6}));
    Bytes expected = payloads(0, 1);
    const Bytes rest = payloads(3, 5);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(fltest::readFile(out()), expected);
}

// A closing write torn inside the record leaves the closed mark beside the open log's count
// 0xFFFFFFFF, a pair the writer never stores: the log is recovered as one never closed, and the
// doubt about its closing makes every command say so.
TEST_F(Flashlog, TornClosingIsRecoveredAsALogNeverClosed) {
    for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n));
    writeBytes(image, 28, {1, 0, 0, 0});  // closed; the count stays 0xFFFFFFFF
    const std::string warning =
        "the record says closed but holds the open-log entry count 0xFFFFFFFF: the closing "
        "write may have been torn by a power loss";
    json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(fltest::readFile(out()), payloads(0, 3));
    EXPECT_EQ(j["closing_torn"], true);
    EXPECT_EQ(j["sound_entries"], 4);
    EXPECT_EQ(j["warnings"], json({warning}));
    for (const char *cmd : {"verify ", "export "}) {
        const auto r = run(cmd + img() + " " + (cmd[0] == 'e' ? shellQuote(out()) : ""));
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_THAT(r.out,
                    HasSubstr("log: closing torn: recovered as a log never closed, 4 entries"))
            << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nwarning: " + warning + "\n")) << r.out;
    }
    j = runJson("info " + img(), 0);
    EXPECT_EQ(j["state"], "never_closed");
    EXPECT_EQ(j["closing_torn"], true);
    EXPECT_TRUE(j["entries"].is_null());
    const auto r = run("info " + img());
    EXPECT_THAT(r.out, HasSubstr("\nstate: closing torn: recovered as a log never closed\n"))
        << r.out;
}

TEST_F(Flashlog, EntriesAfterTheClockWasSetBackAreLeftOutAndReported) {
    for (uint64_t n = 0; n < 5; ++n) craft(n, start() + 100 + myTime_t(n));
    for (uint64_t n = 5; n < 7; ++n) craft(n, start() + 1);
    const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(fltest::readFile(out()), payloads(0, 4));
    EXPECT_EQ(j["outside_log"]["stray_entries"], 2);
    EXPECT_THAT(run("verify " + img()).out, HasSubstr("\nstray entries: 2 sound entries"));
}

TEST_F(Flashlog, ExportAfterPowerLossInAWrappedRing) {
    // 520 entries written, so slots 0..7 hold the newest, slot 8 the oldest; entry 519 torn.
    constexpr uint64_t kWritten = kSlots + 8;
    for (uint64_t n = 0; n < kWritten; ++n) craft(n, start() + myTime_t(n / 4));
    tear((kWritten - 1) % kSlots);
    json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(j["wrapped"], true);
    EXPECT_EQ(j["entry_numbers_known"], false);
    EXPECT_EQ(j["damaged_newest"]["slot"], 7);
    EXPECT_EQ(j["wrap_ambiguous"], false);
    // Entry 519 tore the oldest one of its slot; entries 8 .. 518 survive.
    EXPECT_EQ(fltest::readFile(out()), payloads(kWritten - kSlots, kWritten - 2));
}

// A ring of 10 slots, for cases that depend on where the ring wraps.
class FlashlogSmallRing : public Flashlog {
protected:
    FlashlogSmallRing() : Flashlog((512 + 10) * uint64_t{kBlockSize}, 10) {}
};

// The index of a plain export cuts OUTFILE back into exactly the exported payloads: a closed log
// with an entry skipped, a log never closed with an older log's entries after it, and a full
// ring never closed, whose payloads are written out of order and put in order on the output
// side (its entry numbers are lost: null).
TEST_F(FlashlogSmallRing, TheIndexOfAnExportCutsOutfileIntoItsEntries) {
    struct Case {
        const char *name;
        std::vector<uint64_t> exported;  // entry numbers, oldest first
        bool numbersKnown;
        int status;
    };
    const std::string index = tmp.path("index.jsonl");
    const auto check = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        const json j = runJson("export " + img() + " " + shellQuote(out()) + " --index " +
                                   shellQuote(index),
                               c.status);
        EXPECT_EQ(j["index"], index);
        EXPECT_EQ(j["index_lines"], c.exported.size());
        const Bytes all = fltest::readFile(out());
        const Bytes text = fltest::readFile(index);
        const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
        ASSERT_EQ(lines.size(), c.exported.size());
        uint64_t next = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const json e = json::parse(lines[i]);
            const uint64_t n = c.exported[i];
            EXPECT_EQ(e["slot"], n % ldi.le_total) << lines[i];
            EXPECT_EQ(e["entry"], c.numbersKnown ? json(n) : json(nullptr));
            EXPECT_EQ(e["run"], nullptr);
            EXPECT_EQ(e["offset"], next);
            const uint64_t offset = e["offset"], length = e["length"];
            ASSERT_LE(offset + length, all.size());
            EXPECT_EQ(Bytes(all.begin() + long(offset), all.begin() + long(offset + length)),
                      payload(n))
                << lines[i];
            next = offset + length;
        }
        EXPECT_EQ(next, all.size());
    };
    // An older log in every slot, then a log never closed over slots 0-4.
    for (uint64_t n = 0; n < 10; ++n) craft(n + 1000, start() - 1000 + myTime_t(n));
    for (uint64_t n = 0; n < 5; ++n) craft(n, start() + myTime_t(n));
    check({"open", {0, 1, 2, 3, 4}, true, 0});
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10);
    closeLog(5);
    check({"closed, entry 2 damaged", {0, 1, 3, 4}, true, 1});
    // 14 entries of a log never closed: slots 0-3 hold the newest, 10-13.
    lh.closed = 0;
    lh.nr_entries = 0xFFFFFFFF;
    writeHousekeeping(lh);
    for (uint64_t n = 0; n < 14; ++n) craft(n, start() + myTime_t(n));
    check({"full ring", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false, 0});
    // Without an index the key set is the same, its values null.
    const json plain = runJson("export " + img() + " " + shellQuote(out()), 0);
    EXPECT_EQ(plain["index"], nullptr);
    EXPECT_EQ(plain["index_lines"], nullptr);
    const auto r = run("export " + img() + " " + shellQuote(out()) + " --index " +
                       shellQuote(index));
    EXPECT_THAT(r.out, HasSubstr("\nindex: 10 lines\nresult: sound\n")) << r.out;
}

// Writing an entry erases its block first: a power loss before the programming leaves the newest
// entry's slot blank. Where entries of the log follow the blank slot, it is a torn entry, not the
// end of the log.
TEST_F(FlashlogSmallRing, ABlankSlotFollowedByEntriesOfTheLogIsATornEntry) {
    struct Case {
        uint64_t written;
        uint32_t blankSlot;
        std::vector<uint64_t> exported;  // entry numbers, oldest first
        bool tornNewest;
        int status;
    };
    const std::vector<Case> cases = {
        {14, 3, {4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 1},       // wrapped, newest in slot 3
        {21, 0, {11, 12, 13, 14, 15, 16, 17, 18, 19}, true, 1},  // wrapped, newest in slot 0
        {7, 2, {0, 1, 3, 4, 5, 6}, false, 1},  // never wrapped, blank in the middle
        {7, 6, {0, 1, 2, 3, 4, 5}, false, 0},  // nothing follows: never written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " entries, slot " + std::to_string(c.blankSlot) +
                     " blank");
        writeBytes(image, fltest::slotOffset(ldi, 0), Bytes(10 * kBlockSize, 0));
        for (uint64_t n = 0; n < c.written; ++n) craft(n, start() + myTime_t(n));
        writeBytes(image, fltest::slotOffset(ldi, c.blankSlot), Bytes(kBlockSize, 0xFF));
        const json j = runJson("export " + img() + " " + shellQuote(out()), c.status);
        Bytes expected;
        for (uint64_t n : c.exported) {
            const Bytes p = payload(n);
            expected.insert(expected.end(), p.begin(), p.end());
        }
        EXPECT_EQ(fltest::readFile(out()), expected);
        EXPECT_EQ(j["entries_written"], c.exported.size());
        EXPECT_EQ(j["state"], "never_closed");
        if (c.tornNewest) {
            EXPECT_EQ(j["damaged_newest"]["slot"], c.blankSlot);
        } else {
            EXPECT_TRUE(j["damaged_newest"].is_null()) << j["damaged_newest"];
        }
        // info and verify agree with the export; the map marks a torn slot as damaged.
        EXPECT_EQ(runJson("info " + img(), 0)["state"], "never_closed");
        const json v = runJson("verify " + img(), c.status);
        EXPECT_EQ(v["sound_entries"], c.exported.size());
        EXPECT_EQ(v["slot_map"]["map"].get<std::string>()[c.blankSlot], c.status ? '!' : '.');
    }
}

TEST_F(Flashlog, EqualTimesAcrossTheWrapPointAreReportedAsAmbiguous) {
    // A second after the start: entries stamped in the start second itself would be in doubt.
    for (uint64_t n = 0; n < kSlots + 5; ++n) craft(n, start() + 1);
    const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(j["wrap_ambiguous"], true);
    EXPECT_EQ(j["entries_written"], kSlots);
    EXPECT_THAT(j["ambiguity"].get<std::string>(), HasSubstr("cannot be told from the times"));
    EXPECT_EQ(j["sound"], false);
    EXPECT_EQ(j["result"], "order undecidable");
    const auto r = run("verify " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nambiguous: all 512 entries carry the same time"))
        << r.out;
    // The entries are sound: only their order is in question.
    EXPECT_THAT(r.out, HasSubstr("\nresult: order undecidable\n")) << r.out;
    const auto x = run("export " + img() + " " + shellQuote(out()));
    EXPECT_EQ(x.status, 1);
    EXPECT_THAT(x.out, HasSubstr("\nresult: order undecidable\n")) << x.out;
    // Damage besides the ambiguity is damage.
    fltest::incrementByte(image, fltest::slotOffset(ldi, 7) + 10);
    EXPECT_EQ(runJson("verify " + img(), 1)["result"], "damage found");
}

TEST_F(Flashlog, SeveralTimeDropsInAFullRingTakeTheLargestForTheWrapPoint) {
    // One lap of the ring, the clock set back by 200 s at entry 300: the drop at 300 is smaller
    // than the one from the newest entry (511) back to the oldest (0).
    for (uint64_t n = 0; n < kSlots; ++n) craft(n, start() + myTime_t(n) - (n >= 300 ? 200 : 0));
    const json j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(j["wrap_ambiguous"], true);
    EXPECT_THAT(j["ambiguity"].get<std::string>(), HasSubstr("drop at 2 places"));
    EXPECT_EQ(j["out_of_order"], 1);
    EXPECT_EQ(j["bad_entries"], json({300}));
    EXPECT_EQ(fltest::readFile(out()), payloads(0, kSlots - 1));
}

TEST_F(Flashlog, ExportAndDumpRefuseToWriteOverTheDevice) {
    for (uint64_t n = 0; n < 3; ++n) craft(n, start() + myTime_t(n));
    closeLog(3);
    const Bytes before = fltest::readFile(image);
    const std::string hardLink = tmp.path("hard-link.img");
    const std::string symLink = tmp.path("sym-link.img");
    ASSERT_EQ(::link(image.c_str(), hardLink.c_str()), 0);
    ASSERT_EQ(::symlink(image.c_str(), symLink.c_str()), 0);
    for (const char *cmd : {"export ", "dump "}) {
        for (const std::string &target : {image, hardLink, symLink}) {
            const auto r = run(cmd + img() + " " + shellQuote(target));
            EXPECT_EQ(r.status, 2) << cmd << target;
            EXPECT_EQ(r.out, "") << cmd << target;
            EXPECT_EQ(fltest::splitLines(r.err).size(), 1u) << r.err;
            EXPECT_THAT(r.err, HasSubstr("refusing to write " + target + ": it is the device"))
                << r.err;
        }
    }
    EXPECT_EQ(fltest::readFile(image), before);
}

// ---- hours, record, dump ----------------------------------------------------------------

TEST_F(Flashlog, HoursRoundTrip) {
    auto r = run("hours " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("flashlog: no flight hours record")) << r.err;

    r = run("hours " + img() + " --set 12 -34 1234.25");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "no flight hours record to replace\nnumber1: 12\nnumber2: -34\nhours: 1234.25\n");
    r = run("hours " + img());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "number1: 12\nnumber2: -34\nhours: 1234.25\n");

    // A changed payload byte: the numbers as stored, each marked damaged, the module's warning,
    // exit 1.
    fltest::incrementByte(image, uint64_t{ldi.ah_startblock} * kBlockSize + FL_AH_HEADER_SIZE);
    r = run("hours " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "number1: 13 (damaged)\nnumber2: -34 (damaged)\nhours: 1234.25 (damaged)\n");
    EXPECT_THAT(r.err, HasSubstr("CRC differs in aircraft history")) << r.err;
}

TEST_F(Flashlog, RecordThenDumpAndExport) {
    const Bytes data = fltest::pattern(10500, 7);
    const std::string input = tmp.path("input.bin");
    fltest::writeFile(input, data);
    auto r = fltest::runCommand(shellQuote(FLASHLOG_PATH) + " record " + img() +
                                " --entry-size 1000 < " + shellQuote(input));
    EXPECT_EQ(r.status, 0) << r.err;
    // The module's own lines (geometry, "ret from writeLH", closing) are held back.
    EXPECT_EQ(r.out, "recorded 11 entries (10500 bytes) on " + image + "\n");
    EXPECT_EQ(fltest::readHousekeepingQuietly(image).nr_entries, 11u);

    r = run("dump " + img() + " " + shellQuote(out()) + " --verbose");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("[dumpLogDeviceToFile] number of data entries: 11\n"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("bytes written 500\n"));
    EXPECT_EQ(fltest::readFile(out()), data);

    r = run("dump " + img() + " " + shellQuote(out()) + " --start 2 --count 3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fltest::readFile(out()), Bytes(data.begin() + 2000, data.begin() + 5000));

    EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 0);
    EXPECT_EQ(fltest::readFile(out()), data);
}

TEST_F(Flashlog, OneEntryIsCountedInTheSingular) {
    auto r = fltest::runCommand("printf x | " + shellQuote(FLASHLOG_PATH) + " record " + img());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "recorded 1 entry (1 byte) on " + image + "\n");
    r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("exported 1 of 1 entry (1 byte) to " + out() + ", oldest first\n", 0), 0u)
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nlog: closed properly, 1 entry stored\n")) << r.out;
}

TEST_F(Flashlog, RecordOnAnUnformattedCardChangesNothing) {
    writeBytes(image, 0, Bytes(4, 0));
    const auto r =
        fltest::runCommand("echo data | " + shellQuote(FLASHLOG_PATH) + " record " + img());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fltest::readBytes(image, fltest::slotOffset(ldi, 0), kBlockSize),
              Bytes(kBlockSize, 0));
}

TEST_F(Flashlog, DumpOfAnOpenLogWithoutCountFails) {
    const auto r = run("dump " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Use parameters to extract log entries."));
}

// ---- command line ------------------------------------------------------------------------

// Each usage error is one line naming the help that explains it: the command's own once the
// command is known. A number that cannot be read names the option, the value and the range.
TEST_F(Flashlog, UsageErrorsAreOneLineAndExitTwo) {
    struct Case {
        std::string args;
        std::string help;  // the line's end
        std::string what = {};  // when given, the whole line before the help
    };
    const std::string whole = " is not a whole number from ";
    const std::string missing = shellQuote(tmp.path("missing.img"));
    const std::string top = "see flashlog --help)";
    const auto of = [](const char *cmd) {
        return std::string("(see flashlog ") + cmd + " --help)";
    };
    const std::vector<Case> cases = {
        {"", top},
        {"bogus",
         "(commands: info, verify, list, export, dump, hours, record, report, check-manifest, keygen, image)"},
        {"--bogus", top},
        {"--bogus info " + img(), top},
        {"info", of("info")},
        {"info " + img() + " --frob", of("info")},
        {"info " + img() + " extra", of("info")},
        {"export " + img(), of("export")},
        {"list " + img() + " --frob", of("list")},
        {"dump " + img() + " out --start abc", of("dump"),
         "--start: abc" + whole + "0 to 4294967295"},
        {"dump " + img() + " out --count 99999999999", of("dump"),
         "--count: 99999999999" + whole + "0 to 2147483647"},
        {"record " + img() + " --entry-size 0", of("record"),
         "--entry-size: 0 is not a size from 1 to 4294967295 bytes"},
        {"record " + img() + " --entry-size 4065", of("record"),
         "--entry-size: 4065 is not a size from 1 to 4064 bytes, the entry capacity of " + image},
        {"record " + img() + " --entry-size 1Q", of("record"),
         "--entry-size: 1Q is not a size from 1 to 4294967295 bytes"},
        {"hours " + img() + " --set 1 2", of("hours")},
        {"hours " + img() + " --set x 2 3", of("hours"),
         "--set: NUMBER1 x" + whole + "-2147483648 to 2147483647"},
        {"hours " + img() + " --set 1 2147483648 3", of("hours"),
         "--set: NUMBER2 2147483648" + whole + "-2147483648 to 2147483647"},
        // A value is refused before the card is looked at.
        {"hours " + missing + " --set 1K 2 3", of("hours"),
         "--set: NUMBER1 1K" + whole + "-2147483648 to 2147483647"},
        {"hours " + img() + " --set 1 2 nan", of("hours"),
         "--set: HOURS nan is not a decimal number of 0 or more"},
        {"hours " + img() + " --set 1 2 -0.5", of("hours"),
         "--set: HOURS -0.5 is not a decimal number of 0 or more"},
        {"dump " + img() + " out --start -1", of("dump"),
         "--start: -1" + whole + "0 to 4294967295"},
        {"dump " + img() + " out --start ''", of("dump"),
         "--start: an empty value" + whole + "0 to 4294967295"},
        {"dump " + img() + " out --count -1", of("dump"),
         "--count: -1" + whole + "0 to 2147483647"},
        {"dump " + img() + " out --count 5abc", of("dump"),
         "--count: 5abc" + whole + "0 to 2147483647"},
        {"dump " + img() + " out --count 4K", of("dump"),
         "--count: 4K" + whole + "0 to 2147483647"},
        {"dump " + img() + " out --max-gap -1", of("dump"),
         "--max-gap: -1" + whole + "0 to 2147483647"},
        {"export " + img() + " out --salvage --block-size 4Kx", of("export"),
         "--block-size: 4Kx is not a size from 32 to 268435456 bytes"},
        {"export " + img() + " out --salvage --block-size 4294971392", of("export"),
         "--block-size: 4294971392 is not a size from 32 to 268435456 bytes"},
    };
    for (const auto &c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(fltest::splitLines(r.err).size(), 1u) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("flashlog: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_TRUE(r.err.size() > c.help.size() &&
                    r.err.compare(r.err.size() - c.help.size() - 1, c.help.size(), c.help) == 0)
            << c.args << "\n"
            << r.err;
        if (!c.what.empty()) {
            EXPECT_EQ(r.err, "flashlog: " + c.what + " " + c.help + "\n");
        }
    }
    // The wrong word is named.
    EXPECT_THAT(run("--bogus").err, HasSubstr("unknown option '--bogus'"));
    EXPECT_THAT(run("bogus").err, HasSubstr("unknown command 'bogus'"));
    EXPECT_THAT(run("info " + img() + " --frob").err, HasSubstr("--frob"));
}

TEST_F(Flashlog, AMistypedCommandSuggestsTheNearest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"inf", "info"},   {"verfy", "verify"}, {"exprot", "export"},
        {"hour", "hours"}, {"dupm", "dump"},    {"recrod", "record"}};
    for (const auto &[typed, meant] : cases) {
        const auto r = run(typed + " " + img());
        EXPECT_EQ(r.status, 2) << typed;
        EXPECT_EQ(r.err,
                  "flashlog: unknown command '" + typed + "' (did you mean " + meant + "?)\n");
    }
}

// The help shows each value by the name its description uses, never the parser's type names
// or range checks.
TEST_F(Flashlog, HelpAndVersion) {
    for (const char *cmd : {"", "info ", "verify ", "export ", "dump ", "hours ", "record "}) {
        const auto r = run(std::string(cmd) + "--help");
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_THAT(r.out, HasSubstr("Usage:")) << cmd << r.out;
        for (const char *parserWord :
             {" TEXT", " INT", " UINT", " x 3", "NONNEGATIVE", "REQUIRED", " in [", "FLOAT"})
            EXPECT_THAT(r.out, Not(HasSubstr(parserWord))) << cmd << parserWord << r.out;
    }
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"dump", "  --start N "},
        {"dump", "  --count N "},
        {"dump", "  --max-gap SECONDS "},
        {"record", "  --entry-size BYTES "},
        {"hours", "  --set NUMBER1 NUMBER2 HOURS"},
        {"hours", "HOURS the flight hours as a decimal number"},
        {"hours", "  --json "},
    };
    for (const auto &[cmd, text] : shown)
        EXPECT_THAT(run(cmd + " --help").out, HasSubstr(text)) << cmd;
    const auto r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("flashlog ", 0), 0u);
}

// ---- JSON --------------------------------------------------------------------------------

// Every document carries the schema version and the same top-level keys in every state of the
// card (what is absent is null), so that a script can read it without testing for keys.
TEST_F(Flashlog, EveryJsonDocumentHasOneKeySetAndASchemaVersion) {
    const auto document = [&](const std::string &args) {
        const auto r = run(args + " --json");
        EXPECT_LE(r.status, 1) << args << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["schema_version"], 1) << args;
        std::vector<std::string> keys;
        for (const auto &item : j.items()) keys.push_back(item.key());
        return std::make_pair(j, keys);
    };
    const std::string exportArgs = "export " + img() + " " + shellQuote(out());
    std::map<std::string, std::vector<std::string>> first;
    const auto sameKeys = [&](const std::string &command, const std::string &args,
                              const char *state) {
        const auto [j, keys] = document(args);
        if (!first.count(command)) first[command] = keys;
        EXPECT_EQ(keys, first[command]) << command << ", " << state << ":\n" << j.dump();
        return j;
    };
    // A freshly formatted card, an open log with a torn newest entry and a damaged one, a full
    // ring whose order cannot be decided, and a closed log with a flight hours record.
    const auto allCommands = [&](const char *state) {
        sameKeys("info", "info " + img(), state);
        const json v = sameKeys("verify", "verify " + img(), state);
        const json x = sameKeys("export", exportArgs, state);
        // verify and export give the one verdict under the one key.
        EXPECT_TRUE(v["sound"].is_boolean()) << state;
        EXPECT_EQ(v["sound"], x["sound"]) << state;
        EXPECT_EQ(v["result"], x["result"]) << state;
        sameKeys("hours", "hours " + img(), state);
    };
    allCommands("fresh");
    for (uint64_t n = 0; n < 6; ++n) craft(n, start() + myTime_t(n));
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10);
    tear(5);
    allCommands("open, damaged");
    for (uint64_t n = 0; n < kSlots; ++n) craft(n, start());
    allCommands("ambiguous");
    closeLog(int(kSlots));
    EXPECT_EQ(run("hours " + img() + " --set 1 2 3").status, 0);
    allCommands("closed");
    EXPECT_EQ(json::parse(run("hours " + img() + " --json").out), json({{"device", image},
                                                                        {"written", false},
                                                                        {"present", true},
                                                                        {"damaged", false},
                                                                        {"number1", 1},
                                                                        {"number2", 2},
                                                                        {"hours", 3.0},
                                                                        {"schema_version", 1}}));
    writeBytes(image, 0, Bytes(4, 0));
    sameKeys("info", "info " + img(), "not formatted");
}

// Under --json an error is one JSON object on standard output, beside the line on standard
// error and the exit status.
TEST_F(Flashlog, WithJsonAnErrorIsAJsonObjectToo) {
    const std::string missing = shellQuote(tmp.path("missing.img"));
    for (const std::string &args :
         std::vector<std::string>{"verify " + missing, "info " + img() + " --frob", "info",
                                   "export " + img() + " " + img(), "hours " + missing,
                                   "hours " + img() + " --set 1 2 x"}) {
        const auto r = run(args + " --json");
        EXPECT_EQ(r.status, 2) << args;
        ASSERT_EQ(r.err.rfind("flashlog: ", 0), 0u) << args << r.err;
        const std::string line = r.err.substr(10, r.err.size() - 11);
        EXPECT_EQ(json::parse(r.out), json({{"error", line}, {"schema_version", 1}}))
            << args << "\n"
            << r.out;
    }
}

// A write the system refuses names the system's reason: a card behind a read-only loop device.
TEST_F(Flashlog, AFailedWriteToTheCardNamesTheSystemsReason) {
    if (::geteuid() != 0 || fltest::runCommand("command -v losetup").status != 0)
        GTEST_SKIP() << "needs root and losetup to attach a loop device";
    const auto attach = fltest::runCommand("losetup --find --show --read-only " + img());
    if (attach.status != 0) GTEST_SKIP() << "losetup cannot attach here: " << attach.err;
    const std::string loop = fltest::splitLines(attach.out).at(0);
    struct Detach {
        std::string dev;
        ~Detach() {
            fltest::runCommand("losetup -d " + fltest::shellQuote(dev));
        }
    } detach{loop};
    const auto reasonNamed = [](const std::string &err, const std::string &failed) {
        for (const int e : {EPERM, EROFS, EACCES})
            if (err.find(failed + " failed: " + std::strerror(e) + "\n") != std::string::npos)
                return true;
        return false;
    };
    const Bytes before = fltest::readFile(image);
    auto r = run("hours " + loop + " --set 1 2 3");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(reasonNamed(r.err, "writing the flight hours to " + loop)) << r.err;
    r = fltest::runCommand("echo data | " + shellQuote(FLASHLOG_PATH) + " record " + loop);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(reasonNamed(r.err, "opening the log on " + loop)) << r.err;
    EXPECT_EQ(fltest::readFile(image), before);
}

// ---- running the tool as a process the test controls -------------------------------------

// The tool run without a shell, so that a signal sent to `pid` reaches it; standard input from
// `stdinFd` (-1: closed), standard output and error into files.
class Spawned {
public:
    Spawned(const fltest::TempDir &tmp, const std::vector<std::string> &args, int stdinFd)
        : outPath_(tmp.path("spawned." + std::to_string(++counter_) + ".out")),
          errPath_(outPath_ + ".err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (stdinFd >= 0)
                ::dup2(stdinFd, 0);
            else
                ::close(0);
            std::vector<char *> argv;
            std::vector<std::string> all = {FLASHLOG_PATH};
            all.insert(all.end(), args.begin(), args.end());
            for (auto &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(FLASHLOG_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~Spawned() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (waited_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            waited_ = true;
            status_ = st;
        }
        return !waited_;
    }
    // The raw wait status.
    int wait() {
        if (!waited_) {
            ::waitpid(pid_, &status_, 0);
            waited_ = true;
        }
        return status_;
    }
    std::string out() const { return text(outPath_); }
    std::string err() const { return text(errPath_); }

private:
    static std::string text(const std::string &path) {
        const Bytes b = fltest::fileExists(path) ? fltest::readFile(path) : Bytes{};
        return std::string(b.begin(), b.end());
    }
    static inline int counter_ = 0;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
    bool waited_ = false;
    int status_ = 0;
};

// Polls `done` every 200 microseconds for up to ten seconds.
bool eventually(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

// Some process holds an exclusive flock on `path`. Read from /proc/locks, not by trying a lock:
// a probe's own shared lock, held for an instant, would make a writer starting at that moment
// refuse the card.
bool lockedByAWriter(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::FILE *locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        const std::string l = line;
        found = l.find(" FLOCK ") != std::string::npos && l.find(" WRITE ") != std::string::npos &&
                l.find(std::string(" ") + file + " ") != std::string::npos;
    }
    std::fclose(locks);
    return found;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    void write(const Bytes &b) { ASSERT_EQ(::write(fd[1], b.data(), b.size()), ssize_t(b.size())); }
    int fd[2] = {-1, -1};
};

// ---- where the output goes ---------------------------------------------------------------

TEST_F(Flashlog, StandardOutputTakesThePayloadsAndTheReportsGoToStandardError) {
    for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n));
    closeLog(4);
    const std::string tool = shellQuote(FLASHLOG_PATH);
    // "-", and a named OUTFILE that is the file standard output goes to.
    for (const std::string &target : {std::string("-"), std::string("/dev/stdout")}) {
        SCOPED_TRACE(target);
        auto r = fltest::runCommand(tool + " export " + img() + " " + target + " > " +
                                    shellQuote(out()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fltest::readFile(out()), payloads(0, 3));
        EXPECT_THAT(r.err, HasSubstr("exported 4 of 4 entries")) << r.err;
        EXPECT_THAT(r.err, HasSubstr("\nresult: sound\n")) << r.err;
        r = fltest::runCommand(tool + " export " + img() + " " + target + " --json > " +
                               shellQuote(out()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fltest::readFile(out()), payloads(0, 3));
        EXPECT_EQ(json::parse(r.err)["entries_written"], 4);
        // Through a pipe as well, the module's dump messages on standard error.
        r = fltest::runCommand(tool + " dump " + img() + " " + target + " --verbose | cat > " +
                               shellQuote(out()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fltest::readFile(out()), payloads(0, 3));
        EXPECT_THAT(r.err, HasSubstr("[dumpLogDeviceToFile] number of data entries: 4\n"))
            << r.err;
    }
    EXPECT_FALSE(fltest::fileExists(tmp.path("-")));
    // Standard output opened on the device itself (without truncating it) is the device.
    const Bytes card = fltest::readFile(image);
    for (const char *cmd : {" export ", " dump "}) {
        const auto r = fltest::runCommand(tool + cmd + img() + " - 1<> " + img());
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_THAT(r.err, HasSubstr("refusing to write standard output: it is the device"))
            << r.err;
    }
    EXPECT_EQ(fltest::readFile(image), card);
}

// Destinations whose content writing would destroy are refused unless --force; /dev/null, a
// pipe and an ordinary file are written.
TEST_F(Flashlog, OutfileThatWritingWouldDestroyIsRefusedUnlessForced) {
    for (uint64_t n = 0; n < 3; ++n) craft(n, start() + myTime_t(n));
    closeLog(3);
    const std::string other = tmp.path("other.img");
    fltest::makeSparseFile(other, kCardSize);
    fltest::formatQuietly(other, kCardSize, kBlockSize);
    const Bytes otherBefore = fltest::readFile(other);
    for (const char *cmd : {"export ", "dump "}) {
        SCOPED_TRACE(cmd);
        for (const std::string &target : {other, std::string("/dev/zero")}) {
            const auto r = run(cmd + img() + " " + shellQuote(target));
            EXPECT_EQ(r.status, 2) << target;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(fltest::splitLines(r.err).size(), 1u) << r.err;
            EXPECT_THAT(r.err, HasSubstr("flashlog: refusing to write " + target + ": it "))
                << r.err;
            EXPECT_THAT(r.err, HasSubstr("; --force writes anyway\n")) << r.err;
        }
        EXPECT_EQ(fltest::readFile(other), otherBefore);
        EXPECT_EQ(run(cmd + img() + " /dev/null").status, 0);
    }
    EXPECT_THAT(run("export " + img() + " " + shellQuote(other)).err,
                HasSubstr("another card's image"));
    EXPECT_EQ(run("export " + img() + " " + shellQuote(other) + " --force").status, 0);
    EXPECT_EQ(fltest::readFile(other), payloads(0, 2));
}

// A loop device over another card: writing it would wipe that card.
TEST_F(Flashlog, ABlockDeviceOutfileIsRefusedUnlessForced) {
    if (::geteuid() != 0 || fltest::runCommand("command -v losetup").status != 0)
        GTEST_SKIP() << "needs root and losetup to attach a loop device";
    for (uint64_t n = 0; n < 3; ++n) craft(n, start() + myTime_t(n));
    closeLog(3);
    const std::string backing = tmp.path("other.img");
    fltest::makeSparseFile(backing, kCardSize);
    fltest::formatQuietly(backing, kCardSize, kBlockSize);
    const Bytes before = fltest::readFile(backing);
    const auto attach = fltest::runCommand("losetup --find --show " + shellQuote(backing));
    if (attach.status != 0) GTEST_SKIP() << "losetup cannot attach here: " << attach.err;
    const std::string loop = fltest::splitLines(attach.out).at(0);
    struct Detach {
        std::string dev;
        ~Detach() { fltest::runCommand("losetup -d " + fltest::shellQuote(dev)); }
    } detach{loop};
    for (const char *cmd : {"export ", "dump "}) {
        const auto r = run(cmd + img() + " " + loop);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_THAT(r.err, HasSubstr("refusing to write " + loop + ": it is a block device"))
            << r.err;
        // Standard output connected to the device is refused alike.
        EXPECT_EQ(fltest::runCommand(shellQuote(FLASHLOG_PATH) + " " + cmd + img() + " - 1<> " +
                                     loop)
                      .status,
                  2);
    }
    fltest::runCommand("blockdev --flushbufs " + loop);
    EXPECT_EQ(fltest::readFile(backing), before);
    EXPECT_EQ(run("export " + img() + " " + loop + " --force").status, 0);
    fltest::runCommand("blockdev --flushbufs " + loop);
    EXPECT_EQ(fltest::readBytes(backing, 0, payloads(0, 2).size()), payloads(0, 2));

    // A recording holds the block device exclusively (O_EXCL): a second writer is refused.
    fltest::formatQuietly(loop, kCardSize, kBlockSize);
    Pipe input;
    Spawned rec(tmp, {"record", loop}, input.fd[0]);
    input.closeRead();
    ASSERT_TRUE(eventually([&] { return lockedByAWriter(loop); })) << rec.err();
    const auto second = fltest::runCommand("echo data | " + shellQuote(FLASHLOG_PATH) +
                                           " record " + loop);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "flashlog: " + loop +
                              " is in use (mounted, or claimed by another program)\n");
    EXPECT_EQ(run("verify " + loop).status, 2);
    input.write(fltest::pattern(100, 1));
    input.closeWrite();
    const int status = rec.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << rec.err();
    EXPECT_EQ(run("verify " + loop).status, 0);
}

// A card big enough that exporting it takes a while: 15000 entries in 4 KiB blocks.
class FlashlogLargeCard : public Flashlog {
protected:
    static constexpr uint64_t kSize = 64u << 20;
    static constexpr uint64_t kEntries = 15000;
    // 16384 blocks, less the 512 of the housekeeping and history regions.
    FlashlogLargeCard() : Flashlog(kSize, uint32_t(kSize / kBlockSize) - 512) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Flashlog::SetUp());
        Bytes area;
        area.reserve(kEntries * kBlockSize);
        for (uint64_t n = 0; n < kEntries; ++n) {
            const Bytes b = fltest::entryBlock(ldi, small(n), start() + myTime_t(n));
            area.insert(area.end(), b.begin(), b.end());
        }
        writeBytes(image, fltest::slotOffset(ldi, 0), area);
        closeLog(int(kEntries));
        fltest::endNotBefore(image, start() + myTime_t(kEntries - 1));
    }
    static Bytes small(uint64_t n) { return fltest::pattern(64, uint32_t(n)); }
    Bytes allPayloads() const {
        Bytes all;
        for (uint64_t n = 0; n < kEntries; ++n) {
            const Bytes p = small(n);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    // Starts an export over a previous OUTFILE and sends `sig` once a partial file of each
    // name in `staged` exists. False when the export finished before that could be seen.
    bool interruptExport(int sig, int *status, const std::vector<std::string> &extra = {},
                         const std::vector<std::string> &staged = {"out.bin"}) {
        std::vector<std::string> args = {"export", image, out()};
        args.insert(args.end(), extra.begin(), extra.end());
        Spawned x(tmp, args, -1);
        const bool seen = eventually([&] {
            bool all = true;
            for (const auto &name : staged)
                all = all && !filesStartingWith(tmp.dir(), name + ".partial-").empty();
            return all || !x.running();
        }) && x.running();
        if (!seen) return false;
        ::kill(x.pid(), sig);
        *status = x.wait();
        return true;
    }
};

// A kill part-way through leaves the previous OUTFILE as it was: SIGTERM removes the partial
// file, SIGKILL cannot and leaves it under a name that says it is partial.
TEST_F(FlashlogLargeCard, AnInterruptedExportLeavesThePreviousOutfile) {
    const Bytes previous = fltest::pattern(1000, 3);
    for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        fltest::writeFile(out(), previous);
        int status = 0;
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) caught = interruptExport(sig, &status);
        ASSERT_TRUE(caught) << "the export always finished before the signal";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(fltest::readFile(out()), previous);
        const auto partials = filesStartingWith(tmp.dir(), "out.bin.partial-");
        if (sig == SIGKILL) {
            ASSERT_EQ(partials.size(), 1u);
            const Bytes held = fltest::readFile(tmp.path(partials[0]));
            const Bytes all = allPayloads();
            EXPECT_LT(held.size(), all.size());
            EXPECT_TRUE(std::equal(held.begin(), held.end(), all.begin()));
            std::remove(tmp.path(partials[0]).c_str());
        } else {
            EXPECT_TRUE(partials.empty());
        }
    }
    // Complete, it replaces OUTFILE.
    EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 0);
    EXPECT_EQ(fltest::readFile(out()), allPayloads());
    EXPECT_TRUE(filesStartingWith(tmp.dir(), "out.bin.partial-").empty());
}

// An export holding two staged files, OUTFILE and its index, removes both when interrupted.
TEST_F(FlashlogLargeCard, AnInterruptedExportWithAnIndexLeavesNoPartialFile) {
    const Bytes previous = fltest::pattern(1000, 3);
    fltest::writeFile(out(), previous);
    const std::string index = tmp.path("index.jsonl");
    int status = 0;
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt)
        caught = interruptExport(SIGTERM, &status, {"--salvage", "--index", index},
                                 {"out.bin", "index.jsonl"});
    ASSERT_TRUE(caught) << "the export always finished before the signal";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(fltest::readFile(out()), previous);
    EXPECT_FALSE(fltest::fileExists(index));
    EXPECT_TRUE(filesStartingWith(tmp.dir(), "out.bin.partial-").empty());
    EXPECT_TRUE(filesStartingWith(tmp.dir(), "index.jsonl.partial-").empty());
}

TEST_F(Flashlog, AReportThatCannotBeWrittenIsAnError) {
    for (const std::string &cmd : {"verify " + img() + " --json", "info " + img(),
                                   "export " + img() + " " + shellQuote(out())}) {
        const auto r =
            fltest::runCommand(shellQuote(FLASHLOG_PATH) + " " + cmd + " > /dev/full");
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_THAT(r.err,
                    HasSubstr("flashlog: writing the report to standard output failed: No space "
                             "left on device"))
            << r.err;
    }
}

// ---- writing to the card ----------------------------------------------------------------

// A damaged record that the readers accept still must not steer a write: record and hours --set
// refuse to write through a geometry that is not the derived one, and the card stays as it was.
TEST_F(Flashlog, WritersRefuseAGeometryThatIsNotTheDerivedOne) {
    struct Case {
        const char *what;
        std::function<void(logDevInfo_s &)> damage;
    };
    const std::vector<Case> cases = {
        {"log area over the housekeeping record", [](logDevInfo_s &g) { g.log_startblock = 0; }},
        {"history inside the log area",
         [](logDevInfo_s &g) { g.ah_startblock = g.log_startblock + 3; }},
        {"history over the housekeeping record", [](logDevInfo_s &g) { g.ah_startblock = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n));
        logBookHousekeeping_s damaged = lh;
        c.damage(damaged.ldi);
        writeHousekeeping(damaged);
        const Bytes before = fltest::readFile(image);
        for (const std::string &cmd :
             {"echo data | " + shellQuote(FLASHLOG_PATH) + " record " + img(),
              shellQuote(FLASHLOG_PATH) + " hours " + img() + " --set 1 2 3"}) {
            const auto r = fltest::runCommand(cmd);
            EXPECT_EQ(r.status, 2) << cmd;
            EXPECT_THAT(r.err, HasSubstr("refusing to write to " + image +
                                 ": the stored geometry is not the one derived from its disk "
                                 "size and block size"))
                << r.err;
        }
        EXPECT_EQ(fltest::readFile(image), before);
        // The readers still show it, with the warning, and do not call it sound.
        const json v = runJson("verify " + img(), 1);
        EXPECT_EQ(v["sound"], false);
    }
}

// A stray record changes nothing: one at a terminal is refused, and empty or closed input never
// opens the log.
TEST_F(Flashlog, ARecordWithoutDataChangesNothing) {
    for (uint64_t n = 0; n < 3; ++n) craft(n, start() + myTime_t(n));
    closeLog(3);
    const Bytes before = fltest::readFile(image);
    const std::string tool = shellQuote(FLASHLOG_PATH) + " record " + img();
    auto r = fltest::runCommand(tool + " < /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to record: standard input was empty; " + image + " is unchanged\n");
    r = fltest::runCommand(tool + " <&-");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "flashlog: standard input is closed: nothing to record; " + image +
                         " is unchanged\n");
    // Standard input and output closed: nothing the tool opens lands on them.
    r = fltest::runCommand(tool + " <&- >&-");
    EXPECT_EQ(r.status, 2);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(FLASHLOG_PATH, "flashlog", "record", image.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(said, HasSubstr("flashlog: refusing to record from a terminal: pipe the data in"))
        << said;
    EXPECT_EQ(fltest::readFile(image), before);
}

TEST_F(FlashlogSmallRing, RecordingMoreThanTheRingHoldsSaysWhatSurvives) {
    const std::string input = tmp.path("input.bin");
    fltest::writeFile(input, fltest::pattern(25 * 100, 1));
    const auto r = fltest::runCommand(shellQuote(FLASHLOG_PATH) + " record " + img() +
                                      " --entry-size 100 < " + shellQuote(input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "recorded 25 entries (2500 bytes) on " + image +
                         "\nthe ring holds 10 entries: the last 10 of the 25 recorded survive "
                         "(entries 0-14 were overwritten)\n");
}

// SIGINT and SIGTERM end a recording after the entry in progress, with the log closed.
TEST_F(Flashlog, AnInterruptedRecordingClosesTheLogWithTheEntriesWritten) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        Pipe input;
        Spawned rec(tmp, {"record", image, "--entry-size", "1000"}, input.fd[0]);
        input.closeRead();
        const Bytes data = fltest::pattern(3000, 9);
        input.write(data);
        // The third entry is on the card once its length field is.
        ASSERT_TRUE(eventually([&] {
            return fltest::readBytes(image, fltest::slotOffset(ldi, 2) + kBlockSize - 16, 4) ==
                   Bytes{0xE8, 0x03, 0, 0};
        }));
        ::kill(rec.pid(), sig);
        const int status = rec.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(rec.out(), "recorded 3 entries (3000 bytes) on " + image + "\n");
        EXPECT_THAT(rec.err(), HasSubstr(std::string("interrupted by ") +
                                 (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                 ": the log was closed with 3 entries"))
            << rec.err();
        const auto stored = fltest::readHousekeepingQuietly(image);
        EXPECT_EQ(+stored.closed, 1);
        EXPECT_EQ(+stored.nr_entries, 3u);
        EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 0);
        EXPECT_EQ(fltest::readFile(out()), data);
    }
    // Before any data: the card stays as it was.
    const Bytes before = fltest::readFile(image);
    Pipe input;
    Spawned rec(tmp, {"record", image}, input.fd[0]);
    input.closeRead();
    ASSERT_TRUE(eventually([&] { return lockedByAWriter(image); }));
    ::kill(rec.pid(), SIGINT);
    const int status = rec.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(fltest::readFile(image), before);
}

// One writer at a time, and no reader judges a log being recorded.
TEST_F(Flashlog, ARecordingHoldsTheCardAgainstOtherWritersAndReaders) {
    Pipe input;
    Spawned rec(tmp, {"record", image, "--entry-size", "500"}, input.fd[0]);
    input.closeRead();
    ASSERT_TRUE(eventually([&] { return lockedByAWriter(image); })) << rec.err() << rec.running();
    for (const std::string &cmd :
         {"echo data | " + shellQuote(FLASHLOG_PATH) + " record " + img(),
          shellQuote(FLASHLOG_PATH) + " hours " + img() + " --set 1 2 3"}) {
        const auto r = fltest::runCommand(cmd);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_EQ(r.err, "flashlog: " + image +
                             " is in use by another writer (a recording or formatting in "
                             "progress)\n");
    }
    for (const std::string &cmd : {"info " + img(), "verify " + img(),
                                   "export " + img() + " " + shellQuote(out()),
                                   "dump " + img() + " " + shellQuote(out())}) {
        const auto r = run(cmd);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "flashlog: " + image +
                             " is being written (a recording or formatting in progress)\n");
    }
    EXPECT_FALSE(fltest::fileExists(out()));
    const Bytes data = fltest::pattern(1200, 4);
    input.write(data);
    input.closeWrite();
    const int status = rec.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << rec.err();
    EXPECT_EQ(rec.out(), "recorded 3 entries (1200 bytes) on " + image + "\n");
    EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 0);
    EXPECT_EQ(fltest::readFile(out()), data);
}

// ---- never sound without grounds --------------------------------------------------------

// Entries carry no log number. A log never closed, whose ring did not wrap, can run on into an
// earlier log's entries in two plain cases; they are reported as doubtful, exported in their
// place, and the verdict is not sound.
TEST_F(Flashlog, EntriesThatMayBelongToAnEarlierLogAreDoubtful) {
    struct Case {
        const char *what;
        std::vector<myTime_t> times;  // of slots 0.. relative to the start; the log is open
        int status;
        json doubtful;  // null: none
        uint64_t fromEntry;
    };
    const myTime_t day = 86400;
    const std::vector<Case> cases = {
        // Opened in the second an earlier log closed: every entry carries the start second.
        {"same second", {0, 0, 0, 0, 0}, 1,
         {{"first_entry", 0}, {"last_entry", 4}, {"first_slot", 0}, {"last_slot", 4},
          {"entries", 5}},
         0},
        // The same with an older entry after them: the earlier log may have wrapped, its
        // newest entries stamped in that second in the first slots.
        {"same second, older entry after", {0, 0, 0, -5}, 1,
         {{"first_entry", 0}, {"last_entry", 2}, {"first_slot", 0}, {"last_slot", 2},
          {"entries", 3}},
         0},
        // The clock set back before the log was opened: a jump of a year to the earlier log.
        {"clock set back", {0, 1, 2, 3, 365 * day, 365 * day + 1, 365 * day + 2}, 1,
         {{"first_entry", 4}, {"last_entry", 6}, {"first_slot", 4}, {"last_slot", 6},
          {"entries", 3}},
         4},
        // A doubtful part of one entry is named as one: a single entry at the start second,
        // and a jump before the newest entry alone.
        {"same second, one entry", {0}, 1,
         {{"first_entry", 0}, {"last_entry", 0}, {"first_slot", 0}, {"last_slot", 0},
          {"entries", 1}},
         0},
        {"clock set back, newest entry alone", {0, 1, 2, 3, 365 * day}, 1,
         {{"first_entry", 4}, {"last_entry", 4}, {"first_slot", 4}, {"last_slot", 4},
          {"entries", 1}},
         4},
        // A pause of two hours in a log with 10 s gaps: far longer than the others.
        {"two hours after 10 s gaps", {0, 10, 20, 30, 30 + 7200, 7240}, 1,
         {{"first_entry", 4}, {"last_entry", 5}, {"first_slot", 4}, {"last_slot", 5},
          {"entries", 2}},
         4},
        // Ten minutes is no jump; nor is an hour after gaps of a minute.
        {"ten minutes", {0, 1, 2, 600, 601}, 0, nullptr, 0},
        {"an hour after minutes", {0, 60, 120, 3720, 3780}, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        for (size_t n = 0; n < c.times.size(); ++n) craft(n, start() + c.times[n]);
        const json j = runJson("export " + img() + " " + shellQuote(out()), c.status);
        uint64_t inLog = 0;
        for (myTime_t t : c.times) inLog += t >= 0;
        EXPECT_EQ(j["entries_written"], inLog);
        EXPECT_EQ(fltest::readFile(out()), payloads(0, inLog - 1));
        if (c.doubtful.is_null()) {
            EXPECT_TRUE(j["doubtful_end"].is_null()) << j["doubtful_end"];
            continue;
        }
        json got = j["doubtful_end"];
        EXPECT_FALSE(got["reason"].get<std::string>().empty());
        got.erase("reason");
        EXPECT_EQ(got, c.doubtful);
        EXPECT_EQ(j["doubtful_from_byte"], c.fromEntry == 0 ? 0 : payloads(0, c.fromEntry - 1).size());
        const auto r = run("export " + img() + " " + shellQuote(out()));
        const std::string from = std::to_string(c.fromEntry);
        const std::string named = c.doubtful["entries"] == 1
                                      ? "entry " + from + " (slot " + from + ")"
                                      : "entries " + from + "-";
        EXPECT_THAT(r.out, HasSubstr("\ndoubtful: " + named)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\ndoubtful part: " + out() + " holds " + named)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nresult: doubtful end\n"));
        EXPECT_EQ(runJson("verify " + img(), 1)["doubtful_end"]["first_entry"], c.fromEntry);
    }
}

// Warnings that cannot leave the verdict sound: an open log on a device cut short (its count is
// not stored, so slots cut off may have held entries), and a geometry not derived from its own
// disk and block size.
TEST_F(Flashlog, AnOpenLogCutShortOrAGeometryNotDerivedIsNotSound) {
    for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n));
    fltest::truncateTo(image, fltest::slotOffset(ldi, 10));
    json j = runJson("verify " + img(), 1);
    EXPECT_EQ(j["sound_entries"], 4);
    EXPECT_EQ(j["device_smaller_than_geometry"], true);
    EXPECT_EQ(j["sound"], false);
    EXPECT_EQ(runJson("export " + img() + " " + shellQuote(out()), 1)["entries_written"], 4);

    fltest::makeSparseFile(image, kCardSize);
    lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
    for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n));
    logBookHousekeeping_s moved = lh;
    moved.ldi.le_total = 2;  // fewer slots than derived
    writeHousekeeping(moved);
    j = runJson("export " + img() + " " + shellQuote(out()), 1);
    EXPECT_EQ(j["warnings"], json({"stored geometry: le_total is 2, derived from the disk size "
                                   "and block size: " + std::to_string(ldi.le_total)}));
    const auto r = run("verify " + img());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nresult: damage found\n")) << r.out;
}

TEST_F(Flashlog, DumpOfMoreEntriesThanSlotsSaysTheyRepeat) {
    for (uint64_t n = 0; n < kSlots + 3; ++n) craft(n, start() + myTime_t(n));
    closeLog(kSlots + 3);
    auto r = run("dump " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "flashlog: refusing to dump the stored count of 515 entries: the ring has "
                     "512 slots, so entries would repeat; give --count to dump them anyway, or "
                     "use flashlog export to get each surviving entry once\n");
    EXPECT_FALSE(fltest::fileExists(out()));
    r = run("dump " + img() + " " + shellQuote(out()) + " --count 515");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err,
                HasSubstr("flashlog: note: 515 entries exceed the ring's 512 slots: entries "
                          "repeat"))
        << r.err;
    EXPECT_EQ(run("dump " + img() + " " + shellQuote(out()) + " --count 512").err, "");
}

// The time span of two extreme timestamps needs the unsigned range.
TEST_F(Flashlog, TheTimeSpanOfExtremeTimestampsDoesNotOverflow) {
    craft(0, INT64_MIN);
    craft(1, INT64_MAX);
    closeLog(2);
    const json j = runJson("verify " + img(), 1);  // entry 0 lies before the log's start
    EXPECT_EQ(j["time_span"]["seconds"], UINT64_MAX);
    const auto r = run("export " + img() + " " + shellQuote(out()));
    EXPECT_THAT(r.out,
                HasSubstr("time span: out of range .. out of range (18446744073709551615 s)\n"))
        << r.out;
}

// ---- list --------------------------------------------------------------------------------

// One listing row as the JSON form gives it, the fields every form shows.
struct Row {
    json entry;
    uint32_t slot;
    json time;
    json length;
    std::string status;
};

std::string isoOf(myTime_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[32];
    gmtime_r(&tt, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The three forms of list agree row for row: the JSON document with its fixed keys, the CSV
// with its header, and the aligned table; each with the exit status of verify.
std::vector<Row> listed(const std::function<CommandResult(const std::string &)> &run,
                        const std::string &args, int status) {
    const auto j = run(args + " --json");
    EXPECT_EQ(j.status, status) << args << j.err;
    const json doc = json::parse(j.out);
    std::vector<std::string> keys;
    for (const auto &item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entries", "schema_version"}));
    EXPECT_EQ(doc["schema_version"], 1);
    std::vector<Row> rows;
    for (const json &r : doc["entries"]) {
        std::vector<std::string> k;
        for (const auto &item : r.items()) k.push_back(item.key());
        EXPECT_EQ(k.size(), 8u) << r.dump();
        EXPECT_EQ(r["offset"], nullptr);
        EXPECT_EQ(r["run"], nullptr);
        EXPECT_EQ(r["time_utc"],
                  r["time"].is_null() ? json(nullptr) : json(isoOf(r["time"].get<myTime_t>())));
        rows.push_back({r["entry"], r["slot"].get<uint32_t>(), r["time"], r["length"],
                        r["status"].get<std::string>()});
    }
    const auto text = [](const json &v) { return v.is_null() ? std::string() : v.dump(); };

    const auto c = run(args + " --csv");
    EXPECT_EQ(c.status, status) << c.err;
    const auto csv = fltest::splitLines(c.out);
    EXPECT_EQ(csv.size(), rows.size() + 1);
    EXPECT_EQ(csv.at(0), "entry,slot,time,time_utc,length,status");
    for (size_t i = 0; i < rows.size() && i + 1 < csv.size(); ++i) {
        const Row &r = rows[i];
        const std::string iso = r.time.is_null() ? "" : isoOf(r.time.get<myTime_t>());
        EXPECT_EQ(csv[i + 1], text(r.entry) + "," + std::to_string(r.slot) + "," + text(r.time) +
                                  "," + iso + "," + text(r.length) + "," + r.status);
    }

    const auto p = run(args);
    EXPECT_EQ(p.status, status) << p.err;
    const auto table = fltest::splitLines(p.out);
    EXPECT_EQ(table.size(), rows.size() + 1);
    EXPECT_THAT(table.at(0), ::testing::MatchesRegex(
                                 "entry +slot +time \\(UTC\\) +seconds +length +status"));
    // Aligned: every row's status starts in the header's status column.
    const size_t column = table.at(0).size() - std::string("status").size();
    for (size_t i = 0; i < rows.size() && i + 1 < table.size(); ++i) {
        const Row &r = rows[i];
        EXPECT_EQ(table[i + 1].substr(column), r.status) << table[i + 1];
        const std::string entry = r.entry.is_null() ? "-" : text(r.entry);
        EXPECT_THAT(table[i + 1], ::testing::StartsWith(std::string(5 - entry.size(), ' ') + entry));
        if (!r.time.is_null()) {
            EXPECT_THAT(table[i + 1],
                        HasSubstr(isoOf(r.time.get<myTime_t>()) + "   " + text(r.time)));
        }
    }
    return rows;
}

TEST_F(Flashlog, ListShowsEachEntryOrEverySlotInThreeForms) {
    const auto runner = [&](const std::string &args) { return run(args); };
    // An older log of 10 entries, then a closed log of 5 over its first slots, entry 2 damaged.
    for (uint64_t n = 0; n < 10; ++n) craft(n, start() - 1000 + myTime_t(n));
    for (uint64_t n = 0; n < 5; ++n) craft(n, start() + myTime_t(n));
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10);
    closeLog(5);
    const auto entries = listed(runner, "list " + img(), 1);
    ASSERT_EQ(entries.size(), 5u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(entries[n].entry, n);
        EXPECT_EQ(entries[n].slot, n);
        EXPECT_EQ(entries[n].status, n == 2 ? "checksum error" : "sound");
        // Time and length only where the checksum vouches for them.
        EXPECT_EQ(entries[n].time, n == 2 ? json(nullptr) : json(start() + n));
        EXPECT_EQ(entries[n].length, n == 2 ? json(nullptr) : json(payload(n).size()));
    }
    const auto slots = listed(runner, "list " + img() + " --all", 1);
    ASSERT_EQ(slots.size(), kSlots);
    for (uint32_t s = 0; s < kSlots; ++s) {
        EXPECT_EQ(slots[s].slot, s);
        if (s < 5) {
            EXPECT_EQ(slots[s].entry, s);
            EXPECT_EQ(slots[s].status, entries[s].status);
        } else {
            EXPECT_EQ(slots[s].entry, nullptr);
            EXPECT_EQ(slots[s].status, s < 10 ? "other log" : "never written") << s;
            EXPECT_EQ(slots[s].time, s < 10 ? json(start() - 1000 + s) : json(nullptr));
        }
    }

    // A log never closed: its run of entries, the older log's after it.
    lh.closed = 0;
    lh.nr_entries = 0xFFFFFFFF;
    writeHousekeeping(lh);
    fltest::incrementByte(image, fltest::slotOffset(ldi, 2) + 10, -1);
    const auto open = listed(runner, "list " + img(), 0);
    ASSERT_EQ(open.size(), 5u);
    for (const Row &r : open) EXPECT_EQ(r.status, "sound");
    EXPECT_EQ(listed(runner, "list " + img() + " --all", 0).at(7).status, "other log");

    // A card cut short: the closed log's entries beyond its end are listed, unreadable.
    closeLog(300);
    ASSERT_EQ(::truncate(image.c_str(), off_t(fltest::slotOffset(ldi, 298))), 0);
    const auto cut = listed(runner, "list " + img(), 1);
    ASSERT_EQ(cut.size(), 300u);
    EXPECT_EQ(cut[297].status, "never written");  // blank where the count says an entry is
    EXPECT_EQ(cut[298].status, "unreadable");
    EXPECT_EQ(cut[299].entry, 299);
    const auto cutAll = listed(runner, "list " + img() + " --all", 1);
    ASSERT_EQ(cutAll.size(), kSlots);
    EXPECT_EQ(cutAll[299].entry, 299);
    EXPECT_EQ(cutAll[299].status, "unreadable");
    EXPECT_EQ(cutAll[300].entry, nullptr);
    EXPECT_EQ(cutAll[300].status, "unreadable");
}

TEST_F(Flashlog, ListOfAnUnreadableCardIsExitTwo) {
    writeBytes(image, 0, Bytes(4, 0));
    const auto r = run("list " + img() + " --csv");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("flashlog: "));
    EXPECT_EQ(run("list " + img() + " --csv --json").status, 2);
}

// ---- numbers and standard output ----------------------------------------------------------

// A size option takes the binary units as mkflashlog does: 1K payloads, a salvage in 4KiB blocks.
TEST_F(Flashlog, SizeOptionsTakeBinaryUnits) {
    const std::string input = tmp.path("input.bin");
    fltest::writeFile(input, fltest::pattern(3000, 5));
    auto r = fltest::runCommand(shellQuote(FLASHLOG_PATH) + " record " + img() +
                                " --entry-size 1K < " + shellQuote(input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "recorded 3 entries (3000 bytes) on " + image + "\n");
    r = run("export " + img() + " " + shellQuote(out()) + " --salvage --block-size 4KiB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\ngeometry: block size 4096, ")) << r.out;
    EXPECT_EQ(fltest::readFile(out()), fltest::pattern(3000, 5));
}

// Where standard output takes the payloads, an error under --json is the one JSON document on
// standard error, whether it is met before OUTFILE is chosen or after.
TEST_F(Flashlog, WithOutfileOnStandardOutputAJsonErrorIsTheOneDocumentOnStandardError) {
    const std::string missing = tmp.path("missing.img");
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"export " + shellQuote(missing) + " -",
         "cannot open " + missing + ": No such file or directory"},
        {"export " + img() + " - --frob",
         "The following argument was not expected: --frob (see flashlog export --help)"},
        {"dump " + img() + " - --count -1",
         "--count: -1 is not a whole number from 0 to 2147483647 (see flashlog dump --help)"},
        {"export " + img() + " - --index -",
         "the index and OUTFILE are the same file (see flashlog export --help)"},
    };
    for (const auto &c : cases) {
        const auto r = run(c.args + " --json");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, json({{"error", c.error}, {"schema_version", 1}}).dump(2) + "\n")
            << c.args;
    }
}

// ---- the module's lines in dump and hours --------------------------------------------------

// hours shows the module's errors on standard error; its information only with --verbose.
TEST_F(Flashlog, HoursShowsTheModulesInformationOnlyWithVerbose) {
    const std::string announce = "[logReadAircraftHistory] allocated CRC memory\n";
    const std::string missing = "Error in function: logReadAircraftHistory\nmagic numbers differ, "
                                "not an aircraft history entry\nflashlog: no flight hours record "
                                "on " + image + "\n";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "plain");
        format();
        fltest::writeBytes(image, uint64_t{ldi.ah_startblock} * kBlockSize, Bytes(4, 0));
        const std::string flag = verbose ? " --verbose" : "";
        const std::string info = verbose ? announce : "";
        auto r = run("hours " + img() + flag);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, info + missing);
        // --set first reads the record it replaces: none here, which its own line says; the
        // module's report of that read is shown only with --verbose.
        r = run("hours " + img() + " --set 1 2 3" + flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "no flight hours record to replace\nnumber1: 1\nnumber2: 2\nhours: 3\n");
        EXPECT_EQ(r.err, verbose ? announce + "Error in function: logReadAircraftHistory\nmagic "
                                             "numbers differ, not an aircraft history entry\n"
                                 : "");
        r = run("hours " + img() + " --json" + flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(json::parse(r.out)["hours"], 3.0);
        EXPECT_EQ(r.err, info);
    }
}

// dump shows the module's errors and warnings where it prints them, each with the line of
// figures that follows it; its information and progress lines only with --verbose.
TEST_F(Flashlog, DumpShowsTheModulesErrorsAndWithVerboseEverything) {
    for (uint64_t n = 0; n < 4; ++n) craft(n, start() + myTime_t(n == 3 ? 1 : n));
    closeLog(4);
    fltest::incrementByte(image, fltest::slotOffset(ldi, 1) + 5);  // entry 1: checksum error
    const auto written = [](uint64_t n) {
        return "bytes written " + std::to_string(payload(n).size()) + "\n";
    };
    const std::string checksumError = "Error in function: readLogEntry\n"
                                      "Checksum error while reading log entry\n"
                                      "Error in function: dumpLogDeviceToFile\n"
                                      "CRC checksum error reading logfile\n";
    const std::string timeError = "Error in function: dumpLogDeviceToFile\n"
                                  "log entries have inconsistent timestamps\n"
                                  "affected logentry nr 3 t_last=" + std::to_string(start() + 2) +
                                  " t=" + std::to_string(start() + 1) + "\n";
    auto r = run("dump " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, checksumError + written(1) + timeError);
    EXPECT_EQ(r.err, "");
    const Bytes quiet = fltest::readFile(out());

    r = run("dump " + img() + " " + shellQuote(out()) + " --verbose");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[dumpLogDeviceToFile] number of data entries: 4\n"
                     "[readLogEntry] allocated CRC memory\n" +
                         written(0) + checksumError + written(1) + written(2) + timeError +
                         written(3));
    EXPECT_EQ(fltest::readFile(out()), quiet);

    // An open log without --count: the module's two warnings, and no information line.
    format();
    r = run("dump " + img() + " " + shellQuote(out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Warning in function: dumpLogDeviceToFile\ndumping a logfile which hasn't "
                     "been closed properly. Number of log entries may be unreliable.\n\n"
                     "Warning in function: dumpLogDeviceToFile\nUse parameters to extract log "
                     "entries.\n\n");
}

// ---- entries stamped in the log's start second --------------------------------------------

// A ring of 64 slots. Log 1 is the earlier log, log 0 the one the record is open for; their
// payloads differ, so an entry of the wrong log shows in OUTFILE.
class FlashlogStartSecond : public Flashlog {
protected:
    FlashlogStartSecond() : Flashlog((512 + 64) * uint64_t{kBlockSize}, 64) {}
};

// A recorder restarted within the second of an earlier log's last entries: entries carry no log
// number, and the earlier log's entries of the start second cannot be told from the new log's
// until a later time proves them. Each layout is exported with the earlier log's entries marked
// as the doubtful part, in the report, the JSON and the index, and is not sound.
TEST_F(FlashlogStartSecond, AnEarlierLogsEntriesOfTheStartSecondAreMarkedDoubtful) {
    struct Exported {
        uint32_t log;
        uint64_t n;
    };
    struct Case {
        const char *name;
        std::function<void()> lay;
        std::vector<Exported> exported;  // OUTFILE, oldest first
        size_t doubtfulFrom, doubtfulTo;  // the doubtful part, as index lines
        size_t partEntries;               // the part's entries, damaged ones included
        std::string named;
    };
    const auto earlierWrapped = [&] {
        for (uint64_t n = 6; n < 64; ++n) CardTest::craft(1, n, start() - 100 + myTime_t(n));
        for (uint64_t n = 64; n < 70; ++n) CardTest::craft(1, n, start());
    };
    std::vector<Exported> earlier64to69, new0and1;
    for (uint64_t n = 64; n < 70; ++n) earlier64to69.push_back({1, n});
    std::vector<Exported> mixed = {{0, 0}, {0, 1}, {1, 66}, {1, 67}, {1, 68}, {1, 69}};
    std::vector<Exported> filled = {{1, 60}, {1, 61}, {1, 62}, {1, 63}};
    for (uint64_t n = 0; n < 60; ++n) filled.push_back({0, n});
    std::vector<Exported> tornRing;
    for (uint64_t n = 11; n < 74; ++n) tornRing.push_back({1, n % 64});
    const Case cases[] = {
        // The earlier log wrapped, its newest entries in slots 0-5; the new log wrote nothing.
        {"earlier log's newest, nothing new", earlierWrapped, earlier64to69, 0, 6, 6,
         "entries 0-5 (slots 0-5)"},
        // The same, and the new log wrote two entries in that second.
        {"earlier log's newest after two new ones",
         [&] {
             earlierWrapped();
             for (uint64_t n = 0; n < 2; ++n) CardTest::craft(0, n, start());
         },
         mixed, 0, 6, 6, "entries 0-5 (slots 0-5)"},
        // The earlier log filled the ring within that second; the new log wrote 60 entries
        // from it: the ring looks full, and its oldest part, slots 60-63, is in doubt.
        {"earlier log filled the ring",
         [&] {
             for (uint64_t n = 0; n < 64; ++n) CardTest::craft(1, n, start());
             for (uint64_t n = 0; n < 60; ++n) CardTest::craft(0, n, start() + myTime_t(n));
         },
         filled, 0, 4, 4, "entries 0-3 (slots 60-63)"},
        // A full ring in that second, torn in slot 10: taken to start after the damage, and in
        // doubt as a whole, the torn newest entry with it.
        {"full ring in that second, torn",
         [&] {
             for (uint64_t n = 0; n < 64; ++n) CardTest::craft(1, n, start());
             fltest::incrementByte(image, fltest::slotOffset(ldi, 10) + 1);
         },
         tornRing, 0, 63, 64, "entries 0-63 (slots 11-63, 0-10)"},
    };
    const std::string index = tmp.path("index.jsonl");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::makeSparseFile(image, (512 + 64) * uint64_t{kBlockSize});
        format();
        c.lay();
        Bytes all;
        std::vector<uint64_t> offsets;
        for (const Exported &e : c.exported) {
            offsets.push_back(all.size());
            const Bytes p = CardTest::payload(e.log, e.n);
            all.insert(all.end(), p.begin(), p.end());
        }
        const uint64_t from = offsets[c.doubtfulFrom];
        const uint64_t to = c.doubtfulTo < offsets.size() ? offsets[c.doubtfulTo] : all.size();

        const json j = runJson("export " + img() + " " + shellQuote(out()) + " --index " +
                                   shellQuote(index),
                               1);
        EXPECT_EQ(j["sound"], false);
        EXPECT_EQ(j["entries_written"], c.exported.size());
        EXPECT_TRUE(fltest::readFile(out()) == all);
        EXPECT_EQ(j["doubtful_end"]["entries"], c.partEntries);
        EXPECT_EQ(j["doubtful_from_byte"], from);
        EXPECT_EQ(j["doubtful_to_byte"], to);
        const Bytes text = fltest::readFile(index);
        const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
        ASSERT_EQ(lines.size(), c.exported.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(json::parse(lines[i])["doubtful"], i >= c.doubtfulFrom && i < c.doubtfulTo)
                << lines[i];

        const auto r = run("export " + img() + " " + shellQuote(out()));
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("\ndoubtful: " + c.named +
                                     " may belong to an earlier log: stamped in the log's start "
                                     "second (" +
                                     std::to_string(start()) + ")"))
            << r.out;
        const std::string bytes =
            to == all.size() ? "from byte " + std::to_string(from) + " on"
                             : "in bytes " + std::to_string(from) + "-" + std::to_string(to - 1);
        EXPECT_THAT(r.out,
                    HasSubstr("\ndoubtful part: " + out() + " holds " + c.named + " " + bytes + "\n"))
            << r.out;
        EXPECT_EQ(runJson("verify " + img(), 1)["doubtful_end"], j["doubtful_end"]);
    }
}

}  // namespace
