// flashlog export DEVICE OUTFILE [--json]: the payloads of the current log, oldest entry first,
// and a summary of what was skipped and why. Works on a log that was never closed, too.
#include <cstdio>
#include <memory>
#include <optional>

#include "command_line.h"
#include "destination.h"
#include "failure.h"
#include "json_output.h"
#include "log_report.h"
#include "manifest.h"
#include "readout.h"
#include "time_window.h"
#include "words.h"
// The salvage branch until it runs on the read-out interface too.
#include "salvage_export.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

// The parser fills this and runExport() reads it. The path of the index sits in `salvage`, but a
// plain export uses it too, so it can be set while `salvage.on` is false.
struct ExportArgs {
    std::string device;
    std::string outfile;
    bool json = false;
    bool force = false;
    SalvageArgs salvage;
    ManifestArgs manifest;
    TimeWindow window;
    unsigned retries = FLR_DEFAULT_READ_RETRIES;
    std::string map;
};

// Skipped entries listed one by one in the text summary; the counts tell the rest.
constexpr uint64_t kSkippedShown = 20;

// Stands in for the skipped list in the summary document until it is printed.
const char *const kSkippedPlaceholder =
    "\x01"
    "skipped"
    "\x01";

// Calls `f` with each entry the export skipped (number, slot, reason), then `run` with each run
// of them skipped whole: walked, not collected, as a damaged card may have millions of them.
template <typename Each, typename Run>
void forEachSkipped(flr_card *card, Each each, Run run) {
    // The library takes a plain function pointer, so the lambda captures nothing and gets the
    // callable back through the context pointer. That pointer is to a parameter of this function
    // and is valid only until it returns.
    flr_card_skipped(
        card,
        [](void *context, uint64_t number, uint32_t slot, const char *reason) -> int {
            (*static_cast<Each *>(context))(number, slot, reason);
            return 0;
        },
        &each, nullptr);
    // A second walk, begun after the first has ended: callers get all single entries before the
    // first run, not one list merged by entry number.
    flr_card_skipped_runs(
        card,
        [](void *context, const flr_skipped_run *r) -> int {
            (*static_cast<Run *>(context))(*r);
            return 0;
        },
        &run, nullptr);
}

// Where the library writes a chosen destination: its descriptor, or its path, staged when it is
// a regular file.
void setOutput(const Destination &d, const std::string &name, int *fd, const char **path,
               int *inPlace) {
    // Both paths are borrowed from the strings passed in, so `d` and `name` must outlive every use
    // of the options. Fields that do not apply to the destination are left alone, so the caller
    // has to initialise them beforehand. For standard output the path is the name the user gave,
    // not the /dev/fd/N in `d.path`.
    if (d.kind == Destination::Kind::StandardOutput) {
        *fd = d.fd;
        *path = name.c_str();
        return;
    }
    *path = d.path.c_str();
    *inPlace = d.kind == Destination::Kind::Other;
}

// The window and how many of the log's sound entries fell before and after it.
nlohmann::json windowJson(const TimeWindow &w, const flr_export_result &x) {
    nlohmann::json j = w.json();
    j["before"] = x.before_window;
    j["after"] = x.after_window;
    return j;
}

