// Power loss during a recording.
//
// Three recordings are replayed. In the first the device holds an old, closed log and old
// flight hours; the recording formats it, opens the log, writes entries over the old ones, closes
// the log and writes new flight hours. In the second a long recording has filled the ring; it
// goes on with two entries over the oldest ones, then closes the log and writes the flight hours.
// In the third a recorder restarts in the second of the last entries of a log it never closed.
// Every write on its way to the device is recorded (offset and bytes, in order). A power loss
// is modelled as a prefix of those writes reaching the device, optionally with the next write
// torn at a 512-byte sector boundary (sectors themselves are taken to be written whole). For
// every such image the readers must give either the old or the new state, or report the
// damage:
//   - the housekeeping record reads as the last one that reached the device whole: the old or
//     the new one, never a mix;
//   - readLogEntry returns 0 only for a block that was written whole, and -2 for a torn one;
//   - the dump reports the CRC error for every torn entry it copies and none for sound ones,
//     and copies exactly the payloads the blocks hold;
//   - the flight hours read as the old or the new record;
//   - the read-out tool (its scan library, and `flashlog verify` and `flashlog export` when
//     built) never counts a torn entry as sound, lists every one as damaged, exports only
//     sound payloads and calls the log sound exactly when nothing is torn.
//
// Sector atomicity leaves two records that a tear cannot split: the 120-byte housekeeping record
// and the 36-byte flight hours record both lie inside one sector. The last tests tear them
// inside the sector anyway, to show what the readers then say. An aircraft history record
// larger than a sector is torn at its sector boundaries like an entry block.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <gmock/gmock.h>

#include "fault_support.h"
#include "record_codec.h"
#ifdef FL_WITH_FLASHLOG
#include <fcntl.h>

#include "log_scan.h"
#include "open_log_core.h"
#include "scan_digest.h"
#endif

namespace {

using ::testing::HasSubstr;

using fltest::Bytes;
using fltest::capture;
using namespace flfault;

constexpr uint32_t kSector = 512;
constexpr uint32_t kOldEntries = 6;
const std::vector<uint32_t> kNewSizes = {5, 2000, kBlockSize - 32};  // small, middle, largest

const std::string kDumpCRC = errorReport("dumpLogDeviceToFile", "CRC checksum error reading logfile");

void apply(Bytes &image, const WriteRecord &w, size_t count) {
    std::copy_n(w.bytes.begin(), count, image.begin() + w.offset);
}

class PowerLoss : public fltest::ImageTest {
protected:
    const logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
    const uint64_t historyAt = uint64_t{ldi.ah_startblock} * ldi.bs;
    const std::string output = tmp.path("dump.bin");
    Bytes initial;                    // the device before the recording
    std::vector<WriteRecord> writes;  // the recording's writes, in order

    void SetUp() override { fltest::makeSparseFile(image, kDiskSize); }

    Bytes block(const Bytes &img, uint32_t slot) const {
        return slice(img, fltest::slotOffset(ldi, slot), kBlockSize);
    }

    // Writes a housekeeping record with these state fields, and the flight hours.
    void writeState(int64_t start, int64_t end, int closed, uint32_t count,
                    logFlightHours_s hours) {
        logBookHousekeeping_s lh = fltest::readHousekeepingQuietly(image);
        lh.start_time = start;
        lh.end_time = end;
        lh.closed = closed;
        lh.nr_entries = count;
        capture([&] {
            ASSERT_EQ(writeLogHousekeepingData(image.c_str(), &ldi, &lh), 0);
            ASSERT_EQ(logWriteFlightHours(image.c_str(), &ldi, &hours), 0);
        });
    }

    // An old log, recorded long ago: opened at 1000, one entry a second, closed at 2000.
    void prepareOldLog() {
        fltest::formatQuietly(image, kDiskSize, kBlockSize);
        for (uint32_t i = 0; i < kOldEntries; ++i)
            fltest::craftEntry(image, ldi, i, fltest::pattern(300 + i, 1000 + i), 1000 + i);
        writeState(1000, 2000, 1, kOldEntries, {1, 2, 3.5});
        initial = fltest::readFile(image);
    }

    // A recording that has run for a while and filled the ring: open, every slot written, one
    // entry a second, the newest in the last slot.
    void prepareFullRing() {
        fltest::formatQuietly(image, kDiskSize, kBlockSize);
        const myTime_t base = static_cast<myTime_t>(std::time(nullptr)) - 100000;
        for (uint32_t i = 0; i < ldi.le_total; ++i)
            fltest::craftEntry(image, ldi, i, fltest::pattern(64 + i % 50, 5000 + i), base + i);
        writeState(base, 0, 0, 0xFFFFFFFFu, {1, 2, 3.5});
        initial = fltest::readFile(image);
    }

    // Runs `recording` with every device write captured; it may set the module's clock.
    void record(const std::function<void()> &recording) {
        record([&](Injector &) { recording(); });
    }
    void record(const std::function<void(Injector &)> &recording) {
        Injector inj;
        inj.recordWrites(true);
        const auto out = capture([&] { recording(inj); });
        ASSERT_FALSE(HasFatalFailure()) << out.out;
        writes = inj.writes();
        for (const WriteRecord &w : writes) ASSERT_EQ(w.path, image);
    }

