// The scan's decisions, called directly: which slots form an open log, in what order, and what
// the scan says about its end; that an export reads each block once and writes what the scan
// decided; and the slot table's memory. The read-out tool's texts, exit codes and JSON are
// flashlog_test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fault_support.h"
#include "log_scan.h"
#include "payload_writer.h"
#include "scratch_file.h"
#include "scan_digest.h"
#include "slot_pass.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

// One case: a layout of the log area, one character per slot ('.' never written, 'd' damaged,
// 'o' an entry of an older log, a digit an entry stamped that many seconds after the start),
// and what the scan must make of it.
struct Case {
    const char *name;
    const char *layout;
    std::vector<uint32_t> order;  // slots of the log's entries, oldest first
    bool wrapped;
    bool damagedNewest;
    bool ambiguous;
    // Slots of the doubtful part, in the log's order: entries that may be an earlier log's.
    std::vector<uint32_t> doubtful;
    bool sound;
};

const Case kCases[] = {
    {"fresh", "........", {}, false, false, false, {}, true},
    {"plain", "012.....", {0, 1, 2}, false, false, false, {}, true},
    {"damage inside", "01d3....", {0, 1, 2, 3}, false, false, false, {}, false},
    {"torn newest", "012d....", {0, 1, 2, 3}, false, true, false, {}, false},
    {"older log after it", "012o....", {0, 1, 2}, false, false, false, {}, true},
    {"full ring", "45670123", {4, 5, 6, 7, 0, 1, 2, 3}, true, false, false, {}, true},
    {"full ring, newest torn blank", "567.1234", {4, 5, 6, 7, 0, 1, 2, 3}, true, true, false, {},
     false},
    {"full ring, newest in slot 0 torn", ".1234567", {1, 2, 3, 4, 5, 6, 7, 0}, true, true, false,
     {}, false},
    // Every entry in the start second: all of them may be an earlier log's.
    {"one time", "00000000", {0, 1, 2, 3, 4, 5, 6, 7}, true, false, true,
     {0, 1, 2, 3, 4, 5, 6, 7}, false},
    {"two drops", "34501267", {3, 4, 5, 6, 7, 0, 1, 2}, true, false, true, {}, false},
    // The oldest entry neither right after the run from slot 0 nor at its start: the export
    // turns the pass's output round inside the spooled part, or inside the run. Nothing in a
    // later slot proves the oldest, in the start second.
    {"two drops, oldest inside the later part", "56712890", {7, 0, 1, 2, 3, 4, 5, 6}, true, false,
     true, {7}, false},
    {"one time, oldest after damage", "000d0000", {4, 5, 6, 7, 0, 1, 2, 3}, true, true, true,
     {4, 5, 6, 7, 0, 1, 2, 3}, false},
    // The ring's step back is the largest drop: the export is the run, then the later part.
    {"three drops, oldest in slot 0", "29345019", {0, 1, 2, 3, 4, 5, 6, 7}, true, false, true, {},
     false},
    // A recorder restarted in the second of an earlier log's last entries. The earlier log
    // wrapped, its newest entries in the start second in slots 0-5, older ones after them; the
    // new log wrote none of them, or the first two: the card reads the same either way.
    {"earlier log's newest in the start second", "000000oo", {0, 1, 2, 3, 4, 5}, false, false,
     false, {0, 1, 2, 3, 4, 5}, false},
    // The earlier log filled the ring within the start second; the new log wrote six entries
    // from it. The ring looks full and wrapped, its oldest part in doubt.
    {"earlier log filled the ring in the start second", "01234500", {6, 7, 0, 1, 2, 3, 4, 5},
     true, false, false, {6, 7}, false},
    // An entry stamped later outside the run (a stray) proves nothing of the run.
    {"start second, a stray after an older entry", "00o5....", {0, 1}, false, false, false,
     {0, 1}, false},
    // Once a later time proves the new log's run, the earlier log's entries of the start second
    // after it are left out as stray (they might be this log's after its clock was set back).
    {"proven run, earlier log's start second after it", "01000ooo", {0, 1}, false, false, false,
     {}, false},
};

class LogScan : public fltest::ImageTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        ASSERT_EQ(+lh.ldi.le_total, kSlots);
    }
    static Bytes payload(uint32_t slot) { return fltest::slotPayload(slot); }
    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    // The payloads of the scan's sound entries, in its order: what an export must write.
    static Bytes exportOf(const flashlog::ScanResult &scan) {
        Bytes all;
        for (const flashlog::LogEntry &e : scan.entries())
            if (e.state == flashlog::SlotState::Sound) {
                const Bytes p = payload(e.slot);
                all.insert(all.end(), p.begin(), p.end());
            }
        return all;
    }
    // The calls of one kind made on the card (Pread: the blocks read, its housekeeping record
    // included).
    int deviceCalls(const flfault::Injector &calls, flfault::Call kind) const {
        int n = 0;
        for (const auto &call : calls.calls()) n += call.path == image && call.kind == kind;
        return n;
    }
    // The blocks of the log area read from the card: the bytes of every read on it after the
    // first (the housekeeping record), in blocks. The slots are read in large pieces, so it is
    // the bytes that tell how often each block was read, not the calls.
    uint64_t slotBlocksRead(const flfault::Injector &calls) const {
        return flfault::slotBlocksRead(calls, image, kBlockSize);
    }
    logBookHousekeeping_s lh{};
};

