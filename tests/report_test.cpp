// flashlog report on small crafted cards, run as the real executable: the command's exit
// statuses and lines, REPORT.html's rules, and the document embedded in the page against
// verify --json of the same card. The pages of the cards the browser test looks at are kept in
// REPORT_PAGES_DIR, each beside its card's verify --json and what the browser must find.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "card_test.h"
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

const std::string kDataStart = "<script type=\"application/json\" id=\"flashlog-report\">";

// The columns of a slot map cell: [first slot, worst, 7 counts, first entry, last entry, ...].
enum Column { kWorst = 1, kCounts = 2, kFirstEntry = 9, kLastEntry = 10, kLength = 13 };

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

class Report : public fltest::CardTest {
protected:
    Report() : CardTest(kCardSize, kBlockSize, kSlots) {}

    std::string page() const { return tmp.path("report.html"); }
    myTime_t start() const { return lh.start_time; }
    void craftRun(uint64_t first, uint64_t last, myTime_t step = 1) {
        for (uint64_t n = first; n <= last; ++n) craft(0, n, start() + myTime_t(n) * step);
    }
    void damage(uint32_t slot) { fltest::incrementByte(image, fltest::slotOffset(ldi, slot) + 10); }

    // The document the page carries.
    static json embedded(const std::string &html) {
        const size_t at = html.find(kDataStart);
        EXPECT_NE(at, std::string::npos);
        const size_t from = at + kDataStart.size();
        return json::parse(html.substr(from, html.find("</script>", from) - from));
    }
    // Writes the report with `flags`, expecting `status`; the page's document.
    json report(const std::string &flags, int status) {
        const auto r = run("report " + img() + " " + shellQuote(page()) + " " + flags);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        html = text(fltest::readFile(page()));
        return embedded(html);
    }
    // The verdict and the counts are verify's, word for word.
    void expectVerifyCounts(const json &doc, int status) {
        const json v = runJson("verify " + img(), status);
        for (const char *key : {"result", "sound", "state", "entries", "sound_entries",
                                "checksum_errors", "never_written", "unreadable", "out_of_order",
                                "wrapped", "doubtful_end", "time_span"})
            EXPECT_EQ(doc["log"][key], v[key]) << key;
        EXPECT_EQ(doc["verdict"]["result"], v["result"]);
        EXPECT_EQ(doc["verdict"]["exit_status"], status);
        verify = v;
    }
    const json &cellOf(const json &doc, uint32_t slot) const {
        return doc["slot_map"]["cells"][slot / doc["slot_map"]["slots_per_cell"].get<uint32_t>()];
    }
    static std::string statusOf(const json &doc, const json &cell) {
        return doc["slot_map"]["statuses"][cell[kWorst].get<size_t>()];
    }
    // Keeps the page for the browser test: `cells` slot -> expected status, `hover` a slot and
    // a text its tooltip must show.
    void keepForBrowser(const std::string &name, const json &cells, uint32_t hoverSlot,
                        const std::string &hoverText) {
        std::ofstream(std::string(REPORT_PAGES_DIR) + "/" + name + ".html") << html;
        std::ofstream(std::string(REPORT_PAGES_DIR) + "/" + name + ".expect.json")
            << json{{"verify", verify},
                    {"cells", cells},
                    {"hover", {{"slot", hoverSlot}, {"text", hoverText}}}}
                   .dump(2);
    }

    std::string html;
    json verify;
};

// A closed log: sound, exit 0, the lines verify gives and where the page went; the page holds
// no address of any kind, and its cells say which slot holds which entry.
TEST_F(Report, AClosedLogGivesASoundPage) {
    craftRun(0, 9, 30);
    closeLog(10);
    const auto r = run("report " + img() + " " + shellQuote(page()));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = fltest::splitLines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "log: closed properly, 10 entries stored");
    EXPECT_EQ(lines.back(), "result: sound");
    html = text(fltest::readFile(page()));
    EXPECT_EQ(lines[lines.size() - 2],
              "report: " + page() + " (" + std::to_string(html.size()) + " bytes)");
    EXPECT_THAT(html, Not(HasSubstr("://")));
    EXPECT_THAT(html, Not(HasSubstr("@DATA@")));
    const json doc = embedded(html);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["card"]["path"], image);
    EXPECT_EQ(doc["card"]["block_size"], kBlockSize);
    EXPECT_EQ(doc["record"]["geometry"]["slots"], kSlots);
    expectVerifyCounts(doc, 0);

    const json &map = doc["slot_map"];
    EXPECT_EQ(map["slots_per_cell"], 1);
    ASSERT_EQ(map["cells"].size(), kSlots);
    EXPECT_EQ(map["log_start_slot"], 0);
    EXPECT_EQ(map["newest_slot"], 9);
    EXPECT_EQ(statusOf(doc, cellOf(doc, 5)), "this log");
    EXPECT_EQ(cellOf(doc, 5)[kFirstEntry], 5);
    EXPECT_EQ(cellOf(doc, 5)[kLength], payload(0, 5).size());
    EXPECT_EQ(statusOf(doc, cellOf(doc, 10)), "never written");
    // 30 s between entries: the longest gaps are those, earliest first among equals is no
    // promise, but each spans one step.
    ASSERT_EQ(doc["gaps"].size(), 9u);
    EXPECT_EQ(doc["gaps"][0]["seconds"], 30);
    EXPECT_EQ(doc["timeline"]["points"].size(), 10u);
    keepForBrowser("closed", {{"5", "this log"}, {"10", "never written"}}, 5, "entry 5");
}