    // Format, open, three entries over the old ones, close, new flight hours. The entries are
    // stamped a second apart after the opening's second, as a log of one entry a second is:
    // an entry in the start second is this log's only once a later one proves it.
    void recordNewLog() {
        record([&](Injector &inj) {
            const time_t opened = std::time(nullptr) - 100;
            inj.fixClock(opened);
            ASSERT_EQ(formatFlashLogger(image.c_str(), kDiskSize, kBlockSize), 0);
            logBookHousekeeping_s lh{};
            ASSERT_EQ(readLogHousekeepingData(image.c_str(), &lh), 0);
            ASSERT_EQ(initFlashLogger(image.c_str(), &lh), 0);
            for (uint32_t i = 0; i < kNewSizes.size(); ++i) {
                inj.fixClock(opened + 1 + time_t(i));
                const Bytes p = fltest::pattern(kNewSizes[i], 2000 + i);
                ASSERT_EQ(writeLogEntry(image.c_str(), &lh.ldi, i, kNewSizes[i], p.data()), 0);
            }
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, static_cast<int>(kNewSizes.size())),
                      0);
            logFlightHours_s newHours{100, 200, 4321.25};
            ASSERT_EQ(logWriteFlightHours(image.c_str(), &ldi, &newHours), 0);
        });
    }

    // The full ring goes on: entries le_total and le_total + 1 replace the two oldest, then the
    // log is closed and the flight hours written.
    void recordAcrossTheWrap() {
        record([&] {
            const uint32_t n = ldi.le_total;
            const Bytes a = fltest::pattern(700, 9000), b = fltest::pattern(ldi.max_le_size, 9001);
            ASSERT_EQ(writeLogEntry(image.c_str(), &ldi, n, 700, a.data()), 0);
            ASSERT_EQ(writeLogEntry(image.c_str(), &ldi, n + 1, ldi.max_le_size, b.data()), 0);
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, static_cast<int>(n + 2)), 0);
            logFlightHours_s newHours{100, 200, 4321.25};
            ASSERT_EQ(logWriteFlightHours(image.c_str(), &ldi, &newHours), 0);
        });
    }

    // What the device may hold after the first `complete` writes: the versions each reader may
    // show. A torn write adds nothing: its bytes are never a version.
    struct Versions {
        Bytes housekeeping;                        // the record at byte 0
        std::map<uint32_t, std::set<Bytes>> slot;  // the slots written: blocks written whole
        Bytes hours;                               // the 36-byte flight hours record
    };
    Versions versionsAfter(size_t complete) const {
        Versions v;
        v.housekeeping = slice(initial, 0, 120);
        v.hours = slice(initial, historyAt, 36);
        for (size_t k = 0; k < writes.size(); ++k) {
            const WriteRecord &w = writes[k];
            const auto at = static_cast<uint64_t>(w.offset);
            const bool done = k < complete;
            if (at == 0) {
                if (done) v.housekeeping = w.bytes;
            } else if (at == historyAt) {
                if (done) v.hours = w.bytes;
            } else {
                const uint32_t s = static_cast<uint32_t>(at / kBlockSize - ldi.log_startblock);
                EXPECT_EQ(w.bytes.size(), kBlockSize);
                v.slot[s].insert(block(initial, s));
                if (done) v.slot[s].insert(w.bytes);
            }
        }
        return v;
    }

    // Every prefix of the writes, and each write torn at every sector boundary inside it.
    // Returns the number of torn images.
    int sweep(int32_t dumpStart, int32_t dumpCount) {
        Bytes img = initial;
        int torn = 0;
        for (size_t k = 0; k <= writes.size(); ++k) {
            SCOPED_TRACE("after " + std::to_string(k) + " writes");
            const Versions v = versionsAfter(k);
            check(img, v, dumpStart, dumpCount, true);
            if (HasFatalFailure() || k == writes.size()) break;
            const WriteRecord &w = writes[k];
            const auto begin = static_cast<uint64_t>(w.offset);
            for (uint64_t cut = (begin / kSector + 1) * kSector; cut < begin + w.bytes.size();
                 cut += kSector) {
                SCOPED_TRACE("write " + std::to_string(k) + " torn after " +
                             std::to_string(cut - begin) + " bytes");
                Bytes tornImage = img;
                apply(tornImage, w, cut - begin);
                // The commands run on the first tear of each write; the library sees every one.
                const bool first = cut < (begin / kSector + 2) * kSector;
                check(tornImage, v, dumpStart, dumpCount, first);
                ++torn;
                if (HasFatalFailure()) return torn;
            }
            apply(img, w, w.bytes.size());
        }
        std::printf("power-loss images checked: %d\n", images);
        return torn;
    }

    int images = 0;
    // The read-out check of a sweep whose torn blocks need not be the newest entry; empty:
    // checkReadOut.
    std::function<void(const Bytes &img, const std::set<uint32_t> &torn, bool commands)> readOut;

    // Every reader's view of one image. While the log is not closed the dump reads
    // `dumpCount` entries from `dumpStart`. `commands`: run the flashlog commands too.
    void check(const Bytes &img, const Versions &v, int32_t dumpStart, int32_t dumpCount,
               bool commands) {
        ++images;
        fltest::writeFile(image, img);

        // Housekeeping: the last record written, or the one before it; never a mix.
        logBookHousekeeping_s lh{};
        int rc = -1;
        capture([&] { rc = readLogHousekeepingData(image.c_str(), &lh); });
        ASSERT_EQ(rc, 0);
        unsigned char hk[120];
        fl::encodeHousekeeping(lh, hk);
        EXPECT_TRUE(Bytes(hk, hk + 120) == v.housekeeping);

        // Entries: sound only when the block was written whole.
        std::set<uint32_t> torn;
        for (const auto &[s, versions] : v.slot) {
            SCOPED_TRACE("slot " + std::to_string(s));
            const Bytes stored = block(img, s);
            if (versions.count(stored) == 0) torn.insert(s);
            Bytes buffer(kBlockSize);
            uint32_t nbytes = 0;
            myTime_t stamp = 0;
            capture([&] {
                rc = readLogEntry(image.c_str(), &ldi, s, buffer.data(), &nbytes, &stamp);
            });
            if (torn.count(s) != 0) {
                EXPECT_EQ(rc, -2);
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(nbytes, fl::getU32(&stored[ldi.offset_nbytes]));
                EXPECT_EQ(stamp, fl::getI64(&stored[ldi.offset_timestamp]));
                EXPECT_TRUE(buffer == stored);
            }
        }

        // The dump: the stored count of a closed log, otherwise the range given.
        const bool closed = lh.closed == 1;
        const int32_t start = closed ? 0 : dumpStart;
        const int32_t count = closed ? static_cast<int32_t>(lh.nr_entries) : dumpCount;
        std::remove(output.c_str());
        const auto out = capture([&] {
            rc = dumpLogDeviceToFile(image.c_str(), output.c_str(), start, closed ? 0 : count, 0);
        });
        EXPECT_EQ(rc, 0) << out.out;
        // The output splits into one piece per entry at its "bytes written" line; a piece holds
        // the CRC report exactly when the entry's block is broken (every torn one is, above).
        Bytes expected;
        size_t from = 0;
        for (int32_t k = 0; k < count; ++k) {
            const uint32_t s = static_cast<uint32_t>(start + k) % ldi.le_total;
            const Bytes stored = block(img, s);
            const uint32_t length = std::min(fl::getU32(&stored[ldi.offset_nbytes]),
                                             uint32_t{ldi.max_le_size});
            expected.insert(expected.end(), stored.begin(), stored.begin() + length);
            const std::string line = "bytes written " + std::to_string(length) + "\n";
            const size_t end = out.out.find(line, from);
            ASSERT_NE(end, std::string::npos) << "entry " << start + k << "\n" << out.out;
            const std::string piece = out.out.substr(from, end - from);
            const bool broken = torn.count(s) != 0 || !fltest::checksumSound(ldi, stored.data());
            const ::testing::Matcher<const std::string &> crcReport = HasSubstr(kDumpCRC);
            EXPECT_THAT(piece, broken ? crcReport : ::testing::Not(crcReport))
                << "entry " << start + k;
            from = end + line.size();
        }
        EXPECT_TRUE(fltest::readFile(output) == expected);

        // Flight hours: the old or the new record.
        logFlightHours_s fh{};
        capture([&] { rc = logReadFlightHours(image.c_str(), &ldi, &fh); });
        EXPECT_EQ(rc, 0);
        logFlightHours_s want{};
        fl::decodeFlightHours(v.hours.data() + 20, want);
        EXPECT_EQ(+fh.number1, +want.number1);
        EXPECT_EQ(+fh.number2, +want.number2);
        EXPECT_EQ(+fh.number3, +want.number3);

#ifdef FL_WITH_FLASHLOG
        if (readOut)
            readOut(img, torn, commands);
        else
            checkReadOut(img, torn, commands);
#else
        (void)commands;
#endif
    }

