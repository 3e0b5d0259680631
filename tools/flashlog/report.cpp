// flashlog report DEVICE REPORT.html [--salvage] [--from TIME] [--until TIME]
// [--manifest FILE [--sign KEYFILE]] [--json] [--force]: one read of the card (the scan verify
// makes), then one HTML page that holds everything it shows (styles, script, the charting
// library and the data) and asks for nothing: it opens from a USB stick on a read-out station
// without a network. The exit status is verify's. A window marks the entries in it on the page
// (the verdict stays the whole log's); a manifest records the read-out and the page's digest.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "command_line.h"
#include "destination.h"
#include "failure.h"
#include "info_json.h"
#include "json_output.h"
#include "log_report.h"
#include "manifest.h"
#include "readout.h"
#include "report_data.h"
#include "report_page.h"
#include "time_window.h"
#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

struct ReportArgs {
    std::string device;
    std::string outfile;
    bool salvage = false;
    bool json = false;
    bool force = false;
    std::string map;
    TimeWindow window;
    ManifestArgs manifest;
};

// Bad entries the page names by number; the counts tell the rest.
constexpr uint64_t kBadEntriesListed = 1000;
// Runs of a salvage the page lists.
constexpr uint64_t kRunsListed = 1000;

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

nlohmann::json findingsJson(const flr_card *card) {
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        const auto number = [](uint64_t n) {
            return n != FLR_NONE ? nlohmann::json(n) : nlohmann::json(nullptr);
        };
        out.push_back({{"name", f->name},
                       {"label", f->label},
                       {"text", f->text},
                       {"subject", f->subject},
                       {"count", f->count},
                       {"first_entry", number(f->first_entry)},
                       {"last_entry", number(f->last_entry)},
                       {"first_slot", number(f->first_slot)},
                       {"last_slot", number(f->last_slot)},
                       {"value", {f->value[0], f->value[1]}}});
    }
    return out;
}

// verify's report fields, the bad entries' first numbers in place of the whole list.
nlohmann::json logJson(flr_card *card, const flr_log_summary &s) {
    nlohmann::json j = scanJson(card, s);
    j.erase("bad_entries");
    nlohmann::json first = nlohmann::json::array();
    const auto each = [](void *context, uint64_t number) -> int {
        auto &list = *static_cast<nlohmann::json *>(context);
        list.push_back(number);
        return list.size() < kBadEntriesListed ? 0 : 1;
    };
    // A sound log has none: no walk over its entries (a full card's would cost a tenth of the
    // scan) only to find that out.
    if (s.bad_entries > 0) flr_card_bad_entries(card, each, &first, nullptr);
    j["first_bad_entries"] = std::move(first);
    return j;
}

// The salvage's second pass: the runs it finds (nothing is written).
nlohmann::json salvageJson(flr_card *card) {
    flr_salvage_result r{};
    flr_error *error = nullptr;
    if (flr_card_salvage(card, nullptr, &r, &error) != FLR_OK) {
        nlohmann::json j = {{"error", flr_error_message(error)}};
        flr_error_free(error);
        return j;
    }
    return {{"error", nullptr},
            {"block_size", uint32_t{r.geometry.bs}},
            {"runs_found", r.runs},
            {"runs_capped", r.runs_capped != 0},
            {"sound_entries", r.sound_entries},
            {"damaged_slots", r.damaged_slots},
            {"unreadable_slots", r.unreadable_slots},
            {"runs", salvageRunsJson(card, std::min(r.runs, kRunsListed))},
            {"findings", findingsJson(card)}};
}

// The window against the last scan's entries (walked again from the slot table, nothing read):
// how many sound entries fell before, in and after it, and the first and last in it.
nlohmann::json windowJson(flr_card *card, const TimeWindow &w) {
    nlohmann::json j = w.json();
    uint64_t counts[3] = {0, 0, 0};
    const nlohmann::json none(nullptr);
    nlohmann::json first = none, last = none;
    flr_entries *walk = nullptr;
    if (flr_entries_open(card, FLR_ENTRIES_LAST_SCAN, &walk, nullptr) == FLR_OK) {
        flr_entry e{};
        while (flr_entries_next(walk, &e, nullptr, 0, nullptr) == FLR_OK) {
            if (e.status != FLR_ENTRY_SOUND || !e.has_time) continue;
            const int place = w.place(e.time);
            ++counts[place + 1];
            if (place != 0) continue;
            const nlohmann::json number = e.number != FLR_NONE ? nlohmann::json(e.number) : none;
            const nlohmann::json at = {{"entry", number}, {"slot", e.slot}, {"time", timeJson(e.time)}};
            if (first.is_null()) first = at;
            last = at;
        }
        flr_entries_close(walk);
    }
    j["before"] = counts[0];
    j["inside"] = counts[1];
    j["after"] = counts[2];
    j["first"] = first;
    j["last"] = last;
    return j;
}

