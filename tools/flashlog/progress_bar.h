// What a long pass over a card shows on a terminal: a progress bar on standard error, and the
// width of standard output for the map.
#ifndef FLASHLOG_PROGRESS_BAR_H
#define FLASHLOG_PROGRESS_BAR_H

#include <cstdint>
#include <functional>
#include <string>

namespace flashlog::cli {

// Columns of the terminal on standard output, or 0 when it is not a terminal.
unsigned terminalColumns();

// A bar on standard error while a long pass over the card runs, drawn only when standard error
// is a terminal (scripts and logs get nothing): the bytes read, the rate and the time left, as
// dd status=progress shows them. The callback takes (bytes done, bytes of the pass); a count
// that starts again from the beginning is a new pass, which gets a bar of its own on a new line.
// The line is cleared when the bar goes away.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    std::function<void(uint64_t, uint64_t)> callback();
    // Text shown after the time left from the next draw on (", 2 read errors"); empty: none.
    void setNote(std::string note) { note_ = std::move(note); }

private:
    void draw(uint64_t done, uint64_t total);
    std::string label_;
    std::string note_;
    bool active_;
    bool drawn_ = false;
    uint64_t lastDone_ = 0;
    double passStart_ = 0;
    double lastDraw_ = -1;
};

}  // namespace flashlog::cli

#endif  // FLASHLOG_PROGRESS_BAR_H
