// Salvage (export --salvage, --block-size, --index), run as the real executable on small crafted
// cards: 4 MiB images in blocks of 4096 bytes, 512 entry slots. Entries are crafted straight
// into their slots, records through the module's formatter and closing, or the codec.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card_test.h"
#include "output_file.h"
#include "salvage.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr uint64_t kCardSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 512;

class Salvage : public fltest::CardTest {
protected:
    Salvage() : CardTest(kCardSize, kBlockSize, kSlots) {}

    // export --salvage with --json and `extra`; the parsed summary.
    json salvage(const std::string &extra, int expectedStatus) {
        const auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage --json " +
                           extra);
        EXPECT_EQ(r.status, expectedStatus) << r.out << r.err;
        return json::parse(r.out);
    }
    std::string index() const { return tmp.path("index.jsonl"); }

    static Bytes concat(Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(Salvage, AClosedLogFollowedByAMistakenFormatComesBackExactly) {
    for (uint64_t n = 0; n < 40; ++n) craft(1, n, lh.start_time - 5000 + myTime_t(n));
    closeLog(40);
    format();  // the mistake: a new, empty log hides the closed one
    // The plain export has nothing to give, and says that the card still holds a log.
    EXPECT_EQ(run("export " + img() + " " + shellQuote(out())).status, 1);
    EXPECT_EQ(fltest::fileSize(out()), 0u);

    const json j = salvage("", 0);
    EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, 39));
    EXPECT_EQ(j["entries_written"], 40);
    EXPECT_EQ(j["record_usable"], true);
    EXPECT_EQ(j["geometry"]["source"], "stored");
    ASSERT_EQ(j["run_count"], 1);
    EXPECT_EQ(j["runs"][0]["first_slot"], 0);
    EXPECT_EQ(j["runs"][0]["last_slot"], 39);
    EXPECT_EQ(j["runs"][0]["current"], false);
    EXPECT_TRUE(j["current_run"].is_null());  // the new log has no entry yet
    EXPECT_EQ(j["blank_slots"], kSlots - 40);
    EXPECT_EQ(j["result"], "every entry found was exported");

    const auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("salvaged 40 entries (" +
                                 std::to_string(payloads(1, 0, 39).size()) +
                                 " bytes) in 1 run to "));
    EXPECT_THAT(r.out, HasSubstr("\nrun 1: slots 0-39, 40 entries, "));
    EXPECT_THAT(r.out, HasSubstr("\ncurrent log: none of the runs (no entry of the record's log "
                                 "was found)\n"));
    EXPECT_THAT(r.out, HasSubstr("\nresult: every entry found was exported\n"));
}

// An unusable record: the geometry comes from the card (or from --block-size), and the plain
// commands, which refuse the card, name --salvage.
TEST_F(Salvage, AnUnusableRecordIsReadThroughTheGeometryFoundOnTheCard) {
    for (uint64_t n = 0; n < 25; ++n) craft(1, n, lh.start_time + myTime_t(n));
    closeLog(25);
    const logBookHousekeeping_s good = fltest::readHousekeepingQuietly(image);
    struct Case {
        const char *what;
        std::function<void(logBookHousekeeping_s &)> damage;
        const char *plainRefusal;
    };
    const std::vector<Case> cases = {
        {"a flipped magic byte", [](logBookHousekeeping_s &r) { r.magic_nr ^= 0x04; },
         "not formatted: no housekeeping record (magic number 1238, expected 1234)"},
        {"a wrong stored block size", [](logBookHousekeeping_s &r) { r.ldi.bs = 8192; },
         "geometry unusable: the log area does not lie on the disk the geometry describes "
         "(stored geometry: 11 fields differ from those derived from its disk size 4194304 and "
         "block size 8192: max_le_size, ah_startblock, log_startblock, blocks_total, le_total, "
         "lh_blocks, ah_blocks, offset_reserved, offset_nbytes, offset_timestamp, offset_CRC)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logBookHousekeeping_s damaged = good;
        c.damage(damaged);
        writeHousekeeping(damaged);
        for (const char *plain : {"verify ", "export "}) {
            const auto r = run(plain + img() + (plain[0] == 'e' ? " " + shellQuote(out()) : ""));
            EXPECT_EQ(r.status, 2) << plain;
            EXPECT_EQ(r.err, "flashlog: " + std::string(c.plainRefusal) + "; flashlog export " +
                                 image + " OUTFILE --salvage recovers the entries on it\n");
        }
        EXPECT_THAT(json::parse(run("info " + img() + " --json").out)["warnings"].dump(),
                    HasSubstr("--salvage recovers the entries on it"));

        json j = salvage("", 0);
        EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, 24));
        EXPECT_EQ(j["record_usable"], false);
        EXPECT_EQ(j["geometry"]["source"], "probed");
        EXPECT_EQ(j["geometry"]["block_size"], kBlockSize);
        EXPECT_EQ(j["geometry"]["log_start_block"], ldi.log_startblock);
        EXPECT_THAT(j["geometry"]["reason"].get<std::string>(),
                    HasSubstr("the housekeeping record is unusable: "));
        EXPECT_TRUE(j["current_run"].is_null());

        j = salvage("--block-size 4096", 0);
        EXPECT_EQ(j["geometry"]["source"], "named");
        EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, 24));
        // A wrong size named finds nothing: exit 2, OUTFILE untouched.
        fltest::writeFile(out(), {1, 2, 3});
        j = salvage("--block-size 8192", 2);
        EXPECT_EQ(j["result"], "nothing found");
        EXPECT_EQ(fltest::readFile(out()), Bytes({1, 2, 3}));
    }
}

