// The slot table: every slot given back as recorded, in memory and beyond the memory limit in
// its scratch file, whatever the order of the records and the reads; a scratch file that cannot
// be made leaves the records in memory; a transfer on it that fails is said, and no record is
// then given back that was not recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fault_support.h"
#include "slot_table.h"
#include "test_support.h"

namespace {

using flashlog::Slot;
using flashlog::SlotState;
using flashlog::SlotTable;

// More than two windows of the scratch file, whose window the fixture makes 4096 records.
constexpr uint32_t kSlots = 10000;
constexpr size_t kTestWindow = 4096;
// A limit the records pass at once.
constexpr size_t kTinyLimit = 16;

struct Recorded {
    bool read = false;
    Slot slot;
    bool outOfOrder = false;
};

// What slot `i` holds: every state, blank blocks of both kinds and a blank whose fields are not
// a blank block's (listed), times on both sides of zero; some slots are never read.
std::vector<Recorded> sampleSlots() {
    std::vector<Recorded> v(kSlots);
    for (uint32_t i = 0; i < kSlots; ++i) {
        Recorded &r = v[i];
        r.read = i % 11 != 5;
        const auto t = static_cast<myTime_t>(i) * 1000003 - 5'000'000'000;
        switch ((i * 2654435761u) % 7) {
            case 0:
            case 1: r.slot = {SlotState::Sound, i * 7 + 1, t}; break;
            case 2: r.slot = {SlotState::Damaged, 0xFFFFFFF0u - i, -t}; break;
            case 3: r.slot = {SlotState::Blank, 0, 0}; break;
            case 4: r.slot = {SlotState::Blank, 0xFFFFFFFFu, -1}; break;
            case 5: r.slot = {SlotState::Blank, i, 0}; break;
            default: r.slot = {SlotState::Unreadable, 0, 0}; break;
        }
    }
    return v;
}

bool listed(const Slot &s) {
    const bool blankBlock = s.state == SlotState::Blank &&
                            ((s.nbytes == 0 && s.timestamp == 0) ||
                             (s.nbytes == 0xFFFFFFFFu && s.timestamp == -1));
    return !blankBlock;
}

enum class Order { SlotOrder, ClosedRing, Shuffled };

std::vector<uint32_t> slotsIn(Order order) {
    std::vector<uint32_t> v(kSlots);
    std::iota(v.begin(), v.end(), 0u);
    if (order == Order::ClosedRing)  // from the oldest entry's slot to the end, then from 0
        std::rotate(v.begin(), v.begin() + kSlots * 3 / 5, v.end());
    if (order == Order::Shuffled) std::shuffle(v.begin(), v.end(), std::mt19937(20240607));
    return v;
}

// Records the sample in `order`, marking some sound slots out of order right after recording
// them (while the table may still hold them in memory) and others once all are recorded, as the
// plan does when it learns the order. Returns what the table must give back.
std::vector<Recorded> record(SlotTable &table, Order order) {
    std::vector<Recorded> want = sampleSlots();
    table.assign(kSlots);
    for (const uint32_t i : slotsIn(order)) {
        if (!want[i].read) continue;
        table.set(i, want[i].slot);
        const Slot now = table[i];  // the slot just read, as a closed log's plan asks
        if (!table.failed()) {
            EXPECT_EQ(now.state, want[i].slot.state) << "slot " << i;
        }
        table.set(i, {SlotState::Damaged, 1, 1});  // a slot is recorded once
        if (want[i].slot.state == SlotState::Sound && i % 5 == 0) {
            table.markOutOfOrder(i);
            want[i].outOfOrder = true;
        }
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (i % 3 != 0) continue;
        table.markOutOfOrder(i);  // no effect unless recorded Sound
        want[i].outOfOrder = want[i].outOfOrder || (want[i].read && want[i].slot.state ==
                                                                        SlotState::Sound);
    }
    return want;
}

// Every slot, in slot order and back again (the window moves both ways), against `want`.
void expectAsRecorded(const SlotTable &table, const std::vector<Recorded> &want) {
    ASSERT_EQ(table.size(), want.size());
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t k = 0; k < want.size(); ++k) {
            const uint32_t i = pass == 0 ? k : static_cast<uint32_t>(want.size()) - 1 - k;
            const Recorded &w = want[i];
            const Slot got = table[i];
            ASSERT_EQ(table.wasRead(i), w.read) << "slot " << i;
            const Slot expected = w.read ? w.slot : Slot{};
            ASSERT_EQ(got.state, expected.state) << "slot " << i;
            ASSERT_EQ(got.nbytes, expected.nbytes) << "slot " << i;
            ASSERT_EQ(got.timestamp, expected.timestamp) << "slot " << i;
            ASSERT_EQ(table.outOfOrder(i), w.outOfOrder) << "slot " << i;
        }
    EXPECT_FALSE(table.wasRead(kSlots));
    EXPECT_EQ(table[kSlots].state, SlotState::Unreadable);
}

size_t entriesIn(const std::string &dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
}

