// Every operation that touches the device, with a fault at every system call it makes.
//
// Each operation first runs clean under the injector, which lists its calls. Then, for every
// position in that list and every fault that call can meet, the operation runs again from the
// same image with that one call failing (EIO, ENOSPC, EBADF, EINTR), moving only part of its
// count, or moving nothing at all, and the test checks:
//   - a failing open, pread, pwrite or fsync, and a transfer that moves nothing, give the
//     operation's own report and result;
//   - EINTR and partial transfers are retried: same result, same output, same device bytes and
//     same data handed back as the clean run; a failing close is ignored (the descriptor is
//     gone either way and nothing retries it);
//   - no descriptor is left open;
//   - no byte changes outside the record or block the operation owns, and a fault before the
//     first write leaves the device exactly as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "fault_support.h"
#include "record_codec.h"
#ifdef FL_WITH_FLASHLOG
#include "log_scan.h"
#endif

namespace {

using fltest::Bytes;
using fltest::capture;
using namespace flfault;

constexpr int kEntries = 3;  // entries of the prepared, closed log

const std::string kHkWrite = "writeLogHousekeepingData";
const std::string kHkRead = "readLogHousekeepingData";
const std::string kEntryWrite = "write_logentry";
const std::string kEntryRead = "readLogEntry";
const std::string kDump = "dumpLogDeviceToFile";
const std::string kHistWrite = "logWriteAircraftHistory";
const std::string kHistRead = "logReadAircraftHistory";

// A call of the operation as the expectations see it: its kind, whether it went to the device
// (or to another file: the dump's output), and its number among the calls of that kind on that
// file, counted from 1.
struct Site {
    Call kind;
    bool onDevice;
    int nth;
};

struct Expect {
    int result;
    std::vector<std::string> reports;  // texts that must appear in the output, in this order
};

// What the failure of a call of `kind` means to the housekeeping reader and writer, which most
// operations go through.
Expect readerFails(Call kind, int error) {
    if (partOfOpening(kind))
        return {-1, {std::string("errno says ") + std::strerror(error) + "\n",
                     errorReport(kHkRead, "opening device node failed")}};
    return {-1, {errorReport(kHkRead, "reading log housekeeping data from disk failed.")}};
}
Expect writerFails(Call kind) {
    if (partOfOpening(kind)) return {-1, {errorReport(kHkWrite, "opening device node failed")}};
    return {-1, {errorReport(kHkWrite, "writing logbook housekeeping  data failed\n")}};
}
Expect then(Expect e, const std::string &more) {
    e.reports.push_back(more);
    return e;
}

class FaultSweep : public fltest::ImageTest {
protected:
    const logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
    const std::string output = tmp.path("dump.bin");
    const uint64_t historyAt = uint64_t{ldi.ah_startblock} * ldi.bs;

    Bytes payload(int entry) const { return fltest::pattern(100 + 37 * entry, 7 + entry); }

    // A formatted device holding a closed log of kEntries entries and a flight hours record.
    void SetUp() override {
        fltest::makeSparseFile(image, kDiskSize);
        logBookHousekeeping_s lh = fltest::formatQuietly(image, kDiskSize, kBlockSize);
        logFlightHours_s fh{11, 22, 333.5};
        capture([&] { initFlashLogger(image.c_str(), &lh); });
        // One entry a second from the opening on.
        for (int i = 0; i < kEntries; ++i)
            fltest::craftEntry(image, ldi, static_cast<uint32_t>(i), payload(i),
                               lh.start_time + i);
        capture([&] {
            shutdownFlashLogger(image.c_str(), &ldi, kEntries);
            logWriteFlightHours(image.c_str(), &ldi, &fh);
        });
        fltest::endNotBefore(image, lh.start_time + kEntries - 1);
    }

