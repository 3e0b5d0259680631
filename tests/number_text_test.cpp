// The tools' reading of sizes and whole numbers: the binary units, where reading stops, and the
// values that do not fit; and the times they write.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "number_text.h"
#include "words.h"

namespace {

TEST(ReadSize, UnitsAreBinaryAndReadingStopsAtOtherText) {
    constexpr uint64_t K = 1024;
    const struct {
        const char *text;
        bool digits;
        bool fits;
        uint64_t value;
        size_t end;  // of the text read
    } cases[] = {
        {"524288", true, true, 524288, 6},
        {"512K", true, true, 512 * K, 4},
        {"512k", true, true, 512 * K, 4},
        {"512KiB", true, true, 512 * K, 6},
        {"512kiB", true, true, 512 * K, 6},
        {"512KB", true, true, 512 * K, 5},
        {"512kB", true, true, 512 * K, 5},
        {"4M", true, true, 4 * K * K, 2},
        {"4MiB", true, true, 4 * K * K, 4},
        {"1G", true, true, K * K * K, 2},
        {"1GB", true, true, K * K * K, 3},
        {"2T", true, true, 2 * K * K * K * K, 2},
        // Not units: the lower-case m, g and t, "Kib" (only "iB" and "B" follow a unit), a
        // blank before the unit.
        {"4m", true, true, 4, 1},
        {"4g", true, true, 4, 1},
        {"4t", true, true, 4, 1},
        {"4Kib", true, true, 4 * K, 2},
        {"4 K", true, true, 4, 1},
        {"524288abc", true, true, 524288, 6},
        {"4KiBs", true, true, 4 * K, 4},
        {"4KK", true, true, 4 * K, 2},
        // No digits: nothing read, not even a unit.
        {"", false, true, 0, 0},
        {"K", false, true, 0, 0},
        {" 5", false, true, 0, 0},
        {"-5", false, true, 0, 0},
        // The largest value and one more, in digits and through a unit.
        {"18446744073709551615", true, true, UINT64_MAX, 20},
        {"18446744073709551616", true, false, 0, 20},
        {"16777215T", true, true, 16777215 * K * K * K * K, 9},
        {"16777216T", true, false, 0, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const fltool::SizeReading r = fltool::readSize(c.text);
        EXPECT_EQ(r.digits, c.digits);
        EXPECT_EQ(r.fits, c.fits);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST(SizeIn, TheWholeTextInRange) {
    EXPECT_EQ(fltool::sizeIn("4K", 32, 4096), 4096u);
    EXPECT_EQ(fltool::sizeIn("32", 32, 4096), 32u);
    for (const char *text :
         {"31", "4097", "5K", "4Kx", "", "K", "+32", " 32", "99999999999999999999"})
        EXPECT_EQ(fltool::sizeIn(text, 32, 4096), std::nullopt) << text;
}

TEST(WholeNumberIn, DigitsWithAMinusSignAndNothingElse) {
    EXPECT_EQ(fltool::wholeNumberIn("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(fltool::wholeNumberIn("4294967295", 0, UINT32_MAX), 4294967295);
    EXPECT_EQ(fltool::wholeNumberIn("-0", 0, 10), 0);
    for (const char *text : {"-1", "4294967296", "", "abc", "5abc", "+5", " 5", "5 ", "4K", "-",
                             "99999999999999999999"})
        EXPECT_EQ(fltool::wholeNumberIn(text, 0, UINT32_MAX), std::nullopt) << text;
}

}  // namespace

// The calendar the listings write their times by gives the C library's text for every time:
// the epoch, leap days (2000 is a leap year, 2100 is not), the last second of 9999 and the
// first after it, times before 1970, and a sweep over the years at an odd step.
TEST(IsoTime, TheCalendarWritesWhatTheCLibraryDoes) {
    const auto library = [](int64_t t) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        char text[64];
        if (static_cast<int64_t>(tt) != t || ::gmtime_r(&tt, &tm) == nullptr ||
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
            return std::string("out of range");
        return std::string(text);
    };
    std::vector<int64_t> times = {0,           1,           59,          86399,       86400,
                                  951782400,   951868799,   951868800,   4107542400,  4107628800,
                                  1766364513,  253402300799, 253402300800, -1,         -86401,
                                  INT64_MAX,   INT64_MIN};
    for (int64_t t = 0; t < 253402300799; t += 86400 * 97 + 3599) times.push_back(t);
    for (const int64_t t : times) {
        char text[fltool::kIsoTimeMax];
        const std::string got(text, fltool::isoTimeInto(t, text));
        ASSERT_EQ(got, library(t)) << t;
        ASSERT_EQ(fltool::isoTime(t), got) << t;
    }
}
