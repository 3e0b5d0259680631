// The compact slot map of the log area, and the first bad entries' numbers.
#include <algorithm>

#include "scan_internal.h"

namespace flashlog {

std::string slotMap(const ScanResult &scan, uint32_t slotsPerChar) {
    if (slotsPerChar == 0) slotsPerChar = 1;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    auto inLog = [&scan](uint64_t s) { return detail::inLog(scan, s); };
    // Rank of each mark: the worst one of a group is shown.
    auto rank = [](char c) {
        switch (c) {
            case '!': return 4;
            case '?': return 3;
            case '#': return 2;
            case 'o': return 1;
            default: return 0;
        }
    };
    std::string map;
    for (uint64_t first = 0; first < total; first += slotsPerChar) {
        char mark = '.';
        const uint64_t end = std::min<uint64_t>(total, first + slotsPerChar);
        const uint64_t endOnDevice = std::min<uint64_t>(end, scan.slots.size());
        for (uint64_t s = first; s < endOnDevice && mark != '!'; ++s) {
            const Slot slot = scan.slots[static_cast<uint32_t>(s)];
            char c = '!';
            if (!scan.slots.wasRead(static_cast<uint32_t>(s)))
                c = '?';
            else if (slot.state == SlotState::Blank)
                c = inLog(s) ? '!' : '.';  // in the log: a torn entry that reads blank
            else if (slot.state == SlotState::Sound)
                c = inLog(s) ? '#' : 'o';
            if (rank(c) > rank(mark)) mark = c;
        }
        // Slots beyond the end of the device were never read.
        if (end > endOnDevice && rank('?') > rank(mark)) mark = '?';
        map += mark;
    }
    return map;
}

uint32_t slotsPerCharFor(const ScanResult &scan, uint32_t maxChars) {
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (maxChars == 0) maxChars = 1;
    const uint64_t group = (total + maxChars - 1) / maxChars;
    return static_cast<uint32_t>(std::max<uint64_t>(group, 1));
}

std::vector<uint64_t> firstBadEntries(const ScanResult &scan, size_t limit) {
    std::vector<uint64_t> bad;
    for (const auto &e : scan.entries()) {
        if (bad.size() >= limit) break;
        if (e.state != SlotState::Sound || e.outOfOrder) bad.push_back(e.entry);
    }
    // Entries counted but not listed exist only beside a closed log, whose entry numbers are
    // distinct and known: merge them in by number, up to `limit` from each run.
    std::vector<EntryRun> unlisted = scan.beyondDeviceRuns;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (scan.entriesBeyondArea > 0) unlisted.push_back({total, scan.entriesBeyondArea, total});
    if (unlisted.empty()) return bad;
    for (const auto &run : unlisted)
        for (uint64_t k = 0; k < run.count && k < limit; ++k) bad.push_back(run.firstEntry + k);
    std::sort(bad.begin(), bad.end());
    if (bad.size() > limit) bad.resize(limit);
    return bad;
}

}  // namespace flashlog
