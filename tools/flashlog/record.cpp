// flashlog record DEVICE [--entry-size BYTES] < DATA: opens the log, writes standard input as
// consecutive entries, closes the log with the count and prints it.
//
// The module prints its geometry, "ret from writeLH" and the closing lines on standard output
// while opening and closing the log. record holds them back and prints one clean summary
// instead; when a step fails, the module's words go to standard error with the failure, so the
// cause is never lost.
#include <cstdio>
#include <memory>
#include <vector>

#include "cli_support.h"
#include "module_output.h"

namespace flashlog::cli {

namespace {

struct RecordArgs {
    std::string device;
    uint32_t entrySize = 0;  // 0: the entry capacity of the device
};

int failWithWords(const std::string &words, const std::string &what) {
    if (!words.empty()) std::fprintf(stderr, "%s", words.c_str());
    return failure(what);
}

int runRecord(const RecordArgs &a) {
    // The facts read the housekeeping record through readLogHousekeepingData; that record,
    // geometry included, opens the log.
    const DeviceFacts facts = readDeviceFacts(a.device);
    if (facts.status != ReadStatus::Ok) return failure(facts.problem);
    logBookHousekeeping_s lh = facts.housekeeping;
    const uint32_t capacity = lh.ldi.max_le_size;
    if (a.entrySize > capacity)
        return failure("record --entry-size " + std::to_string(a.entrySize) +
                       " exceeds the entry capacity of " + a.device + " (" +
                       std::to_string(capacity) + " bytes)");
    const uint32_t entrySize = a.entrySize != 0 ? a.entrySize : capacity;
    if (entrySize == 0) return failure("the entries of " + a.device + " hold no payload");

    ModuleOutputGuard held(ModuleOutputGuard::Mode::Keep);
    if (initFlashLogger(a.device.c_str(), &lh) != 0)
        return failWithWords(held.finish(), "opening the log on " + a.device + " failed");

    std::vector<unsigned char> buf(entrySize);
    uint32_t count = 0;
    uint64_t bytes = 0;
    bool writeFailed = false;
    bool inputFailed = false;
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
        if (n == 0) {
            inputFailed = std::ferror(stdin) != 0;
            break;
        }
        if (writeLogEntry(a.device.c_str(), &lh.ldi, count, static_cast<uint32_t>(n), buf.data()) !=
            0) {
            writeFailed = true;
            break;
        }
        ++count;
        bytes += n;
        if (n < buf.size()) {
            inputFailed = std::ferror(stdin) != 0;
            break;
        }
    }
    // Closed in every case, with the entries that were written: a log left open would have to
    // be recovered by scanning.
    const int closeResult = shutdownFlashLogger(a.device.c_str(), &lh.ldi, static_cast<int>(count));
    const std::string words = held.finish();
    if (writeFailed || closeResult != 0) {
        if (!words.empty()) std::fprintf(stderr, "%s", words.c_str());
        const std::string step =
            writeFailed ? "writing entry " + std::to_string(count) : "closing the log";
        std::fprintf(stderr, "flashlog: %s on %s failed after %u entries\n", step.c_str(),
                     a.device.c_str(), count);
    } else if (inputFailed) {
        std::fprintf(stderr, "flashlog: reading standard input failed after %u entries\n", count);
    }
    std::printf("recorded %u entries (%llu bytes) on %s\n", count,
                static_cast<unsigned long long>(bytes), a.device.c_str());
    return writeFailed || closeResult != 0 || inputFailed ? kExitDamage : kExitOk;
}

}  // namespace

Command addRecordCommand(CLI::App &parent) {
    auto args = std::make_shared<RecordArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "record", "Write standard input to the log as entries, close it, print the count",
        "0 recorded, 1 a write or the closing failed (the log is closed with the entries "
        "written), 2 the device cannot be used or bad arguments.",
        args->device);
    sub->add_option("--entry-size", args->entrySize, "payload bytes per entry (at least 1)")
        ->check(CLI::Range(uint32_t{1}, UINT32_MAX));
    return {sub, [args] { return runRecord(*args); }};
}

}  // namespace flashlog::cli