flashlog::ExportResult exportToDescriptor(const std::string &image, const std::string &path,
                                          Bytes &bytes);

TEST_P(LogScan, FindsTheOpenLogAndExportsItReadingEachBlockOnce) {
    const Case &c = GetParam();
    lay(c.layout);
    const flashlog::ScanResult scan = flashlog::scanLog(image);
    ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok);
    std::vector<uint32_t> order;
    for (const auto &e : scan.entries()) order.push_back(e.slot);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(scan.wrapped, c.wrapped);
    EXPECT_EQ(scan.damagedNewest, c.damagedNewest);
    EXPECT_EQ(scan.wrapAmbiguous, c.ambiguous);
    EXPECT_EQ(scan.state, c.order.empty() ? flashlog::LogState::Open
                                          : flashlog::LogState::OpenNeverClosed);
    std::vector<uint32_t> doubtful;
    for (size_t i = scan.doubtfulFrom; scan.doubtfulEnd && i < scan.doubtfulTo; ++i)
        doubtful.push_back(scan.entries()[i].slot);
    EXPECT_EQ(doubtful, c.doubtful);
    EXPECT_EQ(scan.isSound(), c.sound);
    // The map marks the log's slots: '#' a sound entry of it, '!' one torn blank or damaged.
    std::string map;
    for (uint32_t s = 0; s < kSlots; ++s) {
        const bool inLog = std::find(c.order.begin(), c.order.end(), s) != c.order.end();
        const char l = c.layout[s];
        map += l == 'd'   ? '!'
               : l == '.' ? (inLog ? '!' : '.')
               : l == 'o' ? 'o'
                          : (inLog ? '#' : 'o');
    }
    EXPECT_EQ(flashlog::slotMap(scan, 1), map);
    // info's glance at a few slots agrees with the whole scan.
    EXPECT_EQ(flashlog::inspectCard(image).state, scan.state);

    // Whatever the layout, OUTFILE is the sound payloads in the scan's order, which is what
    // the index's offsets are computed from.
    const Bytes expected = exportOf(scan);
    const std::string exported = tmp.path("export.bin");
    flfault::Injector calls;
    flashlog::OutputFile out = flashlog::OutputFile::staged(exported);
    const flashlog::ExportResult x = flashlog::exportLog(image, out);
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    EXPECT_TRUE(fltest::readFile(exported) == expected);
    EXPECT_EQ(x.bytesWritten, expected.size());
    EXPECT_EQ(x.entriesWritten, scan.sound);
    EXPECT_TRUE(x.changedSinceScan.empty());
    // The doubtful part's bytes: the payloads of its sound entries, where they lie in OUTFILE.
    if (!c.doubtful.empty()) {
        uint64_t from = 0, to = 0;
        bool inPart = false;
        for (const flashlog::LogEntry &e : scan.entries()) {
            if (e.state != flashlog::SlotState::Sound) continue;
            const bool doubtfulSlot =
                std::find(c.doubtful.begin(), c.doubtful.end(), e.slot) != c.doubtful.end();
            if (!inPart && !doubtfulSlot) from += e.nbytes;
            if (doubtfulSlot) inPart = true;
            if (!inPart || doubtfulSlot) to += e.nbytes;
        }
        EXPECT_EQ(x.doubtfulFromByte, from);
        EXPECT_EQ(x.doubtfulToByte, to);
    }
    // One open of the device; the housekeeping record, then every slot once.
    EXPECT_EQ(deviceCalls(calls, flfault::Call::Open), 1);
    EXPECT_EQ(slotBlocksRead(calls), kSlots);

    // Where the output cannot be written again, the entries are read again in order: the
    // doubtful part lies in the same bytes.
    Bytes again;
    const flashlog::ExportResult y = exportToDescriptor(image, tmp.path("again.bin"), again);
    EXPECT_TRUE(again == expected);
    EXPECT_EQ(y.doubtfulFromByte, x.doubtfulFromByte);
    EXPECT_EQ(y.doubtfulToByte, x.doubtfulToByte);
}

