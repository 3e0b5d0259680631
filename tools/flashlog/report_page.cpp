#include "report_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "report_assets.h"

namespace flashlog::cli {

namespace {

// The data as a script's content: a "<" only ever stands in a string, and written as \u003c
// no "</script>" or "<!--" in a path or a reason can end the element early.
std::string scriptSafeJson(const nlohmann::json &data) {
    const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string systemText(int error) { return std::strerror(error); }

// Writes all of `text` on `fd`; false with errno set where a write failed.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string writeStaged(const std::string &path, const std::string &page) {
    const std::string staged = path + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot create " + staged + ": " + systemText(errno);
    // Synced before the rename: a crash of the workstation cannot leave the report renamed
    // but empty.
    const bool written = writeAll(fd, page) && ::fsync(fd) == 0;
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(staged.c_str());
        return "writing " + staged + " failed: " + systemText(written ? errno : writeError);
    }
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(staged.c_str());
        return "renaming " + staged + " to " + path + " failed: " + systemText(e);
    }
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return "";
}

}  // namespace

std::string reportPage(const nlohmann::json &data) {
    // The markers are looked for in the template only, in their order: nothing the data or the
    // library holds is taken for one.
    const std::vector<std::pair<std::string_view, std::string>> parts = {
        {"/*@STYLE@*/", std::string(assets::kPageStyle)},
        {"@DATA@", scriptSafeJson(data)},
        {"/*@CHART@*/", std::string(assets::kChartLibrary)},
        {"/*@SCRIPT@*/", std::string(assets::kPageScript)}};
    const std::string_view page = assets::kPageTemplate;
    std::string out;
    size_t from = 0;
    for (const auto &[marker, text] : parts) {
        const size_t at = page.find(marker, from);
        if (at == std::string_view::npos) continue;
        out.append(page.substr(from, at - from));
        out += text;
        from = at + marker.size();
    }
    out.append(page.substr(from));
    return out;
}

std::string writeReport(const Destination &d, const std::string &page) {
    if (d.kind == Destination::Kind::RegularFile) return writeStaged(d.path, page);
    if (d.kind == Destination::Kind::StandardOutput) {
        if (writeAll(d.fd, page)) return "";
        return "writing the report to standard output failed: " + systemText(errno);
    }
    const int fd = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + d.path + ": " + systemText(errno);
    const bool written = writeAll(fd, page);
    const int e = errno;
    if (::close(fd) != 0 && written) return "writing " + d.path + " failed: " + systemText(errno);
    return written ? "" : "writing " + d.path + " failed: " + systemText(e);
}

}  // namespace flashlog::cli
