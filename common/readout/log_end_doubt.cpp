#include "log_end_doubt.h"

#include <algorithm>
#include <vector>

#include "log_scan.h"
#include "open_log_core.h"

namespace flashlog {

namespace {

// The full difference of two times, whatever their values: no signed overflow.
uint64_t secondsBetween(myTime_t earlier, myTime_t later) {
    return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

// Calls `f(index, entry)` for each sound entry of the log, in writing order. The entry is built
// for the call: keep a copy, not its address.
template <typename F>
void forEachSound(const ScanResult &scan, F f) {
    size_t i = 0;
    for (const LogEntry &e : scan.entries()) {
        if (e.state == SlotState::Sound) f(i, e);
        ++i;
    }
}

// The forward gap from one sound entry to the next; 0 where the time drops.
uint64_t gapBetween(const LogEntry &a, const LogEntry &b) {
    return b.timestamp > a.timestamp ? secondsBetween(a.timestamp, b.timestamp) : 0;
}

// A range of the log's entries in writing order, [from, to), and why it is in doubt.
struct Doubt {
    size_t from = 0;
    size_t to = 0;
    std::string reason;
    bool found() const { return to > from; }
};

// The start second's rule fed with the log's sound entries in writing order (the module's
// rule, open_log_core.h): only entries before `proversBefore` prove, as those after a doubtful
// jump may be the earlier log's themselves. Also where the entries of that second lie.
class StartSecondWalk {
public:
    StartSecondWalk(myTime_t start, size_t proversBefore)
        : proof_(start), start_(start), proversBefore_(proversBefore) {}
    void add(size_t i, const LogEntry &e) {
        lastSound_ = i;
        proof_.add(e.slot, e.timestamp, i < proversBefore_);
        if (e.timestamp != start_) return;
        if (!all_.found()) all_.from = i;
        all_.to = i + 1;
    }

    // The entries stamped in the start second that no sound entry in a later slot, stamped
    // after it, proves to be this log's. Only where some but not all of them are in doubt (a
    // full ring whose part from slot 0 starts in that second too) does a second walk pick
    // those in doubt.
    Doubt doubt(const ScanResult &scan) const {
        Doubt d;
        if (!proof_.anyInDoubt()) return d;
        if (proof_.allInDoubt()) {
            d = all_;
        } else {
            forEachSound(scan, [&](size_t i, const LogEntry &e) {
                if (!proof_.inDoubt(e.slot, e.timestamp)) return;
                if (!d.found()) d.from = i;
                d.to = i + 1;
            });
        }
        // No sound entry after the doubtful ones: the damage after them (a torn newest entry)
        // is part of the same doubt.
        if (lastSound_ + 1 == d.to) d.to = scan.entries().size();
        d.reason = "stamped in the log's start second (" + std::to_string(start_) +
                   "), and no entry of the log in a later slot is stamped after it: an earlier "
                   "log that ended in that second leaves entries that cannot be told from this "
                   "log's";
        return d;
    }

private:
    fl::StartSecondProof proof_;
    myTime_t start_;
    size_t proversBefore_;
    size_t lastSound_ = 0;
    Doubt all_;  // every entry of the start second, first to last
};

// The gaps of a log, counted: exactly up to kExact seconds, and above that in buckets of one
// power of two each, a bucket standing for its lower edge. The median needs only the order
// statistics of the gaps, so a log of millions of entries costs at most kExact counters, and a
// median read from a bucket can only come out smaller than the true one: the rule then leans
// towards calling a jump doubtful, never away from it.
class GapCounts {
public:
    static constexpr uint64_t kExact = uint64_t{1} << 20;

    void add(uint64_t gap) {
        if (gap < kExact) {
            // Grown to the longest gap met, so that a log of short gaps keeps few counters.
            if (gap >= below_.size()) below_.resize(static_cast<size_t>(gap) + 1, 0);
            ++below_[gap];
        } else
            ++buckets_[bitWidth(gap) - 1];
        ++size_;
    }
    // Call once, after the last add and before the questions below.
    void accumulate() {
        for (size_t i = 1; i < below_.size(); ++i) below_[i] += below_[i - 1];
    }
    uint64_t size() const { return size_; }
    // The gaps no longer than `gap`, for a gap below kExact.
    uint64_t atMost(uint64_t gap) const {
        return below_.empty() ? 0 : below_[std::min<uint64_t>(gap, below_.size() - 1)];
    }
    // The k-th smallest gap (from 0), or the lower edge of its bucket.
    uint64_t at(uint64_t k) const {
        const auto it = std::upper_bound(below_.begin(), below_.end(), k);
        if (it != below_.end()) return static_cast<uint64_t>(it - below_.begin());
        uint64_t seen = below_.empty() ? 0 : below_.back();
        for (unsigned b = 0; b < 64; ++b) {
            seen += buckets_[b];
            if (seen > k) return uint64_t{1} << b;
        }
        return 0;  // k >= size()
    }

private:
    static unsigned bitWidth(uint64_t v) {
        unsigned w = 0;
        for (; v != 0; v >>= 1) ++w;
        return w;
    }
    // below_[g]: gaps of g seconds, then of at most g (fewer than le_total, so 32 bits hold them)
    std::vector<uint32_t> below_;
    uint64_t buckets_[64] = {};    // buckets_[b]: gaps in [2^b, 2^(b+1)), b >= 20
    uint64_t size_ = 0;
};

// The gaps between consecutive sound entries, counted, and whether any is long enough to be a
// doubtful jump; in the same walk, `walk` is fed every sound entry.
GapCounts countGaps(const ScanResult &scan, bool &longGap, StartSecondWalk *walk = nullptr) {
    GapCounts gaps;
    longGap = false;
    bool havePrevious = false;
    LogEntry previous;
    forEachSound(scan, [&](size_t i, const LogEntry &e) {
        if (walk != nullptr) walk->add(i, e);
        if (havePrevious) {
            const uint64_t gap = gapBetween(previous, e);
            longGap = longGap || gap > kDoubtfulJumpSeconds;
            gaps.add(gap);
        }
        previous = e;
        havePrevious = true;
    });
    gaps.accumulate();
    return gaps;
}

// Index into scan.entries() of the sound entry before the first doubtful forward jump, or
// scan.entries().size() when there is none.
size_t entryBeforeJump(const ScanResult &scan, const GapCounts &gaps) {
    const uint64_t m = gaps.size();
    const size_t none = scan.entries().size();
    if (m == 0) return none;
    size_t found = none;
    bool havePrevious = false;
    LogEntry previous;
    size_t previousIndex = 0;
    forEachSound(scan, [&](size_t i, const LogEntry &e) {
        if (havePrevious && found == none) {
            const uint64_t gap = gapBetween(previous, e);
            if (gap > kDoubtfulJumpSeconds) {
                // Median (the lower one) of the other gaps: the gaps without one copy of `gap`.
                uint64_t median = 1;
                if (m > 1) {
                    const uint64_t at = (m - 2) / 2;
                    // Where the copy removed stands; for a gap counted in a bucket the smaller
                    // of the two candidates is taken.
                    const bool removedAbove =
                        gap >= GapCounts::kExact || gaps.atMost(gap) - 1 > at;
                    median = std::max<uint64_t>(1, removedAbove ? gaps.at(at) : gaps.at(at + 1));
                }
                if (gap / kDoubtfulJumpFactor >= median) found = previousIndex;
            }
        }
        previous = e;
        havePrevious = true;
        previousIndex = i;
    });
    return found;
}

// The part after the first doubtful forward jump of a log read from slot 0, given its gaps.
Doubt clockResetDoubt(const ScanResult &scan, const GapCounts &gaps) {
    // A full ring read from another slot has its drop inside: the part after it is stamped
    // before the part from slot 0, and a clock set back before the opening leaves the earlier
    // log's entries stamped after the new ones.
    if (scan.entries().front().slot != 0) return {};
    const LogEntries entries = scan.entries();
    const size_t beforeJump = entryBeforeJump(scan, gaps);
    if (beforeJump == entries.size()) return {};
    const LogEntry before = entries[beforeJump];
    size_t nextIndex = beforeJump + 1;
    while (entries[nextIndex].state != SlotState::Sound) ++nextIndex;
    const LogEntry next = entries[nextIndex];
    Doubt d;
    d.from = beforeJump + 1;
    d.to = entries.size();
    d.reason = "the time jumps forward by " +
               std::to_string(secondsBetween(before.timestamp, next.timestamp)) +
               " s after entry " + std::to_string(before.entry) +
               ", far more than the log's other gaps: a clock set back before the log "
               "was opened leaves an earlier log's entries there";
    return d;
}

}  // namespace

void findDoubtfulEnd(ScanResult &scan) {
    if (scan.facts.closed || scan.entries().empty() || scan.sound == 0) return;
    // One walk counts the gaps and feeds the start second's rule as if no jump were doubtful,
    // which holds unless some gap is long: only then are the jump and the rule walked again.
    const myTime_t start = scan.facts.housekeeping.start_time;
    const size_t size = scan.entries().size();
    StartSecondWalk noJump(start, size);
    bool longGap = false;
    const GapCounts gaps = countGaps(scan, longGap, &noJump);
    const Doubt jump = longGap ? clockResetDoubt(scan, gaps) : Doubt{};
    Doubt second;
    if (jump.found()) {
        StartSecondWalk afterJump(start, jump.from);
        forEachSound(scan, [&](size_t i, const LogEntry &e) { afterJump.add(i, e); });
        second = afterJump.doubt(scan);
    } else {
        second = noJump.doubt(scan);
    }
    if (!jump.found() && !second.found()) return;
    scan.doubtfulEnd = true;
    if (jump.found() && second.found()) {
        scan.doubtfulFrom = std::min(jump.from, second.from);
        scan.doubtfulTo = std::max(jump.to, second.to);
        scan.doubtReason = second.reason + "; " + jump.reason;
        return;
    }
    const Doubt &d = jump.found() ? jump : second;
    scan.doubtfulFrom = d.from;
    scan.doubtfulTo = d.to;
    scan.doubtReason = d.reason;
}

}  // namespace flashlog
