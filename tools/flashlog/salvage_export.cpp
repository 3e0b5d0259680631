/*
 * Carries out a salvage through the read-out library, reports what was found as text or JSON, and
 * turns that into an exit status. runSalvageExport() settles the index path, opens the card, lets
 * flr_card_salvage() write the output, and gathers the result, the status and the card's findings
 * in one Salvaged. The summaries, the manifest and exitStatus() then read from that struct. Runs
 * and damaged slots are fetched from the card on demand, so the card must stay open until the last
 * report is printed.
 */
#include "salvage_export.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "card_handle.h"
#include "command_line.h"
#include "destination.h"
#include "failure.h"
#include "json_output.h"
#include "number_options.h"
#include "manifest.h"
#include "progress_bar.h"
#include "readout.h"
#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

// Runs named one by one in the text summary, and listed in the JSON; the counts tell the rest.
constexpr uint64_t kRunsShownInText = 20;
constexpr uint64_t kRunsListedInJson = 1000;

using ErrorHandle = std::unique_ptr<flr_error, decltype(&flr_error_free)>;

// What the salvage found, as the summary tells it.
struct Salvaged {
    // Borrowed from the ReadoutCard in runSalvageExport(), as are the finding pointers below.
    // Nothing here frees them, and a Salvaged must not be used after that card is gone.
    const flr_card *card = nullptr;
    flr_salvage_result r{};
    flr_status status = FLR_OK;
    std::string problem;                   // status != FLR_OK
    std::vector<const flr_finding *> warnings;  // the stored geometry's differences
    const flr_finding *runsCapped = nullptr;
    const flr_finding *notRead = nullptr;  // an image's map left slots not read

    // Asks the card again at each call instead of keeping a list, so memory does not grow with the
    // number of runs. `i` counts from 0 and must be below r.runs; the reports show it as i + 1.
    flr_salvage_run run(uint64_t i) const {
        flr_salvage_run run{};
        flr_card_salvage_run(card, i, &run, nullptr);
        return run;
    }
    bool damageMet() const { return r.damaged_slots + r.unreadable_slots > 0; }
};

// "out.bin" gives ".", "/out.bin" gives "/", and "/mnt/a/out.bin" gives "/mnt/a". The root needs
// its own case, as cutting at slash 0 would leave an empty string.
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Both times become unsigned before the subtraction, so it cannot overflow as signed arithmetic
// could: 1000 to 1060 gives 60. A last time below the first would come out as a huge number, not a
// negative one.
uint64_t spanOf(const flr_salvage_run &run) {
    return static_cast<uint64_t>(run.last_time) - static_cast<uint64_t>(run.first_time);
}

const char *sourceName(flr_geometry_source s) {
    switch (s) {
        case FLR_GEOMETRY_NAMED: return "named";
        case FLR_GEOMETRY_PROBED: return "probed";
        // Takes in the stored source and also any value added to the enum later, so a new source
        // needs its own case here and in geometryReason().
        default: return "stored";
    }
}

// Why this geometry, in words.
std::string geometryReason(const Salvaged &s) {
    const flr_salvage_result &r = s.r;
    const std::string bs = std::to_string(r.geometry.bs);
    const std::string disk = std::to_string(r.device_size);
    switch (r.source) {
        case FLR_GEOMETRY_NAMED:
            return "derived for the device's " + disk + " bytes and block size " + bs +
                   ", named by --block-size";
        case FLR_GEOMETRY_PROBED:
            return "derived for the device's " + disk + " bytes and block size " + bs + ", the " +
                   "one whose slots hold sound entries (" + std::to_string(r.probe_sound) +
                   " of " + std::to_string(r.probe_slots) + " probed); the housekeeping record " +
                   "is unusable: " + r.record_problem;
        default:
            // The differences are mentioned for the stored source alone; a named or probed
            // geometry gives its own reason above, even when there are warnings.
            if (!s.warnings.empty())
                return "derived from the stored disk size and block size; the stored geometry "
                       "differs in " +
                       counted(s.warnings.size(), "field", "fields");
            return "the stored one: the housekeeping record is usable";
    }
}

