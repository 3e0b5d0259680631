// Keeping the module's console output out of the read-out tool's own output.
//
// The module reports every failure, and prints progress lines, on standard output. Scanning a
// log reads every slot, and each damaged or never-written slot makes the entry reader report a
// checksum error: that would bury a summary and break --json. While a guard lives, descriptor 1
// points at /dev/null (Discard) or at an anonymous temporary file (Keep, to show the module's
// words afterwards when an operation failed). Standard output is flushed before redirecting and
// before restoring, so nothing buffered crosses from one side to the other. The destructor
// restores descriptor 1 on every path; guards nest.
//
// Nothing changes when a step of the redirection fails (no /dev/null, descriptors exhausted):
// then the module's lines simply reach standard output as they would without a guard.
#ifndef FLASHLOG_MODULE_OUTPUT_H
#define FLASHLOG_MODULE_OUTPUT_H

#include <string>

namespace flashlog {

class ModuleOutputGuard {
public:
    enum class Mode { Discard, Keep };
    explicit ModuleOutputGuard(Mode mode = Mode::Discard);
    ~ModuleOutputGuard();
    ModuleOutputGuard(const ModuleOutputGuard &) = delete;
    ModuleOutputGuard &operator=(const ModuleOutputGuard &) = delete;

    // Restores descriptor 1 now; in Keep mode returns what the module wrote meanwhile.
    std::string finish();

private:
    int savedStdout_ = -1;
    int target_ = -1;
    bool keep_ = false;
    bool active_ = false;
};

}  // namespace flashlog

#endif  // FLASHLOG_MODULE_OUTPUT_H
