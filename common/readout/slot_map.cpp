// The compact slot map of the log area, and the bad entries' numbers.
#include <algorithm>

#include "scan_internal.h"

namespace flashlog {

std::string slotMap(const ScanResult &scan, uint32_t slotsPerChar) {
    if (slotsPerChar == 0) slotsPerChar = 1;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    const detail::LogSpan log(scan);
    auto inLog = [&log](uint64_t s) { return log.contains(s); };
    auto logStartsIn = [&scan](uint64_t from, uint64_t to) {
        return !scan.logRuns.empty() && scan.logRuns.front().firstSlot >= from &&
               scan.logRuns.front().firstSlot < to;
    };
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
    // Every slot a sound entry of the log, as the scan counted them: every group is '#',
    // without a look at each of millions of slots.
    if (total > 0 && scan.slots.size() == total && scan.entries().size() == total &&
        scan.sound == total)
        return std::string(static_cast<size_t>((total + slotsPerChar - 1) / slotsPerChar), '#');
    std::string map;
    for (uint64_t first = 0; first < total; first += slotsPerChar) {
        char mark = '.';
        const uint64_t end = std::min<uint64_t>(total, first + slotsPerChar);
        const uint64_t endOnDevice = std::min<uint64_t>(end, scan.slots.size());
        for (uint64_t s = first; s < endOnDevice && mark != '!'; ++s) {
            // Blank slots outside the log mark nothing: a run of them is passed over by the
            // table's codes. The run lies outside the log when neither its first slot is in
            // the log nor the log's first slot in the run.
            const uint32_t blank = scan.slots.blankRun(static_cast<uint32_t>(s),
                                                       static_cast<uint32_t>(endOnDevice));
            if (blank > 1 && !inLog(s) && !logStartsIn(s, s + blank)) {
                s += blank - 1;
                continue;
            }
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

void forEachBadEntry(const ScanResult &scan, const std::function<bool(uint64_t)> &take) {
    // Entries counted but not listed lie only beside a closed log, whose entry numbers are
    // distinct and increase in writing order: each of those runs is merged in by number.
    std::vector<EntryRun> runs = scan.beyondDeviceRuns;
    const uint64_t total = scan.facts.housekeeping.ldi.le_total;
    if (scan.entriesBeyondArea > 0) runs.push_back({total, scan.entriesBeyondArea, total});
    std::vector<uint64_t> done(runs.size(), 0);
    const LogEntries entries = scan.entries();
    auto listed = entries.begin();
    const auto nextListed = [&] {
        while (listed != entries.end() && (*listed).state == SlotState::Sound &&
               !(*listed).outOfOrder)
            ++listed;
    };
    nextListed();
    for (;;) {
        size_t run = runs.size();  // the run whose next entry comes first, if any
        for (size_t r = 0; r < runs.size(); ++r)
            if (done[r] < runs[r].count &&
                (run == runs.size() ||
                 runs[r].firstEntry + done[r] < runs[run].firstEntry + done[run]))
                run = r;
        const bool haveListed = listed != entries.end();
        if (run == runs.size() && !haveListed) return;
        if (run != runs.size() &&
            (!haveListed || runs[run].firstEntry + done[run] < (*listed).entry)) {
            if (!take(runs[run].firstEntry + done[run])) return;
            ++done[run];
        } else {
            if (!take((*listed).entry)) return;
            ++listed;
            nextListed();
        }
    }
}

std::vector<uint64_t> firstBadEntries(const ScanResult &scan, size_t limit) {
    std::vector<uint64_t> bad;
    if (limit == 0) return bad;
    forEachBadEntry(scan, [&](uint64_t entry) {
        bad.push_back(entry);
        return bad.size() < limit;
    });
    return bad;
}

}  // namespace flashlog
