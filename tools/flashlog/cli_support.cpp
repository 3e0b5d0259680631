#include "cli_support.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "device_size.h"
#include "geometry_check.h"
#include "log_findings.h"
#include "standard_streams.h"

namespace flashlog::cli {

namespace {

// Entry numbers named in a text report; the counts tell the rest.
constexpr size_t kBadEntriesShown = 10;

// Stands in for the bad-entry list in a document until it is printed; no path or reason holds
// this text.
const char *const kBadEntriesPlaceholder =
    "\x01"
    "bad entries"
    "\x01";

bool jsonErrors = false;
bool documentPrinted = false;

void printJsonOn(std::FILE *stream, nlohmann::json j);

// Shows an option's value by the name set with option_text() and nothing else: no type name,
// no check description, no "x 3".
class PlainFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
};

// Calls `take` with the entry number of every entry that is not sound or is out of order, in
// increasing order, until it returns false. Entries counted but not listed (beyond the end of the
// device or of the log area) lie only beside a closed log, whose entry numbers are distinct and
// increase in writing order: each of those runs is merged in by number.
template <typename Take>
void forEachBadEntry(const ScanResult &scan, Take take) {
    std::vector<EntryRun> runs = scan.beyondDeviceRuns;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (scan.entriesBeyondArea > 0) runs.push_back({total, scan.entriesBeyondArea, total});
    std::vector<uint64_t> done(runs.size(), 0);
    const LogEntries entries = scan.entries();
    auto listed = entries.begin();
    const auto nextListed = [&] {
        while (listed != entries.end() && (*listed).state == SlotState::Sound &&
               !(*listed).outOfOrder)
            ++listed;
    };
    nextListed();
    for (;;) {
        size_t run = runs.size();  // the run whose next entry comes first, if any
        for (size_t r = 0; r < runs.size(); ++r)
            if (done[r] < runs[r].count &&
                (run == runs.size() ||
                 runs[r].firstEntry + done[r] < runs[run].firstEntry + done[run]))
                run = r;
        const bool haveListed = listed != entries.end();
        if (run == runs.size() && !haveListed) return;
        if (run != runs.size() &&
            (!haveListed || runs[run].firstEntry + done[run] < (*listed).entry)) {
            if (!take(runs[run].firstEntry + done[run])) return;
            ++done[run];
        } else {
            if (!take((*listed).entry)) return;
            ++listed;
            nextListed();
        }
    }
}

uint64_t badEntryCount(const ScanResult &scan) {
    // Unreadable includes the entries counted beyond the device or the log area; an entry out
    // of order is sound, so the three never overlap.
    return scan.checksumErrors + scan.neverWritten + scan.unreadable + scan.outOfOrder;
}

// Letters inserted, deleted or changed, and two neighbours swapped, each counting 1.
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

void usePlainHelp(CLI::App &app) {
    auto plain = std::make_shared<PlainFormatter>();
    plain->label("SUBCOMMAND", "COMMAND");
    app.formatter(plain);
}

void addJsonFlag(CLI::App *sub, bool &json) {
    sub->add_flag("--json", json,
                  "print the report as one JSON document (an error as a JSON object with an "
                  "\"error\" key)");
}

void reportErrorsAsJson(bool on) {
    jsonErrors = on;
}

std::string nearestName(const std::string &word, const std::vector<std::string> &names) {
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const std::string &n : names) {
        const size_t d = editDistance(word, n);
        if (d < bestDistance) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}


std::string systemReason(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

int verdictStatus(const ScanResult &scan, bool sound, const std::string &note) {
    if (scan.slots.failed()) return failure(scan.slots.problem() + note);
    return sound ? kExitOk : kExitDamage;
}

int usageError(const std::string &command, const std::string &what) {
    return failure(what + " (see flashlog " + command + " --help)");
}

const char *stateName(LogState s) {
    switch (s) {
        case LogState::Closed: return "closed";
        case LogState::OpenNeverClosed: return "never_closed";
        default: return "open";
    }
}

CLI::App *addDeviceCommand(CLI::App &parent, const char *name, const char *description,
                           const char *exitStatus, std::string &device) {
    CLI::App *sub = parent.add_subcommand(name, description);
    sub->footer(std::string("Exit status: ") + exitStatus);
    sub->add_option("DEVICE", device, "log device node or image file")->required();
    return sub;
}

void addForceFlag(CLI::App *sub, bool &force) {
    sub->add_flag("--force", force,
                  "write OUTFILE even when it is a block device, a character device other than "
                  "/dev/null or a terminal, or another card's image");
}

void addVerboseFlag(CLI::App *sub, bool &verbose) {
    sub->add_flag("--verbose", verbose,
                  "also show the library's information and progress lines (\"allocated CRC "
                  "memory\"); its errors and warnings are always shown");
}

int failure(const std::string &what) {
    std::fflush(stdout);
    const bool asJson = jsonErrors && !documentPrinted;
    // Where standard output carries the payloads, the JSON error goes to standard error and is
    // all that goes there: a script parses it as the one document.
    const bool onStderr = standardOutputCarriesPayloads();
    if (!(asJson && onStderr)) std::fprintf(stderr, "flashlog: %s\n", what.c_str());
    if (asJson) printJsonOn(onStderr ? stderr : stdout, {{"error", what}});
    return kExitCannotRead;
}

std::optional<fltool::DeviceClaim> claimDevice(const std::string &device,
                                               fltool::DeviceClaim::Mode mode) {
    fltool::DeviceClaim claim = fltool::DeviceClaim::acquire(device, mode);
    if (!claim.held()) {
        failure(claim.problem(device));
        return std::nullopt;
    }
    return claim;
}

bool outputIsTheDevice(const std::string &device, const std::string &outfile) {
    // "-" is standard output, which chooseDestination() compares by what it is open on.
    if (outfile == "-" || !sameFile(device, outfile)) return false;
    failure("refusing to write " + outfile + ": it is the device " + device +
            " itself, which writing would destroy");
    return true;
}


nlohmann::json timeJson(myTime_t t) {
    return {{"iso", isoTime(t)}, {"seconds", t}};
}

namespace {

std::string jsonText(nlohmann::json &j) {
    j["schema_version"] = kSchemaVersion;
    documentPrinted = true;
    // Replacement of invalid UTF-8 keeps a damaged path name from aborting the output.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void printJsonOn(std::FILE *stream, nlohmann::json j) {
    std::fprintf(stream, "%s\n", jsonText(j).c_str());
}

}  // namespace

void printJson(nlohmann::json j) {
    printJsonOn(stdout, std::move(j));
}

void printScanJson(nlohmann::json j, const ScanResult &scan,
                   const std::vector<StreamedArray> &streamed) {
    std::vector<StreamedArray> arrays = streamed;
    arrays.push_back({kBadEntriesPlaceholder, [&scan](const auto &item) {
                          forEachBadEntry(scan, [&](uint64_t entry) {
                              item(entry);
                              return true;
                          });
                      }});
    std::string text = jsonText(j);
    // Each placeholder once, in the order it appears in the text.
    for (;;) {
        size_t at = std::string::npos, length = 0;
        const StreamedArray *next = nullptr;
        for (const StreamedArray &a : arrays) {
            const std::string placeholder = nlohmann::json(a.placeholder).dump();
            const size_t found = text.find(placeholder);
            if (found < at) {
                at = found;
                length = placeholder.size();
                next = &a;
            }
        }
        if (next == nullptr) break;
        std::printf("%s[", text.substr(0, at).c_str());
        bool first = true;
        next->items([&](const nlohmann::json &item) {
            std::printf("%s%s", first ? "" : ", ",
                        item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            first = false;
        });
        std::printf("]");
        text.erase(0, at + length);
    }
    std::printf("%s\n", text.c_str());
}

unsigned terminalColumns() {
    struct winsize ws {};
    if (::isatty(1) == 0 || ::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), active_(::isatty(2) != 0) {}

ProgressBar::~ProgressBar() {
    if (drawn_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

ScanResult scanWithProgress(const std::string &device, const char *label, bool wholeArea) {
    ProgressBar bar(label);
    ScanOptions options;
    options.wholeArea = wholeArea;
    options.progress = bar.callback();
    return scanLog(device, options);
}

std::function<void(uint64_t, uint64_t)> ProgressBar::callback() {
    if (!active_) return {};
    return [this](uint64_t done, uint64_t total) { draw(done, total); };
}

namespace {

double monotonicSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 1536 -> "1.5 KiB", as dd and pv show sizes.
std::string sizeText(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string durationText(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

void ProgressBar::draw(uint64_t done, uint64_t total) {
    if (total == 0) return;
    const double now = monotonicSeconds();
    if (!drawn_ || done < lastDone_) {
        if (drawn_) std::fprintf(stderr, "\n");  // the previous pass keeps its last state
        passStart_ = now;
        lastDraw_ = -1;
    }
    lastDone_ = done;
    // A few redraws a second, and the last state of the pass.
    if (done < total && lastDraw_ >= 0 && now - lastDraw_ < 0.2) return;
    lastDraw_ = now;
    constexpr int kWidth = 24;
    const int percent = static_cast<int>(done * 100 / total);
    const int filled = percent * kWidth / 100;
    const double elapsed = now - passStart_;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const std::string left =
        rate > 0 ? durationText(static_cast<double>(total - done) / rate) : "-:--:--";
    std::fprintf(stderr, "\r\033[K%s [%s%s] %3d%% %s of %s, %s/s, %s left", label_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(),
                 percent, sizeText(static_cast<double>(done)).c_str(),
                 sizeText(static_cast<double>(total)).c_str(), sizeText(rate).c_str(),
                 left.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

std::string ambiguityText(const WrapAmbiguity &a) {
    if (a.kind == WrapAmbiguity::Kind::SeveralDrops)
        return "the times drop at " + std::to_string(a.drops) + " places (a clock set back, or "
               "damage); the oldest entry is taken to be slot " + std::to_string(a.oldestSlot) +
               ", after the largest drop";
    std::string text = "all " + std::to_string(a.entries) + " entries carry the same time (" +
                       std::to_string(a.time) + "), so the oldest entry cannot be told from the " +
                       "times; ";
    if (a.afterDamagedSlot) return text + "taken to follow the damaged slot " +
                                   std::to_string(a.damagedSlot);
    return text + "exported in slot order from slot " + std::to_string(a.oldestSlot);
}

std::vector<std::string> deviceWarnings(const DeviceFacts &f) {
    std::vector<std::string> w;
    if (f.status != ReadStatus::Ok) return w;
    if (f.deviceSmaller)
        w.push_back("the device holds " + std::to_string(f.deviceSize) + " bytes, fewer than the " +
                    std::to_string(f.geometryBytes) + " its geometry claims");
    if (f.closingTorn)
        w.push_back("the record says closed but holds the open-log entry count 0xFFFFFFFF: the "
                    "closing write may have been torn by a power loss");
    // One line per field: the slots were read by the derived value, not the stored one.
    for (const auto &d : f.geometryDifferences) w.push_back(geometryDifferenceText(d));
    return w;
}

uint64_t entriesInLog(const ScanResult &scan) {
    return scan.entries().size() + scan.entriesBeyondDevice + scan.entriesBeyondArea;
}

const char *verdictText(const ScanResult &scan, bool otherDamage) {
    if (otherDamage || scan.hasDamage()) return "damage found";
    // Nothing is damaged, yet some entries may be an earlier log's (or the oldest is unknown).
    if (scan.doubtfulEnd) return "doubtful end";
    return scan.wrapAmbiguous ? "order undecidable" : "sound";
}

std::string logDescription(const ScanResult &scan) {
    const auto found = counted(scan.entries().size(), "entry", "entries");
    if (scan.facts.closingTorn)
        return "closing torn: recovered as a log never closed, " + found +
               " found since the opening" + (scan.wrapped ? " (the ring is full)" : "");
    switch (scan.state) {
        case LogState::Closed:
            return "closed properly, " +
                   counted(scan.facts.housekeeping.nr_entries, "entry", "entries") + " stored" +
                   (scan.wrapped ? " (the ring wrapped: the last " +
                                       std::to_string(scan.entries().size()) + " survive)"
                                 : "");
        case LogState::OpenNeverClosed:
            return "open and never closed, " + found + " found since the opening" +
                   (scan.wrapped ? " (the ring is full)" : "");
        default:
            // Entries of earlier logs left on the card: formatted over a log, perhaps by mistake.
            if (scan.olderEntries > 0) return "open, no entries since the opening";
            return "open, no entries since the opening (a freshly formatted card reads this way)";
    }
}

std::string doubtfulEntriesText(const ScanResult &scan) {
    const LogEntries entries = scan.entries();
    const LogEntry first = entries[scan.doubtfulFrom];
    const LogEntry last = entries[scan.doubtfulTo - 1];
    if (scan.doubtfulFrom + 1 == scan.doubtfulTo)
        return "entry " + std::to_string(first.entry) + " (slot " + std::to_string(first.slot) + ")";
    const auto range = [](uint64_t a, uint64_t b) {
        return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    };
    // A full ring's part may pass the end of the log area: "slots 4-7, 0-3".
    const uint64_t lastSlot = scan.facts.housekeeping.ldi.le_total - uint64_t{1};
    const std::string slots = last.slot >= first.slot
                                  ? range(first.slot, last.slot)
                                  : range(first.slot, lastSlot) + ", " + range(0, last.slot);
    return "entries " + std::to_string(first.entry) + "-" + std::to_string(last.entry) +
           " (slots " + slots + ")";
}

void printScanReport(const ScanResult &scan, const std::string &device) {
    std::printf("log: %s\n", logDescription(scan).c_str());
    std::printf("sound entries: %llu\n", static_cast<unsigned long long>(scan.sound));
    std::printf("checksum errors: %llu\n", static_cast<unsigned long long>(scan.checksumErrors));
    if (scan.neverWritten > 0)
        std::printf("never written: %llu\n", static_cast<unsigned long long>(scan.neverWritten));
    std::printf("unreadable entries: %llu\n", static_cast<unsigned long long>(scan.unreadable));
    std::printf("timestamps out of order: %llu\n",
                static_cast<unsigned long long>(scan.outOfOrder));
    if (scan.haveTimes)
        std::printf("time span: %s .. %s (%llu s)\n", isoTime(scan.firstTime).c_str(),
                    isoTime(scan.lastTime).c_str(),
                    static_cast<unsigned long long>(scan.timeSpan()));
    else
        std::printf("time span: none (no sound entry)\n");
    std::string list;
    size_t shown = 0;
    forEachBadEntry(scan, [&](uint64_t entry) {
        list += (list.empty() ? "" : ", ") + std::to_string(entry);
        return ++shown < kBadEntriesShown;
    });
    if (!list.empty())
        std::printf("bad entries: %s%s\n", list.c_str(),
                    badEntryCount(scan) > shown ? ", ..." : "");
    if (!scan.entryNumbersKnown)
        std::printf(
            "note: the ring wrapped and the log was never closed, so entry numbers count "
            "from the oldest surviving entry\n");
    const auto lie = [](uint64_t n) {
        return counted(n, "entry", "entries") + " of the stored count" + (n == 1 ? " lies" : " lie");
    };
    if (scan.entriesBeyondArea > 0)
        std::printf(
            "note: %s beyond the log area, which is not a ring (wrap-around disabled)\n",
            lie(scan.entriesBeyondArea).c_str());
    if (scan.entriesBeyondDevice > 0)
        std::printf("note: %s in slots beyond the end of the device\n",
                    lie(scan.entriesBeyondDevice).c_str());
    if (scan.damagedNewest)
        std::printf("newest entry: damaged (slot %u), probably torn by the power loss\n",
                    scan.entries().back().slot);
    if (scan.wrapAmbiguous) std::printf("ambiguous: %s\n", ambiguityText(scan.ambiguity).c_str());
    if (scan.doubtfulEnd)
        std::printf("doubtful: %s may belong to an earlier log: %s\n",
                    doubtfulEntriesText(scan).c_str(), scan.doubtReason.c_str());
    // Beside a closed log read alone, the slot after it is all that was seen outside: the note
    // on earlier logs says what it held.
    if (scan.outsideCounted && scan.strayEntries > 0)
        std::printf(
            "stray entries: %llu sound entries stamped after the log's start lie outside "
            "it and were left out (a clock set back, or an earlier log's clock ahead)\n",
            static_cast<unsigned long long>(scan.strayEntries));
    if (scan.outsideCounted && (scan.olderEntries > 0 || scan.damagedOutside > 0))
        std::printf("outside the log: %s of an earlier log, %s\n",
                    counted(scan.olderEntries, "entry", "entries").c_str(),
                    counted(scan.damagedOutside, "damaged slot", "damaged slots").c_str());
    const std::string earlier = earlierEntriesNote(scan, device);
    if (!earlier.empty()) std::printf("note: %s\n", earlier.c_str());
    for (const auto &w : recordWarnings(scan, device)) std::printf("warning: %s\n", w.c_str());
    for (const auto &w : deviceWarnings(scan.facts)) std::printf("warning: %s\n", w.c_str());
}

nlohmann::json scanJson(const ScanResult &scan) {
    nlohmann::json j;
    j["state"] = stateName(scan.state);
    j["entries"] = scan.entries().size();  // listed, in slots on the device
    j["entries_in_log"] = entriesInLog(scan);
    if (scan.state == LogState::Closed)
        j["stored_count"] = scan.facts.housekeeping.nr_entries;
    else
        j["stored_count"] = nullptr;
    j["wrapped"] = scan.wrapped;
    j["entry_numbers_known"] = scan.entryNumbersKnown;
    j["sound_entries"] = scan.sound;
    j["checksum_errors"] = scan.checksumErrors;
    j["never_written"] = scan.neverWritten;
    j["unreadable"] = scan.unreadable;
    j["out_of_order"] = scan.outOfOrder;
    if (scan.haveTimes)
        j["time_span"] = {{"first", timeJson(scan.firstTime)},
                          {"last", timeJson(scan.lastTime)},
                          {"seconds", scan.timeSpan()}};
    else
        j["time_span"] = nullptr;
    j["bad_entries"] = kBadEntriesPlaceholder;
    if (scan.damagedNewest)
        j["damaged_newest"] = {{"slot", scan.entries().back().slot},
                               {"entry", scan.entries().back().entry}};
    else
        j["damaged_newest"] = nullptr;
    j["wrap_ambiguous"] = scan.wrapAmbiguous;
    j["ambiguity"] = scan.wrapAmbiguous ? nlohmann::json(ambiguityText(scan.ambiguity))
                                        : nlohmann::json(nullptr);
    if (scan.doubtfulEnd) {
        const LogEntry first = scan.entries()[scan.doubtfulFrom];
        const LogEntry last = scan.entries()[scan.doubtfulTo - 1];
        j["doubtful_end"] = {{"first_entry", first.entry}, {"last_entry", last.entry},
                             {"first_slot", first.slot},   {"last_slot", last.slot},
                             {"entries", scan.doubtfulTo - scan.doubtfulFrom},
                             {"reason", scan.doubtReason}};
    } else {
        j["doubtful_end"] = nullptr;
    }
    j["entries_beyond_area"] = scan.entriesBeyondArea;
    j["entries_beyond_device"] = scan.entriesBeyondDevice;
    // Counts of slots the scan did not read are not known: null, not 0.
    const auto outside = [&scan](uint64_t n) {
        return scan.outsideCounted ? nlohmann::json(n) : nlohmann::json(nullptr);
    };
    j["outside_log"] = {{"older_entries", outside(scan.olderEntries)},
                        {"stray_entries", outside(scan.strayEntries)},
                        {"damaged_slots", outside(scan.damagedOutside)}};
    addFindingsJson(j, scan);
    j["device_smaller_than_geometry"] = scan.facts.deviceSmaller;
    j["closing_torn"] = scan.facts.closingTorn;
    j["warnings"] = deviceWarnings(scan.facts);
    j["sound"] = scan.isSound();
    j["result"] = verdictText(scan);
    return j;
}

}  // namespace flashlog::cli
