// A restart over entries stamped in the open log's start second. Entries carry no log number:
// an earlier log that ended in that second leaves entries this log cannot tell from its own
// until a later slot of it holds a later time. resumeFlashLogger never continues after such
// entries as if they were the log's (its next entries would prove them): it opens a new log
// after them, leaving them on the card. Each layout is crafted on a ring of 64 slots (the quick
// search's smallest), resumed with the module's clock fixed seconds after that second,
// continued and closed, and read out.
#include <ctime>
#include <gmock/gmock.h>

#include "fault_support.h"
#include "log_scan.h"
#include "record_codec.h"

namespace {

using fltest::Bytes;
using fltest::capture;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kSlots = 64;
constexpr uint64_t kCardSize = (4096 + kSlots) * uint64_t{kBlockSize};
constexpr uint32_t kWritten = 3;  // entries written after the restart

// One character per slot: 'e' an earlier log's entry stamped in the start second, 'o' an earlier
// log's older entry, 'n' an entry of the open log in the start second, 'l' one of it stamped
// later, '.' never written.
struct Layout {
    const char *name;
    std::string slots;
    bool newLog;     // the entries may all be an earlier log's: a new log is opened after them
    uint32_t next;   // where writing goes on
    bool soundOpen;  // the read-out of the open log, three entries later
};

std::string run(size_t n, char c) { return std::string(n, c); }

class ResumeDoubt : public fltest::FormattedCardTest {
protected:
    ResumeDoubt() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}

    static Bytes laid(uint32_t slot) { return fltest::pattern(60 + slot * 5, 1000 + slot); }
    static Bytes written(uint32_t n) { return fltest::pattern(70 + n, 9000 + n); }

    void lay(const std::string &slots) {
        lh.start_time = second;
        Bytes raw(fl::kHousekeepingSize);
        fl::encodeHousekeeping(lh, raw.data());
        fltest::writeBytes(image, 0, raw);
        for (uint32_t s = 0; s < kSlots; ++s) {
            const char c = slots[s];
            if (c == '.') continue;
            const myTime_t t = c == 'o'   ? second - 100 + s
                               : c == 'l' ? second + 1 + s / 10
                                          : second;
            fltest::craftEntry(image, ldi, s, laid(s), t);
        }
    }

    // A recorder's restart at `restart`: resume, then `count` entries.
    struct Restart {
        int rc = -1;
        uint32_t next = 0;
        std::string out;
    };
    Restart restartAndWrite(uint32_t count) {
        Restart r;
        flfault::Injector clock;
        clock.fixClock(restart);
        r.out = capture([&] {
            logBookHousekeeping_s rec{};
            if (readLogHousekeepingData(image.c_str(), &rec) != 0) return;
            r.rc = resumeFlashLogger(image.c_str(), &rec, &r.next);
            for (uint32_t n = r.next; r.rc == 0 && n < r.next + count; ++n) {
                const Bytes p = written(n);
                r.rc = writeLogEntry(image.c_str(), &rec.ldi, n, uint32_t(p.size()), p.data());
            }
        }).out;
        return r;
    }

    Bytes slotOf(const Bytes &card, uint32_t s) const {
        const auto at = static_cast<ptrdiff_t>(fltest::slotOffset(ldi, s));
        return Bytes(card.begin() + at, card.begin() + at + kBlockSize);
    }

    const myTime_t second = static_cast<myTime_t>(std::time(nullptr)) - 1000;
    const time_t restart = static_cast<time_t>(second) + 10;  // after every time laid
};

