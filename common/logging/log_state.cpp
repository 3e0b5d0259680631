// Opening and closing the log: the state fields of the housekeeping record.
//
//   state                   opened  closed  end_time        nr_entries
//   formatted, or open      1       0       0               0xFFFFFFFF
//   closed                  1       1       time of close   entries written
//
// Resuming leaves the record as it is: a recorder that restarts while its log is open goes on
// writing after the newest entry, and closing counts the whole flight. Only where that newest
// entry carries the log's start second and nothing proves it the log's does it open a new log,
// after those entries.
#include <fcntl.h>

#include <cinttypes>
#include <ctime>

#include "device_file.h"
#include "device_open.h"
#include "open_log_core.h"
#include "record_codec.h"
#include "reporter.h"

namespace {

constexpr const char *kInitLabel = "initFlashLogger";
constexpr const char *kShutdownLabel = "shutdownFlashLogger";
constexpr const char *kResumeLabel = "resumeFlashLogger";

myTime_t now() { return static_cast<myTime_t>(fl::currentTime()); }

int openLog(const char *device, logBookHousekeeping *lh) {
    if (device == nullptr || lh == nullptr) {
        displayLoggerError(kInitLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    printVarnelDeviceInfo(&lh->ldi);
    if (checkLDIconsistency(&lh->ldi) == -1) return -1;
    // Opening trusts the caller's record: it neither reads the device nor asks whether the
    // previous log was closed. log_nr and the geometry stay as the caller set them.
    lh->magic_nr = FL_LH_MAGIC;
    lh->start_time = now();
    lh->end_time = 0;
    lh->first_block = lh->ldi.log_startblock;
    lh->nr_entries = 0xFFFFFFFFu;
    lh->opened = 1;
    lh->closed = 0;
    const int ret = writeLogHousekeepingData(device, &lh->ldi, lh);
    fl::printOut("ret from writeLH %d\n", ret);
    return ret;
}

int closeLog(const char *device, const logDevInfo *ldi, int logentry_count) {
    if (device == nullptr) {
        displayLoggerError(kShutdownLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    // A negative count would be stored as a number near 2^32; 0xFFFFFFFF beside closed = 1 is
    // exactly what a torn closing write leaves, and read-out tools would take a properly closed
    // log for a damaged one.
    if (logentry_count < 0) {
        displayLoggerError(kShutdownLabel, "negative entry count passed, log not closed",
                           fl::kError);
        return -1;
    }
    logBookHousekeeping lh{};
    const int readResult = readLogHousekeepingData(device, &lh);
    if (readResult != 0) {
        displayLoggerError(kShutdownLabel, "error reading housekeeping data\n", fl::kError);
        return readResult;
    }
    lh.end_time = now();
    lh.nr_entries = static_cast<uint32_t>(logentry_count);
    lh.closed = 1;
    fl::printOut("Log start time: %" PRId64 ", Log end time %" PRId64 "\n",
                 static_cast<int64_t>(lh.start_time), static_cast<int64_t>(lh.end_time));
    fl::printOut("Log first block: %d, Nr of entries:  %d\n",
                 static_cast<int32_t>(lh.first_block), static_cast<int32_t>(lh.nr_entries));
    // The record keeps the stored geometry; where it goes, and the space checks, follow the
    // caller's geometry.
    const int ret = writeLogHousekeepingData(device, ldi, &lh);
    fl::printOut("writeLogHousekeepingData returned %d\n", ret);
    return ret;
}

const char *newLogReason(fl::ResumeStatus status) {
    switch (status) {
        case fl::ResumeStatus::Closed: return "log closed, opening a new log";
        case fl::ResumeStatus::NotFormatted: return "device not formatted, opening a new log";
        default: return "stored geometry unusable, opening a new log";
    }
}

int resumeLog(const char *device, logBookHousekeeping *lh, uint32_t *nextEntry) {
    if (device == nullptr || lh == nullptr || nextEntry == nullptr) {
        displayLoggerError(kResumeLabel, "NULL Pointer passed", fl::kError);
        return -1;
    }
    *nextEntry = 0;
    fl::ResumePlan plan;
    {
        fl::DeviceFile dev = fl::openDeviceReporting(kResumeLabel, device, O_RDONLY);
        if (!dev.isOpen()) return -1;
        plan = fl::planResume(dev);
    }
    switch (plan.status) {
        case fl::ResumeStatus::Resume: break;
        case fl::ResumeStatus::ReadFailed:
            // The record could not be read, so an open log may be there: starting a new one
            // would write over it.
            displayLoggerError(kResumeLabel, "error reading housekeeping data\n", fl::kError);
            return -1;
        default:
            displayLoggerError(kResumeLabel, newLogReason(plan.status), fl::kStatus);
            return openLog(device, lh);
    }
    if (plan.end.newestInDoubt) {
        // Continuing would prove those entries this log's. A new log after them leaves them on
        // the card, and its start (the clock, once past their second: a restart within that same
        // second cannot tell them apart) marks them as before the new log.
        displayLoggerError(kResumeLabel,
                           "the open log's entries carry only its start second and may be an "
                           "earlier log's, opening a new log after them",
                           fl::kWarning);
        // The new log keeps the card's geometry: the caller's record need not hold one here,
        // and nextEntry was found in the stored one.
        fl::decodeHousekeeping(plan.read.bytes, *lh);
        const int ret = openLog(device, lh);
        if (ret != 0) return ret;
        *nextEntry = plan.end.nextEntry;
        fl::printOut("new log starts at entry %" PRIu32 "\n", plan.end.nextEntry);
        return 0;
    }
    fl::decodeHousekeeping(plan.read.bytes, *lh);
    *nextEntry = plan.end.nextEntry;
    fl::printOut("resuming open log at entry %" PRIu32 "%s\n", plan.end.nextEntry,
                 plan.end.scannedAll ? " (every slot read)" : "");
    return 0;
}

}  // namespace

extern "C" int resumeFlashLogger(const char *device, logBookHousekeeping *lh,
                                 uint32_t *nextEntry) {
    return fl::runGuarded(kResumeLabel, [&] { return resumeLog(device, lh, nextEntry); });
}

extern "C" int initFlashLogger(const char *device, logBookHousekeeping *lh_data) {
    return fl::runGuarded(kInitLabel, [&] { return openLog(device, lh_data); });
}

extern "C" int shutdownFlashLogger(const char *device, const logDevInfo *ldi, int logentry_count) {
    return fl::runGuarded(kShutdownLabel, [&] { return closeLog(device, ldi, logentry_count); });
}
