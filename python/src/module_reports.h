// The module's reports, handed to Python's logging (logger "flash_logger") at their level, and
// the calls into the module: its state is process-wide, so one call runs at a time, with the
// GIL released (a write syncs the whole system).
#ifndef FLPY_MODULE_REPORTS_H
#define FLPY_MODULE_REPORTS_H

#include <pybind11/pybind11.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace flpy {

// Sets the module's reporter to the bridge; called once as the extension is imported.
void installModuleReporter();

// The logger "flash_logger" (the GIL held): logging is imported at the first report, not with
// the package, and the logger gets a NullHandler then, so that a report the application has
// no handler for vanishes quietly instead of reaching the standard error.
pybind11::object &reportLogger();

// The module's process-wide state is used by one call at a time.
std::mutex &moduleMutex();

// The text of the last error the module reported on this thread ("" if none since the last
// clearModuleError()).
const std::string &lastModuleError();
void clearModuleError();

// What a module call returned, and errno right after it.
struct ModuleResult {
    int rc;
    int errorNumber;
};

// Runs `call` (returning the module's int result) without the GIL, holding the module.
template <typename Call>
ModuleResult callModule(Call call) {
    clearModuleError();
    pybind11::gil_scoped_release released;
    std::lock_guard<std::mutex> held(moduleMutex());
    errno = 0;
    const int rc = call();
    return {rc, errno};
}

// The message of a failed module call: the error it reported, else `what` with the system's
// reason.
std::string moduleFailure(const std::string &what, int errorNumber);

}  // namespace flpy

#endif
