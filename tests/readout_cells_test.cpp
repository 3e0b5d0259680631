// The read-out library's slot map in cells (flr_card_slot_cells): each cell's counts, worst
// status, entry numbers and times are those counted from the walk over every slot of the same
// scan, on crafted cards of every kind of slot, for cells that do and do not fall on the slot
// table's words, with the table in memory and in its scratch file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "readout.h"
#include "slot_table.h"
#include "test_support.h"

namespace {

// 3 MiB in blocks of 4096 bytes: 256 entry slots after the two reserved regions.
constexpr uint64_t kCardSize = 3u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 256;

bool operator==(const flr_slot_cell &a, const flr_slot_cell &b) {
    return a.first_slot == b.first_slot && a.slots == b.slots &&
           std::equal(a.count, a.count + FLR_CELL_STATUSES, b.count) && a.worst == b.worst &&
           a.first_entry == b.first_entry && a.last_entry == b.last_entry &&
           a.has_time == b.has_time && a.first_time == b.first_time &&
           a.last_time == b.last_time && a.has_length == b.has_length && a.length == b.length;
}

std::string text(const flr_slot_cell &c) {
    std::string s = "slot " + std::to_string(c.first_slot) + " +" + std::to_string(c.slots) +
                    " worst " + std::to_string(c.worst) + " counts";
    for (const uint64_t n : c.count) s += " " + std::to_string(n);
    s += " entries " + std::to_string(c.first_entry) + ".." + std::to_string(c.last_entry);
    if (c.has_time) s += " times " + std::to_string(c.first_time) + ".." + std::to_string(c.last_time);
    if (c.has_length) s += " length " + std::to_string(c.length);
    return s;
}

flr_cell_status statusOf(const flr_entry &e) {
    switch (e.status) {
        case FLR_ENTRY_SOUND:
            if (e.out_of_order) return FLR_CELL_OUT_OF_ORDER;
            return e.doubtful ? FLR_CELL_DOUBTFUL : FLR_CELL_THIS_LOG;
        case FLR_ENTRY_CHECKSUM_ERROR: return FLR_CELL_CHECKSUM_ERROR;
        case FLR_ENTRY_UNREADABLE: return FLR_CELL_UNREADABLE;
        case FLR_ENTRY_NEVER_WRITTEN: return FLR_CELL_NEVER_WRITTEN;
        case FLR_ENTRY_OTHER_LOG: return FLR_CELL_EARLIER_LOG;
        case FLR_ENTRY_NOT_READ: return FLR_CELL_NOT_READ;
    }
    return FLR_CELL_UNREADABLE;
}

// The cells counted from the plain walk over every slot of the card's last scan.
std::vector<flr_slot_cell> walkedCells(flr_card *card, uint32_t perCell) {
    flr_entries *walk = nullptr;
    EXPECT_EQ(flr_entries_open(card, FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_LAST_SCAN, &walk, nullptr),
              FLR_OK);
    std::vector<flr_slot_cell> cells((kSlots + perCell - 1) / perCell);
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i].first_slot = uint32_t(i * perCell);
        cells[i].slots = std::min(perCell, kSlots - cells[i].first_slot);
        cells[i].first_entry = cells[i].last_entry = FLR_NONE;
    }
    flr_entry e{};
    while (flr_entries_next(walk, &e, nullptr, 0, nullptr) == FLR_OK) {
        flr_slot_cell &c = cells.at(e.slot / perCell);
        ++c.count[statusOf(e)];
        if (e.number != FLR_NONE) {
            c.first_entry = c.first_entry == FLR_NONE ? e.number : std::min(c.first_entry, e.number);
            c.last_entry = c.last_entry == FLR_NONE ? e.number : std::max(c.last_entry, e.number);
        }
        if (e.has_time) {
            c.first_time = c.has_time ? std::min(c.first_time, e.time) : e.time;
            c.last_time = c.has_time ? std::max(c.last_time, e.time) : e.time;
            c.has_time = 1;
            if (c.slots == 1) {
                c.has_length = 1;
                c.length = e.length;
            }
        }
    }
    flr_entries_close(walk);
    // Damage before doubt before what is merely there.
    const flr_cell_status worstFirst[] = {FLR_CELL_UNREADABLE, FLR_CELL_CHECKSUM_ERROR,
                                          FLR_CELL_OUT_OF_ORDER, FLR_CELL_NOT_READ, FLR_CELL_DOUBTFUL,
                                          FLR_CELL_THIS_LOG, FLR_CELL_EARLIER_LOG};
    for (flr_slot_cell &c : cells) {
        c.worst = FLR_CELL_NEVER_WRITTEN;
        for (const flr_cell_status s : worstFirst)
            if (c.count[s] > 0) {
                c.worst = s;
                break;
            }
    }
    return cells;
}

