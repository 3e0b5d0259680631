/*
 * Draws a one-line progress bar on standard error by rewriting the line in place, and measures the
 * terminal's width. The callback feeds counts to draw(), which takes a falling count as a new
 * pass, limits how often it redraws and estimates the time left from the pass's mean speed. The
 * callback points at its bar, so the bar must outlive it.
 */
#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace flashlog::cli {

unsigned terminalColumns() {
    struct winsize ws {};
    if (::isatty(1) == 0 || ::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), active_(::isatty(2) != 0) {}

ProgressBar::~ProgressBar() {
    if (drawn_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

std::function<void(uint64_t, uint64_t)> ProgressBar::callback() {
    // An empty function, which must not be called: test it first.
    if (!active_) return {};
    return [this](uint64_t done, uint64_t total) { draw(done, total); };
}

namespace {

double monotonicSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 1536 -> "1.5 KiB", as dd and pv show sizes.
std::string sizeText(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string durationText(double seconds) {
    // Rounds to the nearest second: 3661.6 becomes 3662, shown as 1:01:02.
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

void ProgressBar::draw(uint64_t done, uint64_t total) {
    // Without a total there is no percentage, and the division below would be by zero.
    if (total == 0) return;
    const double now = monotonicSeconds();
    if (!drawn_ || done < lastDone_) {
        if (drawn_) std::fprintf(stderr, "\n");  // the previous pass keeps its last state
        passStart_ = now;
        // Negative means not yet drawn in this pass, so its first count gets past the time limit
        // below.
        lastDraw_ = -1;
    }
    lastDone_ = done;
    // A few redraws a second, and the last state of the pass.
    if (done < total && lastDraw_ >= 0 && now - lastDraw_ < 0.2) return;
    lastDraw_ = now;
    constexpr int kWidth = 24;
    const int percent = static_cast<int>(done * 100 / total);
    // Relies on done <= total to stay within the width: 50 of 200 is 25 percent, 6 marks of 24.
    const int filled = percent * kWidth / 100;
    const double elapsed = now - passStart_;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const std::string left =
        rate > 0 ? durationText(static_cast<double>(total - done) / rate) : "-:--:--";
    std::fprintf(stderr, "\r\033[K%s [%s%s] %3d%% %s of %s, %s/s, %s left%s", label_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(),
                 percent, sizeText(static_cast<double>(done)).c_str(),
                 sizeText(static_cast<double>(total)).c_str(), sizeText(rate).c_str(),
                 left.c_str(), note_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace flashlog::cli
