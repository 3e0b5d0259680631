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

// What the card's hooks saw, and on which thread.
struct Hooks {
    std::vector<uint32_t> slots;  // area_read's, in order
    uint64_t progressCalls = 0;
    bool elsewhere = false;       // a hook ran on a thread other than the walk's
    std::thread::id walker = std::this_thread::get_id();
    void here() { elsewhere = elsewhere || std::this_thread::get_id() != walker; }
};

// A closed log streamed reads the record once and then each of its blocks once, in large
// reads, and the slot after the count to judge it: the export's reads, no more. The hooks see
// every block read once, on the walk's thread; the summary and findings come at the walk's end
// and not before; a walk closed early leaves the card without them and usable.
TEST_F(ReadoutStream, AClosedLogIsReadOnceAndJudgedAtTheWalksEnd) {
    lay("01234o..");
    closeLog(5);
    flashlog::detail::setPieceSlotsForTests(2);
    Hooks hooks;
    flr_open_options o;
    flr_open_options_init(&o);
    o.threads = 3;
    o.area_read = [](void *c, uint32_t slot, const void *, size_t) {
        auto *h = static_cast<Hooks *>(c);
        h->here();
        h->slots.push_back(slot);
    };
    o.area_read_context = &hooks;
    o.progress = [](void *c, uint64_t, uint64_t) {
        auto *h = static_cast<Hooks *>(c);
        h->here();
        ++h->progressCalls;
    };
    o.progress_context = &hooks;
    flr_card *card = nullptr;
    ASSERT_EQ(flr_card_open(image.c_str(), &o, &card, nullptr), FLR_OK);

    flfault::Injector calls;
    flr_entries *w = nullptr;
    ASSERT_EQ(flr_entries_open(card, FLR_ENTRIES_STREAM, &w, nullptr), FLR_OK);
    flr_entries_info info{};
    ASSERT_EQ(flr_entries_get_info(w, &info, nullptr), FLR_OK);
    EXPECT_EQ(info.rows, 5u);
    flr_log_summary summary{};
    flr_entry e{};
    const void *payload = nullptr;
    uint64_t rows = 0;
    flr_status s = FLR_OK;
    while ((s = flr_entries_next_view(w, &e, &payload, nullptr)) == FLR_OK) {
        ++rows;
        EXPECT_EQ(flr_card_summary(card, &summary, nullptr), FLR_NOT_AVAILABLE);
        EXPECT_EQ(flr_card_finding_count(card), 0u);
    }
    EXPECT_EQ(s, FLR_NOT_AVAILABLE);
    EXPECT_EQ(rows, 5u);
    EXPECT_EQ(flr_entries_next_view(w, &e, &payload, nullptr), FLR_NOT_AVAILABLE);
    flr_entries_close(w);
    EXPECT_EQ(flfault::slotBlocksRead(calls, image, kBlockSize), 6u);
    EXPECT_EQ(hooks.slots, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(hooks.progressCalls, 5u);
    EXPECT_FALSE(hooks.elsewhere);
    // The summary of the whole scan, the slot after the count included ('o', an earlier log's).
    ASSERT_EQ(flr_card_summary(card, &summary, nullptr), FLR_OK);
    EXPECT_EQ(summary.sound_entries, 5u);
    EXPECT_EQ(summary.older_entries, 1u);
    EXPECT_EQ(summary.verdict, FLR_VERDICT_SOUND);

    // Closed after its first row: no summary, and the card serves the next operation.
    ASSERT_EQ(flr_entries_open(card, FLR_ENTRIES_STREAM, &w, nullptr), FLR_OK);
    ASSERT_EQ(flr_entries_next_view(w, &e, &payload, nullptr), FLR_OK);
    flr_entries_close(w);
    EXPECT_EQ(flr_card_summary(card, &summary, nullptr), FLR_NOT_AVAILABLE);
    ASSERT_EQ(flr_card_verify(card, &summary, nullptr), FLR_OK);
    EXPECT_EQ(summary.sound_entries, 5u);
    flr_card_close(card);
}

// A log never closed is known only after the whole scan: the scan reads every slot once, then
// one more pass reads the log's own slots in its order (a full ring from its oldest entry),
// none of the others.
TEST_F(ReadoutStream, ALogNeverClosedIsScannedThenReadOnceMoreInItsOrder) {
    lay("567o1234");  // slot 3 an earlier log's: the ring never wrapped, the log is slots 0-2
    flashlog::detail::setPieceSlotsForTests(2);
    flr_card *card = openCard(1);
    flfault::Injector calls;
    const std::vector<Row> rows = walk(card, FLR_ENTRIES_STREAM);
    flr_card_close(card);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(flfault::slotBlocksRead(calls, image, kBlockSize), kSlots + 3);
}

// A block that fails its checksum, or whose every read fails, comes out of the stream as a
// checksum error or unreadable without data; the entries around it keep their payloads. The
// failing read is a large one first: the pass reads its piece again block by block.
TEST_F(ReadoutStream, ADamagedOrUnreadableBlockComesOutAsSuchNeverAsData) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "never closed");
        format();
        lay("012345..");
        fltest::incrementByte(image, fltest::slotOffset(ldi, 1) + 7);
        if (closed) closeLog(6);
        flashlog::detail::setPieceSlotsForTests(3);
        flfault::Injector injector;
        injector.arm(flfault::Fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO)
                         .atOffset(int64_t(fltest::slotOffset(ldi, 4)) + 10)
                         .andEveryLater());
        flr_card *card = openCard(1);
        const std::vector<Row> rows = walk(card, FLR_ENTRIES_STREAM, true);
        flr_card_close(card);
        ASSERT_TRUE(injector.fired());
        ASSERT_EQ(rows.size(), 6u);  // an unreadable block does not end a log never closed
        const flr_entry_status want[] = {FLR_ENTRY_SOUND, FLR_ENTRY_CHECKSUM_ERROR,
                                         FLR_ENTRY_SOUND, FLR_ENTRY_SOUND,
                                         FLR_ENTRY_UNREADABLE, FLR_ENTRY_SOUND};
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].entry.status, want[i]);
            const bool sound = want[i] == FLR_ENTRY_SOUND;
            EXPECT_EQ(rows[i].entry.has_payload, sound);
            EXPECT_EQ(rows[i].payload, sound ? fltest::slotPayload(uint32_t(i)) : Bytes());
        }
    }
}

}  // namespace
