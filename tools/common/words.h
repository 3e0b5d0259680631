// Words both the read-out library and the tools put numbers and times in.
#ifndef FL_TOOLS_WORDS_H
#define FL_TOOLS_WORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fltool {

// "1 entry", "2 entries": `n` and the noun in the form the number takes.
std::string counted(uint64_t n, const char *one, const char *many);

// UTC ISO 8601 ("2026-12-22T00:48:33Z") of seconds since 1970; times the calendar cannot show
// give "out of range".
std::string isoTime(int64_t t);
// The same into `out`, which holds kIsoTimeMax bytes (no terminating zero): its length.
constexpr size_t kIsoTimeMax = 64;
size_t isoTimeInto(int64_t t, char *out);

}  // namespace fltool

#endif  // FL_TOOLS_WORDS_H
