// The current log's entries built from its runs of slots and the slot table.
#include "log_scan.h"

namespace flashlog {

size_t LogEntries::size() const {
    uint64_t n = 0;
    for (const EntryRun &r : runs_) n += r.count;
    return static_cast<size_t>(n);  // at most le_total, a 32-bit count
}

}  // namespace flashlog
