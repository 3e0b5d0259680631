// A recorder that restarts in mid-flight: resumeFlashLogger continues the open log after its
// newest sound entry, never before it; a closed, unformatted or unusable card gets a new log as
// initFlashLogger gives it; and the read-out reads the whole flight as one log.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <gmock/gmock.h>

#include "log_scan.h"
#include "fault_support.h"
#include "open_log_core.h"
#include "record_codec.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::capture;
using ::testing::StartsWith;

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kSlots = 100;
// The housekeeping and history regions (1 MiB each, 4096 blocks), then the slots.
constexpr uint64_t kCardSize = (4096 + kSlots) * uint64_t{kBlockSize};

void quiet(void *, int, const char *, size_t) {}

// Runs `body` as a process of its own, as a recorder's life from boot to exit or power loss:
// its exit status (body's result), or -1 when it did not exit normally.
int inNewProcess(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        setFlashLoggerOutput(quiet, nullptr);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Resume : public fltest::FormattedCardTest {
protected:
    Resume() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}

    // Entry n of the flight; the lengths vary, so that a misplaced entry shows.
    static Bytes payload(uint64_t n) { return fltest::pattern(50 + n % 40 * 10, uint32_t(n)); }
    static Bytes payloads(uint64_t first, uint64_t last) {
        Bytes all;
        for (uint64_t n = first; n <= last; ++n) {
            const Bytes p = payload(n);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    // Stores the record with the log open since `start`.
    void openSince(myTime_t start) {
        lh.start_time = start;
        Bytes raw(fl::kHousekeepingSize);
        fl::encodeHousekeeping(lh, raw.data());
        fltest::writeBytes(image, 0, raw);
    }

    struct Resumed {
        int rc = 0;
        uint32_t next = 0;
        std::string out;
        logBookHousekeeping_s lh{};
    };
    // resumeFlashLogger with the caller's record `given` (the geometry a recorder holds).
    Resumed resume(const logBookHousekeeping_s &given) {
        Resumed r;
        r.lh = given;
        r.next = 12345;
        r.out = capture([&] { r.rc = resumeFlashLogger(image.c_str(), &r.lh, &r.next); }).out;
        return r;
    }
    Resumed resume() { return resume(lh); }

    // A recorder's run: reads the record, resumes, writes `count` entries and closes the log
    // (`close`) or loses power. Its exit status is 0 when every step succeeded. Its clock is the
    // module's clock seam: it boots a second after the last run's last entry and stamps each
    // entry a second after the one before, so that no run's entries share one second by the
    // chance of the real clock (entries that carry only the log's start second are in doubt).
    int recorderRun(uint32_t count, bool close) {
        const std::string dev = image;
        const time_t boot = clock_;
        clock_ += count + 2;
        return inNewProcess([dev, count, close, boot] {
            flfault::Injector clock;
            clock.fixClock(boot);
            logBookHousekeeping_s rec{};
            uint32_t next = 0;
            if (readLogHousekeepingData(dev.c_str(), &rec) != 0 ||
                resumeFlashLogger(dev.c_str(), &rec, &next) != 0)
                return 1;
            for (uint32_t n = next; n < next + count; ++n) {
                clock.fixClock(boot + 1 + (n - next));
                const Bytes p = payload(n);
                if (writeLogEntry(dev.c_str(), &rec.ldi, n, uint32_t(p.size()), p.data()) != 0)
                    return 2;
            }
            if (close && shutdownFlashLogger(dev.c_str(), &rec.ldi, int(next + count)) != 0)
                return 3;
            return 0;
        });
    }

    // The export of the card: its payloads, with the log found sound.
    Bytes exportSound(uint64_t expectedEntries) {
        const std::string out = tmp.path("export.bin");
        const flashlog::ExportResult x = flashlog::exportLog(image, out);
        EXPECT_EQ(x.status, flashlog::ReadStatus::Ok) << x.problem;
        EXPECT_EQ(x.scan.state, flashlog::LogState::Closed);
        EXPECT_TRUE(x.scan.isSound());
        EXPECT_EQ(x.entriesWritten, expectedEntries);
        return fltest::readFile(out);
    }

    time_t clock_ = std::time(nullptr);
};

// Boot, three entries, power loss; boot again, three more, close: one flight of six. And a
// flight already long: 70 entries on the card (three written by the first process), a restart,
// three more.
TEST_F(Resume, ARecorderThatRestartsContinuesItsFlightInARingThatHasNotWrapped) {
    ASSERT_EQ(recorderRun(3, false), 0);
    ASSERT_EQ(recorderRun(3, true), 0);
    EXPECT_TRUE(exportSound(6) == payloads(0, 5));

    lh = fltest::formatQuietly(image, kCardSize, kBlockSize);
    ASSERT_EQ(recorderRun(3, false), 0);
    const auto now = static_cast<myTime_t>(clock_++);
    for (uint32_t n = 3; n < 70; ++n) fltest::craftEntry(image, ldi, n, payload(n), now);
    ASSERT_EQ(recorderRun(3, false), 0);
    ASSERT_EQ(recorderRun(0, true), 0);
    EXPECT_TRUE(exportSound(73) == payloads(0, 72));
}

// A ring that went round once and 30 entries more: the restarts continue after slot 29, over
// the oldest entries, and the closed log holds the last 100 entries of the flight.
TEST_F(Resume, ARecorderThatRestartsContinuesItsFlightInAWrappedRing) {
    const auto start = static_cast<myTime_t>(std::time(nullptr)) - 10000;
    openSince(start);
    for (uint32_t n = 0; n < kSlots + 30; ++n)
        fltest::craftEntry(image, ldi, n % kSlots, payload(n), start + n);
    ASSERT_EQ(recorderRun(3, false), 0);  // entries 130-132, then the power goes
    ASSERT_EQ(recorderRun(3, true), 0);   // 133-135, closed with 136
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).nr_entries, 136u);
    EXPECT_TRUE(exportSound(kSlots) == payloads(36, 135));
}