int runReport(ReportArgs &a) {
    if (const std::optional<int> wrong = readWindow("report", a.window)) return *wrong;
    std::optional<Manifest> manifest;
    if (!a.manifest.path.empty()) {
        if (!manifestAllowed(a.device, a.outfile, "", a.manifest.path)) return kExitCannotRead;
        manifest.emplace(a.manifest);
    }
    Destination dest;
    if (!chooseDestination(a.device, a.outfile, a.force, &dest)) return kExitCannotRead;
    const bool toStandardOutput = dest.kind == Destination::Kind::StandardOutput;

    nlohmann::json page;
    page["schema_version"] = kSchemaVersion;
    page["generator"] = {{"tool", "flashlog"},
                         {"version", FLASHLOG_VERSION},
                         {"library", flr_version()},
                         {"module", flr_module_version()}};
    page["read_out"] = {{"time", timeJson(std::time(nullptr))}, {"host", hostName()}};
    page["card"] = {{"path", a.device}, {"device_size", nullptr}, {"block_size", nullptr}};
    // Every key in every state: what the card could not give is null.
    for (const char *key : {"record", "log", "salvage", "slot_map", "timeline", "sizes", "gaps"})
        page[key] = nullptr;
    page["problems"] = nlohmann::json::array();
    page["findings"] = nlohmann::json::array();

    int status = kExitCannotRead;
    std::optional<flr_log_summary> summary;
    page["window"] = nullptr;
    ReadoutCard card(a.device, "reading", [&](flr_open_options &o) {
        o.map_path = mapPath(a.map);
        if (manifest) manifest->attachArea(o, "verify");
    });
    std::string error;
    if (!card) {
        error = card.openError();
    } else {
        // The record and the flight hours' header (a few blocks), then the scan.
        flr_card_info info{};
        if (flr_card_record_read(card.get(), &info, nullptr) == FLR_OK) {
            page["record"] = infoJson(a.device, card.get(), info);
            if (manifest) {
                manifest->setDevice(a.device, info.device_size);
                manifest->setRecord(info);
                manifest->setGeometry(info.record.ldi, "stored");
            }
            page["card"]["device_size"] = info.device_size;
            if (info.formatted) page["card"]["block_size"] = uint32_t{info.record.ldi.bs};
        }
        flr_log_summary s{};
        flr_error *e = nullptr;
        const flr_status verified = flr_card_verify(card.get(), &s, &e);
        card.endProgress();
        page["findings"] = findingsJson(card.get());
        if (verified == FLR_OK) {
            summary = s;
            page["log"] = logJson(card.get(), s);
            page.update(lastScanJson(card.get()));
            if (a.window.any()) page["window"] = windowJson(card.get(), a.window);
            if (!a.json) printScanReport(card.get(), s);
            // The slot table the page was read from must have held every record.
            status = verdictStatus(card.get(), s.sound != 0);
            if (status == kExitCannotRead) error = "the scan's slot table lost records";
        } else {
            error = flr_error_message(e);
            libraryFailure(e);
        }
        // The findings are verify's: the salvage's own replace them on the handle.
        if (manifest) manifest->setFindings(card.get());
        if (a.salvage) page["salvage"] = salvageJson(card.get());
    }
    const flr_verdict verdict =
        summary && status != kExitCannotRead ? summary->verdict : FLR_VERDICT_UNREADABLE;
    page["verdict"] = {{"result", flr_verdict_text(verdict)},
                       {"sound", verdict == FLR_VERDICT_SOUND},
                       {"exit_status", status},
                       {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)}};

    const std::string html = reportPage(page);
    const std::string problem = writeReport(dest, html);
    if (!problem.empty()) return failure("cannot write the report: " + problem);
    const std::string where = toStandardOutput ? "standard output" : a.outfile;
    if (manifest) {
        (*manifest)["log"] = page["log"];
        (*manifest)["verdict"] = page["verdict"]["result"];
        (*manifest)["window"] = page["window"];
        manifest->setOutfile(a.outfile, html);
        std::string why;
        if (!manifest->write(a.outfile, "", &why))
            return failure(why + "; " + where + " is complete");
    }
    if (a.json) {
        if (jsonDocumentPrinted()) return status;  // the failure's own JSON error went out
        nlohmann::json j = page["log"].is_object() ? page["log"] : nlohmann::json::object();
        j["device"] = a.device;
        j["report"] = {{"path", where}, {"bytes", html.size()}};
        if (a.window.any()) j["window"] = page["window"];
        j["salvage_runs"] = page["salvage"].is_object() ? page["salvage"].value("runs_found", nlohmann::json(nullptr))
                                                        : nlohmann::json(nullptr);
        printJson(j);
    } else {
        if (page["salvage"].is_object() && page["salvage"]["error"].is_null())
            std::printf("salvage: %s found\n",
                        counted(page["salvage"]["runs_found"].get<uint64_t>(), "run", "runs").c_str());
        std::printf("report: %s (%s)\n", where.c_str(),
                    counted(html.size(), "byte", "bytes").c_str());
        if (page["window"].is_object())
            std::printf("%s\n", a.window.summary(page["window"]["before"].get<uint64_t>(),
                                                 page["window"]["after"].get<uint64_t>())
                                    .c_str());
        if (summary) std::printf("result: %s\n", flr_verdict_text(verdict));
    }
    return status;
}

}  // namespace

Command addReportCommand(CLI::App &parent) {
    auto args = std::make_shared<ReportArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "report", "Write one self-contained HTML page about a card, read-only",
        "as verify's: 0 sound, 1 damage found, a record the entries contradict, a doubtful end "
        "or an order the format cannot decide, 2 the device cannot be read (the page says so), "
        "REPORT.html cannot be written or is refused, or bad arguments.",
        args->device);
    sub->add_option("REPORT", args->outfile,
                    "the page to write (staged and renamed into place; - for standard output)")
        ->required();
    sub->add_flag("--salvage", args->salvage,
                  "also find the runs a salvage would recover (a second pass over the card)");
    addJsonFlag(sub, args->json);
    addForceFlag(sub, args->force);
    addMapOption(sub, args->map);
    addWindowOptions(sub, args->window);
    addManifestOptions(sub, args->manifest);
    return {sub, [args] { return runReport(*args); }};
}

}  // namespace flashlog::cli