    struct Operation {
        std::string name;
        std::function<int()> run;
        std::vector<Range> owned;                       // where the operation may write
        std::function<Expect(const Site &, int)> fails;  // outcome of a failing call
        std::function<Bytes()> handedBack;              // data the operation gives its caller
        // Further checks after a failing call; the output file of the dump, for one.
        std::function<void(const Site &)> afterFailure;
    };

    int positions = 0;  // call positions at which faults were injected
    int runs = 0;       // operation runs with a fault injected

    std::vector<Range> entryBlock(uint32_t slot) const {
        const uint64_t at = fltest::slotOffset(ldi, slot);
        return {{at, at + ldi.bs}};
    }

    void sweep(const Operation &op) {
        SCOPED_TRACE(op.name);
        const Bytes before = fltest::readFile(image);
        const int fdsBefore = openDescriptors();
        Injector inj;

        // Clean runs: the second is the reference (the first may print a reader's one-time
        // announcement).
        int cleanResult = 0;
        fltest::Captured cleanOut;
        for (int pass = 0; pass < 2; ++pass) {
            inj.clear();
            std::remove(output.c_str());
            restore(before, fltest::readFile(image));
            cleanOut = capture([&] { cleanResult = op.run(); });
        }
        const std::vector<CallRecord> calls = inj.calls();
        const Bytes cleanBytes = fltest::readFile(image);
        const Bytes cleanImage = withoutTimes(ldi, cleanBytes);
        const Bytes cleanData = op.handedBack ? op.handedBack() : Bytes{};
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(firstDifferenceOutside(before, cleanBytes, op.owned), -1);
        Bytes current = cleanBytes;

        // The position of the first write: a fault before it must leave the device untouched.
        size_t firstWrite = calls.size();
        for (size_t p = 0; p < calls.size() && firstWrite == calls.size(); ++p)
            if (calls[p].kind == Call::Pwrite && calls[p].path == image) firstWrite = p;

        std::vector<Site> sites;
        int seen[kCallKinds] = {}, seenElsewhere[kCallKinds] = {};
        for (const CallRecord &c : calls) {
            const bool dev = c.path == image;
            int &n = (dev ? seen : seenElsewhere)[static_cast<int>(c.kind)];
            sites.push_back({c.kind, dev, ++n});
        }

        for (size_t p = 0; p < calls.size(); ++p) {
            const std::vector<Fault> faults = faultsFor(calls[p].kind, static_cast<int>(p) + 1);
            positions += faults.empty() ? 0 : 1;
            for (const Fault &f : faults) {
                SCOPED_TRACE(describe(f) + " (" + callName(calls[p].kind) + " on " +
                             (sites[p].onDevice ? "the device" : calls[p].path) + ")");
                restore(before, current);
                std::remove(output.c_str());
                inj.clear();
                inj.arm(f);
                int result = 0;
                const auto out = capture([&] { result = op.run(); });
                ++runs;
                ASSERT_TRUE(inj.fired());
                EXPECT_EQ(openDescriptors(), fdsBefore);
                const Bytes after = fltest::readFile(image);
                current = after;
                EXPECT_EQ(firstDifferenceOutside(before, after, op.owned), -1);
                for (const WriteRecord &w : inj.writes()) {
                    if (w.path == image) {
                        EXPECT_TRUE(inside(op.owned, static_cast<uint64_t>(w.offset),
                                           w.bytes.size()));
                    }
                }

                if (transparent(f, calls[p].kind)) {
                    EXPECT_EQ(result, cleanResult);
                    EXPECT_EQ(withoutLongNumbers(out.out), withoutLongNumbers(cleanOut.out));
                    EXPECT_TRUE(withoutTimes(ldi, after) == cleanImage);
                    if (op.handedBack) {
                        EXPECT_TRUE(op.handedBack() == cleanData);
                    }
                } else {
                    const Expect e = op.fails(sites[p], f.error);
                    EXPECT_EQ(result, e.result);
                    EXPECT_EQ(missingInOrder(out.out, e.reports), "") << out.out;
                    if (p < firstWrite) {
                        EXPECT_TRUE(after == before);
                    }
                    if (op.afterFailure) op.afterFailure(sites[p]);
                }
                if (HasFatalFailure()) return;
            }
        }
        restore(before, current);
    }