// AddressSanitizer gives each thread its own allocator caches and holds freed blocks back in
// its quarantine, so the checking threads of a pass cost it memory that depends on the host's
// cores, not on the entries: under it the bound is measured on one thread.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kMeasuredThreads = 1;
#else
constexpr unsigned kMeasuredThreads = 0;  // the default
#endif

// Sets the memory limit of the slot tables made while it lives (and their scratch file's window,
// where given).
class TableLimit {
public:
    explicit TableLimit(size_t records, size_t windowRecords = 0) {
        flashlog::setSlotTableMemoryRecordsForTests(records);
        flashlog::setSlotTableWindowRecordsForTests(windowRecords);
    }
    ~TableLimit() {
        flashlog::setSlotTableMemoryRecordsForTests(0);
        flashlog::setSlotTableWindowRecordsForTests(0);
    }
    TableLimit(const TableLimit &) = delete;
    TableLimit &operator=(const TableLimit &) = delete;
};

// The export of the card to a descriptor: its payloads are written with write(), not pwrite(),
// so a fault injected into pwrite reaches only the slot table's scratch file.
flashlog::ExportResult exportToDescriptor(const std::string &image, const std::string &path,
                                          Bytes &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    flashlog::OutputFile out = flashlog::OutputFile::descriptor(fd, path);
    flashlog::ExportResult x = flashlog::exportLog(image, out);
    ::close(fd);
    bytes = fltest::readFile(path);
    return x;
}

// With a memory limit of one record the slot table keeps its records in its scratch file: the
// scan, its map and the export are those of a table in memory. Where every write to the file
// fails, the scan and the export fail with the file's problem instead of giving a verdict.
TEST_P(LogScan, ATableInItsScratchFileScansAsInMemoryAndFailsWithTheFile) {
    const Case &c = GetParam();
    lay(c.layout);
    const std::string layout = c.layout;
    const bool spills = layout.size() - std::count(layout.begin(), layout.end(), '.') > 1;
    const flashlog::ScanResult inMemory = flashlog::scanLog(image);
    Bytes memoryExport;
    ASSERT_EQ(exportToDescriptor(image, tmp.path("memory.bin"), memoryExport).status,
              flashlog::ReadStatus::Ok);

    const TableLimit limit(1);
    const flashlog::ScanResult scan = flashlog::scanLog(image);
    ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok) << scan.facts.problem;
    EXPECT_EQ(scan.slots.spilled(), spills);
    ASSERT_EQ(scan.entries().size(), inMemory.entries().size());
    for (size_t i = 0; i < scan.entries().size(); ++i) {
        const flashlog::LogEntry &a = scan.entries()[i];
        const flashlog::LogEntry &b = inMemory.entries()[i];
        EXPECT_TRUE(a.slot == b.slot && a.entry == b.entry && a.state == b.state &&
                    a.outOfOrder == b.outOfOrder && a.nbytes == b.nbytes &&
                    a.timestamp == b.timestamp)
            << "entry " << i;
    }
    EXPECT_EQ(scan.wrapped, inMemory.wrapped);
    EXPECT_EQ(scan.damagedNewest, inMemory.damagedNewest);
    EXPECT_EQ(scan.wrapAmbiguous, inMemory.wrapAmbiguous);
    EXPECT_EQ(scan.state, inMemory.state);
    EXPECT_EQ(scan.sound, inMemory.sound);
    EXPECT_EQ(scan.checksumErrors, inMemory.checksumErrors);
    EXPECT_EQ(scan.olderEntries, inMemory.olderEntries);
    EXPECT_EQ(scan.damagedOutside, inMemory.damagedOutside);
    EXPECT_EQ(scan.isSound(), inMemory.isSound());
    EXPECT_EQ(flashlog::slotMap(scan, 1), flashlog::slotMap(inMemory, 1));
    Bytes scratchExport;
    ASSERT_EQ(exportToDescriptor(image, tmp.path("scratch.bin"), scratchExport).status,
              flashlog::ReadStatus::Ok);
    EXPECT_TRUE(scratchExport == memoryExport);

    flfault::Injector injector;
    injector.arm(flfault::Fault(1, flfault::Call::Pwrite, flfault::Effect::Fail, ENOSPC)
                     .andEveryLater());
    const flashlog::ScanResult failed = flashlog::scanLog(image);
    Bytes failedExport;
    const flashlog::ExportResult x =
        exportToDescriptor(image, tmp.path("failed.bin"), failedExport);
    if (!spills) {
        EXPECT_EQ(failed.facts.status, flashlog::ReadStatus::Ok);
        EXPECT_EQ(x.status, flashlog::ReadStatus::Ok);
        return;
    }
    const std::string problem = "writing the slot table's scratch file in " +
                                flashlog::temporaryDirectory() + " failed: " +
                                std::strerror(ENOSPC);
    EXPECT_EQ(failed.facts.status, flashlog::ReadStatus::ReadFailed);
    EXPECT_EQ(failed.facts.problem, problem);
    EXPECT_FALSE(failed.isSound());
    EXPECT_EQ(x.status, flashlog::ReadStatus::ReadFailed);
    EXPECT_EQ(x.problem.rfind(problem, 0), 0u) << x.problem;
}

