/*
 * Gives flashlog's commands their common options, error reporting, JSON output, card claim and
 * progress bar. Two file-wide flags link the output functions: reportErrorsAsJson() sets one,
 * building any JSON document sets the other, and failure() reads both to choose where and in what
 * form an error appears. So reportErrorsAsJson() has to be called before the first error it should
 * affect. Documents get their schema version in jsonText(), whether printed whole or with arrays
 * streamed into them. ProgressBar works apart from this, drawing on standard error through the
 * callback it hands out.
 */
#include "cli_support.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "number_options.h"
#include "readout.h"
#include "standard_streams.h"

namespace flashlog::cli {

namespace {

bool jsonErrors = false;
// Never goes back to false, so a failure after a document adds only its plain line and the output
// stays one JSON document.
bool documentPrinted = false;

// Declared ahead because failure() calls it before its definition, which stands in a later unnamed
// namespace; within one source file these are the same namespace.
void printJsonOn(std::FILE *stream, nlohmann::json j);

// Shows an option's value by the name set with option_text() and nothing else: no type name,
// no check description, no "x 3".
class PlainFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
};

// Letters inserted, deleted or changed, and two neighbours swapped, each counting 1.
size_t editDistance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 stand for an empty word, reached by deleting or inserting every letter.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            // The swap of two neighbours: "verfiy" against "verify" costs 1 here, where two
            // changed letters would cost 2.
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

void addRetriesOption(CLI::App *sub, unsigned &retries) {
    // When the option isn't given, retries keeps the caller's value, so the caller must set the
    // default that the help text announces.
    sub->add_option("--retries", retries,
                    "read a block whose read fails N times more, after a short pause, before "
                    "calling it unreadable (default " +
                        std::to_string(FLR_DEFAULT_READ_RETRIES) + ")")
        ->option_text("N")
        ->transform(wholeNumber(0, 100));
}

void reportErrorsAsJson(bool on) {
    jsonErrors = on;
}

std::string nearestName(const std::string &word, const std::vector<std::string> &names) {
    // A third of the length, rounded down but at least 1: two slips are allowed in a word of six
    // letters, one in a word of two.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    std::string best;
    // Starting one above the limit, with the strict comparison below, keeps names that are too far
    // off out of the result; among equally near names the first in the list wins.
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

int usageError(const std::string &command, const std::string &what) {
    return failure(what + " (see flashlog " + command + " --help)");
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
    // Pushes out what is still buffered for standard output, so that it comes before the error
    // line where both streams go to the same place.
    std::fflush(stdout);
    const bool asJson = jsonErrors && !documentPrinted;
    // Where standard output carries the payloads, the JSON error goes to standard error and is
    // all that goes there: a script parses it as the one document.
    const bool onStderr = standardOutputCarriesPayloads();
    // The plain line is left out in one case only: a JSON error that itself goes to standard
    // error. With --json and a free standard output both forms are written, one to each stream.
    if (!(asJson && onStderr)) std::fprintf(stderr, "flashlog: %s\n", what.c_str());
    if (asJson) printJsonOn(onStderr ? stderr : stdout, {{"error", what}});
    return kExitCannotRead;
}

std::optional<fltool::DeviceClaim> claimDevice(const std::string &device,
                                               fltool::DeviceClaim::Mode mode) {
    fltool::DeviceClaim claim = fltool::DeviceClaim::acquire(device, mode);
    if (!claim.held()) {
        // Used for its message only; its return value is dropped, so the caller turns the empty
        // result into an exit status.
        failure(claim.problem(device));
        return std::nullopt;
    }
    return claim;
}


nlohmann::json timeJson(myTime_t t) {
    return {{"iso", isoTime(t)}, {"seconds", t}};
}

namespace {

std::string jsonText(nlohmann::json &j) {
    j["schema_version"] = kSchemaVersion;
    // Set for error objects too, as they pass through here: a second failure() then prints no
    // second object.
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

void printStreamedJson(nlohmann::json j, const std::vector<StreamedArray> &arrays) {
    std::string text = jsonText(j);
    // Each placeholder once, in the order it appears in the text.
    for (;;) {
        // npos is the largest size_t, so the first hit always replaces it, while a placeholder
        // that isn't found never does. The loop ends when none is left.
        size_t at = std::string::npos, length = 0;
        const StreamedArray *next = nullptr;
        for (const StreamedArray &a : arrays) {
            // Searched for in its dumped form, quotes included, so that the array replaces the
            // whole JSON string.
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
        // Items are printed one at a time in compact form and none is kept; an array without items
        // comes out as "[]".
        next->items([&](const nlohmann::json &item) {
            std::printf("%s%s", first ? "" : ", ",
                        item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            first = false;
        });
        std::printf("]");
        // Drops the printed part and the placeholder. With {"a": "@1", "b": 2} and the placeholder
        // @1, at is 6 and length 4: {"a": [ was printed, then the items and ], and , "b": 2}
        // remains for the next round.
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
    // Nothing is erased if no bar was drawn, so output without a terminal gets no control
    // characters.
    if (drawn_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

std::function<void(uint64_t, uint64_t)> ProgressBar::callback() {
    // Without a terminal the returned function is empty; calling it would throw, so it has to be
    // tested first.
    if (!active_) return {};
    // Holds a bare pointer to this bar, which must therefore outlive each use of the callback.
    return [this](uint64_t done, uint64_t total) { draw(done, total); };
}

namespace {

// A clock that setting the system time doesn't move, so rate and time left stay right if the date
// is changed during a pass.
double monotonicSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 1536 -> "1.5 KiB", as dd and pv show sizes.
std::string sizeText(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at TiB, the last unit in the table; larger sizes just get a larger number.
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string durationText(double seconds) {
    // Rounds to the nearest second: 3725.4 becomes 3725 and prints as 1:02:05.
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

void ProgressBar::draw(uint64_t done, uint64_t total) {
    // Avoids dividing by zero in the percentage below.
    if (total == 0) return;
    const double now = monotonicSeconds();
    // A count lower than the last one marks a new pass: its clock starts afresh, and lastDraw_ =
    // -1 lets the first state be drawn without waiting.
    if (!drawn_ || done < lastDone_) {
        if (drawn_) std::fprintf(stderr, "\n");  // the previous pass keeps its last state
        passStart_ = now;
        lastDraw_ = -1;
    }
    // Stored before the early return below, so that calls which draw nothing still count when a
    // new pass is looked for.
    lastDone_ = done;
    // A few redraws a second, and the last state of the pass.
    if (done < total && lastDraw_ >= 0 && now - lastDraw_ < 0.2) return;
    lastDraw_ = now;
    constexpr int kWidth = 24;
    // Whole numbers, rounded down: 50 of 200 bytes is 25 percent, which fills 6 of the 24 places.
    const int percent = static_cast<int>(done * 100 / total);
    const int filled = percent * kWidth / 100;
    const double elapsed = now - passStart_;
    // The average since the pass began. On the first draw no time has passed, so the rate is 0 and
    // the time left shows as "-:--:--".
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

}  // namespace flashlog::cli
