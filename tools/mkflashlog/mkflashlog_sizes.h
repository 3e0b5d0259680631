// The two size arguments of mkflashlog, read as the format tool always has (leading blanks and a
// sign accepted, reading stops at the first character that is not part of the size), with a
// binary unit understood (see number_text.h), and refused where the number cannot be the size
// meant: negative, or too large for the field that stores it, where it used to wrap around.
#ifndef FL_TOOLS_MKFLASHLOG_SIZES_H
#define FL_TOOLS_MKFLASHLOG_SIZES_H

#include <cstdint>
#include <optional>
#include <string>

namespace mkflashlog {

struct SizeArgument {
    uint64_t value = 0;                  // 0 when the text begins with no digits
    std::optional<std::string> refusal;  // why the size is refused; value is then 0
    std::optional<std::string> note;     // the text was not all read: what it was read as
};

// Reads `text`, the argument called `name` ("partition size", "block size"), whose value must
// fit in `bits` bits (64 or 32). The refusal and the note are lines for standard error.
SizeArgument readSizeArgument(const std::string &text, const char *name, unsigned bits);

}  // namespace mkflashlog

#endif  // FL_TOOLS_MKFLASHLOG_SIZES_H
