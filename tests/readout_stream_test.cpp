// The streamed walk (FLR_ENTRIES_STREAM, flr_entries_next_view): the same rows, payloads and
// final summary as the walk that reads each payload again and as the export, on logs closed
// and never closed, whole and damaged; each block read once; a block that fails its checksum
// or its read comes out as such, never as data; the summary only at the walk's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "readout.h"
#include "slot_pass.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

// One row as a walk gave it, with its payload where it had one.
struct Row {
    flr_entry entry{};
    Bytes payload;
};

void expectSameRows(const std::vector<Row> &got, const std::vector<Row> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const flr_entry &a = got[i].entry;
        const flr_entry &b = want[i].entry;
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.slot, b.slot);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.has_time, b.has_time);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.length, b.length);
        EXPECT_EQ(a.out_of_order, b.out_of_order);
        EXPECT_EQ(a.doubtful, b.doubtful);
        EXPECT_EQ(a.torn_newest, b.torn_newest);
        EXPECT_EQ(a.has_payload, b.has_payload);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

// The summary with the clock of the reading left out (two readings may straddle a second).
flr_log_summary summaryOf(flr_card *card) {
    flr_log_summary s{};
    EXPECT_EQ(flr_card_summary(card, &s, nullptr), FLR_OK);
    s.clock = 0;
    return s;
}

std::vector<int> findingCodes(const flr_card *card) {
    std::vector<int> codes;
    for (size_t i = 0; i < flr_card_finding_count(card); ++i)
        codes.push_back(flr_card_finding(card, i)->code);
    return codes;
}

class ReadoutStream : public fltest::FormattedCardTest {
protected:
    ReadoutStream() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}
    void TearDown() override { flashlog::detail::setPieceSlotsForTests(0); }

    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    void closeLog(uint32_t count) {
        int rc = -1;
        fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, count); });
        ASSERT_EQ(rc, 0);
        fltest::endNotBefore(image, lh.start_time + 9);
    }

    // Every row of a walk with `flags` on a card opened with `options`; `view` walks it with
    // flr_entries_next_view, else with flr_entries_next into a buffer.
    std::vector<Row> walk(flr_card *card, unsigned flags, bool view = false) {
        flr_entries *w = nullptr;
        flr_error *error = nullptr;
        EXPECT_EQ(flr_entries_open(card, flags, &w, &error), FLR_OK) << flr_error_message(error);
        flr_error_free(error);
        std::vector<Row> rows;
        Bytes buffer(kBlockSize - 32);
        for (;;) {
            Row r;
            const void *bytes = nullptr;
            const flr_status s =
                view ? flr_entries_next_view(w, &r.entry, &bytes, &error)
                     : flr_entries_next(w, &r.entry, buffer.data(), buffer.size(), &error);
            EXPECT_EQ(error, nullptr) << flr_error_message(error);
            flr_error_free(error);
            error = nullptr;
            if (s != FLR_OK) {
                EXPECT_EQ(s, FLR_NOT_AVAILABLE) << flr_status_name(s);
                break;
            }
            if (!view && r.entry.has_payload) bytes = buffer.data();
            EXPECT_EQ(bytes != nullptr, r.entry.has_payload != 0);
            if (bytes != nullptr) {
                const auto *p = static_cast<const unsigned char *>(bytes);
                r.payload.assign(p, p + r.entry.length);
            }
            rows.push_back(std::move(r));
        }
        flr_entries_close(w);
        return rows;
    }

    flr_card *openCard(unsigned threads = 0) {
        flr_open_options o;
        flr_open_options_init(&o);
        o.threads = threads;
        flr_card *card = nullptr;
        EXPECT_EQ(flr_card_open(image.c_str(), &o, &card, nullptr), FLR_OK);
        return card;
    }

    // What flr_card_export writes of the card.
    Bytes exported() {
        flr_card *card = openCard();
        const std::string out = image + ".out";
        flr_export_options o;
        flr_export_options_init(&o);
        o.path = out.c_str();
        flr_export_result r{};
        flr_card_export(card, &o, &r, nullptr);
        flr_card_close(card);
        return fltest::readFile(out);
    }
};

// On every layout (a log never closed as the scan's decisions table lays it out, closed logs
// whole, wrapped, damaged, contradicted, cut short by the device), with the pass in pieces of
// three slots so that the log's runs and the ring's wrap fall across pieces: the streamed walk
// gives the re-reading walk's rows and payloads, in export order, whose sound payloads are the
// export's bytes, and at its end the same summary and findings.
TEST_F(ReadoutStream, GivesTheSameRowsPayloadsAndSummaryAsTheWalkAndTheExport) {
    const struct Case {
        const char *layout;
        int closedCount;        // -1: never closed
        uint32_t slotsOnDevice = kSlots;
    } cases[] = {
        {"........", -1},          {"012.....", -1},         {"01d3....", -1},
        {"012d....", -1},          {"012o....", -1},         {"45670123", -1},
        {"567.1234", -1},          {".1234567", -1},         {"00000000", -1},
        {"34501267", -1},          {"56712890", -1},         {"000d0000", -1},
        {"000000oo", -1},          {"01234500", -1},         {"01000ooo", -1},
        {"012.....", 3},           {"01234...", 3},          {"89234567", 10},
        {"01d3....", 4},           {"01.3....", 4},          {"0132....", 4},
        {"o12.....", 3},           {"........", 0},          {"01234567", 8, 6},
        {"89234567", 10, 5},
    };
    flashlog::detail::setPieceSlotsForTests(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " count " + std::to_string(c.closedCount) +
                     " on " + std::to_string(c.slotsOnDevice));
        format();
        lay(c.layout);
        if (c.closedCount >= 0) closeLog(uint32_t(c.closedCount));
        if (c.slotsOnDevice < kSlots)
            fltest::truncateTo(image, fltest::slotOffset(ldi, c.slotsOnDevice));

        flr_card *card = openCard();
        const std::vector<Row> want = walk(card, FLR_ENTRIES_PAYLOADS);
        const flr_log_summary summary = summaryOf(card);
        const std::vector<int> findings = findingCodes(card);
        for (const unsigned threads : {1u, 3u}) {
            for (const bool view : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + (view ? " threads, view" : " threads"));
                flr_card *streamed = openCard(threads);
                expectSameRows(walk(streamed, FLR_ENTRIES_STREAM, view), want);
                const flr_log_summary s = summaryOf(streamed);
                EXPECT_EQ(std::memcmp(&s, &summary, sizeof s), 0);
                EXPECT_EQ(findingCodes(streamed), findings);
                flr_card_close(streamed);
            }
        }
        // Every slot in slot order, and the last scan walked again, stream too.
        const std::vector<Row> allSlots = walk(card, FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_PAYLOADS);
        expectSameRows(walk(card, FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_STREAM), allSlots);
        expectSameRows(walk(card, FLR_ENTRIES_LAST_SCAN | FLR_ENTRIES_STREAM), want);
        flr_card_close(card);

        Bytes sound;
        for (const Row &r : want)
            if (r.entry.status == FLR_ENTRY_SOUND)
                sound.insert(sound.end(), r.payload.begin(), r.payload.end());
        EXPECT_EQ(sound, exported());
    }
}

}  // namespace
