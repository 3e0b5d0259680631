// Console output of the module: the message reporter's internals, the report sink every byte
// passes through, the reporter by severity that takes the messages instead when one is set, the
// print helper used by the fixed print-outs, and the guard that keeps exceptions from crossing
// the C boundary and leaves errno telling why an operation failed.
#ifndef FLASH_LOGGER_REPORTER_H
#define FLASH_LOGGER_REPORTER_H

#include <cerrno>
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

// printf through emit() to standard output: the fixed print-outs and progress lines. A reporter
// gets the line at information level under the running operation's label.
void printOut(const char *format, ...) __attribute__((format(printf, 1, 2)));

// An error caused by a system call that failed with `error`: on the console the system's text
// for it ("errno says ...") on a line before the error report, for a reporter one error call
// that carries both.
void reportSystemError(const char *label, const char *message, int error);

// A text the module writes to standard error (`consoleText`, whole); a reporter gets `reason`
// at error level under `label`.
void reportOnStandardError(const char *label, const char *consoleText, const char *reason);

// The label print-outs are reported under while an operation runs; the previous one comes back
// when it ends (an operation may run another).
class OperationLabel {
public:
    explicit OperationLabel(const char *label) noexcept;
    ~OperationLabel();
    OperationLabel(const OperationLabel &) = delete;
    OperationLabel &operator=(const OperationLabel &) = delete;

private:
    const char *previous_;
};

// errno after a failed operation: what the failing system call left, or EINVAL when no system
// call failed (a refused argument, device contents the operation cannot use).
inline void settleErrno(int result) {
    if (result == -2)
        errno = EBADMSG;
    else if (result < 0 && errno == 0)
        errno = EINVAL;
}

// Runs `body` (which returns the operation's int result) so that no exception leaves the C
// boundary: an allocation failure, or anything else thrown, is reported under `label` and
// becomes -1.
//
// errno starts the operation at 0, so that after a failure it holds the error of the system call
// that failed (the module's reports keep errno as it is), or EINVAL when none did; -2 sets
// EBADMSG. Any other result gives the caller's errno back.
template <typename Body>
int runGuarded(const char *label, Body &&body) noexcept {
    const OperationLabel running(label);
    const int callers = errno;
    errno = 0;
    int result = -1;
    try {
        result = body();
    } catch (const std::bad_alloc &) {
        displayLoggerError(label, "memory allocation failed", kError);
        errno = ENOMEM;
    } catch (...) {
        displayLoggerError(label, "unexpected internal error", kError);
    }
    if (result >= 0)
        errno = callers;
    else
        settleErrno(result);
    return result;
}

}  // namespace fl

#endif  // FLASH_LOGGER_REPORTER_H
