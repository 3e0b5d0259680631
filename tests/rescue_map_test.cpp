// The rescue map: GNU ddrescue's mapfile read and written, areas marked and joined, and maps that
// ddrescuelog itself reads and writes (where Debian's gddrescue is installed).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rescue_map.h"
#include "test_support.h"

namespace {

using flashlog::RescueMap;
using flashlog::RescueMapBlock;
using flashlog::RescueMapError;
using fltest::TempDir;

void writeText(const std::string &path, const std::string &text) {
    fltest::writeFile(path, fltest::Bytes(text.begin(), text.end()));
}

// ddrescue's own example map, as its manual prints it: its heading comments, then the status
// line and the areas as this reader writes them too.
const std::string kManualLines =
    "# current_pos  current_status  current_pass\n"
    "0x00120000     ?               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00117000  +\n"
    "0x00117000  0x00000200  -\n"
    "0x00117200  0x00001000  /\n"
    "0x00118200  0x00007E00  *\n"
    "0x00120000  0x00048000  ?\n";
const std::string kManualMap =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
    "# Start time:   2015-07-21 09:37:44\n"
    "# Current time: 2015-07-21 09:38:19\n"
    "# Copying non-tried blocks... Pass 1 (forwards)\n" +
    kManualLines;

TEST(RescueMap, ReadsAndWritesTheMapfileFormat) {
    const RescueMap map = RescueMap::parse(kManualMap);
    const std::vector<RescueMapBlock> expected = {{0x0, 0x117000, '+'},
                                                  {0x117000, 0x200, '-'},
                                                  {0x117200, 0x1000, '/'},
                                                  {0x118200, 0x7E00, '*'},
                                                  {0x120000, 0x48000, '?'}};
    EXPECT_EQ(map.blocks(), expected);
    EXPECT_EQ(map.end(), 0x168000u);
    EXPECT_EQ(map.currentPos(), 0x120000u);
    EXPECT_EQ(map.currentStatus(), '?');
    EXPECT_EQ(map.currentPass(), 1);

    const std::string written = map.format(0x120000, '?', 1, {"Mapfile. Created by flashlog"});
    EXPECT_EQ(written, "# Mapfile. Created by flashlog\n" + kManualLines);
    EXPECT_EQ(RescueMap::parse(written), map);
}

TEST(RescueMap, AcceptsWhatTheFormatAllows) {
    // Decimal, octal and upper-case hexadecimal; comments anywhere; a status line without its
    // pass (ddrescue before 1.20); tabs and CR LF line ends; neighbours of one status joined;
    // a map starting past 0 holds the bytes before it as not tried.
    const RescueMap map = RescueMap::parse(
        "# heading\n\n   \n"
        "0X10 F\r\n"
        "  # between\n"
        "4096\t010\t+ # a comment\n"
        "4104 0x8 +#glued\n"
        "0x1010 0x10 -\n");
    EXPECT_EQ(map.currentStatus(), 'F');
    EXPECT_EQ(map.currentPass(), 1);
    const std::vector<RescueMapBlock> expected = {
        {0, 4096, '?'}, {4096, 16, '+'}, {0x1010, 0x10, '-'}};
    EXPECT_EQ(map.blocks(), expected);

    EXPECT_EQ(RescueMap::parse("").end(), 0u);
    EXPECT_EQ(RescueMap::parse("# nothing yet\n0 ? 1\n").end(), 0u);
    EXPECT_EQ(RescueMap::parse("0 + 1\n0 0x7FFFFFFFFFFFFFFF +\n").end(), 0x7FFFFFFFFFFFFFFFu);
}

TEST(RescueMap, RefusesAMalformedMapSayingWhere) {
    struct Case {
        const char *text;
        unsigned line;
        const char *why;
    };
    const Case cases[] = {
        {"0 +\n0 0x10\n", 2, "an area needs a position, a size and a status"},
        {"0 + 1\n0 0x10 + 5\n", 2, "an area needs a position, a size and a status"},
        {"#\n0\n", 2, "the status line needs a position, a status and a pass"},
        {"0 + 1 2\n", 1, "the status line needs a position, a status and a pass"},
        {"0 + 0\n", 1, "the pass \"0\" is not a positive decimal number"},
        {"0 + 0x1\n", 1, "the pass \"0x1\" is not a positive decimal number"},
        {"0 X 1\n", 1, "the status \"X\" is not one of ? * / - F G +"},
        {"0 + 1\n0 0x10 F\n", 2, "the status \"F\" is not one of ? * / - +"},
        {"0 + 1\n0 0x10 ++\n", 2, "the status \"++\" is not one of ? * / - +"},
        {"0 + 1\n0 08 +\n", 2,
         "the size \"08\" is not a number below 2^63 (decimal, 0x hexadecimal or 0 octal)"},
        {"0 + 1\n-1 8 +\n", 2,
         "the position \"-1\" is not a number below 2^63 (decimal, 0x hexadecimal or 0 octal)"},
        {"0 + 1\n0 +16 +\n", 2,
         "the size \"+16\" is not a number below 2^63 (decimal, 0x hexadecimal or 0 octal)"},
        {"0 + 1\n0 0x +\n", 2,
         "the size \"0x\" is not a number below 2^63 (decimal, 0x hexadecimal or 0 octal)"},
        {"0 + 1\n0 0x8000000000000000 +\n", 2,
         "the size \"0x8000000000000000\" is not a number below 2^63 (decimal, 0x hexadecimal or "
         "0 octal)"},
        {"0 + 1\n1 0x7FFFFFFFFFFFFFFF +\n", 2, "the area at 0x00000001 ends past 2^63 - 1"},
        {"0 + 1\n0 0x1000 +\n0x1000 0 -\n", 3, "the area at 0x00001000 has size 0"},
        {"0 + 1\n0 0x1000 +\n0x1100 0x10 -\n", 3,
         "the area starts at 0x00001100, the one before it ends at 0x00001000 (a gap)"},
        {"0 + 1\n0 0x1000 +\n0x800 0x10 -\n", 3,
         "the area starts at 0x00000800, the one before it ends at 0x00001000 (they overlap)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            RescueMap::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const RescueMapError &e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ": " + c.why);
        }
    }
}

TEST(RescueMap, MarksAreasAndJoinsNeighbours) {
    RescueMap map(0x10000);  // a new image: all not tried
    EXPECT_EQ(map.blocks(), (std::vector<RescueMapBlock>{{0, 0x10000, '?'}}));

    map.mark(0, 0x4000, '+');
    map.mark(0x8000, 0x1000, '*');
    map.mark(0x4000, 0x4000, '+');  // joins the first
    EXPECT_EQ(map.blocks(), (std::vector<RescueMapBlock>{
                                {0, 0x8000, '+'}, {0x8000, 0x1000, '*'}, {0x9000, 0x7000, '?'}}));

    map.mark(0x8200, 0x200, '-');  // splits an area in three
    EXPECT_EQ(map.blocks(), (std::vector<RescueMapBlock>{{0, 0x8000, '+'},
                                                         {0x8000, 0x200, '*'},
                                                         {0x8200, 0x200, '-'},
                                                         {0x8400, 0xC00, '*'},
                                                         {0x9000, 0x7000, '?'}}));

    map.mark(0x7000, 0x3000, '+');  // across several, joining on the left
    EXPECT_EQ(map.blocks(),
              (std::vector<RescueMapBlock>{{0, 0xA000, '+'}, {0xA000, 0x6000, '?'}}));

    map.mark(0xA000, 0x6000, '+');  // the last: one area is left
    EXPECT_EQ(map.blocks(), (std::vector<RescueMapBlock>{{0, 0x10000, '+'}}));

    map.mark(0x12000, 0x1000, '-');  // past the end: the gap is not tried
    EXPECT_EQ(map.blocks(), (std::vector<RescueMapBlock>{
                                {0, 0x10000, '+'}, {0x10000, 0x2000, '?'}, {0x12000, 0x1000, '-'}}));
    EXPECT_EQ(map.end(), 0x13000u);
    EXPECT_EQ(map.bytesWith('+'), 0x10000u);

    map.mark(0x100, 0, '-');  // nothing
    EXPECT_EQ(map.blocks().size(), 3u);
    EXPECT_THROW(map.mark(0, 1, 'F'), std::invalid_argument);
    EXPECT_THROW(map.mark(1, 0x7FFFFFFFFFFFFFFF, '+'), std::invalid_argument);
}

TEST(RescueMap, TellsWhetherARangeWasRead) {
    const RescueMap map = RescueMap::parse("0 + 1\n0 0x1000 +\n0x1000 0x200 -\n0x1200 0xE00 +\n");
    struct Case {
        uint64_t pos, size;
        std::optional<uint64_t> firstUnfinished;
    };
    const Case cases[] = {
        {0, 0x1000, std::nullopt},      // the first area exactly
        {0x0FFF, 1, std::nullopt},      // its last byte
        {0x0FFF, 2, 0x1000},            // one byte into the bad one
        {0x1100, 0x10, 0x1100},         // inside it
        {0x1200, 0xE00, std::nullopt},  // the last area, to the map's end
        {0x1F00, 0x101, 0x2000},        // one byte past the end
        {0x2000, 0x10, 0x2000},         // past the end altogether
        {0, 0x2000, 0x1000},
        {0x500, 0, std::nullopt},  // no bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(map.firstUnfinished(c.pos, c.size), c.firstUnfinished);
        EXPECT_EQ(map.finished(c.pos, c.size), !c.firstUnfinished.has_value());
    }
    EXPECT_EQ(map.statusAt(0x11FF), '-');
    EXPECT_EQ(map.statusAt(0x1200), '+');
    EXPECT_EQ(map.statusAt(0x2000), '?');
    EXPECT_TRUE(RescueMap().finished(0, 0));
    EXPECT_FALSE(RescueMap().finished(0, 1));
}

TEST(RescueMap, ReadsAFileAndRefusesWhatIsNoMap) {
    TempDir dir;
    writeText(dir.path("card.map"), kManualMap);
    EXPECT_EQ(RescueMap::readFile(dir.path("card.map")), RescueMap::parse(kManualMap));

    const auto refusal = [&](const std::string &path) -> RescueMapError {
        try {
            RescueMap::readFile(path);
        } catch (const RescueMapError &e) {
            return e;
        }
        ADD_FAILURE() << path << " was read";
        return RescueMapError("", 0);
    };
    const RescueMapError missing = refusal(dir.path("none.map"));
    EXPECT_EQ(missing.errorNumber(), ENOENT);
    EXPECT_EQ(std::string(missing.what()), "No such file or directory");

    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(std::string(refusal(dir.path("fifo")).what()), "it is a FIFO, not a map file");
    EXPECT_EQ(std::string(refusal(dir.dir()).what()), "it is a directory, not a map file");

    // An image given in the map's place.
    fltest::makeSparseFile(dir.path("card.img"), RescueMap::kMaxFileBytes + 1);
    const RescueMapError big = refusal(dir.path("card.img"));
    EXPECT_EQ(big.errorNumber(), EFBIG);
    EXPECT_EQ(std::string(big.what()),
              "it holds 67108865 bytes, more than any map file (at most 67108864)");

    writeText(dir.path("bad.map"), "0 + 1\n0 0x10 +\n0x20 0x10 +\n");
    EXPECT_EQ(refusal(dir.path("bad.map")).line(), 3u);
}

// Interoperability with GNU ddrescue's own tool: it reads the maps written here, and the maps it
// writes are read here. Skipped where Debian's gddrescue is not installed.
class DdrescuelogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (fltest::runCommand("command -v ddrescuelog").status != 0)
            GTEST_SKIP() << "ddrescuelog (Debian's gddrescue) is not installed";
    }
    TempDir dir;
};