// The summary document, with the same keys whether the export completed or not.
void printExportJson(const ExportArgs &a, flr_card *card, const flr_log_summary &s,
                     const flr_export_result &x, const std::string &problem, const char *result,
                     bool indexWritten) {
    // The scan's document is the base and the export's own keys are added to it. A value that does
    // not apply is set to null instead of being left out, which keeps the set of keys the same for
    // every outcome.
    nlohmann::json j = scanJson(card, s);
    const bool doubtful = findingOf(card, FLR_FINDING_DOUBTFUL_END) != nullptr;
    j["device"] = a.device;
    j["output"] = a.outfile;
    j["entries_written"] = x.entries_written;
    j["bytes_written"] = x.bytes_written;
    j["skipped"] = kSkippedPlaceholder;
    const nlohmann::json none(nullptr);
    // The end is exclusive: a doubtful part of bytes 1024 to 4095 appears here as 1024 and 4096,
    // while the text summary prints the last byte itself.
    j["doubtful_from_byte"] = doubtful ? nlohmann::json(x.doubtful_from_byte) : none;
    j["doubtful_to_byte"] = doubtful ? nlohmann::json(x.doubtful_to_byte) : none;
    j["index"] = a.salvage.index.empty() ? none : nlohmann::json(a.salvage.index);
    // Null also when --index was given but the output came out incomplete, as that path passes
    // false for `indexWritten`.
    j["index_lines"] = indexWritten ? nlohmann::json(x.index_lines) : none;
    j["output_incomplete"] = x.output_incomplete != 0;
    j["partial_output"] = x.output_incomplete ? nlohmann::json(x.partial_path) : none;
    // Whole entries plus the piece of the one that was cut off: 3000 bytes of whole entries and
    // 120 of the next give 3120 here, while bytes_written stays 3000.
    j["output_bytes"] = x.bytes_written + x.partial_bytes;
    j["error"] = x.output_incomplete ? nlohmann::json(problem) : none;
    j["window"] = a.window.any() ? windowJson(a.window, x) : none;
    // The std::string on one side makes this compare the text; two char pointers would compare
    // addresses.
    j["sound"] = result == std::string("sound");
    j["result"] = result;
    // The list never enters `j`: the placeholder keeps its position and printScanJson() gets this
    // producer to call for the items. The lambda walks the card at that time, so the card must
    // still be open.
    const StreamedArray skipped{kSkippedPlaceholder, [card](const auto &item) {
        forEachSkipped(
            card,
            [&](uint64_t number, uint32_t slot, const char *reason) {
                item({{"entry", number}, {"slot", slot}, {"reason", reason}});
            },
            [&](const flr_skipped_run &r) {
                // A run is one item with other keys than a single entry, so a reader tells them
                // apart by "first_entry" or "entry". The last entry is inclusive: a first entry of
                // 100 and a count of 50 give 149.
                item({{"first_entry", r.first_entry},
                      {"last_entry", r.first_entry + r.count - 1},
                      {"count", r.count},
                      {"first_slot", r.has_slots ? nlohmann::json(r.first_slot) : nlohmann::json(nullptr)},
                      {"reason", r.reason}});
            });
    }};
    printScanJson(j, card, {skipped});
}

// A write to OUTFILE failed part-way (a full disk, a file size limit): what it holds is named,
// so that nobody takes it for the whole log.
// A staged OUTFILE is untouched: the partial file is the temporary one, left under its name.
int reportIncompleteOutput(const ExportArgs &a, flr_card *card, const flr_export_result &x,
                           const std::string &problem) {
    // Filled here because the normal path takes its summary only after a complete export; the
    // message needs the log's total to say how much is missing.
    flr_log_summary s{};
    flr_card_summary(card, &s, nullptr);
    const std::string partial = x.partial_path;
    // A partial path that differs from OUTFILE's name is the temporary file. Only then may the
    // message say that OUTFILE was left as it was, since a destination written in place has
    // already been changed.
    const bool staged = partial != a.outfile;
    if (a.json) printExportJson(a, card, s, x, problem, "output incomplete", false);
    std::string held = "the first " + std::to_string(x.entries_written) + " of " +
                       counted(s.entries_in_log, "entry", "entries") + " (" +
                       counted(x.bytes_written, "byte", "bytes") + ")";
    // Gives, for example, "the first 12 of 40 entries (6144 bytes) and 100 bytes of the next". The
    // extra part is left out when the failure fell exactly between two entries.
    if (x.partial_bytes > 0)
        held += " and " + counted(x.partial_bytes, "byte", "bytes") + " of the next";
    return failure(problem + "; " + partial + " is incomplete: it holds " + held +
                   (staged ? "; " + a.outfile + " was left as it was" : std::string()));
}