// The slot layouts a restart may meet, one character per slot: '.' never written, 'd' damaged,
// 'o' an earlier log's entry, 'n' an entry of the newest lap, 'p' one of the lap before (older
// than every 'n'), 's' entries all stamped in one second; 'm' and 'q' the newest lap's first
// entries and the previous lap's last, written in the second of the wrap. `next` is where the
// log continues; `read`: how it was found, quickly on a clean card (Quick) or reading every
// slot where damage or one second throughout leaves the search in doubt (All), or either where
// the damage may lie outside the slots the search reads.
enum class Read { Quick, All, Either };
struct Layout {
    const char *name;
    std::string slots;
    uint32_t next;
    Read read = Read::All;
};

std::string run(size_t n, char c) { return std::string(n, c); }

TEST_F(Resume, ContinuesAfterTheNewestSoundEntryAndNeverBeforeOne) {
    std::vector<Layout> layouts = {
        {"fresh", run(100, '.'), 0, Read::Quick},
        {"only an earlier log", run(40, 'o') + run(60, '.'), 0, Read::Quick},
        {"70 entries", run(70, 'n') + run(30, '.'), 70, Read::Quick},
        {"70 entries over an earlier log", run(70, 'n') + run(30, 'o'), 70, Read::Quick},
        {"one lap, exactly full", run(100, 'n'), 100, Read::Quick},
        {"torn newest", run(70, 'n') + "d" + run(29, '.'), 70},
        {"torn first", "d" + run(99, '.'), 0, Read::Quick},
        {"wrapped", run(30, 'n') + run(70, 'p'), 130, Read::Quick},
        {"wrapped after one entry", "n" + run(99, 'p'), 101, Read::Quick},
        {"wrapped, one slot before the end", run(99, 'n') + "p", 199, Read::Quick},
        {"wrapped in one second", run(5, 'm') + run(25, 'n') + run(60, 'p') + run(10, 'q'), 130,
         Read::Quick},
        {"wrapped in one second, newest lap in it", run(5, 'm') + run(85, 'p') + run(10, 'q'), 105,
         Read::Quick},
        {"wrapped in one second, previous lap's tail", "m" + run(29, 'n') + run(69, 'p') + "q",
         130, Read::Quick},
        {"wrapped, torn newest", run(30, 'n') + "d" + run(69, 'p'), 130},
        {"wrapped, torn newest reads blank", run(30, 'n') + "." + run(69, 'p'), 130},
        {"wrapped, torn newest in slot 0", "d" + run(99, 'p'), 100},
        {"one second throughout", run(100, 's'), 100},
        {"one second, after the damaged slot", run(40, 's') + "d" + run(59, 's'), 140},
    };
    // Damage or a torn blank at every place inside a log: the log goes on past it.
    for (size_t d = 0; d < 70; ++d) {
        std::string slots = run(70, 'n') + run(30, '.');
        slots[d] = 'd';
        layouts.push_back({"damaged inside", slots, d == 69 ? 69u : 70u, Read::Either});
        if (d < 69) {
            slots[d] = '.';
            layouts.push_back({"blank inside", slots, 70, Read::Either});
        }
    }
    for (size_t d = 0; d < 100; ++d) {
        std::string slots = run(30, 'n') + run(70, 'p');
        slots[d] = 'd';
        layouts.push_back({"wrapped, damaged", slots, d == 29 ? 129u : 130u, Read::Either});
    }

    const auto start = static_cast<myTime_t>(std::time(nullptr)) - 10000;
    openSince(start);
    for (const Layout &l : layouts) {
        SCOPED_TRACE(std::string(l.name) + ": " + l.slots);
        ASSERT_EQ(l.slots.size(), kSlots);
        for (uint32_t s = 0; s < kSlots; ++s) {
            const Bytes p = payload(s);
            const uint64_t at = fltest::slotOffset(ldi, s);
            switch (l.slots[s]) {
                case '.': fltest::writeBytes(image, at, Bytes(kBlockSize)); break;
                case 'd': fltest::writeBytes(image, at, Bytes(kBlockSize, 0x5A)); break;
                case 'o': fltest::craftEntry(image, ldi, s, p, start - 500 + s); break;
                case 'n': fltest::craftEntry(image, ldi, s, p, start + 1000 + s); break;
                case 'p': fltest::craftEntry(image, ldi, s, p, start + s); break;
                case 's': fltest::craftEntry(image, ldi, s, p, start + 500); break;
                case 'm':
                case 'q': fltest::craftEntry(image, ldi, s, p, start + 1000); break;
            }
        }
        const Bytes before = fltest::readFile(image);
        const Resumed r = resume();
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.next, l.next) << r.out;
        const std::string said = "resuming open log at entry " + std::to_string(l.next);
        if (l.read == Read::Either)
            EXPECT_THAT(r.out, StartsWith(said));
        else
            EXPECT_EQ(r.out, said + (l.read == Read::All ? " (every slot read)" : "") + "\n");
        EXPECT_EQ(+r.lh.start_time, start);
        EXPECT_EQ(+r.lh.closed, 0);
        EXPECT_TRUE(fltest::readFile(image) == before) << "resuming wrote to the card";
    }
}

