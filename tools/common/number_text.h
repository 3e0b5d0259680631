// Numbers as the tools read them from their command lines: sizes in bytes, which may carry a
// binary unit, and whole numbers in a range. mkflashlog and flashlog read their sizes here, so
// that "512K" names the same block size to both.
#ifndef FL_TOOLS_NUMBER_TEXT_H
#define FL_TOOLS_NUMBER_TEXT_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace fltool {

// What readSize() made of the start of a text.
struct SizeReading {
    bool digits = false;  // the text begins with a decimal digit
    bool fits = true;     // the value, unit applied, fits in 64 bits
    uint64_t value = 0;   // the digits times the unit; 0 without digits
    size_t end = 0;       // how much of the text was read: the digits and the unit
};

// Reads a size from the start of `text`: decimal digits, then at most one binary unit, K or k
// (1024), M (1024^2), G (1024^3) or T (1024^4), alone or followed by "iB" or "B". Every unit is
// binary, KB as much as KiB: a card's blocks come in powers of two. Only K has a lower-case
// form, the usual way of writing kilo; m would be milli, and g and t are no units, so they end
// the reading like any other text. Nothing before the digits is skipped.
SizeReading readSize(std::string_view text);

// `text`, all of it, as a size from `min` to `max`; nothing when it is not one.
std::optional<uint64_t> sizeIn(std::string_view text, uint64_t min, uint64_t max);

// `text`, all of it, as a whole number from `min` to `max`: decimal digits, a minus sign before
// them for a negative one; nothing when it is not one (no blanks, no plus sign, no unit).
std::optional<int64_t> wholeNumberIn(std::string_view text, int64_t min, int64_t max);

}  // namespace fltool

#endif  // FL_TOOLS_NUMBER_TEXT_H