INSTANTIATE_TEST_SUITE_P(Layouts, LogScan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             std::string n;
                             for (const char *p = param.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// A full ring whose times cannot name the oldest entry: the order chosen, and why.
TEST_F(LogScan, AnUndecidedFullRingTakesTheOrderItExplains) {
    using Kind = flashlog::WrapAmbiguity::Kind;
    struct Ambiguous {
        const char *layout;
        Kind kind;
        uint32_t oldestSlot;
        bool afterDamagedSlot;  // SameTime: after the first damaged slot
        uint32_t damagedSlot;
        size_t drops;  // SeveralDrops
    };
    const Ambiguous cases[] = {
        {"00000000", Kind::SameTime, 0, false, 0, 0},
        {"000d00d0", Kind::SameTime, 4, true, 3, 0},
        {"0000000d", Kind::SameTime, 0, true, 7, 0},  // nothing after the damage: from slot 0
        {"56712890", Kind::SeveralDrops, 7, false, 0, 2},  // the larger drop, 9 to 0
        {"20202020", Kind::SeveralDrops, 1, false, 0, 4},  // equal drops: the first
        {"29345019", Kind::SeveralDrops, 0, false, 0, 3},  // the ring's step back, 9 to 2
    };
    for (const Ambiguous &c : cases) {
        SCOPED_TRACE(c.layout);
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        lay(c.layout);
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_TRUE(scan.wrapAmbiguous);
        EXPECT_EQ(scan.ambiguity.kind, c.kind);
        EXPECT_EQ(scan.ambiguity.oldestSlot, c.oldestSlot);
        ASSERT_FALSE(scan.entries().empty());
        EXPECT_EQ(scan.entries().front().slot, c.oldestSlot);
        if (c.kind == Kind::SameTime) {
            EXPECT_EQ(scan.ambiguity.afterDamagedSlot, c.afterDamagedSlot);
            if (c.afterDamagedSlot) {
                EXPECT_EQ(scan.ambiguity.damagedSlot, c.damagedSlot);
            }
        } else {
            EXPECT_EQ(scan.ambiguity.drops, c.drops);
        }
    }
}

// A forward jump is doubtful when it is 100 times the median of the other gaps: exactly so for
// gaps up to about 12 days; longer gaps are counted coarsely, and only ever towards doubt.
TEST_F(LogScan, AJumpIsDoubtfulAgainstTheMedianOfTheOtherGaps) {
    constexpr myTime_t g = 100000, big = 3 << 20;  // big: counted in the bucket from 2^21
    const struct {
        std::vector<myTime_t> times;  // of slots 0.., relative to the start
        bool doubtful;
    } cases[] = {
        {{0, g, 2 * g, 2 * g + 100 * g}, true},
        {{0, g, 2 * g, 2 * g + 100 * g - 1}, false},
        // 250 * 2^20 s is 83 times the gaps of 3 * 2^20 s, but 125 times their bucket's edge.
        {{0, big, 2 * big, 2 * big + (myTime_t{250} << 20)}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.times.back());
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        for (uint32_t s = 0; s < c.times.size(); ++s)
            fltest::craftEntry(image, lh.ldi, s, payload(s), lh.start_time + c.times[s]);
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_EQ(scan.entries().size(), c.times.size());
        EXPECT_EQ(scan.doubtfulEnd, c.doubtful);
        if (c.doubtful) {
            EXPECT_EQ(scan.doubtfulFrom, 3u);
        }
    }
}

// A closed log is read in export order: only its entries' blocks, each once.
TEST_F(LogScan, AClosedWrappedLogReadsOnlyItsEntriesOnce) {
    lay("89ab4567");  // entries 4..11 of a closed log of 12: the oldest, entry 4, in slot 4
    ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, 12), 0);
    flfault::Injector calls;
    const flashlog::ExportResult x = flashlog::exportLog(image, tmp.path("export.bin"));
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    EXPECT_EQ(x.entriesWritten, kSlots);
    EXPECT_EQ(slotBlocksRead(calls), kSlots);
    Bytes expected;
    for (uint32_t s : {4u, 5u, 6u, 7u, 0u, 1u, 2u, 3u}) {
        const Bytes p = payload(s);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fltest::readFile(tmp.path("export.bin")) == expected);
}