// Two logs on one card, the newer overwriting the first slots of the older: the older log's
// surviving entries, then the newer log's, as two runs; the index cuts OUTFILE back into them.
TEST_F(Salvage, TwoLogsComeBackAsTwoRunsAndTheIndexCutsTheOutputIntoEntries) {
    const myTime_t older = lh.start_time - 100000;
    for (uint64_t n = 0; n < 100; ++n) craft(1, n, older + myTime_t(n));
    closeLog(100);
    format();
    for (uint64_t n = 0; n < 30; ++n) craft(2, n, lh.start_time + myTime_t(n));
    closeLog(30);

    const json j = salvage("--index " + shellQuote(index()), 0);
    const Bytes all = concat(payloads(1, 30, 99), payloads(2, 0, 29));
    EXPECT_EQ(fltest::readFile(out()), all);
    ASSERT_EQ(j["run_count"], 2);
    EXPECT_EQ(j["runs"][0]["first_slot"], 30);
    EXPECT_EQ(j["runs"][0]["last_slot"], 99);
    EXPECT_EQ(j["runs"][0]["current"], false);
    EXPECT_EQ(j["runs"][0]["time_span"]["first"]["seconds"], older + 30);
    EXPECT_EQ(j["runs"][1]["first_slot"], 0);
    EXPECT_EQ(j["runs"][1]["entries"], 30);
    EXPECT_EQ(j["runs"][1]["current"], true);
    EXPECT_EQ(j["current_run"], 2);
    EXPECT_EQ(j["index_lines"], 100);

    const Bytes text = fltest::readFile(index());
    const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
    ASSERT_EQ(lines.size(), 100u);
    uint64_t expectedOffset = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const json e = json::parse(lines[i]);
        const bool newer = i >= 70;
        const uint64_t n = newer ? i - 70 : i + 30;
        EXPECT_EQ(e["slot"], n) << lines[i];
        EXPECT_EQ(e["run"], newer ? 2 : 1);
        // Only the current log's entries have a known number.
        EXPECT_EQ(e["entry"], newer ? json(n) : json(nullptr));
        EXPECT_EQ(e["time"], newer ? lh.start_time + myTime_t(n) : older + myTime_t(n));
        EXPECT_EQ(e["offset"], expectedOffset);
        const uint64_t offset = e["offset"], length = e["length"];
        ASSERT_LE(offset + length, all.size());
        EXPECT_EQ(Bytes(all.begin() + long(offset), all.begin() + long(offset + length)),
                  payload(newer ? 2 : 1, n));
        expectedOffset += length;
    }
    EXPECT_EQ(expectedOffset, all.size());
    EXPECT_EQ(json::parse(lines[0])["time_utc"].get<std::string>().size(), 20u);

    const auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage");
    EXPECT_THAT(r.out, HasSubstr("\nrun 1: slots 30-99, 70 entries, "));
    EXPECT_THAT(r.out, HasSubstr("\nrun 2: slots 0-29, 30 entries, "));
    EXPECT_THAT(r.out, HasSubstr(", the current log\ncurrent log: run 2\n"));
}

// An older log that filled the ring, its first slots overwritten by a newer log closed or never
// closed: the times continue from the older log's last slot into slot 0, but the record's start
// (and a closed log's count) keep the two apart.
TEST_F(Salvage, ANewerLogOverAFullRingOfAnOlderOneIsARunOfItsOwn) {
    for (const bool closeNewer : {true, false}) {
        SCOPED_TRACE(closeNewer ? "newer log closed" : "newer log never closed");
        format();
        const myTime_t older = lh.start_time - 100000;
        for (uint64_t n = 0; n < kSlots; ++n) craft(1, n, older + myTime_t(n));
        closeLog(int(kSlots));
        format();
        for (uint64_t n = 0; n < 30; ++n) craft(2, n, lh.start_time + myTime_t(n));
        if (closeNewer) closeLog(30);
        const json j = salvage("", 0);
        EXPECT_EQ(fltest::readFile(out()), concat(payloads(1, 30, kSlots - 1), payloads(2, 0, 29)));
        ASSERT_EQ(j["run_count"], 2);
        EXPECT_EQ(j["runs"][0]["first_slot"], 30);
        EXPECT_EQ(j["runs"][0]["last_slot"], kSlots - 1);
        EXPECT_EQ(j["runs"][1]["first_slot"], 0);
        EXPECT_EQ(j["runs"][1]["last_slot"], 29);
        EXPECT_EQ(j["current_run"], 2);
        EXPECT_EQ(j["runs"][1]["first_entry"], 0);
    }
}

