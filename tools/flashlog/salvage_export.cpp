#include "salvage_export.h"

#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "cli_support.h"
#include "destination.h"
#include "device_size.h"
#include "device_file.h"
#include "entry_index.h"
#include "geometry_check.h"
#include "geometry_probe.h"
#include "number_options.h"
#include "salvage.h"
#include "scratch_file.h"

namespace flashlog::cli {

namespace {

// Runs named one by one in the text summary, and listed in the JSON; the counts tell the rest.
constexpr size_t kRunsShownInText = 20;
constexpr size_t kRunsListedInJson = 1000;

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string scratchDirectoryFor(const OutputFile &output) {
    if (output.isStaged()) return directoryOf(output.path());
    return temporaryDirectory();
}

uint64_t spanOf(const SalvageRun &run) {
    return static_cast<uint64_t>(run.lastTime) - static_cast<uint64_t>(run.firstTime);
}

const char *sourceName(GeometrySource s) {
    switch (s) {
        case GeometrySource::Named: return "named";
        case GeometrySource::Probed: return "probed";
        default: return "stored";
    }
}

// Why this geometry, in words.
std::string geometryReason(const SalvageResult &r) {
    const std::string bs = std::to_string(r.geometry.bs);
    const std::string disk = std::to_string(r.deviceSize);
    switch (r.source) {
        case GeometrySource::Named:
            return "derived for the device's " + disk + " bytes and block size " + bs +
                   ", named by --block-size";
        case GeometrySource::Probed:
            return "derived for the device's " + disk + " bytes and block size " + bs + ", the " +
                   "one whose slots hold sound entries (" + std::to_string(r.probeSound) +
                   " of " + std::to_string(r.probeSlots) + " probed); the housekeeping record " +
                   "is unusable: " + r.recordProblem;
        default:
            if (!r.geometryDifferences.empty())
                return "derived from the stored disk size and block size; the stored geometry "
                       "differs in " +
                       counted(r.geometryDifferences.size(), "field", "fields");
            return "the stored one: the housekeeping record is usable";
    }
}

std::string rangeText(uint64_t first, uint64_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// A run that wraps goes on from the last slot at slot 0: "slots 144-255, 0-143".
std::string slotsText(const SalvageRun &run, uint32_t slots) {
    if (run.pieceCount == 2)
        return "slots " + rangeText(run.firstSlot, slots - 1) + ", " + rangeText(0, run.lastSlot);
    return (run.entries == 1 ? "slot " : "slots ") + rangeText(run.firstSlot, run.lastSlot);
}

std::optional<size_t> currentRun(const SalvageResult &r) {
    for (size_t i = 0; i < r.runs.size(); ++i)
        if (r.runs[i].current) return i;
    return std::nullopt;
}

// The runs of the current log, numbered from 1 and in ranges ("run 2", "runs 2-4, 7"): a closed
// log that damage split is several runs.
std::string currentRunsText(const SalvageResult &r) {
    std::string list;
    size_t count = 0;
    for (size_t i = 0; i < r.runs.size(); ++i) {
        if (!r.runs[i].current) continue;
        size_t last = i;
        while (last + 1 < r.runs.size() && r.runs[last + 1].current) ++last;
        list += (list.empty() ? "" : ", ") + rangeText(i + 1, last + 1);
        count += last - i + 1;
        i = last;
    }
    return (count == 1 ? "run " : "runs ") + list;
}

std::string currentText(const SalvageResult &r) {
    if (currentRun(r)) return currentRunsText(r);
    if (!r.recordUsable) return "not known (the housekeeping record is unusable)";
    if (r.source != GeometrySource::Stored)
        return "not known (the geometry is not the record's)";
    return "none of the runs (no entry of the record's log was found)";
}

const char *resultText(const SalvageResult &r) {
    if (r.soundEntries == 0) return "nothing found";
    if (r.damageMet()) return "damaged slots met";
    return r.geometryDifferences.empty() ? "every entry found was exported"
                                         : "the stored geometry is damaged";
}

int exitStatus(const SalvageResult &r) {
    if (r.soundEntries == 0) return kExitCannotRead;
    return r.damageMet() || !r.geometryDifferences.empty() ? kExitDamage : kExitOk;
}

std::vector<std::string> geometryWarnings(const SalvageResult &r) {
    std::vector<std::string> w;
    for (const auto &d : r.geometryDifferences) w.push_back(geometryDifferenceText(d));
    return w;
}

nlohmann::json runJson(const SalvageRun &run, size_t number) {
    const nlohmann::json none(nullptr);
    return {{"run", number},
            {"first_slot", run.firstSlot},
            {"last_slot", run.lastSlot},
            {"entries", run.entries},
            {"bytes", run.bytes},
            {"time_span",
             {{"first", timeJson(run.firstTime)},
              {"last", timeJson(run.lastTime)},
              {"seconds", spanOf(run)}}},
            {"current", run.current},
            {"first_entry", run.firstEntry ? nlohmann::json(*run.firstEntry) : none}};
}

void printJsonSummary(const std::string &device, const std::string &outfile,
                      const SalvageArgs &args, const SalvageResult &r, const EntryIndex *index) {
    const nlohmann::json none(nullptr);
    nlohmann::json j;
    j["device"] = device;
    j["output"] = outfile;
    j["index"] = args.index.empty() ? none : nlohmann::json(args.index);
    j["record_usable"] = r.recordUsable;
    j["record_problem"] = r.recordUsable ? none : nlohmann::json(r.recordProblem);
    const logDevInfo_s &g = r.geometry;
    j["geometry"] = {{"source", sourceName(r.source)},
                     {"reason", geometryReason(r)},
                     {"block_size", g.bs},
                     {"disk_size", g.ds},
                     {"log_start_block", g.log_startblock},
                     {"slots", g.le_total},
                     {"slots_on_device", r.slotsOnDevice}};
    j["warnings"] = geometryWarnings(r);
    nlohmann::json runs = nlohmann::json::array();
    for (size_t i = 0; i < r.runs.size() && i < kRunsListedInJson; ++i)
        runs.push_back(runJson(r.runs[i], i + 1));
    j["runs"] = runs;
    j["run_count"] = r.runs.size();
    j["runs_capped"] = r.runsCapped;
    const auto current = currentRun(r);
    j["current_run"] = current ? nlohmann::json(*current + 1) : none;
    j["sound_entries"] = r.soundEntries;
    j["blank_slots"] = r.blankSlots;
    j["damaged_slots"] = r.damagedSlots;
    j["unreadable_slots"] = r.unreadableSlots;
    j["first_damaged_slots"] = r.firstDamagedSlots;
    j["entries_written"] = r.entriesWritten;
    j["bytes_written"] = r.bytesWritten;
    j["index_lines"] = index != nullptr ? nlohmann::json(index->lines()) : none;
    j["output_incomplete"] = r.outputIncomplete;
    j["partial_output"] = r.outputIncomplete ? nlohmann::json(r.partialPath) : none;
    j["error"] = r.status == SalvageStatus::Ok ? none : nlohmann::json(r.problem);
    j["sound"] = r.status == SalvageStatus::Ok && exitStatus(r) == kExitOk;
    j["result"] = r.status == SalvageStatus::Ok ? resultText(r) : "output incomplete";
    printJson(j);
}

void printTextSummary(const std::string &outfile, const SalvageResult &r,
                      const EntryIndex *index) {
    // Nothing found leaves OUTFILE as it was (the line on standard error says so).
    if (r.entriesWritten == 0)
        std::printf("salvaged 0 entries: nothing to write to %s\n", outfile.c_str());
    else
        std::printf("salvaged %s (%s) in %s to %s, oldest first\n",
                    counted(r.entriesWritten, "entry", "entries").c_str(),
                    counted(r.bytesWritten, "byte", "bytes").c_str(),
                    counted(r.runs.size(), "run", "runs").c_str(), outfile.c_str());
    const logDevInfo_s &g = r.geometry;
    std::printf("geometry: block size %u, %u slots from block %u (%s)\n",
                static_cast<unsigned>(g.bs), static_cast<unsigned>(g.le_total),
                static_cast<unsigned>(g.log_startblock), geometryReason(r).c_str());
    for (size_t i = 0; i < r.runs.size() && i < kRunsShownInText; ++i) {
        const SalvageRun &run = r.runs[i];
        std::printf("run %zu: %s, %s, %s .. %s (%llu s)%s\n", i + 1,
                    slotsText(run, g.le_total).c_str(),
                    counted(run.entries, "entry", "entries").c_str(),
                    isoTime(run.firstTime).c_str(), isoTime(run.lastTime).c_str(),
                    static_cast<unsigned long long>(spanOf(run)),
                    run.current ? ", the current log" : "");
    }
    if (r.runs.size() > kRunsShownInText)
        std::printf("and %s more\n",
                    counted(r.runs.size() - kRunsShownInText, "run", "runs").c_str());
    if (r.runsCapped)
        std::printf("note: more than %zu runs: the later entries joined the last run in slot "
                    "order\n",
                    kMaxRuns);
    std::printf("current log: %s\n", currentText(r).c_str());
    std::printf("slots read: %u: %s, %llu never written, %llu damaged, %llu unreadable\n",
                static_cast<unsigned>(r.slotsOnDevice),
                counted(r.soundEntries, "sound entry", "sound entries").c_str(),
                static_cast<unsigned long long>(r.blankSlots),
                static_cast<unsigned long long>(r.damagedSlots),
                static_cast<unsigned long long>(r.unreadableSlots));
    if (!r.firstDamagedSlots.empty()) {
        std::string list;
        for (uint32_t s : r.firstDamagedSlots)
            list += (list.empty() ? "" : ", ") + std::to_string(s);
        const bool more = r.damagedSlots + r.unreadableSlots > r.firstDamagedSlots.size();
        std::printf("damaged slots: %s%s\n", list.c_str(), more ? ", ..." : "");
    }
    if (index != nullptr)
        std::printf("index: %s\n", counted(index->lines(), "line", "lines").c_str());
    for (const auto &w : geometryWarnings(r)) std::printf("warning: %s\n", w.c_str());
    std::printf("result: %s\n", resultText(r));
}

}  // namespace

void addSalvageOptions(CLI::App *sub, SalvageArgs &args) {
    CLI::Option *salvage = sub->add_flag(
        "--salvage", args.on,
        "every sound entry on the card, of every log, in runs oldest first; also when the "
        "housekeeping record is unusable (the geometry is then found from the card)");
    sub->add_option("--block-size", args.blockSize,
                    "with --salvage: read the card in blocks of N bytes (or 512K, 4KiB, ...) "
                    "instead of the stored or probed block size")
        ->option_text("N")
        ->transform(sizeInBytes(FL_MIN_BLOCK_SIZE, fl::kMaxReadableBlockSize))
        ->needs(salvage);
    sub->add_option("--index", args.index,
                    "write a JSON Lines index of the exported entries to FILE, one line per "
                    "entry in the order of OUTFILE (entry, slot, time, time_utc, length, "
                    "offset, run); FILE follows OUTFILE's rules")
        ->option_text("FILE");
}

int runSalvageExport(const std::string &device, const std::string &outfile, bool json,
                     bool force, const SalvageArgs &args, OutputFile &output,
                     bool toStandardOutput) {
    std::optional<EntryIndex> index;
    if (!args.index.empty()) {
        index = indexFor(device, outfile, toStandardOutput, args.index, force);
        if (!index) return kExitCannotRead;
    }
    SalvageOptions options;
    options.blockSize = args.blockSize;
    options.scratchDirectory = scratchDirectoryFor(output);
    bool indexOpened = false;
    if (index) {
        options.entryWritten = [&](const SalvagedEntry &e) {
            if (!indexOpened && !index->open()) return false;
            indexOpened = true;
            return index->add({e.entry, e.slot, e.time, e.length, e.offset, e.run, std::nullopt});
        };
        options.indexProblem = [&] { return index->problem(); };
    }
    SalvageResult r;
    {
        ProgressBar bar("salvaging");
        options.progress = bar.callback();
        r = salvage(device, output, options);
    }
    if (r.status == SalvageStatus::Ok && indexOpened && !index->commit()) {
        r.status = SalvageStatus::IndexFailed;
        r.problem = index->problem();
    }
    const EntryIndex *shown = indexOpened ? &*index : nullptr;
    switch (r.status) {
        case SalvageStatus::Ok: break;
        case SalvageStatus::OutputFailed:
        case SalvageStatus::IndexFailed:
        case SalvageStatus::ScratchFailed:
            if (r.outputIncomplete) {
                if (json) printJsonSummary(device, outfile, args, r, shown);
                return failure(r.problem + "; " + r.partialPath + " is incomplete: it holds " +
                               counted(r.entriesWritten, "entry", "entries") + " of " +
                               std::to_string(r.soundEntries) +
                               (output.isStaged() ? "; " + outfile + " was left as it was" : ""));
            }
            return failure(r.problem);
        default: return failure(r.problem);
    }
    if (json)
        printJsonSummary(device, outfile, args, r, shown);
    else
        printTextSummary(outfile, r, shown);
    if (r.soundEntries == 0 && !json)
        std::fprintf(stderr, "flashlog: no sound entry found on %s; %s was not written\n",
                     device.c_str(), outfile.c_str());
    return exitStatus(r);
}

std::string salvageHint(const std::string &device, ReadStatus status) {
    if (status != ReadStatus::NotFormatted && status != ReadStatus::UnusableGeometry) return "";
    bool entriesFound = status == ReadStatus::UnusableGeometry;
    if (!entriesFound) {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
        uint64_t size = 0;
        if (!dev.isOpen() || !dev.size(size)) return "";
        const ProbeOutcome p = probeBlockSize(dev, size);
        entriesFound = p.found || p.tiedWith != 0;
    }
    if (!entriesFound) return "";
    return "; flashlog export " + device + " OUTFILE --salvage recovers the entries on it";
}

}  // namespace flashlog::cli