// An output that cannot be written again (standard output, a pipe) gets a full ring's entries
// in order all the same: they are read again once the order is known. This is the one export
// that reads the card's sound entries a second time.
TEST_F(LogScan, AFullRingToAnOutputWrittenOnceIsReadAgainInOrder) {
    lay("45670123");
    const std::string path = tmp.path("stdout.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    flashlog::OutputFile out = flashlog::OutputFile::descriptor(fd, "standard output");
    flfault::Injector calls;
    const flashlog::ExportResult x = flashlog::exportLog(image, out);
    ::close(fd);
    ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
    EXPECT_EQ(slotBlocksRead(calls), 2 * kSlots);  // the scan, then each entry again
    Bytes expected;
    for (uint32_t s : {4u, 5u, 6u, 7u, 0u, 1u, 2u, 3u}) {
        const Bytes p = payload(s);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fltest::readFile(path) == expected);
    EXPECT_TRUE(x.changedSinceScan.empty());
}

// A write that fails while an open log's export is put in order, or while the pass writes the
// run from slot 0: the output holds the export's first bytes, counted as whole entries and the
// part of the next; where the run is not the export's beginning, nothing is kept of it.
TEST_F(LogScan, AFailedWriteLeavesTheExportsBeginning) {
    const struct {
        const char *what;
        const char *layout;
        int pwrite;      // the output's write that moves only `moves` bytes; the next one fails
        size_t moves;
        uint64_t whole;  // entries the output then holds whole
    } cases[] = {
        // The run is slots 0-2; the export (slots 7, 0, 1, ...) is written after it. Payloads
        // go out in pieces of 1 MiB: write 1 is the run's, 2 the scratch file's, 3 the run
        // added to that file, 4 and 5 the export's two pieces from there.
        {"turning round, first piece", "56712890", 4, 2200 + 50, 1},
        {"turning round, second piece", "56712890", 5, 10, 4},
        // The run is slots 0-1 and the export's beginning: the spooled part (written to the
        // scratch file by write 2) is added to it.
        {"adding the later part", "29345019", 3, 700 + 1, 3},
        {"the run, where the export begins", "29345019", 1, 100 + 10, 1},
        {"the run, where the export does not begin", "56712890", 1, 10, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fltest::makeSparseFile(image, kCardSize);
        lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
        lay(c.layout);
        const Bytes all = exportOf(flashlog::scanLog(image));
        flashlog::OutputFile out = flashlog::OutputFile::staged(tmp.path("export.bin"));
        flfault::Injector inj;
        inj.arm(flfault::Fault::part(c.pwrite, flfault::Call::Pwrite, c.moves));
        inj.add({c.pwrite + 1, flfault::Call::Pwrite, flfault::Effect::Fail, ENOSPC});
        const flashlog::ExportResult x = flashlog::exportLog(image, out);
        ASSERT_TRUE(inj.fired());
        EXPECT_EQ(x.status, flashlog::ReadStatus::OutputFailed);
        EXPECT_TRUE(x.outputIncomplete);
        EXPECT_EQ(x.entriesWritten, c.whole);
        const Bytes held = fltest::readFile(x.partialPath);
        EXPECT_EQ(held.size(), x.bytesWritten + x.partialBytes);
        ASSERT_LE(held.size(), all.size());
        const auto heldEnd = all.begin() + static_cast<std::ptrdiff_t>(held.size());
        EXPECT_TRUE(held == Bytes(all.begin(), heldEnd));
        if (c.whole == 0) {
            EXPECT_TRUE(held.empty());
        } else {
            EXPECT_GT(x.partialBytes, 0u);
        }
    }
}

using LogScanMemory = fltest::ImageTest;

// The slot table gives back what was recorded, whatever the order of the reads (a closed ring
// is read in two runs, an export's slots looked up after a whole pass).
TEST_F(LogScanMemory, TheSlotTableGivesBackEachSlotAsRecorded) {
    using flashlog::Slot;
    using flashlog::SlotState;
    const std::vector<std::pair<uint32_t, Slot>> recorded = {
        {5, {SlotState::Sound, 100, 50}},
        {6, {SlotState::Blank, 0, 0}},
        {7, {SlotState::Damaged, 0xFFFFFFFFu, -7}},
        {0, {SlotState::Sound, 3, 40}},
        {1, {SlotState::Blank, 0xFFFFFFFFu, -1}},  // erased flash: every bit set
        {2, {SlotState::Blank, 12, 0}},            // not a blank block's fields: listed as read
        {3, {SlotState::Unreadable, 0, 0}},
        {9, {SlotState::Sound, 1, 60}},
    };
    flashlog::SlotTable table;
    table.assign(10);
    for (const auto &[slot, s] : recorded) {
        table.set(slot, s);
        const Slot now = table[slot];  // the slot just read, as a closed log's plan asks
        EXPECT_EQ(now.state, s.state) << "slot " << slot;
    }
    table.set(5, {SlotState::Damaged, 1, 1});  // a slot is recorded once
    EXPECT_EQ(table.size(), 10u);
    for (const auto &[slot, s] : recorded) {
        EXPECT_TRUE(table.wasRead(slot));
        const Slot got = table[slot];
        EXPECT_EQ(got.state, s.state) << "slot " << slot;
        EXPECT_EQ(got.nbytes, s.nbytes) << "slot " << slot;
        EXPECT_EQ(got.timestamp, s.timestamp) << "slot " << slot;
    }
    EXPECT_FALSE(table.wasRead(4));
    EXPECT_EQ(table[4].state, SlotState::Unreadable);
    EXPECT_FALSE(table.wasRead(10));
}

// The resident memory a call adds, measured in a child process (the peak over its baseline).
template <typename Call>
long addedKiB(Call call) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        call();
        ::getrusage(RUSAGE_SELF, &after);
        const long added = after.ru_maxrss - before.ru_maxrss;
        const ssize_t w = ::write(pipeFds[1], &added, sizeof added);
        ::_exit(w == sizeof added ? 0 : 1);
    }
    ::close(pipeFds[1]);
    long added = -1;
    if (::read(pipeFds[0], &added, sizeof added) != sizeof added) added = -1;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? added : -1;
}