// Damage shows as what it is in its cell, the verdict is verify's and so is the exit status;
// an entry stamped before its predecessor is a step back on the timeline.
TEST_F(Report, DamageIsShownWhereItLies) {
    craftRun(0, 19);
    craft(0, 12, start() + 2);  // before entry 11
    damage(3);
    closeLog(20);
    const json doc = report("", 1);
    expectVerifyCounts(doc, 1);
    EXPECT_EQ(statusOf(doc, cellOf(doc, 3)), "checksum error");
    EXPECT_EQ(statusOf(doc, cellOf(doc, 12)), "out of order");
    EXPECT_EQ(doc["timeline"]["steps_back_count"], 1);
    EXPECT_EQ(doc["timeline"]["steps_back"][0][0], 12);
    EXPECT_EQ(doc["log"]["first_bad_entries"], json::array({3, 12}));
    keepForBrowser("damaged", {{"3", "checksum error"}, {"12", "out of order"}, {"4", "this log"}},
                   3, "slot 3");
}

// A ring written round more than once and never closed: its oldest entry, in slot 44, starts
// the log; the card does not tell entry numbers, so the cells give none (the timeline counts
// from the oldest, as the finding says).
TEST_F(Report, AWrappedRingNeverClosed) {
    craftRun(0, 299);
    const json doc = report("", 0);
    expectVerifyCounts(doc, 0);
    EXPECT_TRUE(doc["log"]["wrapped"]);
    EXPECT_FALSE(doc["log"]["entry_numbers_known"]);
    EXPECT_EQ(doc["slot_map"]["log_start_slot"], 44);
    EXPECT_EQ(doc["slot_map"]["newest_slot"], 43);
    EXPECT_EQ(cellOf(doc, 44)[kFirstEntry], nullptr);
    EXPECT_EQ(doc["timeline"]["points"][0], json::array({0, 44, start() + 44}));
    keepForBrowser("wrapped", {{"44", "this log"}, {"43", "this log"}}, 44, "slot 44");
}

// A card formatted over a log by mistake: the page gives the fresh log's verdict, the earlier
// entries in the map, and with --salvage the runs a salvage would recover.
TEST_F(Report, AMistakenFormatWithSalvage) {
    for (uint64_t n = 0; n < 30; ++n) craft(0, n, start() - 1000 + myTime_t(n));
    closeLog(30);
    format();
    const json doc = report("--salvage", 0);
    expectVerifyCounts(doc, 0);
    EXPECT_EQ(statusOf(doc, cellOf(doc, 7)), "earlier log");
    ASSERT_TRUE(doc["salvage"].is_object());
    EXPECT_EQ(doc["salvage"]["error"], nullptr);
    EXPECT_EQ(doc["salvage"]["runs_found"], 1);
    EXPECT_EQ(doc["salvage"]["runs"][0]["entries"], 30);
    keepForBrowser("formatted-over", {{"7", "earlier log"}, {"30", "never written"}}, 7,
                   "earlier log");
}

// A card that is not a log still gets a page saying so, with verify's exit status 2; --json
// then gives the error object verify gives.
TEST_F(Report, AnUnformattedCardGivesAPageThatSaysSo) {
    fltest::writeBytes(image, 0, Bytes(4, 0));
    const json doc = report("", 2);
    EXPECT_EQ(doc["verdict"]["result"], "unreadable");
    EXPECT_FALSE(doc["verdict"]["sound"]);
    EXPECT_THAT(doc["verdict"]["error"].get<std::string>(), HasSubstr("not formatted"));
    EXPECT_EQ(doc["log"], nullptr);
    EXPECT_EQ(doc["slot_map"], nullptr);
    EXPECT_EQ(doc["findings"][0]["name"], "not_formatted");
    const auto r = run("report " + img() + " " + shellQuote(page()) + " --json");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(json::parse(r.out).contains("error"));
}

