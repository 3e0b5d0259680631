#include "module_output.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "flash_logger.h"

namespace flashlog {

namespace {

// How the module's error and warning reports begin on its console (displayLoggerError's
// heading, followed by the function's label): the pieces kept with Lines::Errors.
constexpr std::string_view kErrorHeading = "Error in function: ";
constexpr std::string_view kWarningHeading = "Warning in function: ";

// The innermost live guard: the one the module's sink reports to.
ModuleOutputGuard *gCurrent = nullptr;

}  // namespace

extern "C" void flashlogModuleSink(void *context, int stream, const char *text, size_t length) {
    static_cast<ModuleOutputGuard *>(context)->take(stream, text, length);
}

ModuleOutputGuard::ModuleOutputGuard(Mode mode, Lines lines, std::FILE *shownOn)
    : mode_(mode), lines_(lines), shownOn_(shownOn), outer_(gCurrent) {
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
    if (mode_ == Mode::Discard || !passes(text, length)) return;
    if (mode_ == Mode::Keep) {
        text_.append(text, length);
        return;
    }
    // Through the tool's own stream, so that the lines keep their place among the tool's. The
    // module reports a failure before it returns, and its caller reads errno after that.
    const int error = errno;
    std::fwrite(text, 1, length, shownOn_);
    std::fflush(shownOn_);
    errno = error;
}

bool ModuleOutputGuard::passes(const char *text, size_t length) {
    if (lines_ == Lines::All) return true;
    const std::string_view piece(text, length);
    if (longReportPieces_ > 0) {
        --longReportPieces_;
        return true;
    }
    const bool report =
        piece.starts_with(kErrorHeading) || piece.starts_with(kWarningHeading);
    if (report) {
        // A report too long for one piece comes as its heading, its message and a line break.
        if (piece.find('\n') + 1 == piece.size()) longReportPieces_ = 2;
        afterReport_ = true;
        return true;
    }
    // The module prints an error's figures as a line of their own right after it; a tagged
    // line ("[label] ...") is information.
    const bool figures = afterReport_ && !piece.starts_with('[');
    afterReport_ = false;
    return figures;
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
