// The read-out library's card facts (flr_card_info_read) and a writer's check before its first
// write (flr_card_write_check), on small crafted cards: the record's state, the glance at an
// open log's slots, the history header, and the warnings as findings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_claim.h"
#include "readout.h"
#include "record_codec.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint64_t kCardSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 512;

// A card handle that is closed at the end of the test, and the codes of its findings.
struct Card {
    flr_card *card = nullptr;
    Card() = default;
    Card(Card &&o) noexcept : card(std::exchange(o.card, nullptr)) {}
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;
    ~Card() { flr_card_close(card); }
    std::vector<flr_finding_code> codes() const {
        std::vector<flr_finding_code> c;
        for (size_t i = 0; i < flr_card_finding_count(card); ++i)
            c.push_back(flr_card_finding(card, i)->code);
        return c;
    }
};

class ReadoutInfo : public fltest::FormattedCardTest {
protected:
    ReadoutInfo() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}

    Card open(int lockHeldByCaller = 0) {
        flr_open_options o;
        flr_open_options_init(&o);
        o.lock_held_by_caller = lockHeldByCaller;
        Card c;
        flr_error *e = nullptr;
        EXPECT_EQ(flr_card_open(image.c_str(), &o, &c.card, &e), FLR_OK) << flr_error_message(e);
        flr_error_free(e);
        return c;
    }
    // A freshly formatted card changed by `make`, opened.
    Card crafted(const std::function<void()> &make) {
        fltest::makeSparseFile(image, kCardSize);
        format();
        make();
        return open();
    }
    flr_card_info info(const Card &c) {
        flr_card_info i{};
        flr_error *e = nullptr;
        EXPECT_EQ(flr_card_info_read(c.card, &i, &e), FLR_OK) << flr_error_message(e);
        EXPECT_EQ(e, nullptr);
        return i;
    }
    void craft(uint32_t slot, myTime_t t) {
        fltest::craftEntry(image, ldi, slot, fltest::pattern(200 + slot, slot), t);
    }
    void store(const logBookHousekeeping_s &record) {
        Bytes raw(fl::kHousekeepingSize);
        fl::encodeHousekeeping(record, raw.data());
        fltest::writeBytes(image, 0, raw);
    }
    void closeLog(int count) {
        fltest::capture([&] { ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, count), 0); });
        fltest::endNotBefore(image, lh.start_time + 100);
    }
    void writeHistory() {
        logFlightHours_s fh{};
        fh.number1 = 1;
        fltest::capture([&] { ASSERT_EQ(logWriteFlightHours(image.c_str(), &ldi, &fh), 0); });
    }
    uint64_t historyAt() const { return uint64_t{ldi.ah_startblock} * kBlockSize; }
};

