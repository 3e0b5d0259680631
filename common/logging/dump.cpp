// The log dump: copies the payloads of a run of entries into an ordinary file, back to back, with
// nothing but the device path in hand. The geometry and, for a log that was closed properly, the
// entry count come from the housekeeping record at byte 0. On the way every entry's CRC is
// checked, timestamps that go backwards are reported, and the dump can stop where two
// consecutive entries lie too far apart in time (a ring buffer that wrapped, or a new recording).
#include <fcntl.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "device_file.h"
#include "geometry.h"
#include "reporter.h"

namespace {

constexpr const char *kLabel = "dumpLogDeviceToFile";

// True when cur and prev lie more than `limit` (> 0) seconds apart. The whole 64-bit difference
// counts: a damaged block can carry any time, and a gap of decades must not wrap into a small
// one. Unsigned arithmetic gives the exact distance for every pair, INT64_MIN to INT64_MAX.
bool gapExceeds(myTime_t prev, myTime_t cur, int32_t limit) {
    const uint64_t p = static_cast<uint64_t>(prev);
    const uint64_t c = static_cast<uint64_t>(cur);
    const uint64_t distance = cur >= prev ? c - p : p - c;
    return distance > static_cast<uint64_t>(limit);
}

// The number of entries to read, or -1 (reported) when a log that was not closed properly is
// dumped without a count.
int chooseCount(const logBookHousekeeping &lh, int32_t maxnrofentries, int32_t &count) {
    auto reportChosen = [&] {
        char text[256];
        std::snprintf(text, sizeof text, "number of data entries to read set to: %d",
                      static_cast<int>(maxnrofentries));
        displayLoggerError(kLabel, text, fl::kTagged);
    };
    if (lh.closed == 1) {
        if (maxnrofentries != 0) {
            count = maxnrofentries;
            reportChosen();
        } else {
            count = static_cast<int32_t>(lh.nr_entries);
        }
        return 0;
    }
    displayLoggerError(kLabel,
                       "dumping a logfile which hasn't been closed properly. Number of log "
                       "entries may be unreliable.\n",
                       fl::kWarning);
    if (maxnrofentries == 0) {
        displayLoggerError(kLabel, "Use parameters to extract log entries.\n", fl::kWarning);
        return -1;
    }
    count = maxnrofentries;
    reportChosen();
    return 0;
}

int dump(const char *device, const char *dstfile, int32_t start, int32_t maxnrofentries,
         int32_t maxtimediff) {
    if (device == nullptr || dstfile == nullptr) {
        displayLoggerError(kLabel, "at least one input pointers (filename) is NULL\n", fl::kError);
        return -1;
    }
    logBookHousekeeping lh{};
    if (readLogHousekeepingData(device, &lh) != 0) {
        displayLoggerError(kLabel, "error reading logbook housekeeping data\n", fl::kError);
        return -1;
    }
    if (const char *why = fl::storedGeometryProblem(lh.ldi)) {
        displayLoggerError(kLabel, why, fl::kError);
        return -1;
    }
    // Creating the output truncates it: a dump into the device it reads would wipe the log.
    if (fl::isSameFile(device, dstfile)) {
        displayLoggerError(kLabel, "output file is the log device itself: nothing written",
                           fl::kError);
        return -1;
    }
    const uint32_t bs = lh.ldi.bs;
    const uint32_t maxPayload = lh.ldi.max_le_size;
    // One buffer for all entries. An entry that cannot be read is skipped before its buffer
    // content is looked at, so nothing stale from the previous entry reaches the file.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bs]);

    {
        char text[256];
        std::snprintf(text, sizeof text, "number of data entries: %d",
                      static_cast<int>(static_cast<int32_t>(lh.nr_entries)));
        displayLoggerError(kLabel, text, fl::kTagged);
    }
    int32_t count = 0;
    if (chooseCount(lh, maxnrofentries, count) != 0) return -1;

    fl::DeviceFile out =
        fl::DeviceFile::open(dstfile, O_WRONLY | O_CREAT | O_TRUNC, fl::kOutputFileMode);
    if (!out.isOpen()) {
        displayLoggerError(kLabel, "opening output file failed", fl::kError);
        return -1;
    }

    myTime_t previous = 0;
    myTime_t current = 0;
    for (int32_t k = 0; k < count; k = k + 1) {
        // Entry numbers are unsigned: a negative start names the entries near 2^32, which the
        // mapping wraps into the ring or refuses.
        const uint32_t i = static_cast<uint32_t>(start) + static_cast<uint32_t>(k);
        previous = current;
        uint32_t nbytes = 0;
        const int rc = readLogEntry(device, &lh.ldi, i, buffer.get(), &nbytes, &current);
        if (rc == -1) {
            // `current` is untouched, so the next entry is compared with the last one read.
            displayLoggerError(kLabel, "IO error reading logentry", fl::kError);
            continue;
        }
        if (rc == -2) displayLoggerError(kLabel, "CRC checksum error reading logfile", fl::kError);
        if (previous > current) {
            displayLoggerError(kLabel, "log entries have inconsistent timestamps", fl::kError);
            fl::printOut("affected logentry nr %u t_last=%lld t=%lld\n", i,
                         static_cast<long long>(previous), static_cast<long long>(current));
        }
        // The first entry has no predecessor of its own: the 0 before it is not a time.
        if (maxtimediff > 0 && k != 0 && gapExceeds(previous, current, maxtimediff)) {
            displayLoggerError(kLabel,
                               "timestamp difference exceeds threshold ... dumping stopped.",
                               fl::kTagged);
            break;
        }
        // The reader clamps the length already; clamping again keeps the write inside the buffer
        // whatever it hands back.
        const uint32_t length = nbytes < maxPayload ? nbytes : maxPayload;
        const bool complete = out.append(buffer.get(), length);
        fl::printOut("bytes written %d\n", static_cast<int>(out.transferred()));
        if (!complete) {
            displayLoggerError(kLabel, "error writing to output file", fl::kError);
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int dumpLogDeviceToFile(const char *device, const char *dstfile, int32_t start,
                                   int32_t maxnrofentries, int32_t maxtimediff) {
    return fl::runGuarded(kLabel, [&] {
        return dump(device, dstfile, start, maxnrofentries, maxtimediff);
    });
}
