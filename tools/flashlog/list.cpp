// flashlog list DEVICE [--json | --csv] [--all]: one row per entry of the current log, in log
// order, or with --all one per slot of the log area, in slot order; read-only. Built on the
// read-out library's entries walk: each row is printed as the walk hands it over.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "failure.h"
#include "json_output.h"
#include "list_fields.h"
#include "progress_bar.h"
#include "readout.h"
#include "time_window.h"

namespace flashlog::cli {

namespace {

struct ListArgs {
    std::string device;
    bool json = false;
    bool csv = false;
    bool all = false;
    TimeWindow window;
    unsigned retries = FLR_DEFAULT_READ_RETRIES;
    std::string map;
};

using Card = std::unique_ptr<flr_card, decltype(&flr_card_close)>;
using Walk = std::unique_ptr<flr_entries, decltype(&flr_entries_close)>;

// failure() with the library's message; the error is released.
int failed(flr_error *error) {
    const std::string message = flr_error_message(error);
    flr_error_free(error);
    return failure(message);
}

// The progress bar's callback behind the library's C one.
void drawProgress(void *bar, uint64_t done, uint64_t total) {
    (*static_cast<std::function<void(uint64_t, uint64_t)> *>(bar))(done, total);
}

// What list says on standard error beside its rows, group by group: what is wrong with the
// device, what contradicts the record, the earlier logs' entries, and the doubtful part (whose
// rows read "sound": without this line the exit status alone would say that some of them may
// be an earlier log's). Standard output holds the rows alone.
void printFindings(const flr_card *card) {
    static const std::vector<std::vector<flr_finding_code>> kGroups = {
        {FLR_FINDING_DEVICE_SMALLER, FLR_FINDING_CLOSING_TORN, FLR_FINDING_GEOMETRY_DIFFERS},
        {FLR_FINDING_COUNT_CONTRADICTED, FLR_FINDING_START_AFTER_FIRST_ENTRY,
         FLR_FINDING_END_BEFORE_LAST_ENTRY, FLR_FINDING_START_BEFORE_1970,
         FLR_FINDING_START_AFTER_CLOCK},
        {FLR_FINDING_EARLIER_ENTRIES},
        {FLR_FINDING_DOUBTFUL_END},
    };
    for (const auto &group : kGroups) {
        for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
            const flr_finding *f = flr_card_finding(card, i);
            if (std::find(group.begin(), group.end(), f->code) != group.end())
                std::fprintf(stderr, "flashlog: %s: %s\n", f->label, f->text);
        }
    }
}

// CSV rows formatted straight into a buffer that goes to standard output when full: a card of
// millions of slots is listed at the speed it is read, without a printf per row. A terminal
// gets each row as it comes.
class CsvRows {
public:
    CsvRows() : bytes_(size_t{1} << 20), eachRow_(::isatty(STDOUT_FILENO) != 0) {}
    ~CsvRows() { flush(); }
    CsvRows(const CsvRows &) = delete;
    CsvRows &operator=(const CsvRows &) = delete;

