// flashlog list DEVICE [--json | --csv] [--all]: one row per entry of the current log, in log
// order, or with --all one per slot of the log area, in slot order; read-only.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "cli_support.h"
#include "entry_index.h"
#include "list_rows.h"
#include "log_findings.h"
#include "salvage_export.h"

namespace flashlog::cli {

namespace {

struct ListArgs {
    std::string device;
    bool json = false;
    bool csv = false;
    bool all = false;
};

const char *statusText(RowStatus s) {
    switch (s) {
        case RowStatus::Sound: return "sound";
        case RowStatus::ChecksumError: return "checksum error";
        case RowStatus::Unreadable: return "unreadable";
        case RowStatus::NeverWritten: return "never written";
        case RowStatus::OtherLog: return "other log";
    }
    return "unreadable";
}

template <typename T>
std::string valueText(const std::optional<T> &v) {
    return v ? std::to_string(*v) : std::string();
}

// A CSV field, quoted only where it holds a comma, a quote or a line break (quotes doubled).
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

size_t digits(uint64_t n) {
    return std::to_string(n).size();
}

// The table's column widths, fixed before the first row from what the geometry allows, so
// that each row is printed as soon as it is known.
struct Widths {
    size_t entry, slot, seconds, length;
};

Widths widthsFor(const ScanResult &scan) {
    const auto &lh = scan.facts.housekeeping;
    const uint64_t lastEntry = scan.facts.closed ? lh.nr_entries : lh.ldi.le_total;
    // Ten digits hold every time from 1970 to 2286; a time beyond that widens its row only.
    return {std::max<size_t>(5, digits(lastEntry)), std::max<size_t>(4, digits(lh.ldi.le_total)),
            std::max<size_t>(7, 11), std::max<size_t>(6, digits(lh.ldi.max_le_size))};
}

constexpr int kIsoWidth = 20;  // "2026-12-22T00:48:33Z"

void printTableRow(const Widths &w, const std::string &entry, const std::string &slot,
                   const std::string &iso, const std::string &seconds, const std::string &length,
                   const char *status) {
    std::printf("%*s  %*s  %-*s  %*s  %*s  %s\n", static_cast<int>(w.entry), entry.c_str(),
                static_cast<int>(w.slot), slot.c_str(), kIsoWidth, iso.c_str(),
                static_cast<int>(w.seconds), seconds.c_str(), static_cast<int>(w.length),
                length.c_str(), status);
}

int runList(const ListArgs &a) {
    const auto claim = claimDevice(a.device, fltool::DeviceClaim::Mode::Read);
    if (!claim) return kExitCannotRead;
    const ScanResult scan = scanWithProgress(a.device, "listing", a.all);
    if (scan.facts.status != ReadStatus::Ok)
        return failure(scan.facts.problem + salvageHint(a.device, scan.facts.status));
    // Standard output holds the rows alone; what is wrong with the device goes beside them.
    for (const auto &w : deviceWarnings(scan.facts))
        std::fprintf(stderr, "flashlog: warning: %s\n", w.c_str());
    for (const auto &w : recordWarnings(scan, a.device))
        std::fprintf(stderr, "flashlog: warning: %s\n", w.c_str());
    const std::string earlier = earlierEntriesNote(scan, a.device);
    if (!earlier.empty()) std::fprintf(stderr, "flashlog: note: %s\n", earlier.c_str());
    // The rows of a doubtful part read "sound": without this line the exit status alone
    // would say that some of them may be an earlier log's.
    if (scan.doubtfulEnd)
        std::fprintf(stderr, "flashlog: doubtful: %s may belong to an earlier log: %s\n",
                     doubtfulEntriesText(scan).c_str(), scan.doubtReason.c_str());

    const Widths widths = widthsFor(scan);
    bool first = true;
    if (a.json)
        std::printf("{\n  \"schema_version\": %d,\n  \"entries\": [", kSchemaVersion);
    else if (a.csv)
        std::printf("entry,slot,time,time_utc,length,status\n");
    else
        printTableRow(widths, "entry", "slot", "time (UTC)", "seconds", "length", "status");
    forEachListRow(scan, a.all, [&](const ListRow &r) {
        const char *status = statusText(r.status);
        if (a.json) {
            nlohmann::ordered_json j = entryFields(r.entry, r.slot, r.time, r.length, {}, {});
            j["status"] = status;
            std::printf("%s\n    %s", first ? "" : ",",
                        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            const std::string iso = r.time ? isoTime(*r.time) : std::string();
            if (a.csv) {
                std::printf("%s,%u,%s,%s,%s,%s\n", valueText(r.entry).c_str(), r.slot,
                            valueText(r.time).c_str(), csvField(iso).c_str(),
                            valueText(r.length).c_str(), csvField(status).c_str());
            } else {
                auto dash = [](const std::string &s) { return s.empty() ? std::string("-") : s; };
                printTableRow(widths, dash(valueText(r.entry)), std::to_string(r.slot),
                              dash(iso), dash(valueText(r.time)), dash(valueText(r.length)),
                              status);
            }
        }
        first = false;
    });
    if (a.json) std::printf("%s]\n}\n", first ? "" : "\n  ");
    return verdictStatus(scan, scan.isSound());
}

}  // namespace

Command addListCommand(CLI::App &parent) {
    auto args = std::make_shared<ListArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "list",
        "List the current log's entries (with --all every slot): entry, slot, time, length, "
        "status",
        "0 sound, 1 damage found, a record the entries contradict, a doubtful end or an order "
        "the format cannot decide, 2 the device cannot be "
        "read, a recording is in progress, or bad arguments (as verify). Statuses: sound, "
        "checksum error, unreadable, never written, other log; time and length are shown only "
        "where the checksum vouches for them.",
        args->device);
    CLI::Option *json = sub->add_flag(
        "--json", args->json,
        "print {\"schema_version\": 1, \"entries\": [...]} (an error as a JSON object with an "
        "\"error\" key)");
    sub->add_flag("--csv", args->csv,
                  "print a header row and one row per entry, comma-separated")
        ->excludes(json);
    sub->add_flag("--all", args->all,
                  "one row per slot of the log area, in slot order, instead of one per entry of "
                  "the current log");
    return {sub, [args] { return runList(*args); }};
}

}  // namespace flashlog::cli
