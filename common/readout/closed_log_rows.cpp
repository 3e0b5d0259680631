// A closed log's rows from its record, as its slots are read (see closed_log_rows.h).
#include "closed_log_rows.h"

#include <algorithm>

namespace flashlog {

ClosedLogRows::ClosedLogRows(const DeviceFacts &facts)
    : total_(facts.housekeeping.ldi.le_total),
      onDevice_(facts.slotsOnDevice),
      start_(facts.housekeeping.start_time) {
    const uint64_t count = facts.housekeeping.nr_entries;
    // The order the scan plans a closed log by: a wrapped ring's oldest surviving entry is
    // count - le_total; beyond a log area that is no ring the entries have no slot and no row.
    listed_ = std::min(count, total_);
    if (count > total_ && facts.housekeeping.ldi.wrap_around_mode == 1) first_ = count - total_;
}

bool ClosedLogRows::next(Place &place) {
    if (at_ == listed_) return false;
    place.entry = first_ + at_++;
    const uint64_t slot = place.entry % total_;
    place.slot = static_cast<uint32_t>(slot);
    place.onDevice = slot < onDevice_;
    return true;
}

ListRow ClosedLogRows::row(const Place &place, const Slot *read) {
    ListRow r;
    r.entry = place.entry;
    r.slot = place.slot;
    if (read == nullptr) return r;  // beyond the device: unreadable
    // A blank slot where the count names an entry: never written.
    r.status = statusOfEntry(read->state, false);  // a walk by a map is not streamed
    if (r.status == RowStatus::Sound) {
        r.time = read->timestamp;
        r.length = read->nbytes;
        r.outOfOrder = read->timestamp < start_ || (haveLast_ && read->timestamp < last_);
        haveLast_ = true;
        last_ = read->timestamp;
    }
    return r;
}

uint64_t digestRow(uint64_t digest, const ListRow &row) {
    // FNV-1a over the row's fields: enough to tell two walks apart, which is all it is for.
    const auto fold = [&digest](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            digest ^= (v >> (8 * i)) & 0xFF;
            digest *= 1099511628211ull;
        }
    };
    fold(row.entry ? *row.entry : ~uint64_t{0});
    fold(row.slot);
    fold(static_cast<uint64_t>(row.time.value_or(-1)));
    fold(row.length ? uint64_t{*row.length} : ~uint64_t{0});
    fold(static_cast<uint64_t>(row.status));
    fold((row.outOfOrder ? 1u : 0u) | (row.doubtful ? 2u : 0u) | (row.tornNewest ? 4u : 0u));
    return digest;
}

}  // namespace flashlog
