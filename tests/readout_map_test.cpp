// An image read by its rescue map (--map MAPFILE, flr_open_options.map_path): the slots the map
// does not mark as read are "not read", never read from the image, never blank, damaged or the
// end of a log; a log with such slots is never sound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card_test.h"
#include "log_scan.h"
#include "readout_card.h"
#include "rescue_map.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;
using flashlog::RescueMap;
using flashlog::SlotState;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

class ReadoutMap : public fltest::CardTest {
protected:
    ReadoutMap() : CardTest(kCardSize, kBlockSize, kSlots) {}

    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    void close(int count) {
        closeLog(count);
        fltest::endNotBefore(image, lh.start_time + 9);
    }
    // A map of the card with the slots `holes` marked `status` (bad sectors by default), the
    // rest finished; written to card.map, whose path it returns.
    std::string mapWith(const std::vector<uint32_t> &holes, char status = '-') {
        RescueMap map(kCardSize, '+');
        for (const uint32_t slot : holes) map.mark(fltest::slotOffset(ldi, slot), kBlockSize, status);
        return writeMap(map);
    }
    std::string writeMap(const RescueMap &map) {
        const std::string text = map.format(0, '+', 1);
        fltest::writeFile(mapPath(), Bytes(text.begin(), text.end()));
        return mapPath();
    }
    std::string mapPath() const { return tmp.path("card.map"); }
    std::string mapArg() const { return " --map " + fltest::shellQuote(mapPath()); }