// A full ring of a log never closed, its record lost: runs from the oldest entry through the
// end of the log area into slot 0; a damaged slot splits the ring, is met (exit 1), left out.
TEST_F(Salvage, AWrappedRingRunsFromItsOldestEntryThroughSlotZero) {
    const myTime_t t0 = lh.start_time;
    for (uint64_t n = 100; n < 100 + kSlots; ++n) craft(1, n, t0 + myTime_t(n));
    fltest::incrementByte(image, fltest::slotOffset(ldi, 300) + 5);  // entry 300: damaged
    fltest::writeBytes(image, 0, Bytes(4, 0));
    const json j = salvage("", 1);
    ASSERT_EQ(j["run_count"], 2);  // the damaged slot splits the ring
    EXPECT_EQ(j["runs"][0]["first_slot"], 100);
    EXPECT_EQ(j["runs"][0]["last_slot"], 299);
    EXPECT_EQ(j["runs"][1]["first_slot"], 301);
    EXPECT_EQ(j["runs"][1]["last_slot"], 99);
    EXPECT_EQ(j["damaged_slots"], 1);
    EXPECT_EQ(j["first_damaged_slots"], json({300}));
    EXPECT_EQ(j["result"], "damaged slots met");
    EXPECT_EQ(fltest::readFile(out()), concat(payloads(1, 100, 299), payloads(1, 301, 611)));
}

TEST_F(Salvage, NothingFoundIsExitTwoAndTheIndexObeysTheOutputRules) {
    // A fresh card: nothing to salvage, OUTFILE not created.
    auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.out, HasSubstr("\nresult: nothing found\n"));
    EXPECT_FALSE(fltest::fileExists(out()));
    // No record and no entry anywhere: no geometry to read by; the plain refusal has no hint.
    fltest::writeBytes(image, 0, Bytes(4, 0));
    r = run("export " + img() + " " + shellQuote(out()) + " --salvage");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("no block size from 512 bytes to 16 MiB holds sound entries"));
    EXPECT_THAT(r.err, HasSubstr("--block-size names the block size"));
    EXPECT_EQ(run("verify " + img()).err,
              "flashlog: not formatted: no housekeeping record (magic number 0, expected 1234)\n");
    format();
    craft(1, 0, lh.start_time);

    // --block-size needs --salvage; the index, with or without it, is refused where OUTFILE
    // would be, and where it names OUTFILE or the device by another path, also before OUTFILE
    // exists (the two used to be written to one file).
    r = run("export " + img() + " " + shellQuote(out()) + " --block-size 4096");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("(see flashlog export --help)"));
    const std::string other = tmp.path("other.img");
    fltest::makeSparseFile(other, kCardSize);
    fltest::formatQuietly(other, kCardSize, kBlockSize);
    ASSERT_EQ(::mkdir(tmp.path("sub").c_str(), 0700), 0);
    const std::string roundabout = tmp.dir() + "/sub/.././out.bin";
    for (const char *mode : {" --salvage", ""})
        for (const std::string &bad : {out(), image, other, roundabout}) {
            r = run("export " + img() + " " + shellQuote(out()) + mode + " --index " +
                    shellQuote(bad));
            EXPECT_EQ(r.status, 2) << bad << mode;
            EXPECT_EQ(r.out, "") << bad << mode;
        }
    EXPECT_FALSE(fltest::fileExists(out()));
    // Relative to the working directory, with OUTFILE named both ways round.
    const std::string tool = "cd " + shellQuote(tmp.dir()) + " && " + shellQuote(FLASHLOG_PATH);
    const std::string absolute = shellQuote(tmp.path("o.bin"));
    for (const char *mode : {" --salvage", ""})
        for (const std::string &names : {std::string("o.bin --index ./o.bin"),
                                         std::string("./o.bin --index o.bin"),
                                         "o.bin --index " + absolute}) {
            r = fltest::runCommand(tool + " export " + img() + " " + names + mode);
            EXPECT_EQ(r.status, 2) << names << mode;
            EXPECT_EQ(r.err, "flashlog: the index and OUTFILE are the same file (see flashlog "
                             "export --help)\n")
                << names << mode;
        }
    EXPECT_FALSE(fltest::fileExists(tmp.path("o.bin")));
    // With standard output as OUTFILE the summary goes to standard error.
    r = run("export " + img() + " - --salvage --index " + shellQuote(index()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), payload(1, 0));
    EXPECT_EQ(r.err.rfind("salvaged 1 entry (", 0), 0u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\nresult: every entry found was exported\n"));
    const Bytes line = fltest::readFile(index());
    EXPECT_EQ(json::parse(std::string(line.begin(), line.end()))["offset"], 0);
}