// REPORT.html follows OUTFILE's rules: never the device, not another card's image without
// --force, "-" standard output (with the lines on standard error), staged (no partial file is
// left), and a report that cannot be written is a failure.
TEST_F(Report, TheReportFollowsOutfilesRules) {
    craftRun(0, 2);
    closeLog(3);
    const Bytes before = fltest::readFile(image);
    auto r = run("report " + img() + " " + img());
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("itself, which writing would destroy"));
    EXPECT_EQ(fltest::readFile(image), before);

    const std::string other = tmp.path("other.img");
    fltest::writeFile(other, before);
    r = run("report " + img() + " " + shellQuote(other));
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("another card's image"));
    EXPECT_EQ(fltest::readFile(other), before);
    r = run("report " + img() + " " + shellQuote(other) + " --force");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(embedded(text(fltest::readFile(other)))["log"]["entries"], 3);

    r = run("report " + img() + " -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(embedded(r.out)["log"]["entries"], 3);
    EXPECT_THAT(r.err, HasSubstr("report: standard output ("));

    r = run("report " + img() + " " + shellQuote(tmp.path("missing/report.html")));
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("cannot write the report: cannot create"));

    r = run("report " + img());
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("flashlog report --help"));
    const auto listing = run("ls " + shellQuote(tmp.dir()));
    EXPECT_THAT(listing.out, Not(HasSubstr("partial")));
}

// ---- a card of more entries than the timeline has stretches ------------------------------

// 8 MiB in blocks of 512 bytes: 12288 slots, each holding an entry of a closed log. The
// timeline keeps each of its 2000 stretches' earliest and latest entry and every mark (a step
// back in time, both ends of the longest gaps), so its extremes survive the decimation.
class ReportManyEntries : public fltest::CardTest {
protected:
    ReportManyEntries() : CardTest(8u << 20, 512, 12288) {}
};

TEST_F(ReportManyEntries, TheTimelineKeepsTheExtremesAndTheMarks) {
    const myTime_t start = lh.start_time;
    for (uint64_t n = 0; n < 12288; ++n) {
        myTime_t t = start + myTime_t(n);
        if (n == 5000) t = start + 1;        // a step back
        if (n >= 9000) t += 100000;          // a gap before entry 9000
        fltest::craftEntry(image, ldi, uint32_t(n), fltest::pattern(n % 400, uint32_t(n)), t);
    }
    int rc = -1;
    fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, 12288); });
    ASSERT_EQ(rc, 0);
    fltest::endNotBefore(image, start + 12287 + 100000);
    const std::string page = tmp.path("many.html");
    const auto r = run("report " + img() + " " + shellQuote(page));
    EXPECT_EQ(r.status, 1) << r.err;  // the step back is damage
    const std::string html = text(fltest::readFile(page));
    const size_t from = html.find(kDataStart) + kDataStart.size();
    const json doc = json::parse(html.substr(from, html.find("</script>", from) - from));
    const json &t = doc["timeline"];
    EXPECT_EQ(t["entries"], 12288);
    const json &points = t["points"];
    EXPECT_LE(points.size(), 2 * 2000 + 1 + 2 * 10);
    EXPECT_GE(points.size(), 2000u);
    const auto has = [&points](uint64_t entry) {
        for (const json &p : points)
            if (p[0] == entry) return true;
        return false;
    };
    for (const uint64_t entry : {0ull, 5000ull, 8999ull, 9000ull, 12287ull}) EXPECT_TRUE(has(entry)) << entry;
    EXPECT_EQ(doc["gaps"][0]["after_entry"], 8999);
    EXPECT_EQ(doc["gaps"][0]["seconds"], 100001);
    EXPECT_EQ(t["steps_back"][0][0], 5000);
    // 12288 slots in cells of 3: 4096 cells.
    EXPECT_EQ(doc["slot_map"]["slots_per_cell"], 3);
    EXPECT_EQ(doc["slot_map"]["cells"].size(), 4096u);
    const json &cell = doc["slot_map"]["cells"][5000 / 3];
    EXPECT_EQ(doc["slot_map"]["statuses"][cell[kWorst].get<size_t>()], "out of order");
    EXPECT_EQ(cell[kCounts + 0], 2);  // this log
    EXPECT_EQ(cell[kCounts + 6], 1);  // out of order
    EXPECT_EQ(cell[kFirstEntry], 4998);
    EXPECT_EQ(cell[kLastEntry], 5000);
}

}  // namespace
