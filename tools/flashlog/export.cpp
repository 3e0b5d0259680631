// flashlog export DEVICE OUTFILE [--json]: the payloads of the current log, oldest entry first,
// and a summary of what was skipped and why. Works on a log that was never closed, too.
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "cli_support.h"
#include "destination.h"
#include "entry_index.h"
#include "log_findings.h"
#include "output_file.h"
#include "salvage_export.h"

namespace flashlog::cli {

namespace {

struct ExportArgs {
    std::string device;
    std::string outfile;
    bool json = false;
    bool force = false;
    SalvageArgs salvage;
};

// Skipped entries listed one by one in the text summary; the counts tell the rest.
constexpr uint64_t kSkippedShown = 20;

// Stands in for the skipped list in the summary document until it is printed.
const char *const kSkippedPlaceholder =
    "\x01"
    "skipped"
    "\x01";

struct Skipped {
    uint64_t entry;
    uint32_t slot;
    const char *reason;
};

// Entries skipped as a whole run, without reading them: beyond the end of the device, or
// beyond the log area of a closed log whose ring does not wrap.
struct SkippedRun {
    uint64_t firstEntry;
    uint64_t count;
    bool beyondDevice;  // else beyond the log area (no slot)
    uint64_t firstSlot;
    const char *reason;
};

std::vector<SkippedRun> skippedRuns(const ExportResult &x) {
    std::vector<SkippedRun> runs;
    for (const auto &r : x.scan.beyondDeviceRuns)
        runs.push_back({r.firstEntry, r.count, true, r.firstSlot,
                        "in slots beyond the end of the device"});
    if (x.scan.entriesBeyondArea > 0)
        runs.push_back({x.scan.facts.housekeeping.ldi.le_total, x.scan.entriesBeyondArea, false, 0,
                        "beyond the log area, which is not a ring (wrap-around disabled)"});
    return runs;
}

// Calls `f` with each entry the export skipped, in writing order, then those that changed while
// they were copied: walked, not collected, as a damaged card may have millions of them.
template <typename F>
void forEachSkipped(const ExportResult &x, F f) {
    const LogEntries entries = x.scan.entries();
    const size_t newest = entries.size() - 1;
    size_t i = 0;
    for (const LogEntry &e : entries) {
        const bool torn = x.scan.damagedNewest && i++ == newest;
        if (e.state == SlotState::Sound) continue;
        f(Skipped{e.entry, e.slot,
                  torn ? "damaged newest entry (torn by the power loss?)"
                  : e.state == SlotState::Unreadable ? "unreadable"
                  : e.state == SlotState::Blank      ? "never written"
                                                     : "checksum error"});
    }
    // Those changed were met in the log's order, so one more walk finds them all.
    size_t changed = 0;
    for (const LogEntry &e : entries) {
        if (changed == x.changedSinceScan.size()) break;
        if (e.entry == x.changedSinceScan[changed]) {
            f(Skipped{e.entry, e.slot, "changed while exporting"});
            ++changed;
        }
    }
}

// The index of a completed export, from the result alone: OUTFILE holds the sound entries of
// the log in its order, less those that changed while they were copied, back to back. So the
// offsets are those of the final OUTFILE also where a full ring's payloads were written out of
// order and put in order afterwards.
bool writeIndex(const ExportResult &x, EntryIndex &index, std::string *problem) {
    const std::set<uint64_t> changed(x.changedSinceScan.begin(), x.changedSinceScan.end());
    if (!index.open()) return false;
    uint64_t offset = 0;
    size_t i = 0;
    for (const LogEntry &e : x.scan.entries()) {
        const bool doubtful =
            x.scan.doubtfulEnd && i >= x.scan.doubtfulFrom && i < x.scan.doubtfulTo;
        ++i;
        if (e.state != SlotState::Sound || changed.count(e.entry) != 0) continue;
        std::optional<uint64_t> number;
        if (x.scan.entryNumbersKnown) number = e.entry;
        if (!index.add({number, e.slot, e.timestamp, e.nbytes, offset, std::nullopt, doubtful}))
            return false;
        offset += e.nbytes;
    }
    if (offset != x.bytesWritten) {
        // Never expected: an index that would cut OUTFILE wrongly is not written at all.
        *problem = "the index does not match the " + std::to_string(x.bytesWritten) +
                   " bytes written; " + index.writingPath() + " was not committed";
        return false;
    }
    return index.commit();
}

// The summary document, with the same keys whether the export completed or not.
void printExportJson(const ExportArgs &a, const ExportResult &x, const char *result,
                     const EntryIndex *index) {
    nlohmann::json j = scanJson(x.scan);
    j["device"] = a.device;
    j["output"] = a.outfile;
    j["entries_written"] = x.entriesWritten;
    j["bytes_written"] = x.bytesWritten;
    j["skipped"] = kSkippedPlaceholder;
    const nlohmann::json none(nullptr);
    j["doubtful_from_byte"] = x.scan.doubtfulEnd ? nlohmann::json(x.doubtfulFromByte) : none;
    j["doubtful_to_byte"] = x.scan.doubtfulEnd ? nlohmann::json(x.doubtfulToByte) : none;
    j["index"] = a.salvage.index.empty() ? none : nlohmann::json(a.salvage.index);
    j["index_lines"] = index != nullptr ? nlohmann::json(index->lines()) : none;
    j["output_incomplete"] = x.outputIncomplete;
    j["partial_output"] = x.outputIncomplete ? nlohmann::json(x.partialPath) : none;
    j["output_bytes"] = x.bytesWritten + x.partialBytes;
    j["error"] = x.outputIncomplete ? nlohmann::json(x.problem) : none;
    j["sound"] = result == std::string("sound");
    j["result"] = result;
    const StreamedArray skipped{kSkippedPlaceholder, [&x](const auto &item) {
        forEachSkipped(x, [&](const Skipped &s) {
            item({{"entry", s.entry}, {"slot", s.slot}, {"reason", s.reason}});
        });
        for (const auto &s : skippedRuns(x))
            item({{"first_entry", s.firstEntry},
                  {"last_entry", s.firstEntry + s.count - 1},
                  {"count", s.count},
                  {"first_slot",
                   s.beyondDevice ? nlohmann::json(s.firstSlot) : nlohmann::json(nullptr)},
                  {"reason", s.reason}});
    }};
    printScanJson(j, x.scan, {skipped});
}

// A write to OUTFILE failed part-way (a full disk, a file size limit): what it holds is named,
// so that nobody takes it for the whole log.
// A staged OUTFILE is untouched: the partial file is the temporary one, left under its name.
int reportIncompleteOutput(const ExportArgs &a, const ExportResult &x) {
    const bool staged = x.partialPath != a.outfile;
    if (a.json) printExportJson(a, x, "output incomplete", nullptr);
    std::string held = "the first " + std::to_string(x.entriesWritten) + " of " +
                       counted(entriesInLog(x.scan), "entry", "entries") + " (" +
                       counted(x.bytesWritten, "byte", "bytes") + ")";
    if (x.partialBytes > 0)
        held += " and " + counted(x.partialBytes, "byte", "bytes") + " of the next";
    return failure(x.problem + "; " + x.partialPath + " is incomplete: it holds " + held +
                   (staged ? "; " + a.outfile + " was left as it was" : std::string()));
}

int runExport(const ExportArgs &a) {
    const auto claim = claimDevice(a.device, fltool::DeviceClaim::Mode::Read);
    if (!claim) return kExitCannotRead;
    Destination dest;
    if (!chooseDestination(a.device, a.outfile, a.force, &dest)) return kExitCannotRead;
    OutputFile output = outputFileFor(dest, a.outfile);
    removePartialOutputOnSignal();
    if (a.salvage.on)
        return runSalvageExport(
            a.device, a.outfile, a.json, a.force, a.salvage,
            {dest.kind == Destination::Kind::StandardOutput ? dest.fd : -1, dest.path,
             dest.kind == Destination::Kind::RegularFile});
    std::optional<EntryIndex> index;
    if (!a.salvage.index.empty()) {
        index = indexFor(a.device, a.outfile, dest.kind == Destination::Kind::StandardOutput,
                         a.salvage.index, a.force);
        if (!index) return kExitCannotRead;
    }
    ExportResult x;
    {
        ProgressBar bar("exporting");
        ScanOptions options;
        options.progress = bar.callback();
        x = exportLog(a.device, output, options);
    }
    if (x.outputIncomplete) return reportIncompleteOutput(a, x);
    if (x.status != ReadStatus::Ok) return failure(x.problem + salvageHint(a.device, x.status));
    if (index) {
        std::string problem;
        if (!writeIndex(x, *index, &problem))
            return failure((problem.empty() ? index->problem() : problem) + "; " + a.outfile +
                           " is complete");
    }
    const char *result = verdictText(x.scan, !x.changedSinceScan.empty());
    bool sound = x.scan.isSound() && x.changedSinceScan.empty();
    // An empty OUTFILE beside sound entries the log does not hold (a card formatted over a
    // flight): nothing was lost by this log, but a script must not take the card for read.
    if (sound && x.entriesWritten == 0 && soundEntriesOutsideLog(x.scan) > 0) {
        result = "nothing exported";
        sound = false;
    }
    if (a.json) {
        printExportJson(a, x, result, index ? &*index : nullptr);
    } else {
        const auto runs = skippedRuns(x);
        std::printf("exported %llu of %s (%s) to %s, oldest first\n",
                    static_cast<unsigned long long>(x.entriesWritten),
                    counted(entriesInLog(x.scan), "entry", "entries").c_str(),
                    counted(x.bytesWritten, "byte", "bytes").c_str(), a.outfile.c_str());
        printScanReport(x.scan, a.device);
        uint64_t skipped = 0;
        forEachSkipped(x, [&](const Skipped &s) {
            if (skipped++ < kSkippedShown)
                std::printf("skipped entry %llu (slot %u): %s\n",
                            static_cast<unsigned long long>(s.entry), s.slot, s.reason);
        });
        if (skipped > kSkippedShown)
            std::printf("skipped %s more\n",
                        counted(skipped - kSkippedShown, "entry", "entries").c_str());
        for (const auto &s : runs) {
            std::printf("skipped entries %llu-%llu (%llu entries",
                        static_cast<unsigned long long>(s.firstEntry),
                        static_cast<unsigned long long>(s.firstEntry + s.count - 1),
                        static_cast<unsigned long long>(s.count));
            if (s.beyondDevice)
                std::printf(", slots %llu-%llu",
                            static_cast<unsigned long long>(s.firstSlot),
                            static_cast<unsigned long long>(s.firstSlot + s.count - 1));
            std::printf("): %s\n", s.reason);
        }
        if (x.scan.doubtfulEnd) {
            std::printf("doubtful part: %s holds %s ", a.outfile.c_str(),
                        doubtfulEntriesText(x.scan).c_str());
            // The part that ends the output is named as before; one inside it by its bytes.
            if (x.doubtfulToByte == x.bytesWritten)
                std::printf("from byte %llu on\n",
                            static_cast<unsigned long long>(x.doubtfulFromByte));
            else
                std::printf("in bytes %llu-%llu\n",
                            static_cast<unsigned long long>(x.doubtfulFromByte),
                            static_cast<unsigned long long>(x.doubtfulToByte - 1));
        }
        if (x.scan.outOfOrder > 0)
            std::printf(
                "note: entries with timestamps out of order were exported in their "
                "place\n");
        if (index) std::printf("index: %s\n", counted(index->lines(), "line", "lines").c_str());
        std::printf("result: %s\n", result);
    }
    return verdictStatus(x.scan, sound, "; " + a.outfile + " is complete");
}

}  // namespace

Command addExportCommand(CLI::App &parent) {
    auto args = std::make_shared<ExportArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "export",
        "Write the current log's payloads to OUTFILE, oldest first, also after a power loss",
        "0 sound, 1 damage found (entries skipped, a torn newest entry, a record the entries "
        "contradict), a doubtful end (entries that may belong to an earlier log), an order the "
        "format cannot decide, or nothing exported while earlier logs' entries remain, 2 the "
        "device cannot be read or "
        "is being recorded, OUTFILE is refused or cannot be written, or bad arguments. With "
        "--salvage: 0 every entry found was exported, 1 damaged slots were met, 2 nothing could "
        "be read or found.",
        args->device);
    sub->add_option("OUTFILE", args->outfile,
                    "file to write the payloads to; - for standard output (the summary then "
                    "goes to standard error)")
        ->required();
    addJsonFlag(sub, args->json);
    addForceFlag(sub, args->force);
    addSalvageOptions(sub, args->salvage);
    return {sub, [args] { return runExport(*args); }};
}

}  // namespace flashlog::cli