// ---- what the summary says -------------------------------------------------------------

// A closed log that damage splits into runs: every run inside the log's slots, stamped since its
// start, is the current log's and keeps its entry numbers, also where damage took the oldest
// slot. A run that goes on from the last slot at slot 0 names both parts.
TEST_F(Salvage, AClosedLogSplitByDamageKeepsItsEntryNumbersInEveryRun) {
    struct Run {
        uint32_t firstSlot;
        uint64_t firstEntry;
        std::string text;
    };
    struct Case {
        const char *what;
        uint64_t count;
        std::vector<uint32_t> damaged;
        std::vector<Run> runs;
    };
    const std::vector<Case> cases = {
        {"a ring that did not wrap, its first slot damaged",
         40,
         {0, 20},
         {{1, 1, "run 1: slots 1-19, 19 entries, "}, {21, 21, "run 2: slots 21-39, 19 entries, "}}},
        {"a wrapped ring",
         600,
         {100},
         {{88, 88, "run 1: slots 88-99, 12 entries, "},
          {101, 101, "run 2: slots 101-511, 0-87, 499 entries, "}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format();
        for (uint64_t n = c.count > kSlots ? c.count - kSlots : 0; n < c.count; ++n)
            craft(1, n, lh.start_time + myTime_t(n));
        closeLog(int(c.count));
        for (uint32_t slot : c.damaged)
            fltest::incrementByte(image, fltest::slotOffset(ldi, slot) + 5);

        const json j = salvage("--index " + shellQuote(index()), 1);
        ASSERT_EQ(j["run_count"], c.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(j["runs"][i]["first_slot"], c.runs[i].firstSlot);
            EXPECT_EQ(j["runs"][i]["first_entry"], c.runs[i].firstEntry);
            EXPECT_EQ(j["runs"][i]["current"], true);
        }
        EXPECT_EQ(j["current_run"], 1);
        // Each line of the index: the entry whose slot the count gives it.
        const Bytes text = fltest::readFile(index());
        for (const std::string &line : fltest::splitLines(std::string(text.begin(), text.end()))) {
            const json e = json::parse(line);
            const uint64_t slot = e["slot"];
            ASSERT_TRUE(e["entry"].is_number()) << line;
            const uint64_t entry = e["entry"];
            EXPECT_EQ(entry % kSlots, slot) << line;
            EXPECT_EQ(e["time"], lh.start_time + myTime_t(entry)) << line;
        }

        const auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage");
        for (const Run &expected : c.runs)
            EXPECT_THAT(r.out, HasSubstr("\n" + expected.text)) << r.out;
        EXPECT_THAT(r.out, HasSubstr(", the current log\ncurrent log: runs 1-2\n")) << r.out;
    }
}

// Nothing found: the summary does not claim to have written OUTFILE, which stays as it was.
TEST_F(Salvage, NothingFoundSaysOutfileWasNotWritten) {
    fltest::writeFile(out(), {1, 2, 3});
    const auto r = run("export " + img() + " " + shellQuote(out()) + " --salvage --force");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("salvaged 0 entries: nothing to write to " + out() + "\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "flashlog: no sound entry found on " + image + "; " + out() +
                         " was not written\n");
    EXPECT_EQ(fltest::readFile(out()), Bytes({1, 2, 3}));
}

// The progress bar is told the bytes of the log area read, as for every other pass.
TEST_F(Salvage, ProgressCountsTheBytesOfTheLogArea) {
    for (uint64_t n = 0; n < 3; ++n) craft(1, n, lh.start_time + myTime_t(n));
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    flashlog::SalvageOptions options;
    options.progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
    flashlog::OutputFile output = flashlog::OutputFile::staged(out());
    const flashlog::SalvageResult r = flashlog::salvage(image, output, options);
    ASSERT_EQ(r.status, flashlog::SalvageStatus::Ok) << r.problem;
    ASSERT_EQ(calls.size(), kSlots);
    const uint64_t area = uint64_t{kSlots} * kBlockSize;
    EXPECT_EQ(calls.front(), std::make_pair(uint64_t{kBlockSize}, area));
    EXPECT_EQ(calls.back(), std::make_pair(area, area));
}

}  // namespace
