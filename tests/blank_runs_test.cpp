// Blank slots recorded in bulk: a piece of the pass read blank throughout is recorded as a run,
// a word of the slot table's codes at a time, and the scan, the map, the export, the salvage's
// runs and counts, the hooks, the progress and the blocks read are what reading it slot by slot
// gives, wherever a written slot breaks the blank run (a piece's first, last or middle slot)
// and whichever fill the blank blocks have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "closed_log_rows.h"
#include "fault_support.h"
#include "list_rows.h"
#include "open_log_core.h"
#include "log_scan.h"
#include "salvage.h"
#include "scan_digest.h"
#include "slot_table.h"
#include "test_support.h"

namespace {

using flashlog::Slot;
using flashlog::SlotState;
using flashlog::SlotTable;

Slot blank(bool ones) {
    Slot s;
    s.state = SlotState::Blank;
    s.nbytes = ones ? 0xFFFFFFFFu : 0;
    s.timestamp = ones ? static_cast<myTime_t>(~uint64_t{0}) : 0;
    return s;
}

// Every slot of the table as text: what a run recorded must read back as.
std::string tableText(const SlotTable &t) {
    std::string text;
    for (uint32_t s = 0; s < t.size(); ++s) {
        const Slot slot = t[s];
        text += std::to_string(s) + (t.wasRead(s) ? " read " : " not read ") +
                std::to_string(int(slot.state)) + " " + std::to_string(slot.nbytes) + " " +
                std::to_string(slot.timestamp) + "\n";
    }
    return text;
}

// Runs inside one word of codes, across words, of whole words, empty: the table reads as if
// each slot had been recorded on its own, and the slots around the run stay not read.
TEST(BlankRuns, ARunReadsBackAsItsSlotsRecordedOneByOne) {
    struct Run {
        uint32_t first, count;
    };
    const Run runs[] = {{3, 7}, {30, 5}, {0, 64}, {32, 32}, {5, 90}, {99, 1}, {40, 0}};
    for (const bool ones : {false, true}) {
        for (const Run &run : runs) {
            SCOPED_TRACE("first " + std::to_string(run.first) + ", count " +
                         std::to_string(run.count) + (ones ? ", 0xFF" : ", 0x00"));
            SlotTable bulk, single;
            bulk.assign(100);
            single.assign(100);
            ASSERT_TRUE(bulk.setBlankRun(run.first, run.count, blank(ones)));
            for (uint32_t s = run.first; s < run.first + run.count; ++s)
                single.set(s, blank(ones));
            EXPECT_EQ(tableText(bulk), tableText(single));
            EXPECT_EQ(bulk.blankRun(run.first, 100), run.count);
        }
    }
}

// A run over a slot already read, beyond the table, or of a slot that is not blank records
// nothing: each slot is recorded once, and only blank slots go by the codes alone.
TEST(BlankRuns, ARunThatCannotBeRecordedWholeRecordsNothing) {
    SlotTable t;
    t.assign(100);
    Slot sound;
    sound.state = SlotState::Sound;
    sound.nbytes = 10;
    sound.timestamp = 5;
    t.set(50, sound);
    const std::string before = tableText(t);
    Slot blankWithFields = blank(false);
    blankWithFields.timestamp = 7;  // not a blank block's fields
    EXPECT_FALSE(t.setBlankRun(10, 41, blank(false)));  // its last slot was read
    EXPECT_FALSE(t.setBlankRun(50, 3, blank(true)));    // its first
    EXPECT_FALSE(t.setBlankRun(90, 11, blank(false)));  // beyond the table
    EXPECT_FALSE(t.setBlankRun(0, 5, sound));
    EXPECT_FALSE(t.setBlankRun(0, 5, blankWithFields));
    EXPECT_EQ(tableText(t), before);
}

// Blocks that hold fltest::slotPayload() of every slot; housekeeping and history regions of
// 1 MiB each, then the slots.
constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kSlots = 24;
constexpr uint32_t kPiece = 6;  // pieces of slots 0-5, 6-11, 12-17, 18-23
constexpr uint64_t kCardSize = (256 + kSlots) * uint64_t{kBlockSize};

struct Layout {
    const char *name;
    const char *slots;  // as fltest::layEntries: '.' blank, 'o' an older log's, 'd' damaged
    int lastByteChanged = -1;  // a blank slot whose last byte alone differs (damaged)
    uint32_t closedWith = 0;   // the log closed with this count (0: left open)
};

const Layout kLayouts[] = {
    {"fresh", "........................"},
    {"written slot first in a piece", "......o................."},
    {"written slot last in a piece", "...........o............"},
    {"written slot inside a piece", "..............d........."},
    {"one byte at a piece's end", "........................", 17},
    {"a log ending inside a piece", "0123456................."},
    {"a log past blank pieces", "012345............6....."},
    {"a log round the ring's end", "6789............012345.."},
    {"a closed log before blank pieces", "0123456.................", -1, 7},
};

// The slot map of groups of `n` slots from the map of single slots: the worst mark of each
// group ('!' before '?', '#', 'o' and '.').
std::string grouped(const std::string &map, size_t n) {
    const std::string ranks = ".o#?!";
    std::string out;
    for (size_t first = 0; first < map.size(); first += n) {
        char mark = '.';
        for (size_t i = first; i < std::min(map.size(), first + n); ++i)
            if (ranks.find(map[i]) > ranks.find(mark)) mark = map[i];
        out += mark;
    }
    return out;
}

class BlankPieces : public fltest::ImageTest,
                    public ::testing::WithParamInterface<std::tuple<Layout, bool>> {
protected:
    void SetUp() override {
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        ASSERT_EQ(+lh.ldi.le_total, kSlots);
        if (std::get<1>(GetParam()))  // erased flash
            fltest::writeBytes(image, fltest::slotOffset(lh.ldi, 0),
                               fltest::Bytes(size_t{kSlots} * kBlockSize, 0xFF));
        const Layout &layout = std::get<0>(GetParam());
        fltest::layEntries(image, lh, layout.slots);
        if (layout.lastByteChanged >= 0)
            fltest::incrementByte(
                image, fltest::slotOffset(lh.ldi, uint32_t(layout.lastByteChanged)) + kBlockSize - 1);
        if (layout.closedWith > 0) {
            int closed = -1;
            fltest::withoutStdout(
                [&] { closed = shutdownFlashLogger(image.c_str(), &lh.ldi, layout.closedWith); });
            ASSERT_EQ(closed, 0);
        }
    }

    struct Outcome {
        std::string scan, map, exportScan;
        std::vector<std::string> groupedMaps;  // of 2, 5 and all 24 slots a mark
        fltest::Bytes exported;
        std::vector<uint32_t> areaSlots;  // the area hook's slots, in order
        std::vector<uint64_t> progress;   // the bytes done, as the scan and the salvage tell them
        uint64_t blocksRead = 0;
        std::string salvaged;
    };
    Outcome run(unsigned threads) {
        Outcome o;
        flashlog::ScanOptions options;
        options.threads = threads;
        options.areaRead = [&o](uint32_t slot, const unsigned char *, size_t size) {
            if (size == kBlockSize) o.areaSlots.push_back(slot);
        };
        options.progress = [&o](uint64_t done, uint64_t) { o.progress.push_back(done); };
        const flashlog::ScanResult scan = flashlog::scanLog(image, options);
        o.scan = fltest::scanDigest(scan);
        o.map = flashlog::slotMap(scan, 1);
        for (const uint32_t n : {2u, 5u, kSlots}) o.groupedMaps.push_back(flashlog::slotMap(scan, n));
        options.areaRead = nullptr;
        options.progress = nullptr;
        const std::string path = tmp.path("out.bin");
        flfault::Injector calls;
        const flashlog::ExportResult x = flashlog::exportLog(image, path, options);
        o.blocksRead = flfault::slotBlocksRead(calls, image, kBlockSize);
        o.exportScan = fltest::scanDigest(x.scan);
        o.exported = fltest::readFile(path);
        flashlog::SalvageOptions salvageOptions;
        salvageOptions.threads = threads;
        salvageOptions.progress = [&o](uint64_t done, uint64_t) { o.progress.push_back(done); };
        const flashlog::SalvageResult v = flashlog::salvage(image, nullptr, salvageOptions);
        o.salvaged = "status " + std::to_string(int(v.status)) + " sound " +
                     std::to_string(v.soundEntries) + " blank " + std::to_string(v.blankSlots) +
                     " damaged " + std::to_string(v.damagedSlots) + " unreadable " +
                     std::to_string(v.unreadableSlots) + "\n";
        for (const uint32_t slot : v.firstDamagedSlots)
            o.salvaged += "damaged slot " + std::to_string(slot) + "\n";
        for (const flashlog::SalvageRun &run : v.runs)
            o.salvaged += "run " + std::to_string(run.firstSlot) + "-" +
                          std::to_string(run.lastSlot) + " " + std::to_string(run.entries) + "\n";
        return o;
    }
    logBookHousekeeping_s lh{};
};

TEST_P(BlankPieces, AreRecordedInBulkAsSlotBySlot) {
    Outcome one;
    {
        // Pieces of one slot: each blank slot is read and recorded on its own.
        const fltest::PieceSlots single(1);
        one = run(1);
    }
    // An open log's export reads every slot; a closed one's its entries and the slot after.
    const uint32_t closedWith = std::get<0>(GetParam()).closedWith;
    EXPECT_EQ(one.blocksRead, closedWith > 0 ? closedWith + 1 : kSlots);
    // A group's mark passes over blank runs outside the log, and is still its worst slot's.
    const std::vector<std::string> groups{grouped(one.map, 2), grouped(one.map, 5),
                                          grouped(one.map, kSlots)};
    EXPECT_EQ(one.groupedMaps, groups);
    ASSERT_EQ(one.areaSlots.size(), kSlots);
    const fltest::PieceSlots pieces(kPiece);
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Outcome o = run(threads);
        EXPECT_EQ(o.scan, one.scan);
        EXPECT_EQ(o.map, one.map);
        EXPECT_EQ(o.groupedMaps, one.groupedMaps);
        EXPECT_EQ(o.exportScan, one.exportScan);
        EXPECT_TRUE(o.exported == one.exported);
        EXPECT_EQ(o.areaSlots, one.areaSlots);
        EXPECT_EQ(o.progress, one.progress);
        EXPECT_EQ(o.blocksRead, one.blocksRead);
        EXPECT_EQ(o.salvaged, one.salvaged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BlankPieces, ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()),
    [](const auto &param) {
        std::string name = std::string(std::get<0>(param.param).name) +
                           (std::get<1>(param.param) ? " erased" : " zeroed");
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace

namespace {

// A scan without hooks takes a blank piece's run whole, without visiting its slots: its table,
// its rows (both walks) and its map are those of the slots read one by one.
TEST_P(BlankPieces, HandedOverWholeWithoutHooksAsSlotBySlot) {
    const auto outcome = [this](uint32_t pieceSlots, unsigned threads) {
        const fltest::PieceSlots pieces(pieceSlots);
        flashlog::ScanOptions options;
        options.threads = threads;
        const flashlog::ScanResult scan = flashlog::scanLog(image, options);
        std::string rows = fltest::scanDigest(scan) + flashlog::slotMap(scan, 1);
        for (const bool allSlots : {false, true}) {
            flashlog::ListRowWalk walk(scan, allSlots);
            for (flashlog::ListRow row; walk.next(row);)
                rows += std::to_string(flashlog::digestRow(0, row)) + "\n";
        }
        return rows;
    };
    const std::string one = outcome(1, 1);
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        EXPECT_EQ(outcome(kPiece, threads), one);
    }
}

}  // namespace

namespace {

// A block is blank only where every byte is its first one's fill (0x00 or 0xFF), whatever its
// size against the page the test compares by: one byte off anywhere makes it not blank.
TEST(BlankBlock, EveryByteIsTheFill) {
    for (const unsigned char fill : {0x00, 0xFF}) {
        for (const size_t size : {size_t{1}, size_t{512}, size_t{4096}, size_t{4097}, size_t{8192},
                                  (size_t{1} << 20) + 100}) {
            SCOPED_TRACE("fill " + std::to_string(fill) + ", " + std::to_string(size) + " bytes");
            std::vector<unsigned char> block(size, fill);
            EXPECT_TRUE(fl::isBlankBlock(block.data(), size));
            for (const size_t at : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size / 2,
                                    size - 2, size - 1}) {
                if (at >= size) continue;
                block[at] = static_cast<unsigned char>(fill ^ 0x01);
                EXPECT_FALSE(fl::isBlankBlock(block.data(), size)) << "byte " << at;
                block[at] = static_cast<unsigned char>(~fill);  // the other fill
                EXPECT_EQ(fl::isBlankBlock(block.data(), size), size == 1) << "byte " << at;
                block[at] = fill;
            }
        }
    }
}

}  // namespace