TEST_F(ResumeDoubt, NeverContinuesAfterEntriesThatMayBeAnEarlierLogs) {
    const Layout layouts[] = {
        // The earlier log wrapped; its newest entries, stamped in the second the open log
        // started, lie in slots 0-5. The open log wrote none of them, or the first two: the
        // card reads the same either way.
        {"earlier log's newest in the start second", run(6, 'e') + run(58, 'o'), true, 6, false},
        {"the open log's two over them", run(2, 'n') + run(4, 'e') + run(58, 'o'), true, 6, false},
        // The earlier log filled the ring within that second, and the open log wrote 60 from
        // it: its own are proven, the four after them are not counted as a wrapped lap.
        {"earlier log filled the ring in the start second", run(10, 'n') + run(50, 'l') +
         run(4, 'e'), false, 60, false},
        // A recorder that crashed within its first second: the same doubt.
        {"every entry in the start second", run(5, 'n') + run(59, '.'), true, 5, false},
        // A later entry proves those of the start second: the log goes on.
        {"proven by a later entry", run(3, 'n') + run(7, 'l') + run(54, '.'), false, 10, true},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(l.slots.size(), kSlots);
        fltest::writeBytes(image, fltest::slotOffset(ldi, 0), Bytes(kSlots * kBlockSize));
        lay(l.slots);
        const Bytes before = fltest::readFile(image);

        const Restart r = restartAndWrite(kWritten);
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.next, l.next) << r.out;
        const logBookHousekeeping_s stored = fltest::readHousekeepingQuietly(image);
        EXPECT_EQ(+stored.closed, 0);
        if (l.newLog) {
            EXPECT_THAT(r.out, StartsWith(flfault::warningReport(
                                   "resumeFlashLogger",
                                   "the open log's entries carry only its start second and may "
                                   "be an earlier log's, opening a new log after them")));
            EXPECT_THAT(r.out, ::testing::HasSubstr("ret from writeLH 0\nnew log starts at entry " +
                                                    std::to_string(l.next) + "\n"));
            EXPECT_EQ(+stored.start_time, restart);
        } else {
            EXPECT_THAT(r.out, StartsWith("resuming open log at entry " + std::to_string(l.next)));
            EXPECT_EQ(+stored.start_time, second);
        }
        // Nothing laid before the slot writing goes on from was overwritten.
        const Bytes card = fltest::readFile(image);
        for (uint32_t s = 0; s < l.next; ++s)
            EXPECT_TRUE(slotOf(card, s) == slotOf(before, s)) << "slot " << s << " overwritten";
        // A slot that still holds what was laid there, and was not the log's own.
        const auto foreign = [&](const Bytes &now, uint32_t s) {
            const bool notOwn = l.newLog || l.slots[s] == 'e' || l.slots[s] == 'o';
            return notOwn && l.slots[s] != '.' && slotOf(now, s) == slotOf(before, s);
        };

        // Open, and read out: no entry laid before the restart passes as the log's unmarked.
        const auto unmarkedForeign = [&](const flashlog::ScanResult &scan) {
            const Bytes now = fltest::readFile(image);
            size_t i = 0, found = 0;
            for (const flashlog::LogEntry &e : scan.entries()) {
                const bool marked = e.outOfOrder || (scan.doubtfulEnd && i >= scan.doubtfulFrom &&
                                                     i < scan.doubtfulTo);
                if (e.state == flashlog::SlotState::Sound && foreign(now, e.slot) && !marked)
                    ++found;
                ++i;
            }
            return found;
        };
        const flashlog::ScanResult open = flashlog::scanLog(image);
        EXPECT_EQ(unmarkedForeign(open), 0u);
        // Not sound while a doubtful entry or one before the new log remains.
        EXPECT_EQ(open.isSound(), l.soundOpen);

        // A second restart goes on after the entries written since: the same log, no gap.
        const Restart again = restartAndWrite(kWritten);
        ASSERT_EQ(again.rc, 0) << again.out;
        EXPECT_EQ(again.next, l.next + kWritten) << again.out;
        EXPECT_EQ(+fltest::readHousekeepingQuietly(image).start_time, stored.start_time);
        for (uint32_t s = 0; s < l.next; ++s) {
            // The ring of the continued log wraps into slots 0 and 1.
            const uint32_t from = (l.next + kWritten) % kSlots;
            const bool writtenAgain = (s + kSlots - from) % kSlots < kWritten;
            EXPECT_TRUE(writtenAgain || slotOf(fltest::readFile(image), s) == slotOf(before, s))
                << "slot " << s;
        }

        // Closed: the count takes in the slots before the new log's first entry, and the
        // read-out finds them stamped before its start: never sound.
        capture([&] {
            ASSERT_EQ(shutdownFlashLogger(image.c_str(), &ldi, int(l.next + 2 * kWritten)), 0);
        });
        fltest::endNotBefore(image, restart);
        const std::string out = tmp.path("export.bin");
        const flashlog::ExportResult x = flashlog::exportLog(image, out);
        ASSERT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
        EXPECT_EQ(unmarkedForeign(x.scan), 0u);
        EXPECT_EQ(x.scan.isSound(), !l.newLog);
        // The entries written after the restarts end the export, in order.
        Bytes tail;
        for (uint32_t n = l.next; n < l.next + 2 * kWritten; ++n) {
            const Bytes p = written(n);
            tail.insert(tail.end(), p.begin(), p.end());
        }
        const Bytes exported = fltest::readFile(out);
        ASSERT_GE(exported.size(), tail.size());
        EXPECT_TRUE(Bytes(exported.end() - static_cast<ptrdiff_t>(tail.size()), exported.end()) ==
                    tail);
    }
}

// A recorder resuming an open log need not hold its geometry: the new log opened after the
// entries in doubt keeps the card's, as continuing would have.
TEST_F(ResumeDoubt, TheNewLogAfterEntriesInDoubtKeepsTheCardsGeometry) {
    lay(run(5, 'n') + run(59, '.'));
    flfault::Injector clock;
    clock.fixClock(restart);
    logBookHousekeeping_s rec{};
    uint32_t next = 0;
    int rc = -1;
    const std::string out =
        capture([&] { rc = resumeFlashLogger(image.c_str(), &rec, &next); }).out;
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(next, 5u);
    const logBookHousekeeping_s stored = fltest::readHousekeepingQuietly(image);
    EXPECT_EQ(+stored.start_time, restart);
    for (const logDevInfo_s &g : {stored.ldi, rec.ldi}) {
        EXPECT_EQ(g.bs, ldi.bs);
        EXPECT_EQ(g.le_total, ldi.le_total);
        EXPECT_EQ(g.log_startblock, ldi.log_startblock);
        EXPECT_EQ(g.wrap_around_mode, ldi.wrap_around_mode);
    }
}

}  // namespace
