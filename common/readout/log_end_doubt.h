// Which entries of a log that was never closed may be an earlier log's.
//
// Entries carry no log number: an open log's entries are told from an earlier log's only by a
// sound checksum and a time not before the log's start. Two cases leave that in doubt:
//  - the start second. An earlier log ends at or before the second S in which this log was
//    opened, so its newest entries may carry S too. This log writes from slot 0 in slot order
//    with times that do not decrease, so once it has written a slot it has written every slot
//    before it in the same pass: an entry stamped S is proven to be this log's only by a sound
//    entry of the log in a later slot stamped after S. Entries stamped S that nothing after
//    them proves are in doubt: at the end of a run from slot 0 (a ring that never wrapped), or
//    after the drop of an apparently full ring, whose oldest part may be an earlier log that
//    filled the ring within S while this log wrote the slots before it. An entry in the
//    clock-reset part below proves nothing.
//  - a clock reset, for a log read from slot 0: the clock was set back before the new log was
//    opened, so the earlier log's entries after the new run carry later times, with a long jump
//    between the runs. A forward jump between consecutive sound entries is doubtful when it is
//    longer than kDoubtfulJumpSeconds and longer than kDoubtfulJumpFactor times the median of
//    the log's other gaps (gaps shorter than a second, and a log with no other gap, count as
//    1 s). The doubtful part starts after the first such jump. The gaps are counted rather than
//    kept, in bounded memory: a median above 2^20 s (about 12 days) is taken as the power of
//    two at or below it, which can only make a jump doubtful, never clear one.
// The doubtful part is one range of the log's entries in writing order, from the first
// doubtful entry to the last, and on to the log's end where no sound entry follows (a torn
// newest entry stays with it); where both cases apply it spans both. A closed log's count
// decides by itself.
#ifndef FLASHLOG_LOG_END_DOUBT_H
#define FLASHLOG_LOG_END_DOUBT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flashlog {

struct ScanResult;

constexpr uint64_t kDoubtfulJumpSeconds = 3600;
constexpr uint64_t kDoubtfulJumpFactor = 100;

// Sets scan.doubtfulEnd, doubtfulFrom, doubtfulTo and doubtReason for an open log (see above);
// leaves a closed log and an empty one alone. Called once the log's entries are counted.
void findDoubtfulEnd(ScanResult &scan);

}  // namespace flashlog

#endif  // FLASHLOG_LOG_END_DOUBT_H
