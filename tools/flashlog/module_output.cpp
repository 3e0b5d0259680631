#include "module_output.h"

#include <unistd.h>

#include "flash_logger.h"

namespace flashlog {

namespace {

// The innermost live guard: the one the module's sink reports to.
ModuleOutputGuard *gCurrent = nullptr;

}  // namespace

extern "C" void flashlogModuleSink(void *context, int stream, const char *text, size_t length) {
    static_cast<ModuleOutputGuard *>(context)->take(stream, text, length);
}

ModuleOutputGuard::ModuleOutputGuard(Mode mode) : keep_(mode == Mode::Keep), outer_(gCurrent) {
    gCurrent = this;
    active_ = true;
    setFlashLoggerOutput(flashlogModuleSink, this);
}

ModuleOutputGuard::~ModuleOutputGuard() {
    finish();
}

void ModuleOutputGuard::take(int stream, const char *text, size_t length) {
    if (stream != 1) {
        // Only the module's standard output is the tool's to hold back; its standard error
        // goes where it always went.
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::write(2, text + done, length - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return;
    }
    if (keep_) text_.append(text, length);
}

std::string ModuleOutputGuard::finish() {
    if (!active_) return {};
    active_ = false;
    gCurrent = outer_;
    if (outer_ != nullptr)
        setFlashLoggerOutput(flashlogModuleSink, outer_);
    else
        setFlashLoggerOutput(nullptr, nullptr);
    return std::move(text_);
}

}  // namespace flashlog