// On a card of a quarter million slots, a clean log is found from a few dozen of them.
TEST_F(Resume, AQuickSearchOnACleanCard) {
    const uint64_t size = 1ull << 30;
    fltest::makeSparseFile(image, size);
    const logBookHousekeeping_s big = fltest::formatQuietly(image, size, kBlockSize);
    for (const uint32_t entries : {0u, 1u, 1000u, 5000u}) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        for (uint32_t n = 0; n < entries; ++n)
            fltest::craftEntry(image, big.ldi, n, payload(n), big.start_time + 1 + n / 100);
        fl::DeviceFile dev = fl::DeviceFile::open(image.c_str(), O_RDONLY);
        const fl::ResumePlan plan = fl::planResume(dev);
        ASSERT_EQ(plan.status, fl::ResumeStatus::Resume);
        EXPECT_EQ(plan.end.nextEntry, entries);
        EXPECT_FALSE(plan.end.scannedAll);
        EXPECT_LT(plan.end.slotsRead, 64u);
    }
}

// A closed log, an unformatted card and a stored geometry that is not the derived one: a new
// log as initFlashLogger opens it, with the caller's record, from entry 0.
TEST_F(Resume, WithoutAnOpenLogItOpensANewOne) {
    const auto start = static_cast<myTime_t>(std::time(nullptr)) - 10000;
    openSince(start);
    for (uint32_t n = 0; n < 5; ++n) fltest::craftEntry(image, ldi, n, payload(n), start + n);
    const logBookHousekeeping_s caller = lh;
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *why;
    } cases[] = {
        {"closed", [&] { capture([&] { shutdownFlashLogger(image.c_str(), &ldi, 5); }); },
         "log closed, opening a new log"},
        {"unformatted", [&] { fltest::writeBytes(image, 0, Bytes(120)); },
         "device not formatted, opening a new log"},
        {"geometry not derived",
         [&] {
             logBookHousekeeping_s bad = caller;
             bad.ldi.le_total = kSlots - 1;
             Bytes raw(fl::kHousekeepingSize);
             fl::encodeHousekeeping(bad, raw.data());
             fltest::writeBytes(image, 0, raw);
         },
         "stored geometry unusable, opening a new log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openSince(start);
        c.damage();
        const Resumed r = resume(caller);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.next, 0u);
        EXPECT_THAT(r.out, StartsWith(std::string("Status in function: resumeFlashLogger\n") +
                                      c.why + "\n"));
        EXPECT_THAT(r.out, ::testing::EndsWith("ret from writeLH 0\n"));
        const logBookHousekeeping_s stored = fltest::readHousekeepingQuietly(image);
        EXPECT_GT(+stored.start_time, start);
        EXPECT_EQ(+stored.closed, 0);
        EXPECT_EQ(+stored.nr_entries, 0xFFFFFFFFu);
        EXPECT_EQ(+stored.ldi.le_total, kSlots);
    }
}

