// errno after a failed operation: the failing system call's error, EINVAL for a refusal, EBADMSG
// for a checksum mismatch; the caller's errno untouched by an operation that succeeds.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <gtest/gtest.h>

#include "fault_support.h"

namespace {

using flfault::Call;
using flfault::Effect;
using flfault::Fault;

// Runs the logger's C functions from tables of cases and checks two things after each call: the
// return value and the errno it leaves behind. A test builds its table from lambdas over the
// fixture's formatted image and passes each case to check(), which sets errno to this marker, arms
// a system-call fault if the case has one, runs the lambda and compares. The marker matches none
// of the error codes expected here, so an errno left alone can be told from one that was set.
// Cases in a table share one image and run in order, so a later case may depend on what an earlier
// one wrote.
constexpr int kCallersErrno = 12345;  // what the caller's errno holds before each operation

class FailureErrno : public fltest::FormattedCardTest {
protected:
    FailureErrno() : FormattedCardTest(flfault::kDiskSize, flfault::kBlockSize, 512) {}

    // The operations capture by reference, so a case may only run while the locals of the test
    // that built it are alive. A case without a fault makes its system calls undisturbed.
    struct Case {
        const char *what;
        std::function<int()> operation;
        int result;
        int error;
        std::optional<Fault> fault = std::nullopt;
    };
    // Each case gets its own injector, so a fault numbered 1 means the first such call within that
    // case, whatever ran before it.
    void check(const Case &c) {
        flfault::Injector inj;
        if (c.fault) inj.arm(*c.fault);
        int rc = 0;
        int error = 0;
        fltest::capture([&] {
            // Set inside the capture, directly before the call, because redirecting the output may
            // itself change errno.
            errno = kCallersErrno;
            rc = c.operation();
            // Saved before the lambda returns: ending the capture and reporting an expectation can
            // both make calls that overwrite errno.
            error = errno;
        });
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    }