class ReadoutCells : public fltest::FormattedCardTest {
protected:
    ReadoutCells() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}
    void TearDown() override {
        flr_card_close(card);
        flashlog::setSlotTableMemoryRecordsForTests(0);
    }

    // The layout's slots (up to 13: their payloads grow with the slot) as test_support.h says.
    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    // An entry at `t` in any slot, of a length that varies with the slot.
    void craft(uint32_t slot, myTime_t t) {
        fltest::craftEntry(image, ldi, slot, fltest::pattern(100 + slot % 13 * 300, slot), t);
    }
    void damage(uint32_t slot) { fltest::incrementByte(image, fltest::slotOffset(ldi, slot) + 1); }
    void closeLog(int count) {
        int rc = -1;
        fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, count); });
        ASSERT_EQ(rc, 0);
        fltest::endNotBefore(image, lh.start_time + 86400 * 2);
    }
    // Slots first .. last read as erased flash: every byte 0xFF.
    void erase(uint32_t first, uint32_t last) {
        for (uint32_t s = first; s <= last; ++s)
            fltest::writeBytes(image, fltest::slotOffset(ldi, s), fltest::Bytes(kBlockSize, 0xFF));
    }

    void verify() {
        flr_card_close(card);
        card = nullptr;
        ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
        flr_log_summary summary{};
        flr_error *error = nullptr;
        ASSERT_EQ(flr_card_verify(card, &summary, &error), FLR_OK) << flr_error_message(error);
    }
    std::vector<flr_slot_cell> cells(uint32_t perCell) {
        std::vector<flr_slot_cell> out(kSlots + 1);
        size_t count = 0;
        flr_error *error = nullptr;
        EXPECT_EQ(flr_card_slot_cells(card, perCell, out.data(), out.size(), &count, &error),
                  FLR_OK)
            << flr_error_message(error);
        EXPECT_EQ(error, nullptr);
        out.resize(std::min(count, out.size()));
        return out;
    }

    // Every kind of slot a card holds, on crafted cards.
    struct Case {
        const char *what;
        std::function<void()> craft;
    };
    std::vector<Case> craftedCards() {
        const myTime_t day = 86400;
        return {
            {"fresh", [] {}},
            {"erased flash among blank zeros", [&] { erase(30, 100); erase(200, 200); }},
            {"never closed, damaged, earlier and stray entries",
             [&] {
                 lay("0123d56..ooo.");
                 erase(8, 8);
                 craft(16, lh.start_time + 7);
                 craft(19, lh.start_time + 8);
                 damage(19);
             }},
            {"closed, a counted entry never written and one out of order",
             [&] { lay("01253.7...oo"); closeLog(8); }},
            {"never closed, a clock reset makes a doubtful end", [&] {
                 for (uint32_t n = 0; n < 5; ++n) craft(n, lh.start_time + n + (n >= 3 ? day : 0));
             }},
            {"never closed, wrapped, the newest entry torn", [&] {
                 for (uint32_t s = 0; s < kSlots; ++s)
                     craft(s, lh.start_time + (s < 70 ? 1000 + s : s));
                 damage(69);
             }},
            {"closed, wrapped, the device cut short", [&] {
                 for (uint32_t s = 0; s < kSlots; ++s) craft(s, lh.start_time + s);
                 closeLog(kSlots + 40);
                 fltest::truncateTo(image, fltest::slotOffset(ldi, kSlots - 20));
             }},
        };
    }

    // `check` on each crafted card once verified, with the slot table in memory and in its
    // scratch file.
    void onEveryCraftedCard(const std::function<void()> &check) {
        for (const size_t memoryRecords : {size_t{0}, size_t{3}}) {
            flashlog::setSlotTableMemoryRecordsForTests(memoryRecords);
            for (const Case &c : craftedCards()) {
                SCOPED_TRACE(std::string(c.what) + (memoryRecords ? ", scratch file" : ""));
                fltest::makeSparseFile(image, kCardSize);
                format();
                c.craft();
                verify();
                check();
            }
        }
    }

    flr_card *card = nullptr;
};