TEST_F(DdrescuelogTest, ReadsTheMapsWrittenHere) {
    RescueMap map(0x100000);
    map.mark(0, 0x80000, '+');
    map.mark(0x80000, 0x200, '-');
    map.mark(0x80200, 0x1000, '/');
    map.mark(0x90000, 0x70000, '+');
    writeText(dir.path("card.map"), map.format(0x90000, '-', 2, {"Mapfile. Created by a test"}));
    // --list-blocks=+ prints the finished areas' block numbers (in 512-byte blocks) as it reads
    // them; the count of finished bytes checks every area's position and size.
    const fltest::CommandResult listed = fltest::runCommand(
        "ddrescuelog -b 512 -l+ " + fltest::shellQuote(dir.path("card.map")) + " | wc -l");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(std::stoull(listed.out), map.bytesWith('+') / 512);
    const fltest::CommandResult bad = fltest::runCommand(
        "ddrescuelog -b 512 -l- " + fltest::shellQuote(dir.path("card.map")));
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "1024\n");
}

TEST_F(DdrescuelogTest, WrittenThereAreReadHere) {
    // A list of bad blocks made into a map by ddrescuelog (--create-mapfile): blocks 3 and 7 to 9
    // of 512 bytes bad, the rest of a 16-block domain finished.
    writeText(dir.path("bad.txt"), "3\n7\n8\n9\n");
    const fltest::CommandResult made = fltest::runCommand(
        "ddrescuelog -b 512 -s 8192 -c-+ " + fltest::shellQuote(dir.path("made.map")) + " < " +
        fltest::shellQuote(dir.path("bad.txt")) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const RescueMap map = RescueMap::readFile(dir.path("made.map"));
    EXPECT_EQ(map.end(), 8192u);
    EXPECT_FALSE(map.finished(3 * 512, 1));
    EXPECT_TRUE(map.finished(4 * 512, 3 * 512));
    EXPECT_EQ(map.firstUnfinished(4 * 512, 8 * 512), 7u * 512);
    EXPECT_EQ(map.bytesWith('+'), 12u * 512);
}

}  // namespace
