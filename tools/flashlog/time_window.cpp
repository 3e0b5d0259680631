/*
 * Turns the --from and --until texts into a half-open range of seconds and tells on which side of
 * it a time falls. Parsing the command line stores just the texts in the TimeWindow; readWindow()
 * then converts them, so it has to run before place(), json() or summary() can reflect the
 * options. An end that was not given stays empty and leaves that side open.
 */
#include "time_window.h"

#include <cctype>
#include <charconv>
#include <tuple>

#include "failure.h"
#include "json_output.h"
#include "words.h"

namespace flashlog::cli {

namespace {

// The length is tested first, so a text that is too short gives false and is not indexed past its
// end.
bool allDigits(const std::string &s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Needs a range that allDigits() has accepted: std::stoi throws where it finds no number and would
// take blanks or a sign.
int field(const std::string &s, size_t from, size_t n) {
    return std::stoi(s.substr(from, n));
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted to round down: 0000-01-01 has
    // y = -1 here, giving era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of a year that starts on 1 March: 1 March gives 0, 1 January gives 1532 / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01, era 4 and doe 135080 add up to 719468, so the
    // result is 0.
    return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> parseTime(const std::string &text) {
    if (!text.empty() && (text[0] == '-' || std::isdigit(static_cast<unsigned char>(text[0])))) {
        int64_t seconds = 0;
        const char *end = text.data() + text.size();
        const auto r = std::from_chars(text.data(), end, seconds);
        // The whole text must be the number. A date stops at its first dash and goes on to the
        // check below.
        if (r.ec == std::errc() && r.ptr == end) return seconds;
    }
    // YYYY-MM-DDTHH:MM:SSZ, UTC only: a read-out is compared with the card's UTC times.
    if (text.size() != 20 || !allDigits(text, 0, 4) || text[4] != '-' || !allDigits(text, 5, 2) ||
        text[7] != '-' || !allDigits(text, 8, 2) || text[10] != 'T' || !allDigits(text, 11, 2) ||
        text[13] != ':' || !allDigits(text, 14, 2) || text[16] != ':' || !allDigits(text, 17, 2) ||
        text[19] != 'Z')
        return std::nullopt;
    const int y = field(text, 0, 4), mo = field(text, 5, 2), d = field(text, 8, 2);
    const int h = field(text, 11, 2), mi = field(text, 14, 2), s = field(text, 17, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays; a leap February adds 1, allowing 29. A leap
    // second (:60) is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y)) || h > 23 ||
        mi > 59 || s > 59)
        return std::nullopt;
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

int TimeWindow::place(int64_t t) const {
    if (from && t < *from) return -1;
    // `until` itself is outside the window, so t == *until gives 1.
    return until && t >= *until ? 1 : 0;
}

nlohmann::json TimeWindow::json() const {
    const nlohmann::json none(nullptr);
    return {{"from", from ? timeJson(*from) : none}, {"until", until ? timeJson(*until) : none}};
}

std::string TimeWindow::summary(uint64_t before, uint64_t after) const {
    return "window " + (from ? isoTime(*from) : std::string("(open)")) + " to " +
           (until ? isoTime(*until) : std::string("(open)")) + ": " +
           fltool::counted(before, "entry", "entries") + " before it, " +
           std::to_string(after) + " after it";
}

// The callbacks hold a reference to `window`, which must outlive the parsing of `sub`.
void addWindowOptions(CLI::App *sub, TimeWindow &window) {
    // Kept as given (an empty TIME too, which is malformed), read by readWindow().
    sub->add_option_function<std::string>(
        "--from", [&window](const std::string &t) { window.fromText = t; },
        "only entries at or after TIME (ISO 8601 UTC such as 2026-12-21T10:00:00Z, or seconds "
        "since 1970)");
    sub->add_option_function<std::string>(
        "--until", [&window](const std::string &t) { window.untilText = t; },
        "only entries before TIME (as --from)");
}

std::optional<int> readWindow(const std::string &command, TimeWindow &window) {
    for (auto [text, value, name] :
         {std::tuple{&window.fromText, &window.from, "--from"},
          std::tuple{&window.untilText, &window.until, "--until"}}) {
        // An option not given leaves its end open; an empty text is present, so it reaches
        // parseTime() and is refused.
        if (!*text) continue;
        *value = parseTime(**text);
        if (!*value)
            return usageError(command, std::string(name) + ": '" + **text +
                                           "' is no time (ISO 8601 UTC such as "
                                           "2026-12-21T10:00:00Z, or seconds since 1970)");
    }
    // Equal ends are refused too, since [t, t) contains nothing.
    if (window.from && window.until && *window.from >= *window.until)
        return usageError(command, "--from " + *window.fromText + " is not before --until " +
                                       *window.untilText + ": the window holds no time");
    return std::nullopt;
}

}  // namespace flashlog::cli