// A 64 GiB card formatted with 512-byte blocks has 134 million slots; with a short closed log
// the scan's table of them stays within its 2 bits per slot (32 MiB), far below the bound.
TEST_F(LogScanMemory, ASmallBlockCardOf64GiBScansInBoundedMemory) {
    constexpr uint64_t kBig = uint64_t{64} << 30;
    fltest::makeSparseFile(image, kBig);
    logBookHousekeeping_s lh = fltest::formatQuietly(image, kBig, 512);
    ASSERT_GT(lh.ldi.le_total, 130'000'000u);
    for (uint32_t s = 0; s < 20; ++s)
        fltest::craftEntry(image, lh.ldi, s, fltest::pattern(lh.ldi.max_le_size, s),
                           lh.start_time + s);
    ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, 20), 0);
    fltest::endNotBefore(image, lh.start_time + 19);
    const std::string path = image;
    const long added = addedKiB([&path] {
        flashlog::ScanOptions closedOnly;
        closedOnly.wholeArea = false;
        const flashlog::ScanResult scan = flashlog::scanLog(path, closedOnly);
        if (!scan.isSound() || scan.sound != 20 || scan.slots.size() < 130'000'000u) ::_exit(2);
    });
    ASSERT_GE(added, 0) << "the scan in the child failed";
    EXPECT_LT(added, 64L * 1024) << "KiB added by the scan";
}