    void add(const flr_entry &e) {
        if (bytes_.size() - used_ < kCsvRowMax) flush();
        used_ += csvRowInto(e, bytes_.data() + used_);
        if (eachRow_) flush();
    }
    void flush() {
        if (used_ > 0) std::fwrite(bytes_.data(), 1, used_, stdout);
        used_ = 0;
    }

private:
    std::vector<char> bytes_;
    size_t used_ = 0;
    bool eachRow_;
};

size_t digits(uint64_t n) {
    return std::to_string(n).size();
}

// The table's column widths, fixed before the first row from what the geometry allows, so
// that each row is printed as soon as it is known.
struct Widths {
    size_t entry, slot, seconds, length;
};

Widths widthsFor(const flr_log_summary &log, const flr_entries_info &walk) {
    const uint64_t lastEntry = log.state == FLR_LOG_CLOSED ? log.stored_count : walk.slots;
    // Ten digits hold every time from 1970 to 2286; a time beyond that widens its row only.
    return {std::max<size_t>(5, digits(lastEntry)), std::max<size_t>(4, digits(walk.slots)),
            std::max<size_t>(7, 11), std::max<size_t>(6, digits(walk.entry_capacity))};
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

void printRow(const ListArgs &a, const Widths &widths, const flr_entry &e, bool first,
              CsvRows &csv) {
    if (a.csv) {
        csv.add(e);
        return;
    }
    if (a.json) {
        std::printf("%s\n    %s", first ? "" : ",",
                    listRowJson(e)
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        .c_str());
        return;
    }
    const ListFields f = listFields(e);
    auto dash = [](const std::string &s) { return s.empty() ? std::string("-") : s; };
    printTableRow(widths, dash(f.entry), f.slot, dash(f.timeUtc), dash(f.time), dash(f.length),
                  f.status);
}

// A list of millions of rows goes out in writes of 1 MiB, not of the stream's 4 KiB; a
// terminal keeps its line buffering.
void bufferRows() {
    static std::vector<char> rows(size_t{1} << 20);
    if (::isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, rows.data(), _IOFBF, rows.size());
}

int runList(ListArgs &a) {
    bufferRows();
    if (const std::optional<int> wrong = readWindow("list", a.window)) return *wrong;
    flr_error *error = nullptr;
    Card card(nullptr, flr_card_close);
    Walk walk(nullptr, flr_entries_close);
    {
        ProgressBar bar("listing");
        std::function<void(uint64_t, uint64_t)> progress = bar.callback();
        flr_open_options options;
        flr_open_options_init(&options);
        options.read_retries = a.retries;
        options.map_path = mapPath(a.map);
        if (progress) {
            options.progress = drawProgress;
            options.progress_context = &progress;
        }
        flr_card *opened = nullptr;
        if (flr_card_open(a.device.c_str(), &options, &opened, &error) != FLR_OK)
            return failed(error);
        card.reset(opened);
        flr_entries *started = nullptr;
        if (flr_entries_open(card.get(), a.all ? FLR_ENTRIES_ALL_SLOTS : 0, &started, &error) !=
            FLR_OK)
            return failed(error);
        walk.reset(started);
    }
    flr_log_summary log{};
    flr_entries_info info{};
    if (flr_card_summary(card.get(), &log, &error) != FLR_OK ||
        flr_entries_get_info(walk.get(), &info, &error) != FLR_OK)
        return failed(error);
    printFindings(card.get());

    const Widths widths = widthsFor(log, info);
    if (a.json)
        std::printf("{\n  \"schema_version\": %d,\n  \"entries\": [", kSchemaVersion);
    else if (a.csv)
        std::printf("entry,slot,time,time_utc,length,status\n");
    else
        printTableRow(widths, "entry", "slot", "time (UTC)", "seconds", "length", "status");
    bool first = true;
    flr_entry e{};
    flr_status s = FLR_OK;
    // Under a window a row is shown where its time lies in it; one without a time the card
    // vouches for cannot be placed, and is counted instead.
    uint64_t before = 0, after = 0, untimed = 0;
    CsvRows csv;
    while ((s = flr_entries_next(walk.get(), &e, nullptr, 0, &error)) == FLR_OK) {
        if (a.window.any()) {
            const int place = e.has_time ? a.window.place(e.time) : 2;
            before += place == -1;
            after += place == 1;
            untimed += place == 2;
            if (place != 0) continue;
        }
        printRow(a, widths, e, first, csv);
        first = false;
    }
    csv.flush();
    if (a.json) {
        std::printf("%s]", first ? "" : "\n  ");
        if (a.window.any()) {
            nlohmann::json w = a.window.json();
            w["before"] = before;
            w["after"] = after;
            w["without_time"] = untimed;
            std::printf(",\n  \"window\": %s", w.dump().c_str());
        }
        std::printf("\n}\n");
    }
    if (a.window.any() && s == FLR_NOT_AVAILABLE)
        std::fprintf(stderr, "flashlog: %s%s\n", a.window.summary(before, after).c_str(),
                     untimed > 0 ? (", " + std::to_string(untimed) + " without a time").c_str()
                                 : "");
    // No verdict where the walk failed (the slot table lost records while it was read).
    if (s != FLR_NOT_AVAILABLE) return failed(error);
    return log.sound ? kExitOk : kExitDamage;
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
    addWindowOptions(sub, args->window);
    addRetriesOption(sub, args->retries);
    addMapOption(sub, args->map);
    return {sub, [args] { return runList(*args); }};
}

}  // namespace flashlog::cli
