// The log a card holds before formatting: the stored housekeeping record, and for a log that was
// never closed the entry in its first slot.
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include "CRC32.h"
#include "device_file.h"
#include "geometry.h"
#include "mkflashlog_contents.h"
#include "record_codec.h"

namespace mkflashlog {

namespace {

constexpr uint32_t kNoCount = 0xFFFFFFFFu;

// "2026-12-22T06:00:00Z (1797919200)": UTC ISO 8601 and the raw seconds.
std::string describeTime(int64_t seconds) {
    char text[64] = "time out of range";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text) + " (" + std::to_string(seconds) + ")";
}

// True when the first slot of the log holds a sound entry written since the log was opened: the
// log has entries, though no count was stored.
bool firstSlotHoldsAnEntry(fl::DeviceFile &dev, const logBookHousekeeping &lh) {
    const logDevInfo &ldi = lh.ldi;
    if (fl::storedGeometryProblem(ldi) != nullptr || ldi.bs > fl::kMaxReadableBlockSize)
        return false;
    const uint32_t bs = ldi.bs;
    const auto block = std::make_unique<unsigned char[]>(bs);
    const int64_t at = static_cast<int64_t>(uint64_t{ldi.log_startblock} * bs);
    if (!dev.readAt(block.get(), bs, at)) return false;
    unsigned char crc[4];
    calculateCRC32(reinterpret_cast<const char *>(block.get()), ldi.offset_CRC, crc);
    if (compare32bit(crc, block.get() + ldi.offset_CRC) != 0) return false;
    return fl::getI64(block.get() + ldi.offset_timestamp) >= lh.start_time;
}

}  // namespace

std::optional<std::string> existingLogWarning(const std::string &path) {
    fl::DeviceFile dev = fl::DeviceFile::openDevice(path.c_str(), O_RDONLY);
    unsigned char bytes[fl::kHousekeepingSize];
    if (!dev.isOpen() || !dev.readAt(bytes, sizeof bytes, 0)) return std::nullopt;
    logBookHousekeeping lh{};
    fl::decodeHousekeeping(bytes, lh);
    if (lh.magic_nr != FL_LH_MAGIC) return std::nullopt;
    const std::string started = "started " + describeTime(lh.start_time);
    // A closed record with the open log's "no count" is a torn closing: the log is there, its
    // count is not.
    if (lh.closed == 1 && lh.nr_entries != kNoCount) {
        if (lh.nr_entries == 0) return std::nullopt;
        return "warning: " + path + " holds a closed log of " + std::to_string(lh.nr_entries) +
               " entries, " + started + ": formatting hides it";
    }
    if (!firstSlotHoldsAnEntry(dev, lh)) return std::nullopt;
    return "warning: " + path + " holds a log that was never closed, " + started +
           ", with entries (count unknown): formatting hides it";
}

}  // namespace mkflashlog
