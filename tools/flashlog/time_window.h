// --from TIME and --until TIME: the entries of a read-out whose time lies in [from, until).
// TIME is ISO 8601 in UTC ("2026-12-21T10:00:00Z") or seconds since 1970. An entry without a
// time it can vouch for (damaged, never written) is in no window. The verdict stays the whole
// log's; a command that takes a window says how many sound entries fell before and after it.
#ifndef FLASHLOG_TIME_WINDOW_H
#define FLASHLOG_TIME_WINDOW_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace flashlog::cli {

// Seconds since 1970 for TIME, or nothing where it is neither form.
std::optional<int64_t> parseTime(const std::string &text);

struct TimeWindow {
    std::optional<std::string> fromText, untilText;  // as given on the command line
    std::optional<int64_t> from, until;

    bool any() const { return from || until; }
    // Where time `t` lies: -1 before the window, 0 in it, 1 after it.
    int place(int64_t t) const;
    // {"from": {"iso": ..., "seconds": ...} or null, "until": ...}
    nlohmann::json json() const;
    // "window 2026-12-21T10:00:00Z to (open): 3 entries before it, 2 after it"
    std::string summary(uint64_t before, uint64_t after) const;
};

// Adds --from TIME and --until TIME to `sub`.
void addWindowOptions(CLI::App *sub, TimeWindow &window);
// Reads the options' texts into the window; a malformed TIME, or from not before until, is a
// usage error of `command` naming the argument (its status returned), else nothing.
std::optional<int> readWindow(const std::string &command, TimeWindow &window);

}  // namespace flashlog::cli

#endif  // FLASHLOG_TIME_WINDOW_H
