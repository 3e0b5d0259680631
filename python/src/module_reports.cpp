/*
 * Passes the module's reports to Python's logging and keeps the last error text for the exception
 * that follows. A call through callModule clears that text, the module reports on the way, and
 * moduleFailure then reads it on the same thread.
 */
#include "module_reports.h"

#include <cstring>

#include <flash_logger/flash_logger.h>

namespace py = pybind11;

namespace flpy {

namespace {

// One per thread, so a failure can be read after the module mutex is released without picking up
// another thread's error.
thread_local std::string lastError;

int loggingLevel(int level) {
    switch (level) {
        case FL_REPORT_ERROR: return 40;    // logging.ERROR
        case FL_REPORT_WARNING: return 30;  // logging.WARNING
        default: return 20;                 // logging.INFO
    }
}

// Called by the module with or without the GIL held; nothing may leave it.
void reportToLogging(void *, int level, const char *function, const char *text, size_t length) {
    const std::string message(text, length);
    // Stored before Python is involved, so the text survives a logging failure.
    if (level == FL_REPORT_ERROR) lastError = message;
    // callModule releases the GIL before it waits for the mutex; waiting for the GIL here with the
    // mutex held therefore cannot deadlock with it.
    py::gil_scoped_acquire held;
    try {
        py::object &logger = reportLogger();
        if (function != nullptr)
            logger.attr("log")(loggingLevel(level), "%s: %s", function, message);
        else
            logger.attr("log")(loggingLevel(level), "%s", message);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("flash_logger: reporting a message of the module");
    } catch (...) {
    }
}

}  // namespace

py::object &reportLogger() {
    static py::object *logger = [] {
        const py::module_ logging = py::module_::import("logging");
        py::object l = logging.attr("getLogger")("flash_logger");
        l.attr("addHandler")(logging.attr("NullHandler")());
        // Never deleted, so no reference is dropped at exit after the interpreter has gone.
        return new py::object(std::move(l));
    }();
    return *logger;
}

void installModuleReporter() {
    setFlashLoggerReporter(reportToLogging, nullptr);
}

std::mutex &moduleMutex() {
    static std::mutex m;
    return m;
}

const std::string &lastModuleError() {
    return lastError;
}

void clearModuleError() {
    lastError.clear();
}

std::string moduleFailure(const std::string &what, int errorNumber) {
    // A reported error replaces `what` entirely.
    if (!lastError.empty()) return lastError;
    if (errorNumber != 0) return what + ": " + std::strerror(errorNumber);
    return what;
}

}  // namespace flpy