    const char *dev() const { return image.c_str(); }
    // Only a path; no test creates the file, so opening it gives a real ENOENT.
    std::string missing = tmp.path("missing.img");
    std::string blank = tmp.path("blank.img");
    std::string out = tmp.path("out.bin");
    // 100 bytes, the length the entry-writing cases pass along with this buffer.
    fltest::Bytes data = fltest::pattern(100, 7);
    fltest::Bytes block = fltest::Bytes(flfault::kBlockSize);
};

TEST_F(FailureErrno, ARefusedArgumentIsEinval) {
    fltest::makeSparseFile(blank, flfault::kDiskSize);
    logBookHousekeeping_s record = lh;
    int64_t offset = 0;
    uint32_t next = 0;
    // Far shorter than the length the oversize history case passes, so that call has to refuse on
    // the length alone, before it reads the buffer.
    char history[16];
    const Case cases[] = {
        {"null device: write housekeeping",
         [&] { return writeLogHousekeepingData(nullptr, &ldi, &lh); }, -1, EINVAL},
        {"null device: read housekeeping",
         [&] { return readLogHousekeepingData(nullptr, &record); }, -1, EINVAL},
        {"null device: format",
         [&] { return formatFlashLogger(nullptr, flfault::kDiskSize, flfault::kBlockSize); }, -1,
         EINVAL},
        {"null record: init", [&] { return initFlashLogger(dev(), nullptr); }, -1, EINVAL},
        {"null entry number: resume", [&] { return resumeFlashLogger(dev(), &record, nullptr); },
         -1, EINVAL},
        {"negative count: shutdown", [&] { return shutdownFlashLogger(dev(), &ldi, -1); }, -1,
         EINVAL},
        {"null offset", [&] { return calculateLogEntryOffset(&ldi, 0, nullptr); }, -1, EINVAL},
        {"entry beyond the log area",
         [&] {
             // With wrap-around on, a number past the end could map back to a slot. Turning it off
             // makes le_total, one more than the last valid number, an error.
             logDevInfo_s noRing = ldi;
             noRing.wrap_around_mode = 0;
             return calculateLogEntryOffset(&noRing, noRing.le_total, &offset);
         },
         -1, EINVAL},
        {"null geometry: consistency", [&] { return checkLDIconsistency(nullptr); }, -1, EINVAL},
        {"block larger than disk: consistency",
         [&] {
             // The smallest violation: a disk one byte short of a single block, for instance 4095
             // bytes with 4096-byte blocks.
             logDevInfo_s wrong = ldi;
             wrong.ds = wrong.bs - 1;
             return checkLDIconsistency(&wrong);
         },
         -1, EINVAL},
        {"oversize entry",
         [&] { return writeLogEntry(dev(), &ldi, 0, ldi.max_le_size + 1, block.data()); }, -1,
         EINVAL},
        {"null buffer: read entry",
         [&] { return readLogEntry(dev(), &ldi, 0, nullptr, nullptr, nullptr); }, -1, EINVAL},
        {"null output file: dump",
         [&] { return dumpLogDeviceToFile(dev(), nullptr, 0, 1, 0); }, -1, EINVAL},
        {"oversize history",
         [&] {
             // A history payload is stored behind a 20-byte header, so one of ah_length bytes
             // would overrun the area by exactly that header.
             return logWriteAircraftHistory(dev(), &ldi, int32_t(ldi.ah_length), history);
         },
         -1, EINVAL},
        {"null flight hours", [&] { return logWriteFlightHours(dev(), &ldi, nullptr); }, -1,
         EINVAL},
        {"null buffer: read history",
         [&] { return logReadFlightHours(dev(), &ldi, nullptr); }, -1, EINVAL},
        // Unformatted: the device opens and reads, but holds no log.
        {"unformatted: read housekeeping",
         [&] { return readLogHousekeepingData(blank.c_str(), &record); }, -1, EINVAL},
        {"unformatted: dump", [&] { return dumpLogDeviceToFile(blank.c_str(), out.c_str(), 0, 0, 0); },
         -1, EINVAL},
        {"unformatted: history",
         [&] { return logReadAircraftHistory(blank.c_str(), &ldi, sizeof history, history); }, -1,
         EINVAL},
        {"unformatted, no geometry given: resume",
         [&] {
             // An all-zero record offers no geometry to fall back on, and the blank device holds
             // none either.
             logBookHousekeeping_s none{};
             return resumeFlashLogger(blank.c_str(), &none, &next);
         },
         -1, EINVAL},
    };
    for (const Case &c : cases) check(c);
}

// The missing paths and the directory fail in the system itself; the other cases inject the error.
// The codes differ from case to case, so an operation that always set one fixed errno would not
// pass.
TEST_F(FailureErrno, AFailingSystemCallLeavesItsError) {
    logBookHousekeeping_s record = lh;
    logFlightHours_s fh{};
    const Case cases[] = {
        {"missing device: read housekeeping",
         [&] { return readLogHousekeepingData(missing.c_str(), &record); }, -1, ENOENT},
        {"missing device: write entry",
         [&] { return writeLogEntry(missing.c_str(), &ldi, 0, 100, data.data()); }, -1, ENOENT},
        {"missing device: shutdown",
         [&] { return shutdownFlashLogger(missing.c_str(), &ldi, 0); }, -1, ENOENT},
        {"missing device: flight hours",
         [&] { return logReadFlightHours(missing.c_str(), &ldi, &fh); }, -1, ENOENT},
        {"directory as output: dump",
         [&] { return dumpLogDeviceToFile(dev(), tmp.path("").c_str(), 0, 1, 0); }, -1, EISDIR},
        {"entry write fails",
         [&] { return writeLogEntry(dev(), &ldi, 0, 100, data.data()); }, -1, EIO,
         Fault(1, Call::Pwrite, Effect::Fail, EIO)},
        {"entry sync fails",
         [&] { return writeLogEntry(dev(), &ldi, 0, 100, data.data()); }, -1, EIO,
         Fault(1, Call::Fsync, Effect::Fail, EIO)},
        {"entry read fails",
         [&] { return readLogEntry(dev(), &ldi, 0, block.data(), nullptr, nullptr); }, -1, EIO,
         Fault(1, Call::Pread, Effect::Fail, EIO)},
        {"open refused: format",
         [&] { return formatFlashLogger(dev(), flfault::kDiskSize, flfault::kBlockSize); }, -1,
         EACCES, Fault(1, Call::Open, Effect::Fail, EACCES)},
        {"housekeeping write runs out of room: init",
         [&] { return initFlashLogger(dev(), &record); }, -1, ENOSPC,
         Fault(1, Call::Pwrite, Effect::Fail, ENOSPC)},
        {"history write fails",
         [&] { return logWriteFlightHours(dev(), &ldi, &fh); }, -1, EIO,
         Fault(1, Call::Pwrite, Effect::Fail, EIO)},
        {"dump output cannot be written",
         [&] {
             // Puts a 100-byte entry in slot 0 so that the dump has something to write, whatever
             // the earlier cases left there. The dump does not write to the device, so its first
             // Pwrite is the one on the output file.
             fltest::craftEntry(image, ldi, 0, data, 1700000000);
             return dumpLogDeviceToFile(dev(), out.c_str(), 0, 1, 0);
         },
         -1, ENOSPC, Fault(1, Call::Pwrite, Effect::Fail, ENOSPC)},
    };
    for (const Case &c : cases) check(c);
}

// A mismatch returns -2, apart from the -1 of refusals and failed calls. The successful cases must
// leave the marker in errno, neither cleared to 0 nor replaced by an error met on the way.
TEST_F(FailureErrno, AChecksumMismatchIsEbadmsgAndSuccessKeepsTheCallersErrno) {
    // Filled by the housekeeping read case and then handed to the resume case, so those two must
    // stay in that order.
    logBookHousekeeping_s record{};
    logFlightHours_s fh{};
    uint32_t next = 0;
    const Case cases[] = {
        {"slot never written",
         [&] { return readLogEntry(dev(), &ldi, 3, block.data(), nullptr, nullptr); }, -2,
         EBADMSG},
        {"entry written", [&] { return writeLogEntry(dev(), &ldi, 0, 100, data.data()); }, 0,
         kCallersErrno},
        {"entry read", [&] { return readLogEntry(dev(), &ldi, 0, block.data(), nullptr, nullptr); },
         0, kCallersErrno},
        {"housekeeping read", [&] { return readLogHousekeepingData(dev(), &record); }, 0,
         kCallersErrno},
        {"resumed", [&] { return resumeFlashLogger(dev(), &record, &next); }, 0, kCallersErrno},
        {"flight hours written", [&] { return logWriteFlightHours(dev(), &ldi, &fh); }, 0,
         kCallersErrno},
        {"flight hours read", [&] { return logReadFlightHours(dev(), &ldi, &fh); }, 0,
         kCallersErrno},
    };
    // Table order matters: entry 0 and the flight hours are each written by one case and read back
    // by a later one.
    for (const Case &c : cases) check(c);
}

// The dump first asks whether its output is the device; an output that does not exist yet is
// no failure, and must not leave its ENOENT for a refusal that follows.
TEST_F(FailureErrno, ARefusalAfterTheOutputCheckIsEinval) {
    // The log is still open, so with a count of 0 nothing says how many entries to dump. The dump
    // cases that must get further pass 1 instead.
    check({"open log without a count, new output: dump",
           [&] { return dumpLogDeviceToFile(dev(), out.c_str(), 0, 0, 0); }, -1, EINVAL});
}

}  // namespace