// A card of 134 million slots whose every slot holds an entry: the table's records (2 GiB)
// go to its scratch file, and what it keeps in memory stays within the bound, also while the
// records are read back in slot order.
TEST_F(LogScanMemory, ATableOfEveryWrittenSlotOfA64GiBCardStaysInBoundedMemory) {
    constexpr uint32_t kBigSlots = 134'213'632;  // 64 GiB in 512-byte blocks, less 4 MiB
    const long added = addedKiB([] {
        flashlog::SlotTable table;
        table.assign(kBigSlots);
        for (uint32_t s = 0; s < kBigSlots; ++s)
            table.set(s, {flashlog::SlotState::Sound, s % 480, myTime_t{s} + 1'700'000'000});
        uint32_t wrong = 0;
        for (uint32_t s = 0; s < kBigSlots; s += 7) {
            const flashlog::Slot got = table[s];
            wrong += got.state != flashlog::SlotState::Sound || got.nbytes != s % 480 ||
                     got.timestamp != myTime_t{s} + 1'700'000'000;
        }
        if (!table.spilled() || table.failed() || wrong != 0) ::_exit(2);
    });
    ASSERT_GE(added, 0) << "the table in the child failed";
    EXPECT_LT(added, 64L * 1024) << "KiB added by the table";
}

// The export reads the slot table's records back after the scan too: its walks of the log
// (what it wrote, the copy of an open log to an output written once) go back to the first
// records. A read of the table's scratch file that fails then loses them: the export fails
// with the file's problem and commits nothing, rather than counting or copying fewer entries,
// or none, and calling itself complete.
TEST_F(LogScanMemory, AScratchFileReadFailingAfterTheScanFailsTheExport) {
    // 4400 slots of 512 bytes, entries in the first 4200: the records span two windows of 4096,
    // so after the scan the first window is read back from the file.
    constexpr uint32_t kEntries = 4200;
    constexpr uint64_t kSize = (4096 + 4400) * uint64_t{512};
    const std::string problem = "reading the slot table's scratch file in " +
                                flashlog::temporaryDirectory() + " failed: " +
                                std::strerror(EIO);
    for (const bool closed : {false, true}) {
        for (const bool staged : {true, false}) {
            SCOPED_TRACE(std::string(closed ? "closed" : "never closed") +
                         (staged ? ", staged OUTFILE" : ", an output written once"));
            fltest::makeSparseFile(image, kSize);
            logBookHousekeeping_s lh = fltest::formatQuietly(image, kSize, 512);
            ASSERT_EQ(lh.ldi.le_total, 4400u);
            const Bytes payload = fltest::pattern(100, 3);
            Bytes blocks;
            for (uint32_t s = 0; s < kEntries; ++s) {
                const Bytes block = fltest::entryBlock(lh.ldi, payload, lh.start_time + s);
                blocks.insert(blocks.end(), block.begin(), block.end());
            }
            fltest::writeBytes(image, fltest::slotOffset(lh.ldi, 0), blocks);
            if (closed) {
                ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, kEntries), 0);
            }
            const TableLimit limit(1, 4096);
            // The reads of the scan alone, as the export makes it.
            int scanReads = 0;
            {
                flfault::Injector calls;
                flashlog::ScanOptions exportLike;
                exportLike.wholeArea = false;
                const flashlog::ScanResult scan = flashlog::scanLog(image, exportLike);
                ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok) << scan.facts.problem;
                ASSERT_TRUE(scan.slots.spilled());
                ASSERT_EQ(scan.sound, kEntries);
                scanReads = calls.count(flfault::Call::Pread);
            }
            flfault::Injector injector;
            injector.arm(flfault::Fault(scanReads + 1, flfault::Call::Pread,
                                        flfault::Effect::Fail, EIO)
                             .andEveryLater());
            const std::string outfile = tmp.path("export.bin");
            std::remove(outfile.c_str());
            flashlog::ExportResult x;
            if (staged) {
                flashlog::OutputFile out = flashlog::OutputFile::staged(outfile);
                x = flashlog::exportLog(image, out);
                std::remove(x.partialPath.c_str());
            } else {
                Bytes written;
                x = exportToDescriptor(image, outfile, written);
            }
            ASSERT_TRUE(injector.fired());
            EXPECT_EQ(x.status, flashlog::ReadStatus::ReadFailed);
            EXPECT_EQ(x.problem.rfind(problem, 0), 0u) << x.problem;
            if (staged) {
                EXPECT_FALSE(fltest::fileExists(outfile));
            }
        }
    }
}

// A card whose every slot holds an entry: nothing the scan, the export or the walk of the log
// keeps grows with the entries. A quarter of a million 512-byte slots, the table's records in
// its scratch file beyond the first 4096: a list of the entries (about 40 bytes each) and the
// table's records in memory (16 each) would add 14 MiB; the 2 bits a slot are 64 KiB.
TEST_F(LogScanMemory, ACardWhoseEverySlotHoldsAnEntryIsReadInBoundedMemory) {
    constexpr uint64_t kSize = uint64_t{128} << 20;
    fltest::makeSparseFile(image, kSize);
    logBookHousekeeping_s lh = fltest::formatQuietly(image, kSize, 512);
    const logDevInfo_s ldi = lh.ldi;
    ASSERT_GT(ldi.le_total, 250'000u);
    // The entries in batches of 2048 slots; every entry one second after the previous one.
    constexpr uint32_t kBatch = 2048;
    const Bytes payload = fltest::pattern(ldi.max_le_size, 7);
    for (uint32_t first = 0; first < ldi.le_total; first += kBatch) {
        const uint32_t n = std::min(kBatch, ldi.le_total - first);
        Bytes batch;
        batch.reserve(size_t{n} * ldi.bs);
        for (uint32_t k = 0; k < n; ++k) {
            const Bytes block = fltest::entryBlock(ldi, payload, lh.start_time + first + k);
            batch.insert(batch.end(), block.begin(), block.end());
        }
        fltest::writeBytes(image, fltest::slotOffset(ldi, first), batch);
    }
    const std::string path = image, out = image + ".out";
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "never closed");
        if (closed) {
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, lh.ldi.le_total), 0);
            fltest::endNotBefore(image, lh.start_time + lh.ldi.le_total - 1);
        }
        const uint64_t slots = ldi.le_total;
        const long added = addedKiB([&] {
            const TableLimit limit(4096);
            flashlog::ScanOptions options;
            options.threads = kMeasuredThreads;
            const flashlog::ScanResult scan = flashlog::scanLog(path, options);
            uint64_t walked = 0;
            for (const flashlog::LogEntry &e : scan.entries())
                walked += e.state == flashlog::SlotState::Sound ? 1 : 0;
            if (!scan.isSound() || !scan.slots.spilled() || walked != slots) ::_exit(2);
            const flashlog::ExportResult x = flashlog::exportLog(path, out, options);
            if (x.status != flashlog::ReadStatus::Ok || x.entriesWritten != slots) ::_exit(3);
        });
        std::remove(out.c_str());
        ASSERT_GE(added, 0) << "the scan or the export in the child failed";
        // Beside the pieces the read-out keeps in flight while it reads the card, the piece
        // of payloads it gathers for the output and the slot table's window on its scratch file.
        constexpr long kPiecesKiB =
            flashlog::detail::kPiecesInFlight * long{flashlog::detail::kPieceBytes >> 10} +
            long{flashlog::kOutputPieceBytes >> 10} +
            long{flashlog::SlotTable::kWindowRecords * 16 >> 10};
        EXPECT_LT(added, 4L * 1024 + kPiecesKiB) << "KiB added";
    }
}

