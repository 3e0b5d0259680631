#include "module_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace flashlog {

namespace {

// An unlinked temporary file: nothing is left behind whatever happens to the process.
int anonymousFile() {
    const char *base = std::getenv("TMPDIR");
    std::string path =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/flashlog-module-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

}  // namespace

ModuleOutputGuard::ModuleOutputGuard(Mode mode) : keep_(mode == Mode::Keep) {
    std::fflush(stdout);
    target_ = keep_ ? anonymousFile() : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target_ < 0) return;
    savedStdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (savedStdout_ < 0 || ::dup2(target_, 1) < 0) {
        if (savedStdout_ >= 0) ::close(savedStdout_);
        ::close(target_);
        savedStdout_ = target_ = -1;
        return;
    }
    active_ = true;
}

ModuleOutputGuard::~ModuleOutputGuard() {
    finish();
}

std::string ModuleOutputGuard::finish() {
    std::string text;
    if (!active_) return text;
    active_ = false;
    std::fflush(stdout);
    ::dup2(savedStdout_, 1);
    ::close(savedStdout_);
    if (keep_) {
        char buf[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(target_, buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }
    ::close(target_);
    return text;
}

}  // namespace flashlog
