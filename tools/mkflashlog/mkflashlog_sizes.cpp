/*
 * Reads a size argument in steps (blanks, one sign, then number and unit through
 * fltool::readSize()) and reports a refusal or a note beside the value.
 */
#include "mkflashlog_sizes.h"

#include <cctype>

#include "number_text.h"

namespace mkflashlog {

SizeArgument readSizeArgument(const std::string &text, const char *name, unsigned bits) {
    const std::string quoted = std::string(name) + " '" + text + "'";
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const fltool::SizeReading r = fltool::readSize(std::string_view(text).substr(at));
    // Shifting a 64-bit value by 64 is undefined, hence the separate case; 32 bits give
    // 4294967295.
    const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    SizeArgument a;
    if (!r.fits || r.value > max) {
        a.refusal = quoted + " does not fit in " + std::to_string(bits) + " bits (at most " +
                    std::to_string(max) + " bytes): not formatted";
        return a;
    }
    // "-0" passes as 0.
    if (negative && r.value != 0) {
        a.refusal = quoted + " is negative: not formatted";
        return a;
    }
    a.value = r.value;
    // r.end counts from `at`, where the text given to readSize() began.
    if (at + r.end != text.size()) a.note = quoted + " read as " + std::to_string(r.value);
    return a;
}

}  // namespace mkflashlog
