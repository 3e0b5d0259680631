// Where a log that was never closed ends, when its entries cannot say so themselves.
//
// Entries carry no log number: an open log's entries are told from an earlier log's only by a
// sound checksum and a time not before the log's start. A log whose ring did not wrap starts in
// slot 0 and runs on while the times do not decrease, so in two cases it runs on into slots an
// earlier log wrote:
//  - the earlier log was closed in the second the new log was opened: its entries after the new
//    run carry the new log's start second. When every entry of the run carries the start second
//    and the slot after it is not an entry stamped before the start (which would show where the
//    earlier log's times lie), the whole run is in doubt.
//  - the clock was set back before the new log was opened (a clock reset): the earlier log's
//    entries after the new run carry later times, with a long jump between the runs. A forward
//    jump between consecutive sound entries is doubtful when it is longer than
//    kDoubtfulJumpSeconds and longer than kDoubtfulJumpFactor times the median of the log's
//    other gaps (gaps shorter than a second, and a log with no other gap, count as 1 s). The
//    doubtful part starts after the first such jump. The gaps are counted rather than kept, in
//    bounded memory: a median above 2^20 s (about 12 days) is taken as the power of two at or
//    below it, which can only make a jump doubtful, never clear one.
// A ring that wrapped holds only this log's entries (it overwrote every slot), so neither case
// applies there; a closed log's count decides by itself.
#ifndef FLASHLOG_LOG_END_DOUBT_H
#define FLASHLOG_LOG_END_DOUBT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flashlog {

struct ScanResult;

constexpr uint64_t kDoubtfulJumpSeconds = 3600;
constexpr uint64_t kDoubtfulJumpFactor = 100;

// Sets scan.doubtfulEnd, doubtfulFrom and doubtReason for an open log (see above); leaves a
// closed log, an empty one and a wrapped ring alone. Called once the log's entries are counted.
void findDoubtfulEnd(ScanResult &scan);

}  // namespace flashlog

#endif  // FLASHLOG_LOG_END_DOUBT_H
