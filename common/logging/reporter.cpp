#include "reporter.h"

#include <cstdarg>
#include <cstdio>

extern "C" void displayLoggerError(const char *function, const char *message, int level) {
    const char *label = function != nullptr ? function : "unkown function";
    const char *text = message != nullptr ? message : "unknown error";
    switch (level) {
        case fl::kError: std::printf("Error in function: %s\n", label); break;
        case fl::kWarning: std::printf("Warning in function: %s\n", label); break;
        case fl::kStatus: std::printf("Status in function: %s\n", label); break;
        case fl::kTagged: std::printf("[%s] ", label); break;
        default: break;  // the message alone
    }
    std::fflush(stdout);
    std::printf("%s\n", text);
    std::fflush(stdout);
}

namespace fl {

void printOut(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace fl
