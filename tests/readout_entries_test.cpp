// The read-out library's walk over a card's entries (readout.h, flr_entries_*): the current log
// oldest first or every slot, the flags of a doubtful part and a torn newest entry, and the
// payloads read again from the card, on small crafted cards.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "readout.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

// 3 MiB in blocks of 4096 bytes: 256 entry slots after the two reserved regions.
constexpr uint64_t kCardSize = 3u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 256;

// One row as the walk gave it, with its payload where it read one.
struct Walked {
    flr_entry entry;
    Bytes payload;
};

class ReadoutEntries : public fltest::FormattedCardTest {
protected:
    ReadoutEntries() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}
    void TearDown() override {
        flr_entries_close(walk);
        flr_card_close(card);
    }

    myTime_t start() const { return lh.start_time; }
    // Entry n of log `log`: lengths and contents differ between entries and between logs.
    static Bytes payload(uint32_t log, uint64_t n) {
        return fltest::pattern(100 + (n % 50) * 70, log * 100000 + uint32_t(n));
    }
    void craft(uint32_t log, uint64_t n, myTime_t t) {
        fltest::craftEntry(image, ldi, uint32_t(n % kSlots), payload(log, n), t);
        latest_ = std::max(latest_, t);
    }
    // Log 0's entries first .. last, one a second from the log's start on.
    void craftRun(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) craft(0, n, start() + myTime_t(n));
    }
    void closeLog(int count) {
        int rc = -1;
        fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, count); });
        ASSERT_EQ(rc, 0);
        fltest::endNotBefore(image, latest_);
    }
    void damage(uint32_t slot) { fltest::incrementByte(image, fltest::slotOffset(ldi, slot) + 10); }

    // Opens the card and the walk with `flags`.
    void open(unsigned flags) {
        ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
        flr_error *error = nullptr;
        ASSERT_EQ(flr_entries_open(card, flags, &walk, &error), FLR_OK)
            << flr_error_message(error);
        EXPECT_EQ(error, nullptr);
    }
    // The next row; false at the end (which must come without an error object).
    bool next(Walked &w) {
        w.payload.assign(buffer.size(), 0);
        flr_error *error = nullptr;
        const flr_status s = flr_entries_next(walk, &w.entry, w.payload.data(), w.payload.size(),
                                              &error);
        EXPECT_EQ(error, nullptr) << flr_error_message(error);
        flr_error_free(error);
        EXPECT_TRUE(s == FLR_OK || s == FLR_NOT_AVAILABLE) << flr_status_name(s);
        w.payload.resize(w.entry.has_payload ? w.entry.length : 0);
        return s == FLR_OK;
    }
    std::vector<Walked> walkAll(unsigned flags) {
        open(flags);
        std::vector<Walked> rows;
        Walked w{};
        while (next(w)) rows.push_back(w);
        EXPECT_FALSE(next(w));  // the end stays the end
        return rows;
    }

    flr_card *card = nullptr;
    flr_entries *walk = nullptr;
    Bytes buffer = Bytes(kBlockSize - 32);  // the card's entry capacity

private:
    myTime_t latest_ = 0;
};