#ifdef FL_WITH_FLASHLOG
    // The pass in pieces of five slots on 1, 2 and 8 threads: the same scan and export as the
    // read-out above, and the same bytes read from the card.
    void checkThreads(const flashlog::ScanResult &scan, const flashlog::ExportResult &x,
                      const Bytes &expected) {
        const std::string exported = tmp.path("export-threads.bin");
        const fltest::PieceSlots pieces(5);
        std::optional<uint64_t> oneThread;
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            flashlog::ScanOptions options;
            options.threads = threads;
            EXPECT_EQ(fltest::scanDigest(flashlog::scanLog(image, options)),
                      fltest::scanDigest(scan));
            Injector calls;
            const flashlog::ExportResult y = flashlog::exportLog(image, exported, options);
            uint64_t bytesRead = 0;
            for (const auto &call : calls.calls())
                if (call.kind == Call::Pread && call.path == image) bytesRead += call.bytes;
            EXPECT_EQ(fltest::scanDigest(y.scan), fltest::scanDigest(x.scan));
            EXPECT_EQ(y.entriesWritten, x.entriesWritten);
            EXPECT_TRUE(fltest::readFile(exported) == expected);
            if (!oneThread) oneThread = bytesRead;
            EXPECT_EQ(bytesRead, *oneThread);
        }
    }

    // The read-out tool on one image. Every torn block of these recordings is the newest entry
    // of the open log, so each must show up in the log as damaged.
    void checkReadOut(const Bytes &img, const std::set<uint32_t> &torn, bool commands) {
        using flashlog::SlotState;
        const bool anyTorn = !torn.empty();

        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok);
        ASSERT_EQ(scan.slots.size(), ldi.le_total);
        std::set<uint32_t> damagedInLog;
        for (const flashlog::LogEntry &e : scan.entries()) {
            if (e.state == SlotState::Damaged) damagedInLog.insert(e.slot);
            if (e.state == SlotState::Sound) {
                EXPECT_EQ(torn.count(e.slot), 0u) << "torn slot " << e.slot << " passed as sound";
            }
        }
        for (uint32_t s : torn) {
            EXPECT_EQ(scan.slots[s].state, SlotState::Damaged) << "slot " << s;
            EXPECT_EQ(damagedInLog.count(s), 1u) << "torn slot " << s << " not in the log";
        }
        EXPECT_EQ(scan.isSound(), !anyTorn);
        EXPECT_EQ(flashlog::inspectCard(image).state, scan.state) << "info and verify disagree";

        // Export: the sound entries' payloads, oldest first, and nothing else.
        const std::string exported = tmp.path("export.bin");
        const flashlog::ExportResult x = flashlog::exportLog(image, exported);
        ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
        Bytes expected;
        uint64_t sound = 0;
        for (const flashlog::LogEntry &e : x.scan.entries()) {
            if (e.state != SlotState::Sound) continue;
            const Bytes stored = block(img, e.slot);
            expected.insert(expected.end(), stored.begin(), stored.begin() + e.nbytes);
            ++sound;
        }
        EXPECT_EQ(x.entriesWritten, sound);
        EXPECT_TRUE(fltest::readFile(exported) == expected);
        checkThreads(scan, x, expected);