// The scratch file goes to $TMPDIR: a private directory here, so that a file left behind shows.
class SlotTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv("TMPDIR");
        if (old != nullptr) oldTmpdir_ = old;
        hadTmpdir_ = old != nullptr;
        ::setenv("TMPDIR", tmp.dir().c_str(), 1);
        flashlog::setSlotTableWindowRecordsForTests(kTestWindow);
        descriptors_ = fltest::openDescriptors();
    }
    void TearDown() override {
        flashlog::setSlotTableWindowRecordsForTests(0);
        if (hadTmpdir_)
            ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(fltest::openDescriptors(), descriptors_) << "a descriptor was left open";
        EXPECT_EQ(entriesIn(tmp.dir()), 0u) << "a scratch file was left with a name";
    }
    fltest::TempDir tmp;

private:
    std::string oldTmpdir_;
    bool hadTmpdir_ = false;
    int descriptors_ = 0;
};

struct OrderCase {
    const char *name;
    Order order;
    size_t limit;
    bool spills;
};

const OrderCase kOrderCases[] = {
    {"slot_order_in_memory", Order::SlotOrder, SlotTable::kMemoryRecords, false},
    {"closed_ring_in_memory", Order::ClosedRing, SlotTable::kMemoryRecords, false},
    {"shuffled_in_memory", Order::Shuffled, SlotTable::kMemoryRecords, false},
    {"slot_order_in_the_scratch_file", Order::SlotOrder, kTinyLimit, true},
    {"closed_ring_in_the_scratch_file", Order::ClosedRing, kTinyLimit, true},
    {"shuffled_in_the_scratch_file", Order::Shuffled, kTinyLimit, true},
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class SlotTableOrders : public SlotTableTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SlotTableOrders, GivesBackEverySlotAsRecordedAlsoWhenMoved) {
    const OrderCase &c = GetParam();
    SlotTable table(c.limit);
    const std::vector<Recorded> want = record(table, c.order);
    EXPECT_EQ(table.spilled(), c.spills);
    expectAsRecorded(table, want);
    EXPECT_TRUE(table.flush());
    EXPECT_FALSE(table.failed()) << table.problem();

    // Moved, as a scan result is returned and assigned: the records go with the table.
    SlotTable moved(std::move(table));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.wasRead(0));
    SlotTable assigned;
    assigned = std::move(moved);
    expectAsRecorded(assigned, want);
    EXPECT_FALSE(assigned.failed()) << assigned.problem();

    // Assigned anew, a table starts empty.
    assigned.assign(kSlots);
    EXPECT_FALSE(assigned.spilled());
    EXPECT_FALSE(assigned.wasRead(0));
}

INSTANTIATE_TEST_SUITE_P(Orders, SlotTableOrders, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase> &p) {
                             return std::string(p.param.name);
                         });

// Where no scratch file can be made, the records stay in memory and are all still given back;
// where only an unnamed one cannot (a file system without O_TMPFILE), a named one is made and
// unlinked at once.
TEST_F(SlotTableTest, WithoutAnUnnamedScratchFileANamedOneServesAndWithoutAnyMemoryDoes) {
    for (const bool everyOpen : {false, true}) {
        SCOPED_TRACE(everyOpen ? "every open fails" : "O_TMPFILE fails");
        flfault::Injector injector;
        flfault::Fault fault(1, flfault::Call::Open, flfault::Effect::Fail,
                             everyOpen ? EACCES : EOPNOTSUPP);
        injector.arm(everyOpen ? fault.andEveryLater() : fault);
        SlotTable table(kTinyLimit);
        const std::vector<Recorded> want = record(table, Order::ClosedRing);
        EXPECT_TRUE(injector.fired());
        EXPECT_EQ(table.spilled(), !everyOpen);
        EXPECT_EQ(entriesIn(tmp.dir()), 0u) << "the named scratch file was not unlinked";
        expectAsRecorded(table, want);
        EXPECT_FALSE(table.failed()) << table.problem();
    }
}

struct FaultCase {
    const char *name;
    flfault::Call call;
    flfault::Effect effect;
    int error;
    // Empty: the transfer is completed anyway (retried, or continued where it stopped).
    const char *reason;
};