// The log's state as the record and the few slots read tell it, with the figures info shows.
TEST_F(ReadoutInfo, StatesOfAFormattedCard) {
    struct Case {
        const char *what;
        std::function<void()> make;
        flr_log_state state;
        int closingTorn;
        std::vector<flr_finding_code> findings;
    };
    const std::vector<Case> cases = {
        {"fresh", [] {}, FLR_LOG_OPEN, 0, {}},
        {"closed with a count",
         [this] {
             for (uint32_t s = 0; s < 3; ++s) craft(s, lh.start_time + s);
             closeLog(3);
         },
         FLR_LOG_CLOSED, 0, {}},
        {"never closed",
         [this] {
             for (uint32_t s = 0; s < 3; ++s) craft(s, lh.start_time + s);
         },
         FLR_LOG_NEVER_CLOSED, 0, {}},
        {"closing torn, entries since the opening",
         [this] {
             craft(0, lh.start_time);
             fltest::writeBytes(image, 28, {1, 0, 0, 0});  // closed; the count stays 0xFFFFFFFF
         },
         FLR_LOG_NEVER_CLOSED, 1, {FLR_FINDING_CLOSING_TORN}},
        {"formatted over a log",
         [this] {
             craft(0, lh.start_time - 1000);
             craft(kSlots - 1, lh.start_time - 10);
         },
         FLR_LOG_OPEN, 0, {FLR_FINDING_EARLIER_ENTRIES_SEEN}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Card card = crafted(c.make);
        const flr_card_info i = info(card);
        EXPECT_EQ(i.status, FLR_OK);
        EXPECT_STREQ(i.problem, "");
        EXPECT_EQ(i.formatted, 1);
        EXPECT_EQ(i.device_size, kCardSize);
        EXPECT_EQ(i.state, c.state);
        EXPECT_EQ(i.closing_torn, c.closingTorn);
        EXPECT_EQ(i.geometry_derived, 1);
        EXPECT_EQ(i.record.ldi.le_total, kSlots);
        EXPECT_EQ(i.slots_on_device, kSlots);
        EXPECT_EQ(i.record.start_time, lh.start_time);
        if (c.state == FLR_LOG_CLOSED) {
            EXPECT_EQ(i.record.nr_entries, 3u);
            EXPECT_EQ(i.slots_read, 0u);  // a closed log's count is enough
        } else {
            EXPECT_GT(i.slots_read, 0u);
        }
        EXPECT_EQ(i.history_present, 0);
        EXPECT_EQ(card.codes(), c.findings);
    }
}

TEST_F(ReadoutInfo, EarlierEntriesSeenCarryTheirFigures) {
    craft(0, lh.start_time - 1000);
    const Card card = open();
    const flr_card_info i = info(card);
    EXPECT_EQ(i.earlier_entries_seen, 1u);
    ASSERT_EQ(flr_card_finding_count(card.card), 1u);
    const flr_finding *f = flr_card_finding(card.card, 0);
    EXPECT_EQ(f->count, 1u);
    EXPECT_EQ(f->value[0], int64_t{i.slots_read});
    EXPECT_STREQ(f->label, "warning");
    EXPECT_NE(std::string(f->text).find("flashlog export " + image + " OUTFILE --salvage"),
              std::string::npos)
        << f->text;
}

// The history header: absent, present and sound, damaged in its payload or in its length.
TEST_F(ReadoutInfo, HistoryRecord) {
    {
        writeHistory();
        const Card card = open();
        const flr_card_info i = info(card);
        EXPECT_EQ(i.history_present, 1);
        EXPECT_EQ(i.history_length_plausible, 1);
        EXPECT_EQ(i.history_checksum_ok, 1);
        EXPECT_GT(i.history_length, 0);
        EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{});
    }
    {
        fltest::incrementByte(image, historyAt() + FL_AH_HEADER_SIZE);
        const Card card = open();
        EXPECT_EQ(info(card).history_checksum_ok, 0);
        EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{FLR_FINDING_HISTORY_CHECKSUM});
    }
    {
        fltest::writeBytes(image, historyAt() + 12, {0xff, 0xff, 0xff, 0x7f});  // the length
        const Card card = open();
        EXPECT_EQ(info(card).history_length_plausible, 0);
        EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{FLR_FINDING_HISTORY_LENGTH});
    }
}

// No record to read by: the reason in the info and in the findings, and salvage named only
// where the card holds entry blocks.
TEST_F(ReadoutInfo, CardsWithoutAUsableRecord) {
    {
        fltest::makeSparseFile(image, kCardSize);  // never formatted, never written
        const Card card = open();
        const flr_card_info i = info(card);
        EXPECT_EQ(i.status, FLR_NOT_FORMATTED);
        EXPECT_EQ(i.formatted, 0);
        EXPECT_EQ(std::string(i.problem).rfind("not formatted: ", 0), 0u) << i.problem;
        EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{FLR_FINDING_NOT_FORMATTED});
        EXPECT_STREQ(flr_card_finding(card.card, 0)->subject, i.problem);
    }
    {
        format();
        for (uint32_t s = 0; s < 8; ++s) craft(s, lh.start_time + s);
        fltest::writeBytes(image, 0, Bytes(4, 0));  // the magic number
        const Card card = open();
        EXPECT_EQ(info(card).status, FLR_NOT_FORMATTED);
        EXPECT_EQ(card.codes(), (std::vector<flr_finding_code>{FLR_FINDING_NOT_FORMATTED,
                                                                FLR_FINDING_SALVAGE_POSSIBLE}));
        // Read for a new record: the same facts, without the probe for entry blocks.
        flr_card_info i{};
        ASSERT_EQ(flr_card_record_read(card.card, &i, nullptr), FLR_OK);
        EXPECT_EQ(i.status, FLR_NOT_FORMATTED);
        EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{FLR_FINDING_NOT_FORMATTED});
    }
    {
        format();
        logBookHousekeeping_s damaged = lh;
        damaged.ldi.le_total = 0;
        store(damaged);
        const Card card = open();
        const flr_card_info i = info(card);
        EXPECT_EQ(i.status, FLR_UNUSABLE_GEOMETRY);
        EXPECT_EQ(i.formatted, 1);
        EXPECT_EQ(i.stored_geometry.le_total, 0u);
        EXPECT_EQ(i.geometry_derived, 0);
        EXPECT_NE(std::string(i.problem).find("no entry slot"), std::string::npos) << i.problem;
        EXPECT_EQ(card.codes(), (std::vector<flr_finding_code>{FLR_FINDING_UNUSABLE_GEOMETRY,
                                                                FLR_FINDING_SALVAGE_POSSIBLE}));
    }
}