// The current log oldest first, each sound entry with the payload that was written, whatever
// the log's state and wherever its ring starts.
TEST_F(ReadoutEntries, TheLogsEntriesComeOldestFirstWithTheirPayloads) {
    const struct Case {
        const char *what;
        uint64_t written;  // entries 0 .. written-1 crafted
        int closeCount;    // -1: left open (never closed)
        uint64_t first;    // the oldest entry on the card
        bool numbered;     // the entry numbers are known
    } cases[] = {
        {"closed", 5, 5, 0, true},
        {"never closed", 7, -1, 0, true},
        {"closed, wrapped", kSlots + 3, kSlots + 3, 3, true},
        {"never closed, wrapped", kSlots + 3, -1, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format();
        craftRun(0, c.written - 1);
        if (c.closeCount >= 0) closeLog(c.closeCount);
        const int descriptors = fltest::openDescriptors();
        const auto rows = walkAll(FLR_ENTRIES_PAYLOADS);
        ASSERT_EQ(rows.size(), c.written - c.first);
        for (size_t i = 0; i < rows.size(); ++i) {
            const uint64_t n = c.first + i;
            const flr_entry &e = rows[i].entry;
            EXPECT_EQ(e.number, c.numbered ? n : FLR_NONE) << i;
            EXPECT_EQ(e.slot, n % kSlots);
            EXPECT_EQ(e.status, FLR_ENTRY_SOUND);
            EXPECT_TRUE(e.has_time && e.has_payload);
            EXPECT_EQ(e.time, start() + myTime_t(n));
            EXPECT_EQ(e.length, payload(0, n).size());
            EXPECT_EQ(rows[i].payload, payload(0, n)) << i;
            EXPECT_FALSE(e.out_of_order || e.doubtful || e.torn_newest);
        }
        // The scan's summary stays with the card; closing the walk gives its descriptor back.
        flr_log_summary summary{};
        ASSERT_EQ(flr_card_summary(card, &summary, nullptr), FLR_OK);
        EXPECT_EQ(summary.sound_entries, rows.size());
        flr_entries_close(walk);
        walk = nullptr;
        flr_card_close(card);
        card = nullptr;
        EXPECT_EQ(fltest::openDescriptors(), descriptors);
    }
}

// Every slot of the log area once, in slot order: the log's entries, an earlier log's beyond
// them with their payloads, a damaged entry without time, length or payload, blank slots.
TEST_F(ReadoutEntries, AllSlotsGivesEverySlotOnceInSlotOrder) {
    for (uint64_t n = 0; n < 10; ++n) craft(1, n, start() - 1000 + myTime_t(n));
    craftRun(0, 4);
    damage(2);
    closeLog(5);
    open(FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_PAYLOADS);
    flr_entries_info info{};
    ASSERT_EQ(flr_entries_get_info(walk, &info, nullptr), FLR_OK);
    EXPECT_EQ(info.rows, kSlots);
    EXPECT_EQ(info.slots, kSlots);
    EXPECT_EQ(info.entry_capacity, buffer.size());
    EXPECT_EQ(info.geometry.bs, kBlockSize);
    Walked w{};
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(next(w));
        EXPECT_EQ(w.entry.slot, slot);
        if (slot == 2) {
            EXPECT_EQ(w.entry.status, FLR_ENTRY_CHECKSUM_ERROR);
            EXPECT_EQ(w.entry.number, 2u);
            EXPECT_FALSE(w.entry.has_time || w.entry.has_payload);
        } else if (slot < 5) {
            EXPECT_EQ(w.entry.status, FLR_ENTRY_SOUND);
            EXPECT_EQ(w.entry.number, slot);
            EXPECT_EQ(w.payload, payload(0, slot));
        } else if (slot < 10) {
            EXPECT_EQ(w.entry.status, FLR_ENTRY_OTHER_LOG);
            EXPECT_EQ(w.entry.number, FLR_NONE);
            EXPECT_EQ(w.entry.time, start() - 1000 + slot);
            EXPECT_EQ(w.payload, payload(1, slot));
        } else {
            EXPECT_EQ(w.entry.status, FLR_ENTRY_NEVER_WRITTEN);
            EXPECT_FALSE(w.entry.has_time || w.entry.has_payload);
        }
    }
    EXPECT_FALSE(next(w));
}