#ifdef FLASHLOG_PATH
        // The commands: exit 1 and a line per torn entry when damage is found, 0 otherwise.
        if (!commands) return;
        const std::string tool = fltest::shellQuote(FLASHLOG_PATH);
        const auto verify = fltest::runCommand(tool + " verify " + fltest::shellQuote(image));
        EXPECT_EQ(verify.status, anyTorn ? 1 : 0) << verify.out << verify.err;
        EXPECT_THAT(verify.out, HasSubstr(anyTorn ? "result: damage found\n" : "result: sound\n"));
        const auto exportRun = fltest::runCommand(tool + " export " + fltest::shellQuote(image) +
                                                  " " + fltest::shellQuote(exported));
        // A new log opened over an old one before its first entry: the export writes nothing
        // while the old log's entries remain, which is not a sound read-out either.
        const bool nothingBesideOld = sound == 0 && x.scan.olderEntries > 0;
        EXPECT_EQ(exportRun.status, anyTorn || nothingBesideOld ? 1 : 0)
            << exportRun.out << exportRun.err;
        for (uint32_t s : torn) {
            EXPECT_THAT(exportRun.out,
                        HasSubstr("(slot " + std::to_string(s) + "): damaged newest entry"));
        }
        EXPECT_TRUE(fltest::readFile(exported) == expected);
#else
        (void)commands;
#endif
    }
#endif
};

TEST_F(PowerLoss, NewLogOverAnOldOne) {
    prepareOldLog();
    recordNewLog();
    ASSERT_FALSE(HasFatalFailure());
    // format, open, three entries, close, flight hours: one write each.
    ASSERT_EQ(writes.size(), 4 + kNewSizes.size());
    // While the new log is open the dump reads the six slots the old log used.
    const int torn = sweep(0, kOldEntries);
    EXPECT_EQ(torn, 7 * static_cast<int>(kNewSizes.size()));  // 7 boundaries inside a block
}

// The power loss strikes while the ring wraps: the torn block is the newest entry and sits
// next to the oldest one.
TEST_F(PowerLoss, FullRingWrapping) {
    prepareFullRing();
    recordAcrossTheWrap();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(writes.size(), 4u);  // two entries, close, flight hours
    // While the log is open the dump reads the two newest entries and the two that replace
    // the oldest.
    const int32_t n = static_cast<int32_t>(ldi.le_total);
    EXPECT_EQ(sweep(n - 2, 4), 14);
}

#ifdef FL_WITH_FLASHLOG
// A recorder killed and restarted within the second of its last entries: the earlier log, never
// closed, wrapped and left its three newest entries, stamped in that second, in slots 0-2; the
// new log is opened in that second (the module's clock set to it), writes two entries in it and
// two in the next, and is closed. Entries carry no log number, so while nothing stamped after
// the start second follows them, the earlier log's entries in slots 0-2 cannot be told from the
// new log's. Every state, torn or not, reads either sound with exactly the entries of the log
// the record is open for, or with its doubt named: no entry of the earlier log is exported
// without the doubtful part's mark, in the scan, the report and the index.
class PowerLossRestart : public PowerLoss {
protected:
    static constexpr uint32_t kLeftInTheSecond = 3;  // the earlier log's newest, slots 0-2
    time_t restart = 0;                             // the second both logs share