void printExportText(const ExportArgs &a, flr_card *card, const flr_log_summary &s,
                     const flr_export_result &x, bool indexWritten) {
    // uint64_t may be unsigned long, which does not match %llu, so each number goes through this
    // cast before it reaches printf.
    const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf("exported %llu of %s (%s) to %s, oldest first\n", count(x.entries_written),
                counted(s.entries_in_log, "entry", "entries").c_str(),
                counted(x.bytes_written, "byte", "bytes").c_str(), a.outfile.c_str());
    printScanReport(card, s);
    uint64_t skipped = 0;
    // Runs are held back until the walk is over, because the line counting the unlisted single
    // entries has to come before them and is known only at the end.
    std::vector<flr_skipped_run> runs;
    forEachSkipped(
        card,
        [&](uint64_t number, uint32_t slot, const char *reason) {
            // The counter advances for every entry, printed or not. With 25 skipped entries, 20
            // get a line of their own and the remaining 5 are summed up after the walk.
            if (skipped++ < kSkippedShown)
                std::printf("skipped entry %llu (slot %u): %s\n", count(number), slot, reason);
        },
        [&](const flr_skipped_run &r) { runs.push_back(r); });
    if (skipped > kSkippedShown)
        std::printf("skipped %s more\n", counted(skipped - kSkippedShown, "entry", "entries").c_str());
    for (const auto &r : runs) {
        std::printf("skipped entries %llu-%llu (%llu entries", count(r.first_entry),
                    count(r.first_entry + r.count - 1), count(r.count));
        // The slots are printed as one consecutive range as long as the run: a first slot of 8 and
        // a count of 4 give 8-11. Without known slots only the entry numbers are shown.
        if (r.has_slots)
            std::printf(", slots %llu-%llu", count(r.first_slot), count(r.first_slot + r.count - 1));
        std::printf("): %s\n", r.reason);
    }
    // With a doubtful part from 1024 to 4096, output that ends at 4096 prints "from byte 1024 on",
    // and longer output prints "in bytes 1024-4095".
    if (const flr_finding *doubtful = findingOf(card, FLR_FINDING_DOUBTFUL_END)) {
        std::printf("doubtful part: %s holds %s ", a.outfile.c_str(),
                    doubtfulEntriesText(*doubtful).c_str());
        // The part that ends the output is named as before; one inside it by its bytes.
        if (x.doubtful_to_byte == x.bytes_written)
            std::printf("from byte %llu on\n", count(x.doubtful_from_byte));
        else
            std::printf("in bytes %llu-%llu\n", count(x.doubtful_from_byte),
                        count(x.doubtful_to_byte - 1));
    }
    if (s.out_of_order > 0)
        std::printf("note: entries with timestamps out of order were exported in their place\n");
    if (indexWritten) std::printf("index: %s\n", counted(x.index_lines, "line", "lines").c_str());
    if (a.window.any())
        std::printf("%s\n", a.window.summary(x.before_window, x.after_window).c_str());
    std::printf("result: %s\n", flr_verdict_text(x.verdict));
}