// The rows of a log never closed carry the scan's doubts: the part after a clock reset may be
// an earlier log's, a damaged slot after the last entry is the torn newest one.
TEST_F(ReadoutEntries, RowsCarryTheDoubtfulPartAndTheTornNewestEntry) {
    const struct Case {
        const char *what;
        bool clockReset;  // entries 3 and 4 a day after 0 .. 2
        bool tornNewest;  // entry 4 damaged
        std::vector<int> doubtful, torn;
    } cases[] = {
        {"clock reset", true, false, {0, 0, 0, 1, 1}, {0, 0, 0, 0, 0}},
        {"torn newest", false, true, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format();
        for (uint64_t n = 0; n < 5; ++n)
            craft(0, n, start() + myTime_t(n) + (c.clockReset && n >= 3 ? 86400 : 0));
        if (c.tornNewest) damage(4);
        const auto rows = walkAll(0);
        ASSERT_EQ(rows.size(), 5u);
        std::vector<int> doubtful, torn;
        for (const Walked &w : rows) {
            doubtful.push_back(w.entry.doubtful);
            torn.push_back(w.entry.torn_newest);
            EXPECT_FALSE(w.entry.has_payload);  // not asked for
        }
        EXPECT_EQ(doubtful, c.doubtful);
        EXPECT_EQ(torn, c.torn);
        EXPECT_EQ(rows[4].entry.status, c.tornNewest ? FLR_ENTRY_CHECKSUM_ERROR : FLR_ENTRY_SOUND);
        flr_entries_close(walk);
        walk = nullptr;
        flr_card_close(card);
        card = nullptr;
    }
}

// A slot that changed between the scan and the reading of its payload gives no data: another
// entry written over it or damage is a checksum error, a slot no longer on the device
// unreadable; the entries that did not change still come with their payloads.
TEST_F(ReadoutEntries, AnEntryChangedSinceTheScanGivesNoData) {
    craftRun(0, 5);
    closeLog(6);
    open(FLR_ENTRIES_PAYLOADS);
    fltest::craftEntry(image, ldi, 1, payload(7, 2), start() + 1);  // same time, other entry
    damage(2);
    fltest::truncateTo(image, fltest::slotOffset(ldi, 5) + 100);
    const flr_entry_status expected[] = {FLR_ENTRY_SOUND,          FLR_ENTRY_CHECKSUM_ERROR,
                                         FLR_ENTRY_CHECKSUM_ERROR, FLR_ENTRY_SOUND,
                                         FLR_ENTRY_SOUND,          FLR_ENTRY_UNREADABLE};
    Walked w{};
    for (uint32_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(next(w));
        EXPECT_EQ(w.entry.number, n);
        EXPECT_EQ(w.entry.status, expected[n]);
        const bool sound = expected[n] == FLR_ENTRY_SOUND;
        EXPECT_EQ(w.entry.has_payload, sound);
        EXPECT_EQ(w.entry.has_time, sound);
        EXPECT_EQ(w.payload, sound ? payload(0, n) : Bytes());
    }
    EXPECT_FALSE(next(w));
}

// The walk's refusals: no payload buffer or one smaller than an entry (the row is not used up:
// the next call with a buffer gets it), unknown flags, a card without a log.
TEST_F(ReadoutEntries, RefusesWhatItCannotUse) {
    craftRun(0, 1);
    closeLog(2);
    open(FLR_ENTRIES_PAYLOADS);
    flr_entry e{};
    for (const size_t size : {size_t{0}, buffer.size() - 1}) {
        flr_error *error = nullptr;
        EXPECT_EQ(flr_entries_next(walk, &e, size == 0 ? nullptr : buffer.data(), size, &error),
                  FLR_INVALID_ARGUMENT);
        EXPECT_EQ(flr_error_status(error), FLR_INVALID_ARGUMENT);
        EXPECT_THAT(flr_error_message(error), ::testing::HasSubstr("4064 bytes"));
        flr_error_free(error);
    }
    ASSERT_EQ(flr_entries_next(walk, &e, buffer.data(), buffer.size(), nullptr), FLR_OK);
    EXPECT_EQ(e.number, 0u);
    EXPECT_EQ(flr_entries_next(walk, nullptr, buffer.data(), buffer.size(), nullptr),
              FLR_INVALID_ARGUMENT);

    flr_entries *other = nullptr;
    EXPECT_EQ(flr_entries_open(card, 1u << 30, &other, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_entries_open(nullptr, 0, &other, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);

    flr_entries_close(walk);
    walk = nullptr;
    fltest::writeBytes(image, 0, Bytes(4, 0));  // no record: no log to walk
    flr_error *error = nullptr;
    EXPECT_EQ(flr_entries_open(card, 0, &other, &error), FLR_NOT_FORMATTED);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(flr_error_status(error), FLR_NOT_FORMATTED);
    flr_error_free(error);
    ASSERT_GE(flr_card_finding_count(card), 1u);
    EXPECT_EQ(flr_card_finding(card, 0)->code, FLR_FINDING_NOT_FORMATTED);
}

// ---- walking the last scan again ----------------------------------------------------------

// FLR_ENTRIES_LAST_SCAN gives the rows of the scan the handle made, not of the card as it is now
// (a slot damaged since still reads sound, nothing is read), keeps that scan's findings, and is
// refused before any scan and, over every slot, after a scan of a closed log's own slots only.
TEST_F(ReadoutEntries, TheLastScanIsWalkedAgainWithoutReading) {
    craftRun(0, 5);
    closeLog(6);
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
    flr_error *error = nullptr;
    EXPECT_EQ(flr_entries_open(card, FLR_ENTRIES_LAST_SCAN, &walk, &error), FLR_NOT_AVAILABLE);
    EXPECT_EQ(flr_error_status(error), FLR_NOT_AVAILABLE);
    flr_error_free(error);

    flr_entries_close(walk);
    walk = nullptr;
    ASSERT_EQ(flr_entries_open(card, 0, &walk, nullptr), FLR_OK);  // the log's own slots only
    flr_entries_close(walk);
    walk = nullptr;
    EXPECT_EQ(flr_entries_open(card, FLR_ENTRIES_LAST_SCAN | FLR_ENTRIES_ALL_SLOTS, &walk, nullptr),
              FLR_NOT_AVAILABLE);

    flr_log_summary summary{};
    ASSERT_EQ(flr_card_verify(card, &summary, nullptr), FLR_OK);
    const size_t findings = flr_card_finding_count(card);
    damage(3);
    for (const unsigned flags : {0u, unsigned{FLR_ENTRIES_ALL_SLOTS}}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(flr_entries_open(card, FLR_ENTRIES_LAST_SCAN | flags, &walk, nullptr), FLR_OK);
        std::vector<Walked> rows;
        for (Walked w{}; next(w);) rows.push_back(w);
        ASSERT_EQ(rows.size(), flags == 0 ? 6u : kSlots);
        EXPECT_EQ(rows[3].entry.status, FLR_ENTRY_SOUND);
        EXPECT_EQ(rows[3].entry.length, payload(0, 3).size());
        EXPECT_EQ(flr_card_finding_count(card), findings);
        flr_entries_close(walk);
        walk = nullptr;
    }
    ASSERT_EQ(flr_card_summary(card, &summary, nullptr), FLR_OK);
    EXPECT_TRUE(summary.sound);
}

}  // namespace
