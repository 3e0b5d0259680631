// Console output of the module: the message reporter's internals, the report sink every byte
// passes through, the print helper used by the fixed print-outs, and the guard that keeps
// exceptions from crossing the C boundary.
#ifndef FLASH_LOGGER_REPORTER_H
#define FLASH_LOGGER_REPORTER_H

#include <cstddef>
#include <new>

#include "flash_logger.h"

namespace fl {

// Report levels of displayLoggerError().
constexpr int kError = -1;
constexpr int kWarning = 1;
constexpr int kStatus = 0;
constexpr int kTagged = 2;

// How an error and a warning report begin (the heading, followed by the function label): a
// reader of the sink tells them from the module's other output by it.
#define FL_ERROR_HEADING "Error in function: "
#define FL_WARNING_HEADING "Warning in function: "

// The streams of the report sink.
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Hands `length` bytes of `text` to the report sink (setFlashLoggerOutput), or by default writes
// them to standard output (stream 1) or standard error (2) and flushes that stream. Everything
// the module prints goes through here.
void emit(int stream, const char *text, size_t length);

// printf through emit() to standard output: the fixed print-outs and progress lines.
void printOut(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs `body` (which returns the operation's int result) so that no exception leaves the C
// boundary: an allocation failure, or anything else thrown, is reported under `label` and
// becomes -1.
template <typename Body>
int runGuarded(const char *label, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        displayLoggerError(label, "memory allocation failed", kError);
    } catch (...) {
        displayLoggerError(label, "unexpected internal error", kError);
    }
    return -1;
}

}  // namespace fl

#endif  // FLASH_LOGGER_REPORTER_H
