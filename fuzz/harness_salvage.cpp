// Salvage on arbitrary images, run by the scan target: whatever the record and the slots hold,
// salvage must choose a geometry or say why not, read each slot once without reading outside its
// buffers, and its runs, counts, output and per-entry offsets must agree with each other.
#include <cstdlib>

#include "compact_image.h"
#include "harness.h"
#include "geometry_probe.h"
#include "salvage.h"

namespace flfuzz {

void checkSalvage(const MemoryDevice &dev, MemoryDevice &out) {
    out.clear();
    const int fds = nextFreeDescriptor();
    flashlog::OutputFile output = flashlog::OutputFile::direct(out.path());
    flashlog::SalvageOptions options;
    const char *tmp = std::getenv("TMPDIR");
    options.scratchDirectory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    uint64_t nextOffset = 0, indexed = 0;
    bool offsetsInOrder = true;
    options.entryWritten = [&](const flashlog::SalvagedEntry &e) {
        offsetsInOrder = offsetsInOrder && e.offset == nextOffset && e.run >= 1;
        nextOffset += e.length;
        ++indexed;
        return true;
    };
    {
        const flashlog::SalvageResult r = flashlog::salvage(dev.path(), output, options);
        if (r.status == flashlog::SalvageStatus::Ok) {
            FUZZ_CHECK(r.soundEntries + r.blankSlots + r.damagedSlots + r.unreadableSlots ==
                           r.slotsOnDevice,
                       "every slot read is counted once");
            uint64_t entries = 0, bytes = 0;
            for (const flashlog::SalvageRun &run : r.runs) {
                FUZZ_CHECK(run.entries > 0 && run.pieceCount >= 1 && run.pieceCount <= 2,
                           "a run holds entries in one or two pieces");
                FUZZ_CHECK(run.firstTime <= run.lastTime || r.runsCapped,
                           "a run's times do not decrease");
                entries += run.entries;
                bytes += run.bytes;
            }
            FUZZ_CHECK(entries == r.soundEntries && r.entriesWritten == r.soundEntries,
                       "every sound entry is in one run and exported");
            FUZZ_CHECK(bytes == r.bytesWritten && out.size() == r.bytesWritten,
                       "the output holds the runs' bytes");
            FUZZ_CHECK(indexed == r.entriesWritten && offsetsInOrder &&
                           nextOffset == r.bytesWritten,
                       "the index offsets cut the output into the entries");
            FUZZ_CHECK(r.geometry.bs <= flashlog::kProbeLargestBlock ||
                           r.source == flashlog::GeometrySource::Stored,
                       "a probed block size beyond the probe's range");
        }
    }
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
}

}  // namespace flfuzz