// Both ends are included: 5 and 9 give "5-9", while 7 and 7 give just "7".
std::string rangeText(uint64_t first, uint64_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// A run that wraps goes on from the last slot at slot 0: "slots 144-255, 0-143".
std::string slotsText(const flr_salvage_run &run, uint32_t slots) {
    // A last slot below the first is the sign of a wrap. `slots` is the size of the whole ring, so
    // its highest slot is slots - 1. A run over a full ring that starts at slot 0 does not wrap
    // and takes the line below.
    if (run.last_slot < run.first_slot)
        return "slots " + rangeText(run.first_slot, slots - 1) + ", " + rangeText(0, run.last_slot);
    return (run.entries == 1 ? "slot " : "slots ") + rangeText(run.first_slot, run.last_slot);
}

// The index, from 0, of the first run marked current. The JSON gives this one number, while the
// text names every current run through currentRunsText().
std::optional<uint64_t> currentRun(const Salvaged &s) {
    for (uint64_t i = 0; i < s.r.runs; ++i)
        if (s.run(i).current) return i;
    return std::nullopt;
}

// The runs of the current log, numbered from 1 and in ranges ("run 2", "runs 2-4, 7"): a closed
// log that damage split is several runs.
std::string currentRunsText(const Salvaged &s) {
    std::string list;
    uint64_t count = 0;
    for (uint64_t i = 0; i < s.r.runs; ++i) {
        // With current runs at indexes 1, 2, 3 and 6, the loop stops at 1, stretches `last` to 3
        // and adds "2-4", then finds 6 and adds "7". The count is then 4, so the text reads "runs
        // 2-4, 7".
        if (!s.run(i).current) continue;
        uint64_t last = i;
        while (last + 1 < s.r.runs && s.run(last + 1).current) ++last;
        list += (list.empty() ? "" : ", ") + rangeText(i + 1, last + 1);
        count += last - i + 1;
        // Resumes after the range just listed; without this, its later runs would be listed again
        // as shorter ranges.
        i = last;
    }
    return (count == 1 ? "run " : "runs ") + list;
}

// The order matters: a run marked current settles the question, then come the two reasons why the
// log cannot be known. The last line is reached only with a usable record and the stored geometry,
// where the absence of a current run says something about the card.
std::string currentText(const Salvaged &s) {
    if (currentRun(s)) return currentRunsText(s);
    if (!s.r.record_usable) return "not known (the housekeeping record is unusable)";
    if (s.r.source != FLR_GEOMETRY_STORED) return "not known (the geometry is not the record's)";
    return "none of the runs (no entry of the record's log was found)";
}

// The first match wins: nothing found, then damaged slots, then a differing geometry. exitStatus()
// makes the same tests, so a change to one must be made in the other, or the printed result and
// the exit status will disagree.
const char *resultText(const Salvaged &s) {
    if (s.r.sound_entries == 0) return "nothing found";
    if (s.damageMet()) return "damaged slots met";
    return s.warnings.empty() ? "every entry found was exported" : "the stored geometry is damaged";
}

// Judges what was found on the card, not whether the output was completed. Callers must deal with
// a failed status first.
int exitStatus(const Salvaged &s) {
    if (s.r.sound_entries == 0) return kExitCannotRead;
    return s.damageMet() || !s.warnings.empty() ? kExitDamage : kExitOk;
}

// Offers room for 16 slots and shrinks to the count the library returns. The unfilled places hold
// zeros and would otherwise be reported as slot 0.
std::vector<uint32_t> damagedSlots(const Salvaged &s) {
    std::vector<uint32_t> slots(16);
    slots.resize(flr_card_salvage_damaged_slots(s.card, slots.data(), slots.size()));
    return slots;
}

// `number` is the run's number as shown to the user, from 1, not the index given to
// Salvaged::run().
nlohmann::json runJson(const flr_salvage_run &run, uint64_t number) {
    const nlohmann::json none(nullptr);
    return {{"run", number},
            {"first_slot", run.first_slot},
            {"last_slot", run.last_slot},
            {"entries", run.entries},
            {"bytes", run.bytes},
            {"time_span",
             {{"first", timeJson(run.first_time)},
              {"last", timeJson(run.last_time)},
              {"seconds", spanOf(run)}}},
            {"current", run.current != 0},
            {"first_entry", run.first_entry != FLR_NONE ? nlohmann::json(run.first_entry) : none}};
}

// Also called for a salvage that failed part way, so the fields must make sense with an incomplete
// output. Values that do not apply are written as null, which keeps the same keys in each summary.
void printJsonSummary(const std::string &device, const std::string &outfile,
                      const SalvageArgs &args, const Salvaged &s) {
    const flr_salvage_result &r = s.r;
    const nlohmann::json none(nullptr);
    nlohmann::json j;
    j["device"] = device;
    j["output"] = outfile;
    j["index"] = args.index.empty() ? none : nlohmann::json(args.index);
    j["record_usable"] = r.record_usable != 0;
    j["record_problem"] = r.record_usable ? none : nlohmann::json(r.record_problem);
    const logDevInfo_s &g = r.geometry;
    j["geometry"] = {{"source", sourceName(r.source)},
                     {"reason", geometryReason(s)},
                     {"block_size", g.bs},
                     {"disk_size", g.ds},
                     {"log_start_block", g.log_startblock},
                     {"slots", g.le_total},
                     {"slots_on_device", r.slots_on_device}};
    std::vector<std::string> warnings;
    for (const flr_finding *w : s.warnings) warnings.emplace_back(w->text);
    j["warnings"] = warnings;
    nlohmann::json runs = nlohmann::json::array();
    // Caps the list but not the totals: with 1500 runs, the first 1000 are listed and run_count
    // still says 1500.
    for (uint64_t i = 0; i < r.runs && i < kRunsListedInJson; ++i)
        runs.push_back(runJson(s.run(i), i + 1));
    j["runs"] = runs;
    j["run_count"] = r.runs;
    j["runs_capped"] = r.runs_capped != 0;
    const auto current = currentRun(s);
    j["current_run"] = current ? nlohmann::json(*current + 1) : none;
    j["sound_entries"] = r.sound_entries;
    j["blank_slots"] = r.blank_slots;
    j["damaged_slots"] = r.damaged_slots;
    j["unreadable_slots"] = r.unreadable_slots;
    j["first_damaged_slots"] = damagedSlots(s);
    j["entries_written"] = r.entries_written;
    j["bytes_written"] = r.bytes_written;
    j["index_lines"] = r.index_written ? nlohmann::json(r.index_lines) : none;
    j["output_incomplete"] = r.output_incomplete != 0;
    j["partial_output"] = r.output_incomplete ? nlohmann::json(r.partial_path) : none;
    j["error"] = s.status == FLR_OK ? none : nlohmann::json(s.problem);
    // The status is tested as well because exitStatus() looks only at what was found: an output
    // cut short on an undamaged card would otherwise count as sound.
    j["sound"] = s.status == FLR_OK && exitStatus(s) == kExitOk;
    j["result"] = s.status == FLR_OK ? resultText(s) : "output incomplete";
    printJson(j);
}

void printFinding(const flr_finding &f) { std::printf("%s: %s\n", f.label, f.text); }

// Called only after a salvage that returned FLR_OK, so it has no wording for an incomplete output;
// the JSON summary has.
void printTextSummary(const std::string &outfile, const Salvaged &s) {
    const flr_salvage_result &r = s.r;
    // Nothing found leaves OUTFILE as it was (the line on standard error says so).
    if (r.entries_written == 0)
        std::printf("salvaged 0 entries: nothing to write to %s\n", outfile.c_str());
    else
        std::printf("salvaged %s (%s) in %s to %s, oldest first\n",
                    counted(r.entries_written, "entry", "entries").c_str(),
                    counted(r.bytes_written, "byte", "bytes").c_str(),
                    counted(r.runs, "run", "runs").c_str(), outfile.c_str());
    const logDevInfo_s &g = r.geometry;
    std::printf("geometry: block size %u, %u slots from block %u (%s)\n",
                static_cast<unsigned>(g.bs), static_cast<unsigned>(g.le_total),
                static_cast<unsigned>(g.log_startblock), geometryReason(s).c_str());
    for (uint64_t i = 0; i < r.runs && i < kRunsShownInText; ++i) {
        const flr_salvage_run run = s.run(i);
        std::printf("run %llu: %s, %s, %s .. %s (%llu s)%s\n",
                    static_cast<unsigned long long>(i + 1), slotsText(run, g.le_total).c_str(),
                    counted(run.entries, "entry", "entries").c_str(),
                    isoTime(run.first_time).c_str(), isoTime(run.last_time).c_str(),
                    static_cast<unsigned long long>(spanOf(run)),
                    run.current ? ", the current log" : "");
    }
    if (r.runs > kRunsShownInText)
        std::printf("and %s more\n", counted(r.runs - kRunsShownInText, "run", "runs").c_str());
    if (s.runsCapped != nullptr) printFinding(*s.runsCapped);
    std::printf("current log: %s\n", currentText(s).c_str());
    // The finding carries the number of slots not read as its first value. It is taken off the
    // device's slots below: 1000 slots with 200 not read are reported as 800 read. The subtraction
    // is unsigned, so the count must not exceed slots_on_device.
    const uint64_t notRead = s.notRead != nullptr ? static_cast<uint64_t>(s.notRead->value[0]) : 0;
    // The strings built in the arguments live until printf returns, so their c_str() pointers hold
    // for this call and must not be kept beyond it.
    std::printf("slots read: %llu: %s, %llu never written, %llu damaged, %llu unreadable%s\n",
                static_cast<unsigned long long>(r.slots_on_device - notRead),
                counted(r.sound_entries, "sound entry", "sound entries").c_str(),
                static_cast<unsigned long long>(r.blank_slots),
                static_cast<unsigned long long>(r.damaged_slots),
                static_cast<unsigned long long>(r.unreadable_slots),
                notRead > 0 ? (" (" + std::to_string(notRead) + " not read)").c_str() : "");
    if (s.notRead != nullptr) printFinding(*s.notRead);
    const std::vector<uint32_t> damaged = damagedSlots(s);
    if (!damaged.empty()) {
        std::string list;
        for (uint32_t slot : damaged) list += (list.empty() ? "" : ", ") + std::to_string(slot);
        // Damaged and unreadable slots are counted together, as in damageMet(). With 20 met and 16
        // listed, the line ends in ", ..." to show that the list is cut.
        const bool more = r.damaged_slots + r.unreadable_slots > damaged.size();
        std::printf("damaged slots: %s%s\n", list.c_str(), more ? ", ..." : "");
    }
    if (r.index_written)
        std::printf("index: %s\n", counted(r.index_lines, "line", "lines").c_str());
    for (const flr_finding *w : s.warnings) printFinding(*w);
    std::printf("result: %s\n", resultText(s));
}

// Where the index may go: refused (the refusal printed) where OUTFILE would be, and where it is
// OUTFILE by the same name or both are standard output; the library refuses the index that is
// OUTFILE by another path. "-" is standard output.
std::optional<std::string> indexPath(const std::string &device, const std::string &outfile,
                                     bool outfileOnStdout, const std::string &index, bool force) {
    // Compares the names as typed, before a destination is chosen. Two spellings of one file pass
    // here and are left to the library, whose refusal runSalvageExport() turns into the same
    // message.
    if (index == outfile || (index == "-" && outfileOnStdout)) {
        usageError("export", "the index and OUTFILE are the same file");
        return std::nullopt;
    }
    Destination d;
    if (!chooseDestination(device, index, force, &d)) return std::nullopt;
    return d.path;
}


}  // namespace