// The order matters: arguments and the manifest's path are checked before the card is opened, and
// the destinations are accepted before the export creates any output. After the export, failures
// are sorted out first, then the manifest is written, and the summary comes last. Each early
// return carries the exit status, and the message has been printed by the function that refused.
int runExport(ExportArgs &a) {
    if (const std::optional<int> wrong = readWindow("export", a.window)) return *wrong;
    if (a.window.any() && a.salvage.on)
        return usageError("export", "--from and --until take no --salvage: a salvage's runs "
                                    "are not one log's order");
    std::optional<Manifest> manifest;
    if (!a.manifest.path.empty()) {
        // Checked against the device, OUTFILE and the index together, so this has to come after
        // all paths are parsed and before the manifest object exists.
        if (!manifestAllowed(a.device, a.outfile, a.salvage.index, a.manifest.path))
            return kExitCannotRead;
        manifest.emplace(a.manifest);
    }
    // The callback adjusts the open options, so retries, map and the manifest's area must be
    // settled here. A salvage is handed the manifest as an argument further down and therefore
    // does not attach it at this point.
    ReadoutCard card(a.device, "exporting", [&](flr_open_options &o) {
        o.read_retries = a.retries;
        o.map_path = mapPath(a.map);
        if (manifest && !a.salvage.on) manifest->attachArea(o);
    });
    if (!card) return kExitCannotRead;
    Destination dest;
    // For standard output this also moves the reports to standard error, so nothing may be printed
    // to standard output before it, or it would end up among the payloads.
    if (!chooseDestination(a.device, a.outfile, a.force, &dest)) return kExitCannotRead;
    const bool toStandardOutput = dest.kind == Destination::Kind::StandardOutput;
    // Called before the salvage and the plain export part ways, so that it covers both.
    flr_remove_partial_output_on_signal();
    if (a.salvage.on) {
        card.endProgress();
        // Retries and map are options of the whole command, parsed outside SalvageArgs, so they
        // are copied into a local set. The descriptor is -1 unless the payloads go to standard
        // output, and only a regular file is marked for staging.
        SalvageArgs salvage = a.salvage;
        salvage.retries = a.retries;
        salvage.map = a.map;
        return runSalvageExport(a.device, a.outfile, a.json, a.force, salvage,
                                {toStandardOutput ? dest.fd : -1, dest.path,
                                 dest.kind == Destination::Kind::RegularFile},
                                manifest ? &*manifest : nullptr);
    }
    flr_export_options options;
    // Must precede setOutput(), which fills in only the fields its destination needs and relies on
    // defaults for the others.
    flr_export_options_init(&options);
    setOutput(dest, a.outfile, &options.fd, &options.path, &options.in_place);
    // The flag, not the value, says whether there is a bound: a missing one and a bound at time 0
    // both store 0 in `from`. The upper bound works the same way.
    options.has_from = a.window.from.has_value();
    options.from = a.window.from.value_or(0);
    options.has_until = a.window.until.has_value();
    options.until = a.window.until.value_or(0);
    // Declared outside the block below because the options keep a pointer into its path, which the
    // export still reads after the block has ended.
    Destination indexDest;
    const bool indexed = !a.salvage.index.empty();
    if (indexed) {
        // Has to follow the choice for OUTFILE: whether that turned out to be standard output
        // decides if "-" is still free for the index.
        if (!chooseIndexDestination(a.device, a.outfile, toStandardOutput, a.salvage.index,
                                    a.force, &indexDest))
            return kExitCannotRead;
        setOutput(indexDest, a.salvage.index, &options.index_fd, &options.index_path,
                  &options.index_in_place);
    }
    flr_error *error = nullptr;
    if (manifest) {
        // The record as it stood before the read-out: its few bytes are read before the pass.
        flr_card_info info{};
        if (flr_card_record_read(card.get(), &info, &error) != FLR_OK) return libraryFailure(error);
        manifest->setDevice(a.device, info.device_size);
        manifest->setRecord(info);
        manifest->setGeometry(info.record.ldi, "stored");
        manifest->attach(options);
    }
    flr_export_result x{};
    const flr_status status = flr_card_export(card.get(), &options, &x, &error);
    card.endProgress();
    // Tested ahead of the index and the general status, as an incomplete OUTFILE needs the message
    // that names the partial file. The error's text is copied before the error is freed.
    if (x.output_incomplete) {
        const std::string problem = flr_error_message(error);
        flr_error_free(error);
        return reportIncompleteOutput(a, card.get(), x, problem);
    }
    // Here the payloads were written in full and only the index failed, so the message says that
    // OUTFILE can still be used.
    if (x.index_failed) return libraryFailure(error, "; " + a.outfile + " is complete");
    if (status != FLR_OK) return libraryFailure(error);
    flr_log_summary s{};
    if (flr_card_summary(card.get(), &s, &error) != FLR_OK) return libraryFailure(error);
    // Reached only after a complete export, so a failed one leaves through a return above without
    // writing a manifest.
    if (manifest) {
        manifest->setFindings(card.get());
        nlohmann::json log = scanJson(card.get(), s);
        // Removes the key from the manifest's copy only; printExportJson() builds its own scan
        // document.
        log.erase("bad_entries");
        (*manifest)["log"] = log;
        (*manifest)["verdict"] = flr_verdict_text(x.verdict);
        (*manifest)["window"] = a.window.any() ? windowJson(a.window, x) : nlohmann::json(nullptr);
        (*manifest)["export"] = {{"entries_written", x.entries_written},
                                 {"bytes_written", x.bytes_written},
                                 {"index_lines", indexed ? nlohmann::json(x.index_lines)
                                                         : nlohmann::json(nullptr)}};
        std::string problem;
        if (!manifest->write(a.outfile, a.salvage.index, &problem))
            return failure(problem + "; " + a.outfile + " is complete");
    }
    if (a.json)
        printExportJson(a, card.get(), s, x, "", flr_verdict_text(x.verdict), indexed);
    else
        printExportText(a, card.get(), s, x, indexed);
    // A complete output is not enough for exit 0: any verdict other than sound is passed on as
    // such, with a note that OUTFILE is complete.
    return verdictStatus(card.get(), x.verdict == FLR_VERDICT_SOUND, "; " + a.outfile + " is complete");
}

}  // namespace

Command addExportCommand(CLI::App &parent) {
    // The options bind to fields of this object and the returned callback runs after this function
    // has ended. The callback's copy of the shared pointer keeps the object alive until then.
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
    addManifestOptions(sub, args->manifest);
    addWindowOptions(sub, args->window);
    addRetriesOption(sub, args->retries);
    addMapOption(sub, args->map);
    return {sub, [args] { return runExport(*args); }};
}

}  // namespace flashlog::cli
