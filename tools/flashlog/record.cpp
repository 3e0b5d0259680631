// flashlog record DEVICE [--entry-size BYTES] [--continue | --overwrite] < DATA: opens the log,
// writes standard input as consecutive entries, closes the log with the count and prints it.
//
// A card that holds a log with entries is a flight: record refuses it unless told to add to its
// open log (--continue, through resumeFlashLogger) or to start a new log over it (--overwrite).
//
// The module prints its geometry, "ret from writeLH" and the closing lines on standard output
// while opening and closing the log. record holds them back and prints one clean summary
// instead; when a step fails, the module's words go to standard error with the failure, so the
// cause is never lost. The card is held against other writers from the start, and the log is
// opened only once data has arrived (see record_input.h for the stop signals).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "card_handle.h"
#include "command_line.h"
#include "failure.h"
#include "module_output.h"
#include "number_options.h"
#include "readout.h"
#include "record_input.h"
#include "standard_streams.h"
#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

struct RecordArgs {
    std::string device;
    uint32_t entrySize = 0;  // 0: the entry capacity of the device
    bool continueLog = false;
    bool overwrite = false;
};

// Why recording as asked would write over a flight, or "" when it would not: a closed log with
// entries (which --continue cannot add to either), or an open one with a sound entry, as the
// module's resume sees it.
std::string flightInTheWay(const RecordArgs &a, const flr_card_info &info,
                           const flr_recording_check &way) {
    if (a.overwrite) return "";
    const std::string how = "; " + a.device + " is unchanged";
    if (info.state == FLR_LOG_CLOSED) {
        if (info.record.nr_entries == 0) {
            // A count of 0 beside entries that continue from slot 0 inside the log's span is a
            // damaged count, not an empty log: the read-out calls it contradicted, and the
            // entries are a flight that --salvage still gets back.
            if (way.entries_after_count == 0) return "";
            return "refusing to record over the closed log on " + a.device +
                   ": its stored count 0 is contradicted by " +
                   counted(way.entries_after_count, "entry", "entries") +
                   " that follow it; --overwrite starts a new log over them" + how;
        }
        return "refusing to record over the closed log of " +
               counted(info.record.nr_entries, "entry", "entries") + " on " + a.device +
               ": --overwrite starts a new log over it (--continue adds only to an open log)" +
               how;
    }
    if (a.continueLog) return "";
    if (way.resume_continues && !way.resume_has_entries) return "";
    return "refusing to record over the open log on " + a.device +
           ", which holds entries: --continue adds to it, --overwrite starts a new log over it" +
           how;
}

int failWithWords(const std::string &words, const std::string &what) {
    if (!words.empty()) std::fprintf(stderr, "%s", words.c_str());
    return failure(what);
}

// Exit status after a stop signal: 128 + the signal number, as a shell reports a signal.
int stoppedStatus() {
    return 128 + stopSignal();
}