    // Puts the image back to `before`, rewriting only the bytes that differ from `now`, what it
    // holds.
    void restore(const Bytes &before, const Bytes &now) {
        if (now.size() != before.size()) return fltest::writeFile(image, before);
        forEachDifference(before, now, [&](uint64_t begin, uint64_t end) {
            fltest::writeBytes(image, begin, slice(before, begin, end - begin));
        });
    }

    // Faults the operation must not notice: EINTR and partial transfers are retried, and a
    // failing close is ignored (the descriptor is gone either way).
    static bool transparent(const Fault &f, Call kind) {
        return (f.effect == Effect::Fail && f.error == EINTR) || f.effect == Effect::Half ||
               f.effect == Effect::OneByte || kind == Call::Close;
    }

    // The faults tried at one position: every errno for every kind that can fail, and for reads
    // and writes the two partial transfers and one that moves nothing. sync() cannot fail (it
    // returns nothing).
    static std::vector<Fault> faultsFor(Call kind, int position) {
        std::vector<Fault> faults;
        if (kind == Call::Sync) return faults;
        for (int e : {EIO, ENOSPC, EBADF, EINTR})
            faults.push_back({position, std::nullopt, Effect::Fail, e});
        if (kind == Call::Pread || kind == Call::Pwrite) {
            faults.push_back({position, std::nullopt, Effect::Half, 0});
            faults.push_back({position, std::nullopt, Effect::OneByte, 0});
            faults.push_back({position, std::nullopt, Effect::Nothing, 0});
        }
        return faults;
    }

