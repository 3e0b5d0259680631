/*
 * Decides whether a refusal should point the user to salvage, probing the card only when the
 * status alone does not settle it.
 */
#include "salvage_hint.h"

#include <fcntl.h>

#include "device_file.h"
#include "geometry_probe.h"

namespace flashlog::cli {

std::string salvageHint(const std::string &device, ReadStatus status) {
    if (status != ReadStatus::NotFormatted && status != ReadStatus::UnusableGeometry) return "";
    // An unusable geometry counts as proof of entries without opening the device.
    bool entriesFound = status == ReadStatus::UnusableGeometry;
    if (!entriesFound) {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
        uint64_t size = 0;
        if (!dev.isOpen() || !dev.size(size)) return "";
        const ProbeOutcome p = probeBlockSize(dev, size);
        // Block sizes that tie leave the geometry open, but still show entries.
        entriesFound = p.found || p.tiedWith != 0;
    }
    if (!entriesFound) return "";
    return "; flashlog export " + device + " OUTFILE --salvage recovers the entries on it";
}

}  // namespace flashlog::cli