int runRecord(const RecordArgs &a) {
    // Nothing is opened before the input is known to be meant for the card: a stray record
    // typed at a terminal, or run with standard input closed, must not touch the log.
    if (standardInputWasClosed())
        return failure("standard input is closed: nothing to record; " + a.device +
                       " is unchanged");
    if (::isatty(0) != 0)
        return failure("refusing to record from a terminal: pipe the data in (flashlog record " +
                       a.device + " < DATA)");
    // From the moment the card is held, a stop signal ends the recording in order.
    stopOnInterrupt();
    const auto claim = claimDevice(a.device, fltool::DeviceClaim::Mode::Write);
    if (!claim) return kExitCannotRead;
    // The read-out reads the housekeeping record beside the claim, taking no lock of its own;
    // that record, geometry included, opens the log.
    flr_card_info info{};
    flr_write_check check{};
    const CardHandle card = openRecord(a.device, info, check);
    if (!card) return kExitCannotRead;
    if (!check.writable) return refuseToWrite(a.device, check);
    logBookHousekeeping_s lh = info.record;
    const uint32_t capacity = lh.ldi.max_le_size;
    if (a.entrySize > capacity)
        return usageError("record", "--entry-size: " + std::to_string(a.entrySize) +
                                        " is not a size from 1 to " + std::to_string(capacity) +
                                        " bytes, the entry capacity of " + a.device);
    const uint32_t entrySize = a.entrySize != 0 ? a.entrySize : capacity;
    if (entrySize == 0) return failure("the entries of " + a.device + " hold no payload");

    std::vector<unsigned char> buf(entrySize);
    Chunk chunk = readChunk(buf.data(), buf.size());
    if (chunk.bytes == 0) {
        // The log is opened only once the first entry's bytes have arrived.
        if (stopSignal() != 0) {
            std::fprintf(stderr, "flashlog: interrupted before any data arrived; %s is unchanged\n",
                         a.device.c_str());
            return stoppedStatus();
        }
        if (chunk.error != 0) {
            std::fprintf(stderr, "flashlog: reading standard input failed: %s; %s is unchanged\n",
                         std::strerror(chunk.error), a.device.c_str());
            return kExitDamage;
        }
        std::printf("nothing to record: standard input was empty; %s is unchanged\n",
                    a.device.c_str());
        return kExitOk;
    }
    // What the card holds that recording would write over, and what a resume would do; with
    // --overwrite neither matters.
    flr_recording_check way{};
    flr_error *failed = nullptr;
    if (!a.overwrite && flr_card_recording_check(card.get(), &way, &failed) != FLR_OK)
        return libraryFailure(failed);
    if (const std::string why = flightInTheWay(a, info, way); !why.empty()) return failure(why);

    // --continue on an open log whose entries nothing proves this log's (they carry only its
    // start second): the module then opens a new log after them instead of continuing.
    const bool newLogAfterDoubt = a.continueLog && way.resume_new_log_after_doubt;
    ModuleOutputGuard held(ModuleOutputGuard::Mode::Keep);
    errno = 0;
    uint32_t first = 0;  // the log's entry number of the first entry written here
    const int opened = a.continueLog ? resumeFlashLogger(a.device.c_str(), &lh, &first)
                                     : initFlashLogger(a.device.c_str(), &lh);
    if (opened != 0) {
        const int error = errno;
        return failWithWords(held.finish(), std::string(a.continueLog ? "resuming" : "opening") +
                                                " the log on " + a.device + " failed" +
                                                systemReason(error));
    }

    uint32_t count = 0;
    uint64_t bytes = 0;
    bool writeFailed = false;
    int writeError = 0;
    for (;;) {
        errno = 0;
        if (writeLogEntry(a.device.c_str(), &lh.ldi, first + count,
                          static_cast<uint32_t>(chunk.bytes),
                          buf.data()) != 0) {
            writeFailed = true;
            writeError = errno;
            break;
        }
        ++count;
        bytes += chunk.bytes;
        if (chunk.ended) break;
        chunk = readChunk(buf.data(), buf.size());
        if (chunk.bytes == 0) break;
    }
    const bool inputFailed = chunk.error != 0;
    // Closed in every case, with the entries that were written: a log left open would have to
    // be recovered by scanning.
    if (!writeFailed) errno = 0;
    const int closeResult =
        shutdownFlashLogger(a.device.c_str(), &lh.ldi, static_cast<int>(first + count));
    const int closeError = writeFailed ? writeError : errno;
    const std::string words = held.finish();
    if (writeFailed || closeResult != 0) {
        if (!words.empty()) std::fprintf(stderr, "%s", words.c_str());
        const std::string step =
            writeFailed ? "writing entry " + std::to_string(count) : "closing the log";
        std::fprintf(stderr, "flashlog: %s on %s failed after %s%s\n", step.c_str(),
                     a.device.c_str(), counted(count, "entry", "entries").c_str(),
                     systemReason(closeError).c_str());
    } else if (inputFailed) {
        std::fprintf(stderr, "flashlog: reading standard input failed after %s: %s\n",
                     counted(count, "entry", "entries").c_str(), std::strerror(chunk.error));
    } else if (stopSignal() != 0) {
        std::fprintf(stderr, "flashlog: interrupted by %s: the log was closed with %s\n",
                     stopSignal() == SIGINT ? "SIGINT" : "SIGTERM",
                     counted(uint64_t{first} + count, "entry", "entries").c_str());
    }
    if (newLogAfterDoubt)
        std::printf("opened a new log from entry %u: the open log's entries carry only its start "
                    "second and may be an earlier log's\n",
                    first);
    else if (first != 0)
        std::printf("continued the open log from entry %u\n", first);
    std::printf("recorded %s (%s) on %s\n", counted(count, "entry", "entries").c_str(),
                counted(bytes, "byte", "bytes").c_str(), a.device.c_str());
    const uint32_t slots = lh.ldi.le_total;
    // The log's entries so far: exact unless a continued ring had already wrapped (its laps
    // before are not counted anywhere), where nothing is claimed.
    const uint64_t logged = uint64_t{first} + count;
    if (first < slots && logged > slots)
        std::printf("the ring holds %u entries: the last %u of the %llu recorded survive (entries "
                    "0-%llu were overwritten)\n",
                    slots, slots, static_cast<unsigned long long>(logged),
                    static_cast<unsigned long long>(logged - slots - 1));
    if (writeFailed || closeResult != 0 || inputFailed) return kExitDamage;
    return stopSignal() != 0 ? stoppedStatus() : kExitOk;
}

}  // namespace

Command addRecordCommand(CLI::App &parent) {
    auto args = std::make_shared<RecordArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "record", "Write standard input to the log as entries, close it, print the count",
        "0 recorded (or nothing to record), 1 a write, the closing or reading the input failed "
        "(the log is closed with the entries written), 2 the device cannot be used, another "
        "writer holds it, its geometry is in doubt, it holds a log with entries (without "
        "--continue or --overwrite), standard input is a terminal or closed, or bad arguments, "
        "130 or 143 stopped by SIGINT or SIGTERM (the log is closed).",
        args->device);
    sub->add_option("--entry-size", args->entrySize,
                    "payload bytes per entry, from 1 to the entry capacity (default: the "
                    "capacity); also with a binary unit (4K)")
        ->option_text("BYTES")
        ->transform(sizeInBytes(1, UINT32_MAX));
    CLI::Option *cont =
        sub->add_flag("--continue", args->continueLog,
                      "add to the open log on the card, after its newest sound entry (a "
                      "recorder's restart); a card without an open log gets a new one");
    sub->add_flag("--overwrite", args->overwrite,
                  "start a new log even when the card holds one with entries, writing over them")
        ->excludes(cont);
    return {sub, [args] { return runRecord(*args); }};
}

}  // namespace flashlog::cli
