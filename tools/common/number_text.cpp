/*
 * Parses decimal text into 64-bit sizes and signed integers, reporting bad input through the
 * result instead of throwing. readSize takes the longest prefix it understands and says where it
 * stopped; sizeIn builds on it and demands that the whole text was used. wholeNumberIn works
 * separately, through std::from_chars.
 */
#include "number_text.h"

#include <charconv>

namespace fltool {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The power of 1024 that unit letter `c` stands for, or 0 when it is none.
int unitPower(char c) {
    switch (c) {
        case 'K':
        case 'k': return 1;
        case 'M': return 2;
        case 'G': return 3;
        case 'T': return 4;
        default: return 0;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

SizeReading readSize(std::string_view text) {
    SizeReading r;
    size_t at = 0;
    while (at < text.size() && isDigit(text[at])) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tested before multiplying, because unsigned arithmetic wraps silently:
        // 18446744073709551615 passes, one more fails. The scan continues after an overflow, so
        // end still covers all the digits.
        if (r.value > (UINT64_MAX - digit) / 10) r.fits = false;
        r.value = r.value * 10 + digit;
        ++at;
    }
    r.digits = at > 0;
    if (r.digits && at < text.size()) {
        if (const int power = unitPower(text[at])) {
            ++at;
            // One suffix at most: without the break, "KiBB" would be read whole.
            for (std::string_view suffix : {"iB", "B"})
                if (startsWith(text.substr(at), suffix)) {
                    at += suffix.size();
                    break;
                }
            for (int i = 0; i < power; ++i) {
                if (r.value > UINT64_MAX / 1024) r.fits = false;
                r.value *= 1024;
            }
        }
    }
    if (!r.fits) r.value = 0;
    r.end = at;
    return r;
}

std::optional<uint64_t> sizeIn(std::string_view text, uint64_t min, uint64_t max) {
    const SizeReading r = readSize(text);
    if (!r.digits || !r.fits || r.end != text.size() || r.value < min || r.value > max)
        return std::nullopt;
    return r.value;
}

std::optional<int64_t> wholeNumberIn(std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Empty text fails through ec; "12x" stops at the x, so ptr falls short of end.
    if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace fltool
