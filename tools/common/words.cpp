#include "words.h"

#include <ctime>

namespace fltool {

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string isoTime(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[64];
    if (static_cast<int64_t>(tt) != t || ::gmtime_r(&tt, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "out of range";
    return text;
}

}  // namespace fltool