    void TearDown() override {
        if (runs > 0) std::printf("faults injected: %d runs at %d call positions\n", runs, positions);
    }
};

TEST_F(FaultSweep, Formatting) {
    sweep({"formatFlashLogger",
           [&] { return formatFlashLogger(image.c_str(), kDiskSize, kBlockSize); },
           {{0, 120}},
           [](const Site &s, int) { return then(writerFails(s.kind), "ret from writeLH -1\n"); },
           {}, {}});
}

TEST_F(FaultSweep, HousekeepingWriteAndRead) {
    logBookHousekeeping_s lh = fltest::readHousekeepingQuietly(image);
    lh.log_nr = 42;
    sweep({"writeLogHousekeepingData",
           [&] { return writeLogHousekeepingData(image.c_str(), &ldi, &lh); },
           {{0, 120}},
           [](const Site &s, int) { return writerFails(s.kind); },
           {}, {}});

    logBookHousekeeping_s got{};
    sweep({"readLogHousekeepingData",
           [&] {
               std::memset(&got, 0, sizeof got);
               return readLogHousekeepingData(image.c_str(), &got);
           },
           {},
           [](const Site &s, int error) { return readerFails(s.kind, error); },
           [&] {
               unsigned char bytes[120];
               fl::encodeHousekeeping(got, bytes);
               return Bytes(bytes, bytes + 120);
           },
           {}});
}

TEST_F(FaultSweep, OpeningAndClosingTheLog) {
    logBookHousekeeping_s lh = fltest::readHousekeepingQuietly(image);
    sweep({"initFlashLogger",
           [&] { return initFlashLogger(image.c_str(), &lh); },
           {{0, 120}},
           [](const Site &s, int) { return then(writerFails(s.kind), "ret from writeLH -1\n"); },
           {}, {}});

    sweep({"shutdownFlashLogger",
           [&] { return shutdownFlashLogger(image.c_str(), &ldi, 5); },
           {{0, 120}},
           [](const Site &s, int error) {
               // The first open and the read belong to the reader, the second open and the
               // write to the writer.
               if (s.kind == Call::Pread || (partOfOpening(s.kind) && s.nth == 1))
                   return then(readerFails(s.kind, error),
                               errorReport("shutdownFlashLogger",
                                           "error reading housekeeping data\n"));
               return then(writerFails(s.kind), "writeLogHousekeepingData returned -1\n");
           },
           {}, {}});
}

TEST_F(FaultSweep, WritingAndReadingEntries) {
    const Bytes data = fltest::pattern(kBlockSize - 32, 99);  // the largest payload
    sweep({"writeLogEntry",
           [&] {
               return writeLogEntry(image.c_str(), &ldi, 1, static_cast<uint32_t>(data.size()),
                                    data.data());
           },
           entryBlock(1),
           [](const Site &s, int) -> Expect {
               switch (s.kind) {
                   case Call::Pwrite: return {-1, {errorReport(kEntryWrite, "writing log entry failed")}};
                   case Call::Fsync: return {-1, {errorReport(kEntryWrite, "syncing failed")}};
                   default: return {-1, {errorReport(kEntryWrite, "opening device node failed")}};
               }
           },
           {}, {}});

    Bytes buffer(kBlockSize);
    uint32_t nbytes = 0;
    myTime_t stamp = 0;
    sweep({"readLogEntry",
           [&] {
               std::fill(buffer.begin(), buffer.end(), 0xEE);
               nbytes = 0xDEAD;
               stamp = -7;
               return readLogEntry(image.c_str(), &ldi, 2, buffer.data(), &nbytes, &stamp);
           },
           {},
           [](const Site &s, int) -> Expect {
               if (partOfOpening(s.kind))
                   return {-1, {errorReport(kEntryRead, "opening device node failed")}};
               return {-1, {errorReport(kEntryRead, "reading log entry from disk failed.")}};
           },
           [&] {
               Bytes b = buffer;
               fl::putU32(b.data(), nbytes);  // fold the outputs into what is compared
               fl::putI64(b.data() + 4, stamp);
               return b;
           },
           [&](const Site &) {
               // A failed read leaves the length and the time untouched.
               EXPECT_EQ(nbytes, 0xDEADu);
               EXPECT_EQ(stamp, -7);
           }});
}

TEST_F(FaultSweep, Dump) {
    auto payloadsExcept = [&](int skipped, int upTo) {
        Bytes b;
        for (int i = 0; i < upTo; ++i) {
            if (i == skipped) continue;
            const Bytes p = payload(i);
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    sweep({"dumpLogDeviceToFile",
           [&] { return dumpLogDeviceToFile(image.c_str(), output.c_str(), 0, 0, 0); },
           {},
           [](const Site &s, int error) -> Expect {
               const std::string ioError = errorReport(kDump, "IO error reading logentry");
               if (!s.onDevice) {
                   if (partOfOpening(s.kind))
                       return {-1, {errorReport(kDump, "opening output file failed")}};
                   return {-1, {errorReport(kDump, "error writing to output file")}};
               }
               if (s.nth == 1)  // the housekeeping record
                   return then(readerFails(s.kind, error),
                               errorReport(kDump, "error reading logbook housekeeping data\n"));
               // One entry cannot be read: reported, skipped, and the dump goes on.
               if (partOfOpening(s.kind))
                   return {0, {errorReport(kEntryRead, "opening device node failed"), ioError}};
               return {0, {errorReport(kEntryRead, "reading log entry from disk failed."), ioError}};
           },
           [&] { return fltest::fileExists(output) ? fltest::readFile(output) : Bytes{}; },
           [&](const Site &s) {
               if (s.onDevice && s.nth == 1) {
                   EXPECT_FALSE(fltest::fileExists(output));
               } else if (s.onDevice) {
                   // Entry nth - 2 is missing from the file, the others are there in order.
                   EXPECT_TRUE(fltest::readFile(output) == payloadsExcept(s.nth - 2, kEntries));
               } else if (s.kind == Call::Pwrite) {
                   // The file keeps what was written before the failing write.
                   EXPECT_TRUE(fltest::readFile(output) == payloadsExcept(-1, s.nth - 1));
               }
           }});
}

TEST_F(FaultSweep, AircraftHistory) {
    const Bytes record = fltest::pattern(300, 5);
    const std::vector<Range> owned{{historyAt, historyAt + 20 + record.size()}};
    const auto writeFails = [](const Site &s, int) -> Expect {
        if (partOfOpening(s.kind))
            return {-1, {errorReport(kHistWrite, "opening device node failed")}};
        return {-1, {errorReport(kHistWrite, "writing history failed")}};
    };
    const auto readFails = [](const Site &s, int) -> Expect {
        if (partOfOpening(s.kind))
            return {-1, {errorReport(kHistRead, "opening device node failed")}};
        return {-1, {errorReport(kHistRead, "reading history failed")}};
    };
    sweep({"logWriteAircraftHistory",
           [&] {
               return logWriteAircraftHistory(image.c_str(), &ldi,
                                              static_cast<int32_t>(record.size()),
                                              reinterpret_cast<const char *>(record.data()));
           },
           owned, writeFails, {}, {}});

    // The reader over the record just written: header and payload are separate reads.
    capture([&] {
        logWriteAircraftHistory(image.c_str(), &ldi, static_cast<int32_t>(record.size()),
                                reinterpret_cast<const char *>(record.data()));
    });
    Bytes back(record.size() + 10);
    sweep({"logReadAircraftHistory",
           [&] {
               std::fill(back.begin(), back.end(), 0);
               return logReadAircraftHistory(image.c_str(), &ldi,
                                             static_cast<int32_t>(back.size()),
                                             reinterpret_cast<char *>(back.data()));
           },
           {}, readFails, [&] { return back; }, {}});
}

TEST_F(FaultSweep, FlightHours) {
    const std::vector<Range> owned{{historyAt, historyAt + 20 + 16}};
    logFlightHours_s fh{7, -8, 1234.25};
    sweep({"logWriteFlightHours",
           [&] { return logWriteFlightHours(image.c_str(), &ldi, &fh); },
           owned,
           [](const Site &s, int) -> Expect {
               if (partOfOpening(s.kind))
                   return {-1, {errorReport(kHistWrite, "opening device node failed")}};
               return {-1, {errorReport(kHistWrite, "writing history failed")}};
           },
           {}, {}});

    logFlightHours_s got{};
    sweep({"logReadFlightHours",
           [&] {
               got = logFlightHours_s{-1, -1, -1.0};
               return logReadFlightHours(image.c_str(), &ldi, &got);
           },
           {},
           [](const Site &s, int) -> Expect {
               if (partOfOpening(s.kind))
                   return {-1, {errorReport(kHistRead, "opening device node failed")}};
               return {-1, {errorReport(kHistRead, "reading history failed")}};
           },
           [&] {
               unsigned char bytes[16];
               fl::encodeFlightHours(got, bytes);
               return Bytes(bytes, bytes + 16);
           },
           [&](const Site &) {
               // A failed read leaves the caller's record as it was.
               EXPECT_EQ(+got.number1, -1);
               EXPECT_EQ(+got.number2, -1);
           }});
}

#ifdef FL_WITH_FLASHLOG
// The read-out tool's export under the same faults. It reports through its result, not the
// console, so the checks are about what it claims: a fault may cost entries or the whole
// export, but an export that lost data is never called sound, the device is never written and
// no descriptor stays open; EINTR and partial transfers change nothing.
TEST_F(FaultSweep, ReadOutExport) {
    const std::string exported = tmp.path("export.bin");
    Bytes all;
    for (int i = 0; i < kEntries; ++i) {
        const Bytes p = payload(i);
        all.insert(all.end(), p.begin(), p.end());
    }
    const int fdsBefore = openDescriptors();
    Injector inj;
    const flashlog::ExportResult clean = flashlog::exportLog(image, exported);
    ASSERT_EQ(clean.status, flashlog::ReadStatus::Ok);
    ASSERT_TRUE(clean.scan.isSound());
    ASSERT_TRUE(fltest::readFile(exported) == all);
    const std::vector<CallRecord> calls = inj.calls();
    const Bytes before = fltest::readFile(image);

    for (size_t p = 0; p < calls.size(); ++p) {
        const std::vector<Fault> faults = faultsFor(calls[p].kind, static_cast<int>(p) + 1);
        positions += faults.empty() ? 0 : 1;
        for (const Fault &f : faults) {
            SCOPED_TRACE(describe(f) + " (" + callName(calls[p].kind) + " on " +
                         (calls[p].path == image ? "the device" : calls[p].path) + ")");
            std::remove(exported.c_str());
            inj.clear();
            inj.arm(f);
            const flashlog::ExportResult x = flashlog::exportLog(image, exported);
            ++runs;
            ASSERT_TRUE(inj.fired());
            EXPECT_EQ(openDescriptors(), fdsBefore);
            for (const WriteRecord &w : inj.writes()) EXPECT_NE(w.path, image);
            const Bytes out = fltest::fileExists(exported) ? fltest::readFile(exported) : Bytes{};
            if (transparent(f, calls[p].kind)) {
                EXPECT_EQ(x.status, flashlog::ReadStatus::Ok);
                EXPECT_TRUE(x.scan.isSound());
                EXPECT_TRUE(out == all);
            } else if (x.status == flashlog::ReadStatus::Ok) {
                const bool claimedSound = x.scan.isSound() && x.changedSinceScan.empty();
                if (out != all) {
                    EXPECT_FALSE(claimedSound) << "lost data, called sound";
                }
            } else {
                // The card is formatted: no fault may make it look otherwise.
                EXPECT_NE(x.status, flashlog::ReadStatus::NotFormatted) << x.problem;
                EXPECT_FALSE(x.problem.empty());
            }
        }
    }
    EXPECT_TRUE(fltest::readFile(image) == before);
}

// An I/O error while the housekeeping record is read is not an unformatted card: the module's
// reader returns -1 for both, so the scan must tell them apart itself.
TEST_F(FaultSweep, ReadOutTellsAnIOErrorFromAnUnformattedCard) {
    for (const Call kind : {Call::Open, Call::Pread}) {
        SCOPED_TRACE(callName(kind));
        Injector inj;
        Fault fault{1, kind, Effect::Fail, EIO};
        // A failed read is tried again: the record is unreadable when every try fails.
        if (kind == Call::Pread) fault.andEveryLater();
        inj.arm(fault);
        const flashlog::ExportResult x = flashlog::exportLog(image, tmp.path("export.bin"));
        EXPECT_TRUE(inj.fired());
        EXPECT_NE(x.status, flashlog::ReadStatus::Ok);
        EXPECT_EQ(x.status, flashlog::ReadStatus::ReadFailed) << x.problem;
    }
}
#endif

// The counting modes of the injector itself, on one operation: the Nth call of one kind.
TEST_F(FaultSweep, NthCallOfOneKind) {
    Injector inj;
    // Opens: the housekeeping record, the output file, then one per entry; the third is entry 0.
    inj.arm({3, Call::Open, Effect::Fail, EIO});
    int rc = -1;
    const auto out =
        capture([&] { rc = dumpLogDeviceToFile(image.c_str(), output.c_str(), 0, 0, 0); });
    EXPECT_TRUE(inj.fired());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(missingInOrder(out.out, {errorReport(kEntryRead, "opening device node failed"),
                                       errorReport(kDump, "IO error reading logentry")}),
              "");
    Bytes expected = payload(1);
    const Bytes third = payload(2);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_TRUE(fltest::readFile(output) == expected);
}

}  // namespace