// Each read replaces the last one's findings; a card that is gone is a failure with the
// system's reason, and leaves no findings behind.
TEST_F(ReadoutInfo, FindingsAreTheLastReadsAndAVanishedCardFails) {
    const Card card = open();
    fltest::truncateTo(image, kCardSize / 2);
    EXPECT_EQ(info(card).device_smaller, 1);
    EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{FLR_FINDING_DEVICE_SMALLER});
    fltest::makeSparseFile(image, kCardSize);
    format();
    EXPECT_EQ(info(card).device_smaller, 0);
    EXPECT_EQ(card.codes(), std::vector<flr_finding_code>{});

    fltest::truncateTo(image, kCardSize / 2);
    ASSERT_EQ(flr_card_info_read(card.card, nullptr, nullptr), FLR_INVALID_ARGUMENT);
    ::unlink(image.c_str());
    flr_card_info i{};
    flr_error *e = nullptr;
    EXPECT_EQ(flr_card_info_read(card.card, &i, &e), FLR_CANNOT_OPEN);
    EXPECT_EQ(flr_error_status(e), FLR_CANNOT_OPEN);
    EXPECT_EQ(std::string(flr_error_message(e)), "cannot open " + image + ": No such file or directory");
    flr_error_free(e);
    EXPECT_EQ(flr_card_finding_count(card.card), 0u);
}

// A writer holds the card exclusively: a shared lock is refused beside it, unless the caller
// says it holds the card.
TEST_F(ReadoutInfo, ACallerThatHoldsTheCardTakesNoLock) {
    const auto writer = fltool::DeviceClaim::acquire(image, fltool::DeviceClaim::Mode::Write);
    ASSERT_TRUE(writer.held());
    flr_card *card = nullptr;
    flr_error *e = nullptr;
    EXPECT_EQ(flr_card_open(image.c_str(), nullptr, &card, &e), FLR_BUSY);
    EXPECT_EQ(card, nullptr);
    flr_error_free(e);
    const Card held = open(1);
    EXPECT_EQ(info(held).status, FLR_OK);
}

// What record and hours --set check before writing, and what record finds in its way.
TEST_F(ReadoutInfo, WriteCheck) {
    struct Case {
        const char *what;
        std::function<void()> make;
        flr_status status;
        int writable, continues, hasEntries;
        uint64_t afterCount;
    };
    const std::vector<Case> cases = {
        {"fresh", [] {}, FLR_OK, 1, 1, 0, 0},
        {"never closed",
         [this] {
             for (uint32_t s = 0; s < 3; ++s) craft(s, lh.start_time + 1 + s);
         },
         FLR_OK, 1, 1, 1, 0},
        {"closed with the count 0 beside entries",
         [this] {
             for (uint32_t s = 0; s < 4; ++s) craft(s, lh.start_time + 1 + s);
             closeLog(0);
         },
         FLR_OK, 1, 0, 0, 4},
        {"a geometry that is not the derived one",
         [this] {
             logBookHousekeeping_s damaged = lh;
             damaged.ldi.ah_startblock = 0;
             store(damaged);
         },
         FLR_OK, 0, 0, 0, 0},
        {"not formatted",
         [this] { fltest::writeBytes(image, 0, Bytes(4, 0)); }, FLR_NOT_FORMATTED,
         0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Card card = crafted(c.make);
        flr_card_info i{};
        flr_write_check w{};
        flr_error *e = nullptr;
        EXPECT_EQ(flr_card_write_check(card.card, &i, &w, &e), c.status);
        EXPECT_EQ(w.writable, c.writable);
        EXPECT_EQ(std::string(w.problem).empty(), c.writable == 1 || c.status != FLR_OK)
            << w.problem;
        if (c.status != FLR_OK) {
            EXPECT_STREQ(flr_error_message(e), i.problem);
        }
        flr_error_free(e);
        flr_recording_check r{};
        EXPECT_EQ(flr_card_recording_check(card.card, &r, nullptr),
                  c.status == FLR_OK ? FLR_OK : FLR_NOT_AVAILABLE);
        EXPECT_EQ(r.resume_continues, c.continues);
        EXPECT_EQ(r.resume_has_entries, c.hasEntries);
        EXPECT_EQ(r.resume_new_log_after_doubt, 0);
        EXPECT_EQ(r.entries_after_count, c.afterCount);
    }
}

// Entries that carry only the log's start second may be an earlier log's: the module's resume
// opens a new log after them, and the check says so beforehand.
TEST_F(ReadoutInfo, WriteCheckTellsAResumeThatOpensANewLog) {
    craft(0, lh.start_time);
    const Card card = open();
    flr_card_info i{};
    flr_write_check w{};
    ASSERT_EQ(flr_card_write_check(card.card, &i, &w, nullptr), FLR_OK);
    flr_recording_check r{};
    ASSERT_EQ(flr_card_recording_check(card.card, &r, nullptr), FLR_OK);
    EXPECT_EQ(r.resume_continues, 1);
    EXPECT_EQ(r.resume_new_log_after_doubt, 1);
}

}  // namespace
