// The rows of a closed log's walk, oldest first, known from its record before any slot is
// read: entry n of the log lies in slot n mod le_total, so the order (and which slots lie
// beyond the end of a short device) is the record's; what each row says comes from its slot as
// the scan's pass reads it. They are the rows ListRowWalk gives of the finished scan (a closed
// log has no doubtful part and no torn newest entry), so a walk can hand each one out as soon
// as its block is read.
#ifndef FLASHLOG_CLOSED_LOG_ROWS_H
#define FLASHLOG_CLOSED_LOG_ROWS_H

#include <cstdint>

#include "list_rows.h"
#include "log_scan.h"

namespace flashlog {

class ClosedLogRows {
public:
    // `facts` of a closed log (status Ok).
    explicit ClosedLogRows(const DeviceFacts &facts);

    // Where the next row's entry lies; false after the last. A slot beyond the end of the
    // device (onDevice false) is not read: its row is unreadable.
    struct Place {
        uint64_t entry = 0;
        uint32_t slot = 0;
        bool onDevice = false;
    };
    bool next(Place &place);
    // The row of the entry at `place`, from its slot as read (null beyond the device). Rows
    // are built in order: a sound entry is out of order against the sound ones before it.
    ListRow row(const Place &place, const Slot *read);
    // How many rows the walk gives.
    uint64_t rows() const { return listed_; }

private:
    uint64_t first_ = 0;
    uint64_t listed_ = 0;
    uint64_t total_ = 0;
    uint64_t onDevice_ = 0;
    uint64_t at_ = 0;
    myTime_t start_ = 0;
    bool haveLast_ = false;
    myTime_t last_ = 0;
};

// Folds `row` into `digest`: two walks gave the same rows when their digests are equal.
uint64_t digestRow(uint64_t digest, const ListRow &row);

}  // namespace flashlog

#endif  // FLASHLOG_CLOSED_LOG_ROWS_H
