// The current log's entries built from its runs of slots and the slot table.
#include "log_scan.h"

namespace flashlog {

size_t LogEntries::size() const {
    uint64_t n = 0;
    for (const EntryRun &r : runs_) n += r.count;
    return static_cast<size_t>(n);  // at most le_total, a 32-bit count
}

LogEntry LogEntries::entryAt(const EntryRun &run, uint64_t k) const {
    const auto slot = static_cast<uint32_t>(run.firstSlot + k);
    bool outOfOrder = false;
    const Slot s = slots_.at(slot, outOfOrder);
    LogEntry e;
    e.slot = slot;
    e.entry = run.firstEntry + k;
    // A blank block where a closed log counts an entry: that entry was never written. Where an
    // open log's run has one, it is an entry torn between erasing and programming: damage.
    e.state = s.state == SlotState::Blank && !closedCount_ ? SlotState::Damaged : s.state;
    e.nbytes = s.nbytes;
    e.timestamp = s.timestamp;
    e.outOfOrder = outOfOrder;
    return e;
}

LogEntry LogEntries::operator[](size_t i) const {
    uint64_t k = i;
    for (const EntryRun &r : runs_) {
        if (k < r.count) return entryAt(r, k);
        k -= r.count;
    }
    return {};  // past the end: callers ask only for i < size()
}

LogEntry LogEntries::iterator::operator*() const {
    return e_->entryAt(e_->runs_[run_], at_);
}

LogEntries::iterator &LogEntries::iterator::operator++() {
    if (++at_ == e_->runs_[run_].count) {
        ++run_;
        at_ = 0;
    }
    return *this;
}

}  // namespace flashlog