    void prepareEarlierLog() {
        fltest::formatQuietly(image, kDiskSize, kBlockSize);
        restart = std::time(nullptr) - 100;
        const myTime_t opened = restart - 1000;
        const uint32_t total = ldi.le_total;
        for (uint32_t n = 0; n < total + kLeftInTheSecond; ++n)
            fltest::craftEntry(image, ldi, n % total, fltest::pattern(200 + n % 50, 7000 + n),
                               n >= total ? restart : opened + n);
        writeState(opened, 0, 0, 0xFFFFFFFFu, {1, 2, 3.5});
        initial = fltest::readFile(image);
    }

    void recordRestart() {
        record([&](Injector &inj) {
            inj.fixClock(restart);
            logBookHousekeeping_s lh{};
            ASSERT_EQ(readLogHousekeepingData(image.c_str(), &lh), 0);
            ASSERT_EQ(initFlashLogger(image.c_str(), &lh), 0);
            for (uint32_t n = 0; n < 4; ++n) {
                if (n == 2) inj.fixClock(restart + 1);
                const Bytes p = fltest::pattern(300 + n, 8000 + n);
                ASSERT_EQ(writeLogEntry(image.c_str(), &lh.ldi, n, 300 + n, p.data()), 0);
            }
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, 4), 0);
        });
    }

    void checkNoEarlierEntryPassesUnmarked(const Bytes &img, const std::set<uint32_t> &torn,
                                           bool commands) {
        using flashlog::SlotState;
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok);
        // Until the new opening reaches the card, the record is the earlier log's, and so is
        // every entry; after it, an entry is the new log's when the recording wrote its block.
        const bool reopened = scan.facts.housekeeping.start_time == restart;
        const auto ofThisLog = [&](uint32_t slot) {
            return !reopened || block(img, slot) != block(initial, slot);
        };
        const auto inDoubt = [&](size_t i) {
            return scan.doubtfulEnd && i >= scan.doubtfulFrom && i < scan.doubtfulTo;
        };
        std::set<uint32_t> exported;
        size_t i = 0;
        for (const flashlog::LogEntry &e : scan.entries()) {
            if (e.state == SlotState::Sound) {
                exported.insert(e.slot);
                EXPECT_TRUE(ofThisLog(e.slot) || inDoubt(i))
                    << "the earlier log's entry in slot " << e.slot << " passed as this log's";
            }
            ++i;
        }
        if (scan.isSound()) {
            // Exactly this log's entries: none of the earlier log's, none of its own left out.
            std::set<uint32_t> own;
            for (const auto &[s, versions] : versionsAfter(0).slot)
                if (reopened && ofThisLog(s) && torn.count(s) == 0) own.insert(s);
            if (reopened) {
                EXPECT_EQ(exported, own);
            } else {
                EXPECT_EQ(exported.size(), ldi.le_total);
            }
        } else {
            EXPECT_TRUE(scan.doubtfulEnd || !torn.empty()) << "not sound, and no doubt named";
        }
        EXPECT_EQ(scan.strayEntries, 0u);

        // The export marks the same bytes as doubtful.
        const std::string exportedPath = tmp.path("export.bin");
        const flashlog::ExportResult x = flashlog::exportLog(image, exportedPath);
        ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
        uint64_t at = 0;
        i = 0;
        for (const flashlog::LogEntry &e : x.scan.entries()) {
            if (e.state == SlotState::Sound) {
                if (inDoubt(i)) {
                    EXPECT_TRUE(at >= x.doubtfulFromByte && at + e.nbytes <= x.doubtfulToByte)
                        << "slot " << e.slot;
                } else {
                    EXPECT_TRUE(at + e.nbytes <= x.doubtfulFromByte || at >= x.doubtfulToByte ||
                                !scan.doubtfulEnd)
                        << "slot " << e.slot;
                }
                at += e.nbytes;
            }
            ++i;
        }
        EXPECT_EQ(at, x.bytesWritten);

#ifdef FLASHLOG_PATH
        if (!commands) return;
        const std::string index = tmp.path("index.jsonl");
        const auto r = fltest::runCommand(fltest::shellQuote(FLASHLOG_PATH) + " export " +
                                          fltest::shellQuote(image) + " " +
                                          fltest::shellQuote(exportedPath) + " --index " +
                                          fltest::shellQuote(index));
        EXPECT_EQ(r.status, scan.isSound() ? 0 : 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("\ndoubtful part: ") != std::string::npos, scan.doubtfulEnd)
            << r.out;
        const Bytes text = fltest::readFile(index);
        const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
        ASSERT_EQ(lines.size(), exported.size());
        for (const std::string &line : lines) {
            const size_t field = line.find("\"slot\":") + 7;
            const auto slot = static_cast<uint32_t>(std::stoul(line.substr(field)));
            if (!ofThisLog(slot)) {
                EXPECT_THAT(line, HasSubstr("\"doubtful\":true"));
            }
        }