TEST_F(Resume, Refusals) {
    const Bytes before = fltest::readFile(image);
    logBookHousekeeping_s rec = lh;
    uint32_t next = 7;
    const std::string nullReport = "Error in function: resumeFlashLogger\nNULL Pointer passed\n";
    int rc = 0;
    auto out = capture([&] { rc = resumeFlashLogger(nullptr, &rec, &next); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, nullReport);
    out = capture([&] { rc = resumeFlashLogger(image.c_str(), nullptr, &next); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, nullReport);
    out = capture([&] { rc = resumeFlashLogger(image.c_str(), &rec, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, nullReport);
    EXPECT_EQ(next, 7u);

    // A device that cannot be opened: nothing is opened for writing in its place.
    const std::string missing = tmp.path("missing.img");
    out = capture([&] { rc = resumeFlashLogger(missing.c_str(), &rec, &next); });
    EXPECT_EQ(rc, -1);
    EXPECT_THAT(out.out, StartsWith("Error in function: resumeFlashLogger\n"));
    EXPECT_FALSE(fltest::fileExists(missing));
    EXPECT_TRUE(fltest::readFile(image) == before);
}

}  // namespace

namespace {

// A recorder that runs its log area without wrap-around (wrap_around_mode 0, chosen by the
// caller, not derived from the disk): the mode is no part of what the disk and block size give,
// so a restart continues the flight as in a ring, instead of opening a new log over it.
TEST_F(Resume, ALogAreaWithoutWrapAroundIsContinuedToo) {
    const auto start = static_cast<myTime_t>(std::time(nullptr)) - 10000;
    lh.ldi.wrap_around_mode = 0;
    ldi = lh.ldi;
    openSince(start);
    for (uint32_t n = 0; n < 5; ++n) fltest::craftEntry(image, ldi, n, payload(n), start + n);
    const Bytes before = fltest::readFile(image);
    const Resumed r = resume();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.next, 5u) << r.out;
    EXPECT_EQ(+r.lh.start_time, start);
    EXPECT_EQ(+r.lh.ldi.wrap_around_mode, 0);
    EXPECT_TRUE(fltest::readFile(image) == before) << "resuming wrote to the card";
}

}  // namespace
