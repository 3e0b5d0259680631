// Salvage: every sound entry on a card, whatever log it belongs to, also when the housekeeping
// record is unusable. Formatting rewrites only the 120-byte record and a new log overwrites only
// the slots it uses, so the entries of earlier logs stay on the card with sound checksums.
//
// Entries carry no log number. Salvage groups them into runs: entries in consecutive slots, in
// ring order (the last slot is followed by slot 0), whose times do not decrease. The runs go to
// the output oldest first (by the time of their first entry), each in ring order. Where the
// record is usable, the runs holding the current log are named, and their entries get their
// numbers.
//
// Two passes over the log area, in large reads (slot_pass.h) on one open device. The first reads
// every slot once and keeps only the runs, as data: the order of the runs is known only at its
// end. The second reads the runs' slots again in output order and writes each payload once,
// straight from the card; a card read a second time costs less than a spool of every payload
// written and read back. Memory: the pass's pieces and about 100 bytes per run (at most
// kMaxRuns runs), whatever the card.
#ifndef FLASHLOG_SALVAGE_H
#define FLASHLOG_SALVAGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash_logger.h"
#include "geometry.h"
#include "log_scan.h"
#include "output_file.h"

namespace flashlog {

// Where the geometry salvage used came from.
enum class GeometrySource {
    Stored,  // derived from the housekeeping record's ds and bs, which passed its checks
    Named,   // derived for the device's size and the block size the caller named
    Probed,  // derived for the device's size and the block size the probe found
};

// Runs kept apart at most; beyond them further entries join the last run (and `runsCapped`
// says so), so that a card whose every other slot steps back in time stays within memory.
constexpr size_t kMaxRuns = 1u << 18;

// A run of entries, in ring order: slots firstSlot, firstSlot+1, ..., lastSlot (past the last
// slot of the area it continues at slot 0, so lastSlot may be smaller than firstSlot).
struct SalvageRun {
    uint32_t firstSlot = 0;
    uint32_t lastSlot = 0;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    myTime_t firstTime = 0;
    myTime_t lastTime = 0;
    // The current log, as the housekeeping record tells it; a closed log that damage split has
    // several such runs.
    bool current = false;
    // The current log's entry number of its first entry, where the record tells it.
    std::optional<uint64_t> firstEntry;

    // The run continues from the last slot of the area to slot 0.
    bool throughZero() const { return lastSlot < firstSlot; }
};

// One entry as it went to the output, for an index.
struct SalvagedEntry {
    std::optional<uint64_t> entry;  // its number in its log, where known
    uint32_t slot = 0;
    myTime_t time = 0;
    uint32_t length = 0;
    uint64_t offset = 0;  // where its payload starts in the output
    uint64_t run = 0;     // 1-based, in output order
    std::string sha256;   // with digestEntries: the payload's SHA-256 in hex
};

struct SalvageOptions {
    uint32_t blockSize = 0;  // 0: the stored geometry, or the probe's when the record is unusable
    unsigned threads = 0;    // the passes' checking threads (checkingThreads in slot_pass.h)
    // A block whose read fails is read this many times more before it is unreadable.
    unsigned readRetries = kDefaultReadRetries;
    // Bytes of the log area read so far by the first pass, of those on the device.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Called for each entry once its payload is in the output; false stops the salvage
    // (IndexFailed, with `indexProblem`).
    std::function<bool(const SalvagedEntry &)> entryWritten;
    // Each entry's payload is hashed as it is written (SalvagedEntry::sha256).
    bool digestEntries = false;
    std::function<std::string()> indexProblem;
    // The image's rescue map, or none: the slots it does not mark read are not read (they end a
    // run, and are counted in SalvageResult::holes), and a record it does not mark read is
    // unusable.
    std::shared_ptr<const RescueMap> map;
};

enum class SalvageStatus {
    Ok,           // the pass ran; see the counts (no sound entry at all: nothing exported)
    CannotOpen,   // the device cannot be opened or measured
    NoGeometry,   // the record is unusable and no block size holds sound entries
    ReadChanged,  // the second pass read a run's slots differently (a block that failed then)
    OutputFailed,
    IndexFailed,
};

struct SalvageResult {
    SalvageStatus status = SalvageStatus::CannotOpen;
    std::string problem;  // status != Ok: one line naming the cause
    uint64_t deviceSize = 0;

    bool recordUsable = false;
    std::string recordProblem;  // why the record is unusable (empty when usable)
    logBookHousekeeping_s record{};
    GeometrySource source = GeometrySource::Stored;
    logDevInfo_s geometry{};  // Stored: derived from the record's ds and bs (geometry_check.h)
    // Stored: the record's geometry fields that differ from the derivation; the salvage read
    // by the derived ones, and cannot vouch for the record.
    std::vector<fl::GeometryDifference> geometryDifferences;
    uint32_t probeSound = 0;  // Probed: sound entries among the slots probed at that size
    uint32_t probeSlots = 0;
    uint32_t slotsOnDevice = 0;  // slots of the log area that lie wholly on the device

    std::vector<SalvageRun> runs;  // in output order, oldest first
    bool runsCapped = false;
    uint64_t soundEntries = 0;
    uint64_t blankSlots = 0;
    uint64_t damagedSlots = 0;     // checksum errors (not blank)
    uint64_t unreadableSlots = 0;  // the read failed
    std::vector<uint32_t> firstDamagedSlots;  // the first few damaged or unreadable slots
    MapHoles holes;  // the slots an image's map marks not read, never read (SalvageOptions::map)

    uint64_t entriesWritten = 0;
    uint64_t bytesWritten = 0;
    // OutputFailed after the output was created: what holds the partial output.
    bool outputIncomplete = false;
    std::string partialPath;

    bool damageMet() const { return damagedSlots + unreadableSlots > 0; }
};

// The damaged or unreadable slots listed in firstDamagedSlots at most.
constexpr size_t kDamagedSlotsListed = 10;

// Reads `device` once and writes every sound entry's payload to `output`, runs oldest first,
// and commits it. The output is opened only when there is something to write.
SalvageResult salvage(const std::string &device, OutputFile &output,
                      const SalvageOptions &options = {});
// The same; a null `output` finds the runs and counts only: one pass, nothing written.
SalvageResult salvage(const std::string &device, OutputFile *output,
                      const SalvageOptions &options = {});

}  // namespace flashlog

#endif  // FLASHLOG_SALVAGE_H
