// Keeping the module's console output out of the read-out tool's own output.
//
// The module reports every failure, and prints progress lines, on standard output. While a guard
// lives, those reports go to it through the module's report sink (setFlashLoggerOutput) instead:
// dropped (Discard) or kept to be shown afterwards when an operation failed (Keep). No
// descriptor is touched. The module's standard error still reaches standard error. Guards nest;
// the destructor hands the sink back to the enclosing guard, or to the module's default.
#ifndef FLASHLOG_MODULE_OUTPUT_H
#define FLASHLOG_MODULE_OUTPUT_H

#include <cstddef>
#include <string>

namespace flashlog {

class ModuleOutputGuard {
public:
    enum class Mode { Discard, Keep };
    explicit ModuleOutputGuard(Mode mode = Mode::Discard);
    ~ModuleOutputGuard();
    ModuleOutputGuard(const ModuleOutputGuard &) = delete;
    ModuleOutputGuard &operator=(const ModuleOutputGuard &) = delete;

    // Hands the sink back now; in Keep mode returns what the module printed meanwhile.
    std::string finish();

    // The sink's entry: one report of the module, `stream` 1 or 2.
    void take(int stream, const char *text, size_t length);

private:
    bool keep_ = false;
    bool active_ = false;
    ModuleOutputGuard *outer_ = nullptr;
    std::string text_;
};

}  // namespace flashlog

#endif  // FLASHLOG_MODULE_OUTPUT_H
