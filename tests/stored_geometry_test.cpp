// A housekeeping record whose geometry differs from the one derived from its own disk and block
// size, run as the real executable on a small crafted card (4 MiB in blocks of 4096 bytes, 512
// entry slots): every read-out names the field with both values, reads the slots by the derived
// geometry, and never calls the card sound; the writers refuse it.
#include <gmock/gmock.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card_test.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr int kEntries = 20;
constexpr uint64_t kCardSize = 4u << 20;

class StoredGeometry : public fltest::CardTest {
protected:
    StoredGeometry() : CardTest(kCardSize, 4096, 512) {}

    // A closed log of kEntries entries, its record then stored with its geometry changed.
    void closedLogWith(const std::function<void(logDevInfo_s &)> &change) {
        for (uint64_t n = 0; n < kEntries; ++n) craft(1, n, lh.start_time + myTime_t(n));
        closeLog(kEntries);
        changeStoredGeometry(change);
    }
    void changeStoredGeometry(const std::function<void(logDevInfo_s &)> &change) {
        logBookHousekeeping_s damaged = fltest::readHousekeepingQuietly(image);
        change(damaged.ldi);
        writeHousekeeping(damaged);
    }
    std::string exportTo(const std::string &extra) {
        return "export " + img() + " " + shellQuote(out()) + extra;
    }
};

// One row per field the derivation fixes (all but ds, bs and cur_le_pos). A changed ds or bs
// shows in the fields derived from them. Most changes leave a geometry that passes the
// readers' own checks: the slots are then read by the derived geometry, so every entry comes
// back, and the verdict is still not sound. blocks_total cannot change without putting the log
// area off the disk it describes: that card is refused as unusable, naming the field too.
TEST_F(StoredGeometry, EachDerivedFieldChangedIsNamedAndNeverSound) {
    using G = logDevInfo_s;
    struct Row {
        uint32_t G::*field;
        const char *name;
        uint32_t stored;   // the damaged value
        uint32_t derived;  // what the derivation gives this card
        bool usable;       // passes the readers' own checks
    };
    const std::vector<Row> rows = {
        {&G::max_le_size, "max_le_size", 2016, 4064, true},
        {&G::lh_startblock, "lh_startblock", 1, 0, true},
        {&G::lh_length, "lh_length", 1048577, 1048576, true},
        {&G::ah_startblock, "ah_startblock", 257, 256, true},
        {&G::ah_length, "ah_length", 1048577, 1048576, true},
        {&G::log_startblock, "log_startblock", 0, 512, true},
        {&G::blocks_total, "blocks_total", 1025, 1024, false},
        {&G::remainder_bytes, "remainder_bytes", 1, 0, true},
        {&G::le_total, "le_total", 511, 512, true},
        {&G::lh_blocks, "lh_blocks", 257, 256, true},
        {&G::ah_blocks, "ah_blocks", 257, 256, true},
        {&G::offset_reserved, "offset_reserved", 4080, 4064, true},
        {&G::offset_nbytes, "offset_nbytes", 2032, 4080, true},
        {&G::offset_timestamp, "offset_timestamp", 4080, 4084, true},
        {&G::offset_CRC, "offset_CRC", 0, 4092, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fltest::makeSparseFile(image, kCardSize);
        format();
        closedLogWith([&](logDevInfo_s &g) { g.*row.field = row.stored; });
        const std::string named = std::string("stored geometry: ") + row.name + " is " +
                                  std::to_string(row.stored) +
                                  ", derived from the disk size and block size: " +
                                  std::to_string(row.derived);
        const Bytes card = fltest::readFile(image);

        const auto verify = run("verify " + img());
        const auto plain = run(exportTo(""));
        if (row.usable) {
            for (const auto *r : {&verify, &plain}) {
                EXPECT_EQ(r->status, 1) << r->out << r->err;
                EXPECT_THAT(r->out, HasSubstr("\nwarning: " + named + "\n"));
                EXPECT_THAT(r->out, HasSubstr("\nresult: damage found\n"));
            }
            EXPECT_THAT(verify.out, HasSubstr("\nsound entries: 20\nchecksum errors: 0\n"));
            EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, kEntries - 1));
        } else {
            for (const auto *r : {&verify, &plain}) {
                EXPECT_EQ(r->status, 2) << r->out;
                EXPECT_THAT(r->err, HasSubstr("(" + named + ")"));
            }
        }
        EXPECT_THAT(run("info " + img()).out, HasSubstr(named));

        const auto salvaged = run(exportTo(" --salvage --json"));
        const json j = json::parse(salvaged.out);
        EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, kEntries - 1));
        if (row.usable) {
            EXPECT_EQ(salvaged.status, 1);
            EXPECT_EQ(j["sound"], false);
            EXPECT_EQ(j["result"], "the stored geometry is damaged");
            EXPECT_EQ(j["warnings"], json({named}));
            EXPECT_EQ(j["current_run"], 1);
        } else {
            // The record is not used at all: the block size comes from the card, and the record
            // is named as the unusable thing it is.
            EXPECT_EQ(j["record_usable"], false);
            EXPECT_THAT(j["record_problem"].get<std::string>(), HasSubstr(named));
        }

        // The writers refuse the card and leave it as it was.
        for (const std::string &cmd :
             {"echo data | " + shellQuote(FLASHLOG_PATH) + " record " + img(),
              shellQuote(FLASHLOG_PATH) + " hours " + img() + " --set 1 2 3"}) {
            const auto r = fltest::runCommand(cmd);
            EXPECT_EQ(r.status, 2) << cmd;
            EXPECT_THAT(r.err, HasSubstr(named)) << cmd;
        }
        EXPECT_EQ(fltest::readFile(image), card);
    }
}