void addSalvageOptions(CLI::App *sub, SalvageArgs &args) {
    // Kept so that --block-size can name it in needs(): CLI11 then rejects a block size given
    // without --salvage.
    CLI::Option *salvage = sub->add_flag(
        "--salvage", args.on,
        "every sound entry on the card, of every log, in runs oldest first; also when the "
        "housekeeping record is unusable (the geometry is then found from the card)");
    sub->add_option("--block-size", args.blockSize,
                    "with --salvage: read the card in blocks of N bytes (or 512K, 4KiB, ...) "
                    "instead of the stored or probed block size")
        ->option_text("N")
        ->transform(sizeInBytes(FL_MIN_BLOCK_SIZE, FLR_MAX_BLOCK_SIZE))
        ->needs(salvage);
    sub->add_option("--index", args.index,
                    "write a JSON Lines index of the exported entries to FILE, one line per "
                    "entry in the order of OUTFILE (entry, slot, time, time_utc, length, "
                    "offset, run); FILE follows OUTFILE's rules")
        ->option_text("FILE");
}

// What a salvage's manifest records beside the digests: the device, the record, the geometry
// it read by and where that came from, the findings and the counts.
void recordSalvage(Manifest &m, const std::string &device, const Salvaged &s) {
    const flr_salvage_result &r = s.r;
    m.setDevice(device, r.device_size);
    // The manifest takes the record as a card info, so one is made up from the salvage result. The
    // fields not set here stay zero.
    flr_card_info info{};
    info.formatted = r.record_usable;
    info.record = r.record;
    m.setRecord(info);
    m.setGeometry(r.geometry, sourceName(r.source));
    m.setFindings(s.card);
    m["verdict"] = s.damageMet() ? "damaged slots met" : "every entry found was exported";
    m["salvage"] = {{"record_usable", r.record_usable != 0},
                    {"runs", r.runs},
                    {"sound_entries", r.sound_entries},
                    {"blank_slots", r.blank_slots},
                    {"damaged_slots", r.damaged_slots},
                    {"unreadable_slots", r.unreadable_slots},
                    {"entries_written", r.entries_written},
                    {"bytes_written", r.bytes_written},
                    {"index_lines", r.index_lines}};
    // The salvage reads the card by its own passes, which give no bytes to a digest.
    m["log_area"] = nullptr;
}