#else
        (void)commands;
#endif
    }
};

TEST_F(PowerLossRestart, RestartInTheSecondOfTheEarlierLogsLastEntries) {
    prepareEarlierLog();
    recordRestart();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(writes.size(), 6u);  // open, four entries, close
    readOut = [this](const Bytes &img, const std::set<uint32_t> &torn, bool commands) {
        checkNoEarlierEntryPassesUnmarked(img, torn, commands);
    };
    EXPECT_EQ(sweep(0, 4), 4 * 7);  // 7 boundaries inside each entry's block
}

// The same card after a kill before the new log's first entry (its record open since that
// second), restarted a second later through resumeFlashLogger: nothing proves the three
// entries, so it opens a new log after them and never writes their slots. Every state reads
// them marked (doubtful, or stamped before the start) or outside the log, never as the log's.
TEST_F(PowerLossRestart, AResumeOverTheStartSecondsEntriesOpensANewLogAfterThem) {
    prepareEarlierLog();
    writeState(restart, 0, 0, 0xFFFFFFFFu, {1, 2, 3.5});
    initial = fltest::readFile(image);
    record([&](Injector &inj) {
        inj.fixClock(restart + 1);
        logBookHousekeeping_s lh{};
        uint32_t next = 0;
        ASSERT_EQ(readLogHousekeepingData(image.c_str(), &lh), 0);
        ASSERT_EQ(resumeFlashLogger(image.c_str(), &lh, &next), 0);
        ASSERT_EQ(next, kLeftInTheSecond);
        for (uint32_t n = next; n < next + 4; ++n) {
            if (n == next + 2) inj.fixClock(restart + 2);
            const Bytes p = fltest::pattern(300 + n, 8000 + n);
            ASSERT_EQ(writeLogEntry(image.c_str(), &lh.ldi, n, 300 + n, p.data()), 0);
        }
        ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, int(next + 4)), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(writes.size(), 6u);  // the new log's record, four entries, close
    for (const WriteRecord &w : writes)
        EXPECT_TRUE(w.offset == 0 ||
                    fltest::slotOffset(ldi, kLeftInTheSecond) <= uint64_t(w.offset));
    readOut = [this](const Bytes &img, const std::set<uint32_t> &, bool) {
        const flashlog::ScanResult scan = flashlog::scanLog(image);
        ASSERT_EQ(scan.facts.status, flashlog::ReadStatus::Ok);
        size_t i = 0;
        for (const flashlog::LogEntry &e : scan.entries()) {
            const bool doubtful = scan.doubtfulEnd && i >= scan.doubtfulFrom && i < scan.doubtfulTo;
            if (e.state == flashlog::SlotState::Sound && e.slot < kLeftInTheSecond) {
                EXPECT_TRUE(doubtful || e.outOfOrder)
                    << "the earlier log's entry in slot " << e.slot << " passed as this log's";
            }
            ++i;
        }
        // A restart from this state never writes over them either.
        fl::DeviceFile dev = fl::DeviceFile::open(image.c_str(), O_RDONLY);
        const fl::ResumePlan plan = fl::planResume(dev);
        if (plan.status != fl::ResumeStatus::Resume) return;
        if (plan.read.record.start_time == restart) {
            EXPECT_TRUE(plan.end.newestInDoubt);
        } else if (block(img, kLeftInTheSecond) != block(initial, kLeftInTheSecond)) {
            EXPECT_GE(plan.end.nextEntry % ldi.le_total, kLeftInTheSecond);
        }
    };
    EXPECT_EQ(sweep(0, 4), 4 * 7);
}
#endif

// The housekeeping record lies inside one sector, so a power loss that writes sectors whole
// cannot split it. A device that tears inside a sector can, and the record has no checksum: any
// mix of two records carries the magic number and reads as valid. Here the closing record is
// torn after 32 bytes: the new end time and closed mark over the open log's entry count.
TEST_F(PowerLoss, HousekeepingTornInsideTheRecordIsAKnownWeakness) {
    prepareOldLog();
    recordNewLog();
    ASSERT_FALSE(HasFatalFailure());
    const WriteRecord &closing = writes[writes.size() - 2];
    ASSERT_EQ(closing.offset, 0);
    Bytes img = initial;
    for (size_t k = 0; k + 2 < writes.size(); ++k) apply(img, writes[k], writes[k].bytes.size());
    apply(img, closing, 32);
    fltest::writeFile(image, img);

    logBookHousekeeping_s lh{};
    int rc = -1;
    capture([&] { rc = readLogHousekeepingData(image.c_str(), &lh); });
    EXPECT_EQ(rc, 0);  // accepted: nothing in the record can tell
    EXPECT_EQ(+lh.closed, 1);
    EXPECT_NE(+lh.end_time, 0);
    EXPECT_EQ(+lh.nr_entries, 0xFFFFFFFFu);  // the open log's "no count"

    // A dump that trusts the stored count then reads nothing; an explicit count still works.
    fltest::Captured out = capture([&] {
        rc = dumpLogDeviceToFile(image.c_str(), output.c_str(), 0, 0, 0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(out.out, HasSubstr("[dumpLogDeviceToFile] number of data entries: -1\n"));
    EXPECT_EQ(fltest::fileSize(output), 0u);
    capture([&] { rc = dumpLogDeviceToFile(image.c_str(), output.c_str(), 0, 3, 0); });
    EXPECT_EQ(rc, 0);
    uint64_t total = 0;
    for (uint32_t n : kNewSizes) total += n;
    EXPECT_EQ(fltest::fileSize(output), total);

#ifdef FLASHLOG_PATH
    const std::string tool = fltest::shellQuote(FLASHLOG_PATH) + " ";
    const auto info = fltest::runCommand(tool + "info " + fltest::shellQuote(image));
    const auto verify = fltest::runCommand(tool + "verify " + fltest::shellQuote(image));
    // `flashlog info` tells the mix for what it is, a closed mark beside the open log's "no
    // count", recovered as a log never closed, and warns that a torn closing write leaves this.
    // `verify` scans it as an open log and reports damage, since the closing is in doubt.
    EXPECT_EQ(info.status, 0);
    EXPECT_THAT(info.out, HasSubstr("state: closing torn: recovered as a log never closed\n"));
    EXPECT_THAT(info.out, HasSubstr("entries: not stored (the closing was torn)\n"));
    EXPECT_THAT(info.out,
                HasSubstr("warning: the record says closed but holds the open-log entry count "
                          "0xFFFFFFFF: the closing write may have been torn by a power loss\n"));
    EXPECT_EQ(verify.status, 1);
    EXPECT_THAT(verify.out, HasSubstr("result: damage found\n"));
#endif
}

// The flight hours record (20-byte header, 16-byte payload) also lies inside one sector. Torn at
// any byte, the reader gives the old or the new numbers with 0, or reports the damage: the CRC
// covers the payload, and a tear in the header's time only leaves the old record readable.
TEST_F(PowerLoss, FlightHoursTornAtAnyByte) {
    prepareOldLog();
    recordNewLog();
    ASSERT_FALSE(HasFatalFailure());
    const WriteRecord &hours = writes.back();
    ASSERT_EQ(static_cast<uint64_t>(hours.offset), historyAt);
    Bytes img = initial;
    for (size_t k = 0; k + 1 < writes.size(); ++k) apply(img, writes[k], writes[k].bytes.size());
    logFlightHours_s oldHours{}, newHours{};
    fl::decodeFlightHours(img.data() + historyAt + 20, oldHours);
    fl::decodeFlightHours(hours.bytes.data() + 20, newHours);
    int damaged = 0;
    for (size_t cut = 0; cut <= hours.bytes.size(); ++cut) {
        SCOPED_TRACE("torn after " + std::to_string(cut) + " bytes");
        Bytes tornImage = img;
        apply(tornImage, hours, cut);
        fltest::writeFile(image, tornImage);
        logFlightHours_s fh{};
        int rc = -1;
        capture([&] { rc = logReadFlightHours(image.c_str(), &ldi, &fh); });
        if (rc == 0) {
            const bool isOld = fh.number1 == oldHours.number1 && fh.number3 == oldHours.number3;
            const bool isNew = fh.number1 == newHours.number1 && fh.number3 == newHours.number3;
            EXPECT_TRUE(isOld || isNew);
        } else {
            EXPECT_TRUE(rc == 1 || rc == -1);
            ++damaged;
        }
    }
    EXPECT_GT(damaged, 0);
}

// An aircraft history record larger than a sector can be torn at a sector boundary: the new
// header then stands over a payload that is partly old. The reader must report it (1, the CRC
// warning), never return 0 with the mix.
TEST_F(PowerLoss, LargeHistoryRecordTornAtSectorBoundaries) {
    fltest::formatQuietly(image, kDiskSize, kBlockSize);
    const Bytes oldRecord = fltest::pattern(2000, 31), newRecord = fltest::pattern(2000, 32);
    auto put = [&](const Bytes &r) {
        capture([&] {
            ASSERT_EQ(logWriteAircraftHistory(image.c_str(), &ldi, static_cast<int32_t>(r.size()),
                                              reinterpret_cast<const char *>(r.data())),
                      0);
        });
    };
    put(oldRecord);
    initial = fltest::readFile(image);
    record([&] { put(newRecord); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(writes.size(), 1u);
    const WriteRecord &w = writes[0];
    int cuts = 0;
    for (uint64_t cut = kSector; cut < w.bytes.size(); cut += kSector, ++cuts) {
        SCOPED_TRACE("torn after " + std::to_string(cut) + " bytes");
        Bytes img = initial;
        apply(img, w, cut);
        fltest::writeFile(image, img);
        Bytes back(newRecord.size());
        int rc = -1;
        const auto out = capture([&] {
            rc = logReadAircraftHistory(image.c_str(), &ldi, static_cast<int32_t>(back.size()),
                                        reinterpret_cast<char *>(back.data()));
        });
        EXPECT_EQ(rc, 1);
        EXPECT_THAT(out.out,
                    HasSubstr(warningReport("logReadAircraftHistory",
                                            "CRC differs in aircraft history ... flash damaged ?")));
    }
    EXPECT_EQ(cuts, 3);  // 2020 bytes from the region's start: boundaries at 512, 1024, 1536
}

// ---- A restart after a power loss in the newest entry's write --------------------------------
// A recorder resumes its open log and writes the next entry; the power goes while that block is
// on its way, leaving any prefix of it over the slot's old content (or over the block erased
// first). At the restart resumeFlashLogger must continue after the newest sound entry: at the
// torn slot, or after the entry when its block arrived whole. The flight, closed after one more
// entry, then exports as one sound log that never holds the torn entry.
class PowerLossResume : public PowerLoss {
protected:
    static Bytes payloadOf(uint32_t n) { return fltest::pattern(64 + n % 50, 5000 + n); }

    // An open log of `entries` entries one second apart, entry n in slot n mod le_total.
    void prepareOpenLog(uint32_t entries) {
        fltest::formatQuietly(image, kDiskSize, kBlockSize);
        const myTime_t base = static_cast<myTime_t>(std::time(nullptr)) - 100000;
        for (uint32_t n = 0; n < entries; ++n)
            fltest::craftEntry(image, ldi, n % ldi.le_total, payloadOf(n), base + n);
        writeState(base, 0, 0, 0xFFFFFFFFu, {1, 2, 3.5});
        initial = fltest::readFile(image);
    }

    uint32_t resumeQuietly() {
        logBookHousekeeping_s lh{};
        uint32_t next = 0;
        int rc = -1;
        const auto out = capture([&] {
            if (readLogHousekeepingData(image.c_str(), &lh) == 0)
                rc = resumeFlashLogger(image.c_str(), &lh, &next);
        });
        EXPECT_EQ(rc, 0) << out.out;
        return next;
    }
};

TEST_F(PowerLossResume, ARestartAfterATornEntryContinuesAfterTheNewestSoundOne) {
    const Bytes written = fltest::pattern(3000, 77);  // what the interrupted write carried
    const Bytes again = fltest::pattern(2000, 88);    // the entry written after the restart
    for (const uint32_t entries : {20u, ldi.le_total + 20}) {
        SCOPED_TRACE(std::to_string(entries) + " entries before");
        prepareOpenLog(entries);
        uint32_t next = 0;
        record([&] {
            logBookHousekeeping_s lh{};
            ASSERT_EQ(readLogHousekeepingData(image.c_str(), &lh), 0);
            ASSERT_EQ(resumeFlashLogger(image.c_str(), &lh, &next), 0);
            ASSERT_EQ(writeLogEntry(image.c_str(), &lh.ldi, next, uint32_t(written.size()),
                                    written.data()),
                      0);
        });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(writes.size(), 1u);  // resuming writes nothing; the entry is one block
        ASSERT_EQ(next, entries);
        const WriteRecord &w = writes[0];
        const uint32_t slot = entries % ldi.le_total;
        std::vector<size_t> cuts = {0, 1, 511, 513, kBlockSize - 513, kBlockSize - 1, kBlockSize};
        for (size_t at = kSector; at < kBlockSize; at += kSector) cuts.push_back(at);

        for (const bool erased : {false, true}) {
            for (const size_t cut : cuts) {
                SCOPED_TRACE(std::string(erased ? "erased, " : "") + "torn after " +
                             std::to_string(cut) + " bytes");
                Bytes img = initial;
                if (erased)
                    std::fill_n(img.begin() + w.offset, kBlockSize, uint8_t{0xFF});
                apply(img, w, cut);
                fltest::writeFile(image, img);
                const bool whole = block(img, slot) == w.bytes;
                const uint32_t resumed = resumeQuietly();
                EXPECT_EQ(resumed, whole ? entries + 1 : entries);
                if (HasFailure()) return;

                // One more entry and the closing: the whole flight, read out.
                int rc = -1;
                capture([&] {
                    rc = writeLogEntry(image.c_str(), &ldi, resumed, uint32_t(again.size()),
                                       again.data());
                    if (rc == 0) rc = shutdownFlashLogger(image.c_str(), &ldi, int(resumed + 1));
                });
                ASSERT_EQ(rc, 0);
#ifdef FL_WITH_FLASHLOG
                const uint64_t count = uint64_t{resumed} + 1;
                Bytes expected;
                for (uint64_t k = count > ldi.le_total ? count - ldi.le_total : 0; k < count; ++k) {
                    const Bytes p = k == resumed   ? again
                                    : k == entries ? written
                                                   : payloadOf(uint32_t(k));
                    expected.insert(expected.end(), p.begin(), p.end());
                }
                const std::string exported = tmp.path("export.bin");
                const flashlog::ExportResult x = flashlog::exportLog(image, exported);
                ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
                EXPECT_TRUE(x.scan.isSound());
                EXPECT_TRUE(fltest::readFile(exported) == expected);
#endif
            }
        }
    }
}

}  // namespace
