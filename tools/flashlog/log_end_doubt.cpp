#include "log_end_doubt.h"

#include <algorithm>
#include <vector>

#include "log_scan.h"

namespace flashlog {

namespace {

// The full difference of two times, whatever their values: no signed overflow.
uint64_t secondsBetween(myTime_t earlier, myTime_t later) {
    return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

// Indices into scan.entries of the sound entries, in writing order.
std::vector<size_t> soundEntries(const ScanResult &scan) {
    std::vector<size_t> sound;
    for (size_t i = 0; i < scan.entries.size(); ++i)
        if (scan.entries[i].state == SlotState::Sound) sound.push_back(i);
    return sound;
}

// Every sound entry carries the start second, and nothing after the run shows that the earlier
// log's times lie before it.
bool sameSecondAsStart(const ScanResult &scan, const std::vector<size_t> &sound) {
    const myTime_t start = scan.facts.housekeeping.start_time;
    for (size_t i : sound)
        if (scan.entries[i].timestamp != start) return false;
    const uint64_t after = uint64_t{scan.entries.back().slot} + 1;
    if (after < scan.slots.size()) {
        const Slot next = scan.slots[static_cast<uint32_t>(after)];
        if (next.state == SlotState::Sound && next.timestamp < start) return false;
    }
    return true;
}

// Index into `sound` of the entry after the first doubtful forward jump, or 0 when there is none.
size_t firstEntryAfterJump(const ScanResult &scan, const std::vector<size_t> &sound) {
    if (sound.size() < 2) return 0;
    std::vector<uint64_t> gaps;  // gaps[k]: from sound[k] to sound[k + 1]; 0 where time drops
    for (size_t k = 0; k + 1 < sound.size(); ++k) {
        const myTime_t a = scan.entries[sound[k]].timestamp;
        const myTime_t b = scan.entries[sound[k + 1]].timestamp;
        gaps.push_back(b > a ? secondsBetween(a, b) : 0);
    }
    std::vector<uint64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    for (size_t k = 0; k < gaps.size(); ++k) {
        const uint64_t gap = gaps[k];
        if (gap <= kDoubtfulJumpSeconds) continue;
        // Median (the lower one) of the other gaps: `sorted` without one copy of `gap`.
        uint64_t median = 1;
        if (m > 1) {
            const size_t at = (m - 2) / 2;
            const size_t removed =
                static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), gap) -
                                    sorted.begin()) -
                1;
            median = std::max<uint64_t>(1, removed > at ? sorted[at] : sorted[at + 1]);
        }
        if (gap / kDoubtfulJumpFactor >= median) return k + 1;
    }
    return 0;
}

}  // namespace

void findDoubtfulEnd(ScanResult &scan) {
    if (scan.facts.closed || scan.entries.empty() || scan.entries.front().slot != 0) return;
    // A wrapped ring starts in slot 0 only when the log filled it exactly once, or when the
    // order could not be decided (reported as ambiguous); a ring taken to start elsewhere
    // wrapped and holds nothing of an earlier log.
    const std::vector<size_t> sound = soundEntries(scan);
    if (sound.empty()) return;
    if (!scan.wrapped && sameSecondAsStart(scan, sound)) {
        scan.doubtfulEnd = true;
        scan.doubtfulFrom = 0;
        scan.doubtReason =
            "every entry carries the log's start second (" +
            std::to_string(scan.facts.housekeeping.start_time) +
            ") and no older entry follows them: entries of an earlier log closed in that second "
            "cannot be told from this log's";
        return;
    }
    const size_t after = firstEntryAfterJump(scan, sound);
    if (after == 0) return;
    const LogEntry &before = scan.entries[sound[after - 1]];
    const LogEntry &next = scan.entries[sound[after]];
    scan.doubtfulEnd = true;
    scan.doubtfulFrom = sound[after - 1] + 1;
    scan.doubtReason = "the time jumps forward by " +
                       std::to_string(secondsBetween(before.timestamp, next.timestamp)) +
                       " s after entry " + std::to_string(before.entry) +
                       ", far more than the log's other gaps: a clock set back before the log "
                       "was opened leaves an earlier log's entries there";
}

}  // namespace flashlog
