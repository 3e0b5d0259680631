#include "words.h"

#include <cstring>
#include <ctime>

namespace fltool {

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

// Seconds of 9999-12-31T23:59:59Z: up to there a time is written by the calendar below.
constexpr int64_t kLastFourDigitYearSecond = 253402300799;

char *twoDigits(char *out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
}

// "YYYY-MM-DDT" of the day `days` after 1970-01-01: the proleptic Gregorian calendar counted
// in 400-year eras from 0000-03-01 (so that the leap day ends a year), without the C
// library's time zone machinery.
void dateInto(int64_t days, char *out) {
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthFromMarch = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const unsigned month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const auto year = static_cast<unsigned>(era * 400 + yearOfEra + (month <= 2 ? 1 : 0));
    char *p = twoDigits(out, year / 100);
    p = twoDigits(p, year % 100);
    *p++ = '-';
    p = twoDigits(p, month);
    *p++ = '-';
    p = twoDigits(p, day);
    *p = 'T';
}

}  // namespace

size_t isoTimeInto(int64_t t, char *out) {
    if (t < 0 || t > kLastFourDigitYearSecond) {
        // Before 1970 or after 9999: the C library's calendar, rare enough to cost a string.
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        size_t n = 0;
        if (static_cast<int64_t>(tt) == t && ::gmtime_r(&tt, &tm) != nullptr)
            n = std::strftime(out, kIsoTimeMax, "%Y-%m-%dT%H:%M:%SZ", &tm);
        if (n != 0) return n;
        static const char kOutOfRange[] = "out of range";
        std::memcpy(out, kOutOfRange, sizeof kOutOfRange - 1);
        return sizeof kOutOfRange - 1;
    }
    // A listing writes a time for each of millions of rows: the calendar of dateInto().
    const int64_t days = t / 86400;
    const auto second = static_cast<unsigned>(t % 86400);
    // Consecutive rows mostly share a day: its "YYYY-MM-DDT" is kept from the last call.
    thread_local int64_t lastDays = -1;
    thread_local char lastDate[11];
    if (days != lastDays) {
        lastDays = days;
        dateInto(days, lastDate);
    }
    std::memcpy(out, lastDate, sizeof lastDate);
    char *p = out + sizeof lastDate;
    p = twoDigits(p, second / 3600);
    *p++ = ':';
    p = twoDigits(p, second / 60 % 60);
    *p++ = ':';
    p = twoDigits(p, second % 60);
    *p++ = 'Z';
    return static_cast<size_t>(p - out);
}

std::string isoTime(int64_t t) {
    char text[kIsoTimeMax];
    return std::string(text, isoTimeInto(t, text));
}

}  // namespace fltool