// Every kind of slot a card holds, counted alike by the cells and by the walk, for one slot a
// cell, cells that cross the slot table's words of 32 slots, and one cell for the whole area.
TEST_F(ReadoutCells, CellsAreThoseOfTheWalkOverEverySlot) {
    onEveryCraftedCard([&] {
        for (const uint32_t perCell : {1u, 3u, 32u, 33u, 100u, kSlots, kSlots + 9}) {
            SCOPED_TRACE(std::to_string(perCell) + " slots a cell");
            const auto expected = walkedCells(card, perCell);
            const auto got = cells(perCell);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_TRUE(got[i] == expected[i])
                    << "cell " << i << "\n got " << text(got[i]) << "\nwalk " << text(expected[i]);
        }
    });
}

// The statuses and numbers themselves, on one card: the walk and the cells could agree and both
// be wrong.
TEST_F(ReadoutCells, ACellShowsItsWorstStatusAndItsEntries) {
    lay("0123d5..oo");
    erase(40, 63);
    verify();
    const auto got = cells(4);
    ASSERT_EQ(got.size(), kSlots / 4);
    const auto counts = [](const flr_slot_cell &c) {
        return std::vector<uint64_t>(c.count, c.count + FLR_CELL_STATUSES);
    };
    // Slots 0-3 this log's, 4 damaged, 5 the log's, 6-7 blank, 8-9 an earlier log's.
    EXPECT_EQ(got[0].worst, FLR_CELL_THIS_LOG);
    EXPECT_EQ(counts(got[0]), (std::vector<uint64_t>{4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[0].first_entry, 0u);
    EXPECT_EQ(got[0].last_entry, 3u);
    EXPECT_TRUE(got[0].has_time);
    EXPECT_EQ(got[0].first_time, lh.start_time);
    EXPECT_EQ(got[0].last_time, lh.start_time + 3);
    EXPECT_FALSE(got[0].has_length);
    EXPECT_EQ(got[1].worst, FLR_CELL_CHECKSUM_ERROR);
    EXPECT_EQ(counts(got[1]), (std::vector<uint64_t>{1, 0, 1, 0, 2, 0, 0, 0}));
    EXPECT_EQ(got[1].first_entry, 4u);
    EXPECT_EQ(got[1].last_entry, 5u);
    EXPECT_EQ(got[2].worst, FLR_CELL_EARLIER_LOG);
    EXPECT_EQ(counts(got[2]), (std::vector<uint64_t>{0, 2, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(got[2].first_entry, FLR_NONE);
    EXPECT_EQ(got[2].first_time, lh.start_time - 100);
    for (size_t i = 3; i < got.size(); ++i) {
        EXPECT_EQ(got[i].worst, FLR_CELL_NEVER_WRITTEN) << i;
        EXPECT_EQ(got[i].count[FLR_CELL_NEVER_WRITTEN], 4u) << i;
        EXPECT_FALSE(got[i].has_time) << i;
    }
    // A cell of one slot tells its entry's length.
    const auto one = cells(1);
    EXPECT_TRUE(one[5].has_length);
    EXPECT_EQ(one[5].length, fltest::slotPayload(5).size());
}

// Fewer cells asked for than there are: those first ones, and the count of all; the errors.
TEST_F(ReadoutCells, FirstCellsTheCountAndTheRefusals) {
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
    flr_slot_cell few[2]{};
    size_t count = 0;
    flr_error *error = nullptr;
    EXPECT_EQ(flr_card_slot_cells(card, 8, few, 2, &count, &error), FLR_NOT_AVAILABLE);
    flr_error_free(error);
    EXPECT_EQ(flr_card_slot_cells(nullptr, 8, few, 2, &count, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_card_slot_cells(card, 8, nullptr, 2, &count, nullptr), FLR_INVALID_ARGUMENT);

    lay("0123");
    closeLog(4);
    verify();
    EXPECT_EQ(flr_card_slot_cells(card, 8, few, 2, &count, nullptr), FLR_OK);
    EXPECT_EQ(count, kSlots / 8);
    EXPECT_EQ(few[0].count[FLR_CELL_THIS_LOG], 4u);
    EXPECT_EQ(few[1].first_slot, 8u);
    EXPECT_EQ(flr_card_slot_cells(card, 0, nullptr, 0, &count, nullptr), FLR_OK);
    EXPECT_EQ(count, size_t{kSlots});  // 0 slots a cell counts as 1

    // A closed log's walk of its entries reads only its own slots: no map of the rest.
    flr_entries *walk = nullptr;
    ASSERT_EQ(flr_entries_open(card, 0, &walk, nullptr), FLR_OK);
    flr_entries_close(walk);
    EXPECT_EQ(flr_card_slot_cells(card, 8, few, 2, &count, &error), FLR_NOT_AVAILABLE);
    EXPECT_NE(error, nullptr);
    flr_error_free(error);
}

// ---- The log's rows in batches, and with the cells in one sweep ---------------------------

bool operator==(const flr_entry &a, const flr_entry &b) {
    return a.number == b.number && a.slot == b.slot && a.status == b.status &&
           a.has_time == b.has_time && a.time == b.time && a.length == b.length &&
           a.out_of_order == b.out_of_order && a.doubtful == b.doubtful &&
           a.torn_newest == b.torn_newest && a.has_payload == b.has_payload;
}

std::string text(const flr_entry &e) {
    return "entry " + std::to_string(e.number) + " slot " + std::to_string(e.slot) + " status " +
           std::to_string(e.status) + " time " + std::to_string(e.has_time) + ":" +
           std::to_string(e.time) + " length " + std::to_string(e.length) + " flags " +
           std::to_string(e.out_of_order) + std::to_string(e.doubtful) +
           std::to_string(e.torn_newest) + std::to_string(e.has_payload);
}

// A walk over the current log's entries of the card's last scan.
flr_entries *lastScanWalk(flr_card *card) {
    flr_entries *walk = nullptr;
    EXPECT_EQ(flr_entries_open(card, FLR_ENTRIES_LAST_SCAN, &walk, nullptr), FLR_OK);
    return walk;
}

std::vector<flr_entry> rowsOneByOne(flr_card *card) {
    flr_entries *walk = lastScanWalk(card);
    std::vector<flr_entry> rows;
    for (flr_entry e{}; flr_entries_next(walk, &e, nullptr, 0, nullptr) == FLR_OK;) rows.push_back(e);
    flr_entries_close(walk);
    return rows;
}

std::vector<flr_entry> rowsInBatches(flr_card *card, size_t max) {
    flr_entries *walk = lastScanWalk(card);
    std::vector<flr_entry> rows, batch(max);
    size_t got = 0;
    flr_status s;
    while ((s = flr_entries_next_batch(walk, batch.data(), max, &got, nullptr)) == FLR_OK) {
        EXPECT_GE(got, 1u);
        EXPECT_LE(got, max);
        rows.insert(rows.end(), batch.begin(), batch.begin() + got);
    }
    EXPECT_EQ(s, FLR_NOT_AVAILABLE);
    EXPECT_EQ(got, 0u);
    // The end stays the end.
    EXPECT_EQ(flr_entries_next_batch(walk, batch.data(), max, &got, nullptr), FLR_NOT_AVAILABLE);
    flr_entries_close(walk);
    return rows;
}

int appendRows(void *context, const flr_entry *rows, size_t count) {
    auto &all = *static_cast<std::vector<flr_entry> *>(context);
    EXPECT_GE(count, 1u);
    all.insert(all.end(), rows, rows + count);
    return 0;
}

void expectSameRows(const std::vector<flr_entry> &got, const std::vector<flr_entry> &expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i])
            << "row " << i << "\n got " << text(got[i]) << "\nwant " << text(expected[i]);
}

// The batches and the sweep with the cells give the rows flr_entries_next gives, in its order,
// and the sweep's cells are flr_card_slot_cells's, on every crafted card, with the slot table
// in memory and in its scratch file.
TEST_F(ReadoutCells, BatchesAndTheSweepGiveTheWalksRows) {
    onEveryCraftedCard([&] {
        const auto expected = rowsOneByOne(card);
        for (const size_t max : {size_t{1}, size_t{7}, size_t{kSlots * 2}}) {
            SCOPED_TRACE(std::to_string(max) + " rows a batch");
            expectSameRows(rowsInBatches(card, max), expected);
        }
        for (const uint32_t perCell : {1u, 33u, kSlots}) {
            SCOPED_TRACE(std::to_string(perCell) + " slots a cell");
            std::vector<flr_entry> rows;
            std::vector<flr_slot_cell> swept(kSlots + 1);
            size_t count = 0;
            flr_error *error = nullptr;
            ASSERT_EQ(flr_card_slot_cells_entries(card, perCell, swept.data(), swept.size(),
                                                  &count, appendRows, &rows, &error),
                      FLR_OK)
                << flr_error_message(error);
            expectSameRows(rows, expected);
            const auto plain = cells(perCell);
            ASSERT_EQ(count, plain.size());
            for (size_t i = 0; i < plain.size(); ++i)
                EXPECT_TRUE(swept[i] == plain[i])
                    << "cell " << i << "\n got " << text(swept[i]) << "\nwant " << text(plain[i]);
        }
    });
}

// A card of more rows than the sweep hands over at a time: every row once, in order, and a
// function that stops is not called again.
class ReadoutCellsBatches : public fltest::FormattedCardTest {
protected:
    static constexpr uint32_t kManySlots = 3000;
    ReadoutCellsBatches() : FormattedCardTest((4096 + kManySlots) * uint64_t{512}, 512, kManySlots) {}
    void TearDown() override { flr_card_close(card); }
    flr_card *card = nullptr;
};

TEST_F(ReadoutCellsBatches, EveryRowOnceAndAStopIsFinal) {
    // The last slot left blank: a ring not yet wrapped, whose entries have their numbers.
    const uint32_t entries = kManySlots - 1;
    for (uint32_t s = 0; s < entries; ++s)
        fltest::craftEntry(image, ldi, s, fltest::pattern(1 + s % 400, s), lh.start_time + s);
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
    flr_log_summary summary{};
    ASSERT_EQ(flr_card_verify(card, &summary, nullptr), FLR_OK);

    std::vector<flr_entry> rows;
    std::vector<flr_slot_cell> cells(1);
    size_t count = 0;
    ASSERT_EQ(flr_card_slot_cells_entries(card, kManySlots, cells.data(), 1, &count, appendRows,
                                          &rows, nullptr),
              FLR_OK);
    ASSERT_EQ(rows.size(), size_t{entries});
    for (uint32_t s = 0; s < entries; ++s) {
        EXPECT_EQ(rows[s].slot, s);
        EXPECT_EQ(rows[s].number, s);
        EXPECT_EQ(rows[s].length, 1 + s % 400);
    }
    EXPECT_EQ(cells[0].count[FLR_CELL_THIS_LOG], uint64_t{entries});
    EXPECT_EQ(cells[0].count[FLR_CELL_NEVER_WRITTEN], 1u);

    struct Stop {
        size_t calls = 0;
    } stop;
    const auto stopAtFirst = [](void *context, const flr_entry *, size_t) -> int {
        ++static_cast<Stop *>(context)->calls;
        return 1;
    };
    flr_error *error = nullptr;
    EXPECT_EQ(flr_card_slot_cells_entries(card, kManySlots, cells.data(), 1, &count, stopAtFirst,
                                          &stop, &error),
              FLR_STOPPED);
    EXPECT_EQ(stop.calls, 1u);
    flr_error_free(error);
}

// What the batches and the sweep refuse.
TEST_F(ReadoutCells, TheBatchesAndTheSweepRefuse) {
    flr_entry rows[4]{};
    size_t got = 9;
    flr_slot_cell few[2]{};
    size_t count = 0;
    std::vector<flr_entry> swept;
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
    flr_error *error = nullptr;
    // No scan yet: no cells and no row.
    EXPECT_EQ(flr_card_slot_cells_entries(card, 8, few, 2, &count, appendRows, &swept, &error),
              FLR_NOT_AVAILABLE);
    flr_error_free(error);
    EXPECT_EQ(flr_entries_next_batch(nullptr, rows, 4, &got, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(got, 0u);

    lay("0123");
    closeLog(4);
    verify();
    EXPECT_EQ(flr_card_slot_cells_entries(card, 8, few, 2, &count, nullptr, nullptr, nullptr),
              FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_card_slot_cells_entries(card, 8, nullptr, 2, &count, appendRows, &swept, nullptr),
              FLR_INVALID_ARGUMENT);
    EXPECT_TRUE(swept.empty());
    flr_entries *walk = lastScanWalk(card);
    EXPECT_EQ(flr_entries_next_batch(walk, rows, 0, &got, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_entries_next_batch(walk, nullptr, 4, &got, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_entries_next_batch(walk, rows, 4, nullptr, nullptr), FLR_INVALID_ARGUMENT);
    flr_entries_close(walk);
    // A walk that reads payloads hands its rows out one at a time, each with its block.
    for (const unsigned flags : {unsigned{FLR_ENTRIES_PAYLOADS}, unsigned{FLR_ENTRIES_STREAM}}) {
        ASSERT_EQ(flr_entries_open(card, flags, &walk, nullptr), FLR_OK);
        EXPECT_EQ(flr_entries_next_batch(walk, rows, 4, &got, &error), FLR_INVALID_ARGUMENT);
        EXPECT_NE(error, nullptr);
        flr_error_free(error);
        flr_entries_close(walk);
    }
    // A closed log's walk of its entries reads only its own slots: no cells, and so no row.
    ASSERT_EQ(flr_entries_open(card, 0, &walk, nullptr), FLR_OK);
    flr_entries_close(walk);
    EXPECT_EQ(flr_card_slot_cells_entries(card, 8, few, 2, &count, appendRows, &swept, &error),
              FLR_NOT_AVAILABLE);
    flr_error_free(error);
    EXPECT_TRUE(swept.empty());
}

}  // namespace