// The order is fixed: index path, card, options, salvage, findings, failures, manifest, summary.
// Each step that can refuse returns at once, and the success summary is printed only after the
// manifest is written.
int runSalvageExport(const std::string &device, const std::string &outfile, bool json,
                     bool force, const SalvageArgs &args, const SalvageOutput &output,
                     Manifest *manifest) {
    std::optional<std::string> index;
    if (!args.index.empty()) {
        // Settled before the card is opened, so a refused index costs no read of the card and
        // leaves OUTFILE untouched.
        index = indexPath(device, outfile, output.fd >= 0, args.index, force);
        if (!index) return kExitCannotRead;
    }
    // The payloads wait for the order of the runs beside a staged OUTFILE, on the disk that is
    // to hold them anyway; otherwise in the temporary directory.
    const std::string scratch = output.staged ? directoryOf(output.path) : "";
    // The options receive a pointer into `scratch`, which is declared before the card and so is
    // destroyed after it. Moving it into a narrower scope would leave that pointer dangling.
    ReadoutCard card(device, "salvaging", [&](flr_open_options &open) {
        open.block_size = args.blockSize;
        open.read_retries = args.retries;
        open.map_path = mapPath(args.map);
        open.scratch_directory = scratch.empty() ? nullptr : scratch.c_str();
    });
    if (!card) return kExitCannotRead;

    flr_export_options options;
    flr_export_options_init(&options);
    options.fd = output.fd;
    // With a descriptor the path is OUTFILE as the user typed it; otherwise it is the path that
    // export chose.
    options.path = output.fd >= 0 ? outfile.c_str() : output.path.c_str();
    options.in_place = !output.staged;
    options.index_path = index ? index->c_str() : nullptr;
    // Must come before the salvage, which is handed these options; attaching later would miss the
    // bytes already written.
    if (manifest != nullptr) manifest->attach(options);
    Salvaged s;
    s.card = card.get();
    flr_error *raw = nullptr;
    s.status = flr_card_salvage(card.get(), &options, &s.r, &raw);
    // Closes the progress display before any message or summary is printed.
    card.endProgress();
    // Owns the error from here on, so every return below frees it. The message is copied into
    // s.problem and does not depend on it.
    const ErrorHandle e(raw, &flr_error_free);
    s.problem = flr_error_message(e.get());
    // Findings are collected before the status is looked at, since the JSON summary of an
    // incomplete output lists the warnings too. Geometry differences can be several; of the other
    // two kinds, the last one met is kept.
    for (size_t i = 0; i < flr_card_finding_count(card.get()); ++i) {
        const flr_finding *f = flr_card_finding(card.get(), i);
        if (f->code == FLR_FINDING_GEOMETRY_DIFFERS) s.warnings.push_back(f);
        if (f->code == FLR_FINDING_RUNS_CAPPED) s.runsCapped = f;
        if (f->code == FLR_FINDING_NOT_READ) s.notRead = f;
    }
    // The names differed in indexPath(), but two paths can still lead to one file, as "out.bin"
    // and "./out.bin" do.
    if (s.status == FLR_INVALID_ARGUMENT && index)
        return usageError("export", "the index and OUTFILE are the same file");
    if (s.status != FLR_OK) {
        // Without a partial output there is nothing to sum up, so the message stands alone. With
        // one, the JSON summary is printed first, and the message names the partial file and how
        // many of the sound entries it holds.
        if (!s.r.output_incomplete) return failure(s.problem);
        if (json) printJsonSummary(device, outfile, args, s);
        return failure(s.problem + "; " + s.r.partial_path + " is incomplete: it holds " +
                       counted(s.r.entries_written, "entry", "entries") + " of " +
                       std::to_string(s.r.sound_entries) +
                       (output.staged ? "; " + outfile + " was left as it was" : ""));
    }
    // With no sound entry OUTFILE was not written, so there is nothing for a manifest to describe.
    if (manifest != nullptr && s.r.sound_entries > 0) {
        recordSalvage(*manifest, device, s);
        std::string problem;
        // OUTFILE is already complete at this point, and the message says so: a manifest that
        // fails makes the command fail but does not undo the export.
        if (!manifest->write(outfile, index.value_or(""), &problem))
            return failure(problem + "; " + outfile + " is complete");
    }
    if (json)
        printJsonSummary(device, outfile, args, s);
    else
        printTextSummary(outfile, s);
    // The JSON summary already carries this as its result, so the line is printed for the text
    // form alone.
    if (s.r.sound_entries == 0 && !json)
        std::fprintf(stderr, "flashlog: no sound entry found on %s; %s was not written\n",
                     device.c_str(), outfile.c_str());
    return exitStatus(s);
}

}  // namespace flashlog::cli
