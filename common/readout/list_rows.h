// The rows of `flashlog list`, walked from a scan: the current log's entries in log order, or
// every slot of the log area in slot order. The command prints each row as the walk hands it
// over and keeps none of them, so that only this walk needs to change when the scan streams.
#ifndef FLASHLOG_LIST_ROWS_H
#define FLASHLOG_LIST_ROWS_H

#include <cstdint>
#include <functional>
#include <optional>

#include "log_scan.h"

namespace flashlog {

enum class RowStatus {
    Sound,          // an entry of the current log with a correct checksum
    ChecksumError,  // the block is written, but its checksum (or length field) is wrong
    Unreadable,     // the read failed, or the slot lies beyond the end of the device
    NeverWritten,   // blank: nothing written there since the card was erased
    OtherLog,       // a sound entry that is not part of the current log
};

struct ListRow {
    std::optional<uint64_t> entry;  // its number in the current log, where known
    uint32_t slot = 0;
    // The stored time and length, only where the checksum vouches for them (Sound, OtherLog).
    std::optional<myTime_t> time;
    std::optional<uint32_t> length;
    RowStatus status = RowStatus::Unreadable;
};

// Calls `row` for each row: without `allSlots`, one per entry of the current log, oldest first
// (those in slots beyond the end of the device included, as unreadable); with it, one per slot
// of the log area (the scan must have read the whole area). Entries of a closed log beyond a
// log area that is not a ring have no slot and get no row (the scan counts them).
void forEachListRow(const ScanResult &scan, bool allSlots,
                    const std::function<void(const ListRow &)> &row);

}  // namespace flashlog

#endif  // FLASHLOG_LIST_ROWS_H