// wrap_around_mode does not follow from the disk and block size: the log is read in the stored
// mode, yet a card formatted by this system always has 1, and a record without a checksum
// cannot tell a chosen mode from a changed bit.
TEST_F(StoredGeometry, AStoredModeOtherThanTheRingIsNamedAndNeverSound) {
    closedLogWith([](logDevInfo_s &g) { g.wrap_around_mode = 0; });
    const std::string named =
        "stored geometry: wrap_around_mode is 0, formatting sets 1 (the log is read in the stored "
        "mode)";
    const auto verify = run("verify " + img());
    EXPECT_EQ(verify.status, 1);
    EXPECT_THAT(verify.out, HasSubstr("\nsound entries: 20\n"));
    EXPECT_THAT(verify.out, HasSubstr("\nwarning: " + named + "\n"));
    EXPECT_THAT(verify.out, HasSubstr("\nresult: damage found\n"));
    EXPECT_THAT(run("info " + img()).out, HasSubstr("  entry slots: 512 (no wrap-around)\n"));
    const json j = json::parse(run(exportTo(" --salvage --json")).out);
    EXPECT_EQ(j["warnings"], json({named}));
    EXPECT_EQ(j["sound"], false);
}

// Damage that would make a blank slot pass: a CRC offset of 0 checks no bytes at all, so every
// never-written slot of a fresh card read by the stored geometry is a sound empty entry. Read
// by the derived one they are blank, and nothing is claimed.
TEST_F(StoredGeometry, ACRCOffsetOfZeroFindsNoEntriesOnAFreshCard) {
    changeStoredGeometry([](logDevInfo_s &g) { g.offset_CRC = 0; });
    const auto verify = run("verify " + img());
    EXPECT_EQ(verify.status, 1);
    EXPECT_THAT(verify.out, HasSubstr("\nsound entries: 0\n"));
    EXPECT_THAT(verify.out, HasSubstr("\nresult: damage found\n"));
    const auto salvaged = run(exportTo(" --salvage"));
    EXPECT_EQ(salvaged.status, 2);
    EXPECT_THAT(salvaged.out, HasSubstr("\nslots read: 512: 0 sound entries, 512 never written, 0 "
                                        "damaged, 0 unreadable\n"));
    EXPECT_THAT(salvaged.out, HasSubstr("\nresult: nothing found\n"));
}

}  // namespace