    // The scan with the map at mapPath(); `read` gets the slots read from the image.
    flashlog::ScanResult scan(std::set<uint32_t> *read = nullptr) {
        flashlog::ScanOptions o;
        o.map = std::make_shared<const RescueMap>(RescueMap::readFile(mapPath()));
        if (read != nullptr)
            o.areaRead = [read](uint32_t slot, const unsigned char *, size_t) { read->insert(slot); };
        return flashlog::scanLog(image, o);
    }
    // The state of each of the scan's entries in log order: s sound, n not read, u unreadable,
    // d damaged, b blank.
    static std::string states(const flashlog::ScanResult &scan) {
        std::string s;
        for (const flashlog::LogEntry &e : scan.entries())
            s += scan.holes.contains(e.slot)            ? 'n'
                 : e.state == SlotState::Sound      ? 's'
                 : e.state == SlotState::Unreadable ? 'u'
                 : e.state == SlotState::Damaged    ? 'd'
                                                    : 'b';
        return s;
    }
    // Sound payloads of the slots named, back to back: an export's output.
    static Bytes payloadsOf(const std::vector<uint32_t> &slots) {
        Bytes all;
        for (const uint32_t s : slots) {
            const Bytes p = fltest::slotPayload(s);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
};

// The plan with holes: where they fall in a closed log, after its count, in an open log's middle
// and at its end, in a full ring and on a fresh card. A hole is never read (the damaged block
// laid in slot 2 of the first case is not seen), never the log's end, never unreadable.
TEST_F(ReadoutMap, SlotsNotReadAreNeitherBlankNorDamagedNorTheEnd) {
    struct Case {
        const char *what;
        const char *layout;
        int closedCount;  // -1: left open
        std::vector<uint32_t> holes;
        const char *states;
        uint64_t notRead;
        int endHole;  // the slot the log may go on in, or -1
        flr_verdict verdict;
    };
    const Case cases[] = {
        {"closed, a hole in the middle", "01d345..", 6, {2}, "ssnsss", 1, -1, FLR_VERDICT_NOT_READ},
        {"closed, the slot after the count", "012345..", 6, {6}, "ssssss", 0, 6,
         FLR_VERDICT_NOT_READ},
        {"closed, a hole outside the log", "012345..", 6, {7}, "ssssss", 0, -1, FLR_VERDICT_SOUND},
        {"open, a hole at the end", "0123....", -1, {4}, "ssssn", 1, 4, FLR_VERDICT_NOT_READ},
        {"open, a hole after a blank slot", "0123....", -1, {6}, "ssss", 0, 6,
         FLR_VERDICT_NOT_READ},
        {"open, holes in the middle", "01234...", -1, {1, 2}, "snnss", 2, -1,
         FLR_VERDICT_NOT_READ},
        {"open, a full ring", "01234567", -1, {2}, "ssnsssss", 1, -1, FLR_VERDICT_NOT_READ},
        {"a fresh card", "........", -1, {3}, "", 0, 3, FLR_VERDICT_NOT_READ},
        {"open, a damaged block in the hole at the end: no torn entry", "0123d...", -1, {4},
         "ssssn", 1, 4, FLR_VERDICT_NOT_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();  // a fresh card
        lay(c.layout);
        if (c.closedCount >= 0) close(c.closedCount);
        mapWith(c.holes);
        std::set<uint32_t> read;
        const flashlog::ScanResult r = scan(&read);
        ASSERT_EQ(r.facts.status, flashlog::ReadStatus::Ok) << r.facts.problem;
        EXPECT_EQ(states(r), c.states);
        EXPECT_EQ(r.notRead, c.notRead);
        EXPECT_EQ(r.unreadable, 0u);
        EXPECT_EQ(r.checksumErrors + r.neverWritten, 0u);
        EXPECT_EQ(r.endNotRead, c.endHole >= 0);
        if (c.endHole >= 0) {
            EXPECT_EQ(r.endHoleSlot, uint32_t(c.endHole));
        }
        EXPECT_EQ(flashlog::api::verdictOf(r), c.verdict);
        EXPECT_EQ(r.isSound(), c.verdict == FLR_VERDICT_SOUND);
        for (const uint32_t h : c.holes) EXPECT_EQ(read.count(h), 0u) << "slot " << h << " was read";
    }
}

// A slot is not read when any of its bytes is not: a bad sector inside it, an area across two
// slots, the bytes past the map's end; areas outside the log area leave it alone.
TEST(MapHoles, ASlotWithAnyByteNotReadIsNotRead) {
    logDevInfo_s ldi{};
    ldi.bs = 4096;
    ldi.log_startblock = 2;
    const uint64_t area = 2 * 4096;
    RescueMap map(area + 10 * 4096, '+');
    map.mark(0, 512, '-');                  // the record's block: outside the area
    map.mark(area + 4096 + 512, 512, '-');  // inside slot 1
    map.mark(area + 3 * 4096 - 1, 2, '*');  // the last byte of slot 2, the first of slot 3
    map.mark(area + 5 * 4096, 4096, '/');   // slot 5 exactly
    map.mark(area + 6 * 4096, 4096, '?');   // slot 6 beside it: one range
    const flashlog::MapHoles h = flashlog::MapHoles::of(map, ldi, 10);
    std::string shown;
    for (uint32_t s = 0; s < 10; ++s) shown += h.contains(s) ? 'n' : 'r';
    EXPECT_EQ(shown, "rnnnrnnrrr");
    EXPECT_EQ(h.count(), 5u);
    EXPECT_EQ(h.ranges().size(), 2u);
    EXPECT_EQ(h.firstFrom(4), 5u);
    EXPECT_FALSE(h.firstFrom(7).has_value());
    // A map that ends inside the area: the slots past its end are not read.
    const flashlog::MapHoles cut = flashlog::MapHoles::of(RescueMap(area + 7 * 4096 + 1, '+'), ldi, 10);
    EXPECT_EQ(cut.firstFrom(0), 7u);
    EXPECT_EQ(cut.count(), 3u);
}

// A map that cannot be used is refused at the opening, naming the file and why; a record the map
// does not mark read leaves no log.
TEST_F(ReadoutMap, AMapThatCannotServeIsRefusedNamingIt) {
    lay("0123....");
    const auto openWith = [&](const std::string &map) {
        flr_open_options o;
        flr_open_options_init(&o);
        o.map_path = map.c_str();
        flr_card *card = nullptr;
        flr_error *error = nullptr;
        const flr_status s = flr_card_open(image.c_str(), &o, &card, &error);
        const std::string message = flr_error_message(error);
        flr_error_free(error);
        flr_card_close(card);
        return std::make_pair(s, message);
    };
    const std::string path = mapPath();
    const auto refused = [&](const std::string &text, const std::string &why) {
        fltest::writeFile(path, Bytes(text.begin(), text.end()));
        EXPECT_EQ(openWith(path), std::make_pair(FLR_INVALID_ARGUMENT, "the map " + path + ": " + why))
            << text;
    };
    refused("0 + 1\n0 0x1000 +\n0x2000 0x10 +\n",
            "line 3: the area starts at 0x00002000, the one before it ends at 0x00001000 (a gap)");
    refused("0 +\n0 0x1000 X\n", "line 2: the status \"X\" is not one of ? * / - +");
    EXPECT_EQ(openWith(tmp.path("none.map")),
              std::make_pair(FLR_INVALID_ARGUMENT,
                             "the map " + tmp.path("none.map") + ": No such file or directory"));
    writeMap(RescueMap(kCardSize - 1, '+'));
    EXPECT_EQ(openWith(path), std::make_pair(FLR_INVALID_ARGUMENT,
                                             "the map " + path + " covers " +
                                                 std::to_string(kCardSize - 1) +
                                                 " bytes, fewer than the " +
                                                 std::to_string(kCardSize) + " of " + image));
    // A map past the image's end (a copy whose last areas were never written) is taken.
    writeMap(RescueMap(kCardSize + 4096, '+'));
    EXPECT_EQ(openWith(path).first, FLR_OK);

    // A program built before the map was an option passes the smaller options it knows: taken,
    // with no map; sizes of no version are refused.
    for (const size_t size : {offsetof(flr_open_options, map_path), sizeof(flr_open_options) + 8,
                              offsetof(flr_open_options, read_retries)}) {
        SCOPED_TRACE(size);
        mapWith({2});
        flr_open_options o;
        flr_open_options_init(&o);
        o.size = size;
        o.map_path = path.c_str();  // not seen by a library honouring the smaller size
        flr_card *card = nullptr;
        const bool known = size == offsetof(flr_open_options, map_path);
        ASSERT_EQ(flr_card_open(image.c_str(), &o, &card, nullptr),
                  known ? FLR_OK : FLR_INVALID_ARGUMENT);
        if (!known) continue;
        flr_log_summary m{};
        EXPECT_EQ(flr_card_verify(card, &m, nullptr), FLR_OK);
        EXPECT_EQ(m.sound_entries, 4u);
        flr_card_close(card);
    }

    // The command says so as a usage error, and a record not read is no log at all.
    const fltest::CommandResult bad = run("verify " + img() + " --map " + shellQuote(tmp.path("none.map")));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "flashlog: the map " + tmp.path("none.map") + ": No such file or directory\n");
    RescueMap noRecord(kCardSize, '+');
    noRecord.mark(0, 512, '-');
    writeMap(noRecord);
    const fltest::CommandResult record = run("verify " + img() + mapArg());
    EXPECT_EQ(record.status, 2);
    EXPECT_THAT(record.err, HasSubstr("the image's map marks the housekeeping record (bytes 0-119) "
                                      "as not read from the card: the image holds no log to read"));
    // The report's record section does not show what the image holds there either.
    const std::string page = tmp.path("report.html");
    const fltest::CommandResult report = run("report " + img() + " " + shellQuote(page) + mapArg());
    EXPECT_EQ(report.status, 2);
    const Bytes html = fltest::readFile(page);
    EXPECT_THAT(std::string(html.begin(), html.end()), HasSubstr("\"record\":null"));
}

// info with a map: slots its glance reads that the map leaves out cannot settle an open log's
// state, and a history record in an area not read is not known.
TEST_F(ReadoutMap, InfoDoesNotTrustWhatWasNotRead) {
    lay("012.....");
    std::vector<char> history(200, 'h');
    int rc = -1;
    fltest::capture([&] { rc = logWriteAircraftHistory(image.c_str(), &ldi, 200, history.data()); });
    ASSERT_EQ(rc, 0);
    const std::string map = mapPath();
    const auto info = [&] {
        flr_open_options o;
        flr_open_options_init(&o);
        o.map_path = map.c_str();
        flr_card *card = nullptr;
        EXPECT_EQ(flr_card_open(image.c_str(), &o, &card, nullptr), FLR_OK);
        flr_card_info i{};
        EXPECT_EQ(flr_card_info_read(card, &i, nullptr), FLR_OK);
        flr_card_close(card);
        return i;
    };
    mapWith({5});
    flr_card_info read = info();
    EXPECT_EQ(read.state_needs_scan, 0);
    EXPECT_EQ(read.history_present, 1);
    mapWith({0});
    EXPECT_EQ(info().state_needs_scan, 1);
    RescueMap noHistory(kCardSize, '+');
    noHistory.mark(uint64_t{ldi.ah_startblock} * kBlockSize + 100, 1, '-');  // in its payload
    writeMap(noHistory);
    read = info();
    EXPECT_EQ(read.history_present, 0);
    EXPECT_EQ(read.history_unreadable, 1);
}

// verify and list of a closed log with a hole in its middle: the counts, the finding, the slot
// map and the verdict; the row's status; the JSON.
TEST_F(ReadoutMap, VerifyAndListSayNotRead) {
    lay("01d345..");
    close(6);
    mapWith({2, 7});
    const fltest::CommandResult v = run("verify " + img() + mapArg());
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_THAT(v.out, HasSubstr("unreadable entries: 0\nentries not read: 1\n"));
    EXPECT_THAT(v.out, HasSubstr("checksum errors: 0\n"));
    EXPECT_THAT(v.out, HasSubstr("bad entries: 2\n"));
    EXPECT_THAT(v.out, HasSubstr("not read: 1 entry of this log, from entry 2 (slot 2): the "
                                 "image's map marks its slot as not copied from the card (2 slots "
                                 "of the log area in all)\n"));
    EXPECT_THAT(v.out, HasSubstr("\n##?###.?\n"));
    EXPECT_THAT(v.out, HasSubstr("result: not read in full\n"));

    const nlohmann::json j = runJson("verify " + img() + mapArg(), 1);
    EXPECT_EQ(j["not_read"], (nlohmann::json{{"entries", 1}, {"first_entry", 2}, {"slots", 2},
                                             {"first_slot", 2}}));
    EXPECT_TRUE(j["end_not_read"].is_null());
    EXPECT_EQ(j["result"], "not read in full");
    EXPECT_FALSE(j["sound"].get<bool>());

    const fltest::CommandResult csv = run("list " + img() + " --csv --all" + mapArg());
    EXPECT_EQ(csv.status, 1) << csv.err;  // verify's status
    const std::vector<std::string> rows = fltest::splitLines(csv.out);
    ASSERT_EQ(rows.size(), 1u + kSlots);
    EXPECT_THAT(rows[1 + 2], HasSubstr(",2,,,,not read"));
    EXPECT_THAT(rows[1 + 6], HasSubstr(",never written"));
    EXPECT_THAT(rows[1 + 7], HasSubstr(",not read"));

    // Without the map the same image shows the block laid there: a checksum error.
    const fltest::CommandResult plain = run("verify " + img());
    EXPECT_THAT(plain.out, HasSubstr("checksum errors: 1\n"));
    EXPECT_THAT(plain.out, Not(HasSubstr("entries not read")));
}

// An open log whose end lies in a hole: the warning names the slot; export writes the entries
// read, skips the one not read, and says why.
TEST_F(ReadoutMap, ExportLeavesOutWhatWasNotRead) {
    lay("0123....");
    mapWith({1, 4});
    const fltest::CommandResult v = run("verify " + img() + mapArg());
    EXPECT_EQ(v.status, 1);
    EXPECT_THAT(v.out, HasSubstr("warning: the end of the log is unknown: it may go on in slot 4, "
                                 "which was not read\n"));
    const nlohmann::json x = runJson("export " + img() + " " + shellQuote(out()) + mapArg(), 1);
    EXPECT_EQ(fltest::readFile(out()), payloadsOf({0, 2, 3}));
    EXPECT_EQ(x["result"], "not read in full");
    EXPECT_EQ(x["end_not_read"], 4);
    const std::string skipped = x["skipped"].dump();
    EXPECT_THAT(skipped, HasSubstr("\"not read\""));
    EXPECT_THAT(skipped, Not(HasSubstr("unreadable")));
}

// Salvage by the map: the slots not read are never read, end the runs around them and are said;
// the entries read are all recovered.
TEST_F(ReadoutMap, SalvageSkipsTheSlotsNotRead) {
    lay("012d45..");
    mapWith({3});
    const fltest::CommandResult s =
        run("export " + img() + " " + shellQuote(out()) + " --salvage" + mapArg());
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_EQ(fltest::readFile(out()), payloadsOf({0, 1, 2, 4, 5}));
    EXPECT_THAT(s.out, HasSubstr("not read: 1 slot of the log area from slot 3: the image's map "
                                 "marks it as not copied from the card\n"));
    EXPECT_THAT(s.out, HasSubstr("slots read: 7: 5 sound entries, 2 never written, 0 damaged, 0 "
                                 "unreadable (1 not read)\n"));
}

// The report page names the status and counts it: its slot map gains "not read" (only where a
// slot is), coloured by the page.
TEST_F(ReadoutMap, TheReportShowsTheSlotsNotRead) {
    lay("012345..");
    close(6);
    mapWith({4});
    const std::string page = tmp.path("report.html");
    const fltest::CommandResult r = run("report " + img() + " " + shellQuote(page) + mapArg());
    EXPECT_EQ(r.status, 1) << r.err;
    const Bytes bytes = fltest::readFile(page);
    const std::string html(bytes.begin(), bytes.end());
    const std::string start = "<script type=\"application/json\" id=\"flashlog-report\">";
    const size_t from = html.find(start) + start.size();
    const nlohmann::json doc = nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
    const nlohmann::json &statuses = doc["slot_map"]["statuses"];
    ASSERT_EQ(statuses.size(), 8u);
    EXPECT_EQ(statuses[7], "not read");
    EXPECT_EQ(doc["slot_map"]["cells"][4][1], 7);  // slot 4's worst status
    EXPECT_EQ(doc["log"]["not_read"]["entries"], 1);
    EXPECT_EQ(doc["verdict"]["result"], "not read in full");
    EXPECT_THAT(html, HasSubstr("'not read': '#"));
}

// A map written by GNU ddrescue itself: a copy of the card restricted to a domain that leaves
// slot 5 out (as a copy interrupted there would) reads as not read there. Skipped where Debian's
// gddrescue is not installed.
TEST_F(ReadoutMap, ReadsTheMapDdrescueWrites) {
    if (fltest::runCommand("command -v ddrescue").status != 0)
        GTEST_SKIP() << "ddrescue (Debian's gddrescue) is not installed";
    lay("012345..");
    close(6);
    RescueMap domain(kCardSize, '+');
    domain.mark(fltest::slotOffset(ldi, 5), kBlockSize, '?');
    const std::string domainPath = tmp.path("domain.map");
    const std::string text = domain.format(0, '+', 1);
    fltest::writeFile(domainPath, Bytes(text.begin(), text.end()));
    const std::string copy = tmp.path("copy.img");
    fltest::makeSparseFile(copy, kCardSize);
    const fltest::CommandResult dd = fltest::runCommand(
        "ddrescue -q -m " + shellQuote(domainPath) + " " + img() + " " + shellQuote(copy) + " " +
        shellQuote(mapPath()) + " 2>&1");
    ASSERT_EQ(dd.status, 0) << dd.out;
    const fltest::CommandResult v = run("verify " + shellQuote(copy) + mapArg());
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_THAT(v.out, HasSubstr("entries not read: 1\n"));
    EXPECT_THAT(v.out, HasSubstr("result: not read in full\n"));
    // The copy holds zeros in slot 5: without the map it would pass for a torn or blank slot.
    EXPECT_THAT(run("verify " + shellQuote(copy)).out, HasSubstr("never written: 1\n"));
}

}  // namespace

namespace {

// A walk over the card's entries with `flags`, by the map at `map`: each row's status and
// whether a payload came with it ("s+" sound with its payload, "n-" not read, without).
std::string walked(const std::string &image, const std::string &map, unsigned flags) {
    flr_open_options o;
    flr_open_options_init(&o);
    o.map_path = map.c_str();
    flr_card *card = nullptr;
    EXPECT_EQ(flr_card_open(image.c_str(), &o, &card, nullptr), FLR_OK);
    flr_entries *walk = nullptr;
    EXPECT_EQ(flr_entries_open(card, flags, &walk, nullptr), FLR_OK);
    flr_entries_info info{};
    EXPECT_EQ(flr_entries_get_info(walk, &info, nullptr), FLR_OK);
    std::vector<unsigned char> payload(info.entry_capacity);
    std::string rows;
    flr_entry e{};
    flr_status s;
    while ((s = flr_entries_next(walk, &e, payload.data(), payload.size(), nullptr)) == FLR_OK)
        rows += std::string(e.status == FLR_ENTRY_SOUND      ? "s"
                            : e.status == FLR_ENTRY_NOT_READ ? "n"
                                                             : "?") +
                (e.has_payload ? "+ " : "- ");
    EXPECT_EQ(s, FLR_NOT_AVAILABLE);
    flr_entries_close(walk);
    flr_log_summary summary{};
    EXPECT_EQ(flr_card_summary(card, &summary, nullptr), FLR_OK);
    EXPECT_EQ(summary.verdict, FLR_VERDICT_NOT_READ);
    flr_card_close(card);
    return rows;
}

}  // namespace

// A closed log read by its map through the streamed walk: the slot not read is a row "not read"
// without data, as in the walk that reads the payloads again, and the walk ends cleanly.
TEST_F(ReadoutMap, TheStreamedWalkSaysNotReadToo) {
    lay("012345..");
    close(6);
    const std::string map = mapWith({2});
    const std::string expected = "s+ s+ n- s+ s+ s+ ";
    EXPECT_EQ(walked(image, map, FLR_ENTRIES_PAYLOADS), expected);
    EXPECT_EQ(walked(image, map, FLR_ENTRIES_STREAM), expected);
}
