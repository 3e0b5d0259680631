// The message reporter and the report sink: every byte the module prints passes through emit(),
// which hands it to the application's sink or, by default, to standard output or standard error,
// flushed at once so that it interleaves with the caller's own output as a direct print would.
#include "reporter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

flashLoggerOutput gOutput = nullptr;
void *gContext = nullptr;
flashLoggerReport gReport = nullptr;
void *gReportContext = nullptr;
const char *gRunning = nullptr;  // the label of the operation running, for its print-outs

// Reporting never changes errno: an operation's caller reads there why it failed, and a write to
// a closed standard output or the application's own functions must not overwrite that.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

private:
    int saved_;
};

void writeDefault(int stream, const char *text, size_t length) {
    FILE *to = stream == fl::kStandardError ? stderr : stdout;
    std::fwrite(text, 1, length, to);
    std::fflush(to);
}

// Up to this many bytes a report is handed over in one piece; all of the module's own texts fit.
constexpr size_t kInlineText = 1024;

// One call to the reporter: `text` without the line breaks at its end, followed by a NUL.
void deliver(int level, const char *label, const char *text, size_t length) {
    const KeepErrno keep;
    while (length > 0 && text[length - 1] == '\n') --length;
    if (text[length] == '\0') {
        gReport(gReportContext, level, label, text, length);
        return;
    }
    char inlineText[kInlineText];
    std::unique_ptr<char[]> longText;
    char *copy = inlineText;
    if (length >= sizeof inlineText) {
        longText.reset(new (std::nothrow) char[length + 1]);
        copy = longText.get();
    }
    if (copy == nullptr) {  // no memory for a copy: the text as it stands, its line break kept
        gReport(gReportContext, level, label, text, length);
        return;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    gReport(gReportContext, level, label, copy, length);
}

int reportLevel(int level) {
    switch (level) {
        case fl::kError: return FL_REPORT_ERROR;
        case fl::kWarning: return FL_REPORT_WARNING;
        default: return FL_REPORT_INFO;
    }
}

}  // namespace

extern "C" void setFlashLoggerReporter(flashLoggerReport report, void *context) {
    gReport = report;
    gReportContext = report != nullptr ? context : nullptr;
}

extern "C" void setFlashLoggerOutput(flashLoggerOutput output, void *context) {
    gOutput = output;
    gContext = output != nullptr ? context : nullptr;
}

extern "C" void displayLoggerError(const char *function, const char *message, int level) {
    const char *label = function != nullptr ? function : "unkown function";
    const char *text = message != nullptr ? message : "unknown error";
    if (gReport != nullptr) {
        deliver(reportLevel(level), label, text, std::strlen(text));
        return;
    }
    const KeepErrno keep;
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

OperationLabel::OperationLabel(const char *label) noexcept : previous_(gRunning) {
    gRunning = label;
}

OperationLabel::~OperationLabel() { gRunning = previous_; }

void reportSystemError(const char *label, const char *message, int error) {
    if (gReport == nullptr) {
        printOut("errno says %s\n", std::strerror(error));
        displayLoggerError(label, message, kError);
        return;
    }
    char text[kInlineText];
    std::snprintf(text, sizeof text, "%s; errno says %s", message, std::strerror(error));
    deliver(FL_REPORT_ERROR, label, text, std::strlen(text));
}

void reportOnStandardError(const char *label, const char *consoleText, const char *reason) {
    if (gReport != nullptr)
        deliver(FL_REPORT_ERROR, label, reason, std::strlen(reason));
    else
        emit(kStandardError, consoleText, std::strlen(consoleText));
}

void emit(int stream, const char *text, size_t length) {
    const KeepErrno keep;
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
        if (gReport != nullptr)
            deliver(FL_REPORT_INFO, gRunning, inlineText, length);
        else
            emit(kStandardOutput, inlineText, length);
        return;
    }
    // Longer than any of the module's formats makes it; never thrown out of a C entry point.
    std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
    const char *whole = inlineText;
    size_t wholeLength = sizeof inlineText - 1;
    if (text != nullptr) {
        std::vsnprintf(text.get(), length + 1, format, again);
        whole = text.get();
        wholeLength = length;
    }
    if (gReport != nullptr)
        deliver(FL_REPORT_INFO, gRunning, whole, wholeLength);
    else
        emit(kStandardOutput, whole, wholeLength);
    va_end(again);
}

}  // namespace fl
