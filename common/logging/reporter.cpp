// The message reporter and the report sink: every byte the module prints passes through emit(),
// which hands it to the application's sink or, by default, to standard output or standard error,
// flushed at once so that it interleaves with the caller's own output as a direct print would.
#include "reporter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

flashLoggerOutput gOutput = nullptr;
void *gContext = nullptr;

void writeDefault(int stream, const char *text, size_t length) {
    FILE *to = stream == fl::kStandardError ? stderr : stdout;
    std::fwrite(text, 1, length, to);
    std::fflush(to);
}

// Up to this many bytes a report is handed over in one piece; all of the module's own texts fit.
constexpr size_t kInlineText = 1024;

}  // namespace

extern "C" void setFlashLoggerOutput(flashLoggerOutput output, void *context) {
    gOutput = output;
    gContext = output != nullptr ? context : nullptr;
}

extern "C" void displayLoggerError(const char *function, const char *message, int level) {
    const char *label = function != nullptr ? function : "unkown function";
    const char *text = message != nullptr ? message : "unknown error";
    // The heading alone, and the whole report: heading and message line.
    struct Form {
        const char *heading;
        const char *report;
    };
    Form form{nullptr, "%s%s\n"};
    switch (level) {
        case fl::kError:
            form = {FL_ERROR_HEADING "%s\n", FL_ERROR_HEADING "%s\n%s\n"};
            break;
        case fl::kWarning:
            form = {FL_WARNING_HEADING "%s\n", FL_WARNING_HEADING "%s\n%s\n"};
            break;
        case fl::kStatus: form = {"Status in function: %s\n", "Status in function: %s\n%s\n"}; break;
        case fl::kTagged: form = {"[%s] ", "[%s] %s\n"}; break;
        default: label = ""; break;  // the message alone
    }
    // One report, one piece for the sink (a system log takes a report as one message). A caller's
    // text too long for that goes as heading, message and line break: the same bytes in order.
    char whole[kInlineText];
    const int n = std::snprintf(whole, sizeof whole, form.report, label, text);
    if (n >= 0 && static_cast<size_t>(n) < sizeof whole) {
        fl::emit(fl::kStandardOutput, whole, static_cast<size_t>(n));
        return;
    }
    if (form.heading != nullptr) fl::printOut(form.heading, label);
    fl::emit(fl::kStandardOutput, text, std::strlen(text));
    fl::emit(fl::kStandardOutput, "\n", 1);
}

namespace fl {

void emit(int stream, const char *text, size_t length) {
    if (gOutput != nullptr)
        gOutput(gContext, stream, text, length);
    else
        writeDefault(stream, text, length);
}

void printOut(const char *format, ...) {
    char inlineText[kInlineText];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(inlineText, sizeof inlineText, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    const size_t length = static_cast<size_t>(n);
    if (length < sizeof inlineText) {
        va_end(again);
        emit(kStandardOutput, inlineText, length);
        return;
    }
    // Longer than any of the module's formats makes it; never thrown out of a C entry point.
    std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
    if (text != nullptr) {
        std::vsnprintf(text.get(), length + 1, format, again);
        emit(kStandardOutput, text.get(), length);
    } else {
        emit(kStandardOutput, inlineText, sizeof inlineText - 1);
    }
    va_end(again);
}

}  // namespace fl
