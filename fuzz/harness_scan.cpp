// The read-out tool's scans on arbitrary images: whatever the housekeeping record and the slots
// hold, the scan must classify, order and export without reading outside its buffers, and its
// counts must agree with each other and with the bytes exported.
#include <cstdio>

#include "compact_image.h"
#include "harness.h"
#include "log_scan.h"
#include "record_codec.h"

namespace flfuzz {

int fuzzScan(const uint8_t *data, size_t size) {
    static MemoryDevice dev("fuzz-device");
    static MemoryDevice out("fuzz-output");
    // Up to sixteen blank blocks beyond the last chunk: never-written slots after the log, while
    // a scan of every slot stays as cheap as the input is short.
    dev.load(data, size, 16);
    out.clear();
    const bool formatted = size >= fl::kHousekeepingSize && fl::getI32(data) == FL_LH_MAGIC;

    const int fds = nextFreeDescriptor();
    const flashlog::CardInfo info = flashlog::inspectCard(dev.path());
    FUZZ_CHECK(formatted || info.facts.status != flashlog::ReadStatus::Ok,
               "unformatted device read as a log");

    const flashlog::ScanResult scan = flashlog::scanLog(dev.path());
    FUZZ_CHECK(scan.facts.status == info.facts.status, "scan and inspection disagree");
    if (scan.facts.status == flashlog::ReadStatus::Ok) {
        FUZZ_CHECK(scan.slots.size() == scan.facts.slotsOnDevice, "slot table size");
        // The counts are over the listed entries; entries known to lie beyond the log area or
        // the device may be counted as unreadable without being listed.
        uint64_t sound = 0, damaged = 0, unreadable = 0;
        for (const flashlog::LogEntry &e : scan.entries()) {
            FUZZ_CHECK(e.slot < scan.slots.size(), "entry listed in a slot off the device");
            sound += e.state == flashlog::SlotState::Sound;
            damaged += e.state == flashlog::SlotState::Damaged;
            unreadable += e.state == flashlog::SlotState::Unreadable;
        }
        FUZZ_CHECK(scan.sound == sound && scan.checksumErrors == damaged &&
                       scan.unreadable >= unreadable,
                   "entry counts do not match the entries listed");
        const uint32_t perChar = flashlog::slotsPerCharFor(scan, 64);
        FUZZ_CHECK(flashlog::slotMap(scan, perChar).size() <= 64, "slot map too wide");
        FUZZ_CHECK(flashlog::firstBadEntries(scan, 5).size() <= 5, "too many bad entries");
        FUZZ_CHECK(!scan.doubtfulEnd || (scan.doubtfulFrom < scan.doubtfulTo &&
                                         scan.doubtfulTo <= scan.entries().size()),
                   "doubtful part outside the log");
    }

    const flashlog::ExportResult exported = flashlog::exportLog(dev.path(), out.path());
    FUZZ_CHECK(exported.status != flashlog::ReadStatus::Ok ||
                   out.size() == exported.bytesWritten,
               "export size differs from the bytes reported");
    FUZZ_CHECK(exported.entriesWritten <= exported.scan.sound, "exported more than was sound");
    FUZZ_CHECK(exported.status != flashlog::ReadStatus::Ok || !exported.scan.doubtfulEnd ||
                   (exported.doubtfulFromByte <= exported.doubtfulToByte &&
                    exported.doubtfulToByte <= exported.bytesWritten),
               "doubtful part outside the export");
    checkSalvage(dev, out);
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    return 0;
}

}  // namespace flfuzz