// The pass over the card in pieces, checked on several threads: whatever the threads and the
// pieces, the scan, the export and the blocks read are those of one thread. Pieces of three
// slots cut the eight slots into pieces that the ring's wrap and the layouts do not line up
// with.
TEST_P(LogScan, AnyNumberOfThreadsGivesTheSameScanExportAndReads) {
    lay(GetParam().layout);
    struct Outcome {
        std::string scan, exportScan;
        Bytes exported;
        uint64_t blocksRead;
    };
    auto run = [&](unsigned threads, const flashlog::ScanOptions &base) {
        flashlog::ScanOptions options = base;
        options.threads = threads;
        Outcome o;
        o.scan = fltest::scanDigest(flashlog::scanLog(image, options));
        const std::string path = tmp.path("threads.bin");
        flfault::Injector calls;
        const flashlog::ExportResult x = flashlog::exportLog(image, path, options);
        o.blocksRead = slotBlocksRead(calls);
        o.exportScan = fltest::scanDigest(x.scan);
        o.exported = fltest::readFile(path);
        return o;
    };
    // Open as laid out, then closed with a count that wraps the ring: its entries are read
    // from slot 3 on, round the ring, and those of the scan of the whole area from slot 0.
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed, wrapped" : "open");
        if (closed) {
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &lh.ldi, kSlots + 3), 0);
        }
        for (const bool wholeArea : {true, false}) {
            flashlog::ScanOptions base;
            base.wholeArea = wholeArea;
            const Outcome one = run(1, base);
            EXPECT_EQ(one.blocksRead, kSlots);
            const fltest::PieceSlots pieces(3);
            for (const unsigned threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" +
                             (wholeArea ? "" : ", the export's scan"));
                const Outcome o = run(threads, base);
                EXPECT_EQ(o.scan, one.scan);
                EXPECT_EQ(o.exportScan, one.exportScan);
                EXPECT_TRUE(o.exported == one.exported);
                EXPECT_EQ(o.blocksRead, one.blocksRead);
            }
        }
    }
}

// A block that cannot be read costs that block alone: its piece is read again block by block,
// the block is unreadable in its place in the log, and the rest of the piece and the pieces
// after it are checked. A read that fails once and then succeeds loses nothing.
TEST_F(LogScan, AReadFailureInOnePieceIsReportedAtItsBlock) {
    lay("0123456.");
    const fltest::PieceSlots pieces(3);  // slots 3, 4 and 5 are read in one piece
    const auto slot4 = int64_t(fltest::slotOffset(lh.ldi, 4));
    for (const unsigned threads : {1u, 8u}) {
        for (const bool lasting : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + (lasting ? " threads, a failing sector"
                                                            : " threads, a read failing once"));
            flfault::Injector inj;
            flfault::Fault fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO);
            fault.atOffset(slot4);
            if (lasting) fault.andEveryLater();
            inj.arm(fault);
            flashlog::ScanOptions options;
            options.threads = threads;
            const flashlog::ExportResult x =
                flashlog::exportLog(image, tmp.path("x.bin"), options);
            ASSERT_TRUE(inj.fired());
            ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
            const flashlog::ScanResult &scan = x.scan;
            ASSERT_EQ(scan.entries().size(), 7u);
            for (const flashlog::LogEntry &e : scan.entries()) {
                const bool failed = lasting && e.slot == 4;
                EXPECT_EQ(e.state, failed ? flashlog::SlotState::Unreadable
                                          : flashlog::SlotState::Sound)
                    << "slot " << e.slot;
            }
            EXPECT_EQ(scan.unreadable, lasting ? 1u : 0u);
            EXPECT_EQ(scan.isSound(), !lasting);
            EXPECT_EQ(x.entriesWritten, lasting ? 6u : 7u);
            EXPECT_EQ(scan.slots[7].state, flashlog::SlotState::Blank);
        }
    }
}

}  // namespace