const FaultCase kFaultCases[] = {
    {"write_no_space", flfault::Call::Pwrite, flfault::Effect::Fail, ENOSPC,
     "writing the slot table's scratch file in "},
    {"write_no_progress", flfault::Call::Pwrite, flfault::Effect::Nothing, 0, "no progress"},
    {"read_io_error", flfault::Call::Pread, flfault::Effect::Fail, EIO,
     "reading the slot table's scratch file in "},
    {"read_ends_early", flfault::Call::Pread, flfault::Effect::Nothing, 0,
     "the file ended early"},
    {"write_interrupted", flfault::Call::Pwrite, flfault::Effect::Fail, EINTR, ""},
    {"write_half", flfault::Call::Pwrite, flfault::Effect::Half, 0, ""},
    {"read_interrupted", flfault::Call::Pread, flfault::Effect::Fail, EINTR, ""},
    {"read_one_byte", flfault::Call::Pread, flfault::Effect::OneByte, 0, ""},
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class SlotTableFaults : public SlotTableTest, public ::testing::WithParamInterface<FaultCase> {};

// Recorded in slot order the windows are only written; read back from the end they are read.
TEST_P(SlotTableFaults, AFailedTransferIsSaidAndNoRecordIsMadeUp) {
    const FaultCase &c = GetParam();
    flfault::Injector injector;
    injector.arm(flfault::Fault(1, c.call, c.effect, c.error));
    SlotTable table(kTinyLimit);
    const std::vector<Recorded> want = record(table, Order::SlotOrder);
    ASSERT_TRUE(table.spilled());
    std::vector<Slot> got(kSlots);
    for (uint32_t i = kSlots; i-- > 0;) got[i] = table[i];
    const bool flushed = table.flush();
    EXPECT_TRUE(injector.fired());
    injector.disarm();

    if (*c.reason == '\0') {
        EXPECT_TRUE(flushed);
        EXPECT_FALSE(table.failed()) << table.problem();
        expectAsRecorded(table, want);
        return;
    }
    EXPECT_FALSE(flushed);
    ASSERT_TRUE(table.failed());
    EXPECT_NE(table.problem().find(c.reason), std::string::npos) << table.problem();
    EXPECT_NE(table.problem().find(tmp.dir()), std::string::npos) << table.problem();
    if (c.error != 0) {
        EXPECT_NE(table.problem().find(std::strerror(c.error)), std::string::npos)
            << table.problem();
    }
    EXPECT_EQ(table.problem().find('\n'), std::string::npos);
    // A slot reads as recorded or as not known (Unreadable, no fields): never as anything else.
    // Blank blocks are kept in memory and stay as recorded.
    size_t lost = 0;
    for (uint32_t i = 0; i < kSlots; ++i) {
        const Recorded &w = want[i];
        EXPECT_EQ(table.wasRead(i), w.read) << "slot " << i;
        for (const Slot &s : {got[i], table[i]}) {
            const Slot expected = w.read ? w.slot : Slot{};
            const bool asRecorded = s.state == expected.state && s.nbytes == expected.nbytes &&
                                    s.timestamp == expected.timestamp;
            const bool unknown =
                s.state == SlotState::Unreadable && s.nbytes == 0 && s.timestamp == 0;
            EXPECT_TRUE(asRecorded || (unknown && w.read && listed(w.slot))) << "slot " << i;
            if (!asRecorded) ++lost;
        }
        EXPECT_FALSE(table.outOfOrder(i) && !w.outOfOrder) << "slot " << i;
    }
    EXPECT_GT(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, SlotTableFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &p) {
                             return std::string(p.param.name);
                         });

// At its real size the window moves in 1 MiB transfers: a table of two and a half windows,
// recorded in slot order and read through twice, writes each window once, whole, and reads
// whole windows; only the last, half-filled window moves half as much. So the table costs no
// more system calls per byte than the card's own 1 MiB reads.
TEST_F(SlotTableTest, TheScratchFileMovesInWholeWindowsOfOneMebibyte) {
    flashlog::setSlotTableWindowRecordsForTests(0);
    constexpr size_t kWindow = SlotTable::kWindowRecords;
    constexpr auto kTableSlots = static_cast<uint32_t>(kWindow * 5 / 2);
    constexpr size_t kWindowBytes = kWindow * 16;
    ASSERT_EQ(kWindowBytes, size_t{1} << 20);
    flfault::Injector injector;
    SlotTable table(kTinyLimit);
    table.assign(kTableSlots);
    const auto slotOf = [](uint32_t i) {
        return Slot{SlotState::Sound, i % 509, static_cast<myTime_t>(i) * 3};
    };
    for (uint32_t i = 0; i < kTableSlots; ++i) table.set(i, slotOf(i));
    ASSERT_TRUE(table.spilled());
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < kTableSlots; ++i) {
            const Slot got = table[i];
            ASSERT_EQ(got.nbytes, slotOf(i).nbytes) << "slot " << i;
            ASSERT_EQ(got.timestamp, slotOf(i).timestamp) << "slot " << i;
        }
    ASSERT_TRUE(table.flush());

    int writes = 0, reads = 0, halves = 0;
    for (const flfault::CallRecord &c : injector.calls()) {
        if (c.kind != flfault::Call::Pread && c.kind != flfault::Call::Pwrite) continue;
        (c.kind == flfault::Call::Pread ? reads : writes) += 1;
        if (c.bytes == kWindowBytes / 2) {
            ++halves;
        } else {
            EXPECT_EQ(c.bytes, kWindowBytes) << flfault::callName(c.kind);
        }
    }
    // Written: windows 0 and 1 as the recording leaves them, window 2 when the first sweep
    // leaves it for window 0. Read: each sweep's three windows. Window 2 is the half one.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(reads, 6);
    EXPECT_EQ(halves, 3);
}

}  // namespace
