// The rows of `flashlog list`, walked from a scan: the current log's entries in log order, or
// every slot of the log area in slot order. The walk hands the rows over one at a time and keeps
// none of them, so that a caller (the command, the library's entries walk) can stop, resume and
// print each row as soon as it is known, whatever the size of the card.
#ifndef FLASHLOG_LIST_ROWS_H
#define FLASHLOG_LIST_ROWS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "log_scan.h"

namespace flashlog {

enum class RowStatus {
    Sound,          // an entry of the current log with a correct checksum
    ChecksumError,  // the block is written, but its checksum (or length field) is wrong
    Unreadable,     // the read failed, or the slot lies beyond the end of the device
    NeverWritten,   // blank: nothing written there since the card was erased
    OtherLog,       // a sound entry that is not part of the current log
    NotRead,        // the image's map marks the slot not copied from the card: never read
};

// The status of a row of the current log from its slot's state (a closed log's blank slot is a
// counted entry never written; an unreadable one the map left `notRead` is not read).
RowStatus statusOfEntry(SlotState s, bool notRead);

struct ListRow {
    std::optional<uint64_t> entry;  // its number in the current log, where known
    uint32_t slot = 0;
    // The stored time and length, only where the checksum vouches for them (Sound, OtherLog).
    std::optional<myTime_t> time;
    std::optional<uint32_t> length;
    RowStatus status = RowStatus::Unreadable;
    // Entries of the current log only:
    bool outOfOrder = false;  // sound, stamped before its predecessor or the log's start
    bool doubtful = false;    // in the part that may be an earlier log's
    bool tornNewest = false;  // the damaged newest entry of a log never closed
};

// The row of a slot outside the current log's runs (and those beyond the device), as the walk
// over every slot gives it, filled into `row`.
void rowOfSlot(const ScanResult &scan, uint32_t slot, ListRow &row);

// The rows one at a time: without `allSlots`, one per entry of the current log, oldest first
// (those in slots beyond the end of the device included, as unreadable); with it, one per slot
// of the log area (the scan must have read the whole area). Entries of a closed log beyond a
// log area that is not a ring have no slot and get no row (the scan counts them).
// The walk reads the scan as it goes: the scan must outlive it and stay as it is.
class ListRowWalk {
public:
    ListRowWalk(const ScanResult &scan, bool allSlots);
    ListRowWalk(const ListRowWalk &) = delete;
    ListRowWalk &operator=(const ListRowWalk &) = delete;

    // The next row into `row`; false at the end.
    bool next(ListRow &row);
    // How many rows the whole walk gives.
    uint64_t rows() const;

private:
    bool nextEntryRow(ListRow &row);
    bool nextSlotRow(ListRow &row);
    // Every slot: moves past the runs (the log's, those beyond the device) that end before the
    // next slot.
    void passRunsBefore(uint64_t slot);
    void rowOfEntry(const LogEntry &e, size_t index, ListRow &r) const;

    // A run of the log's slots with the index of its first entry in the log.
    struct Placed {
        EntryRun run;
        size_t index;
    };

    const ScanResult &scan_;
    const bool allSlots_;
    const LogEntries entries_;
    const size_t size_;
    // Entries: the next listed entry, stepped along with index_ (a look-up by index walks the
    // runs, for each of millions of rows).
    LogEntries::iterator nextEntry_;
    std::vector<EntryRun> beyond_;  // the entries beyond the device, as the walk needs them
    std::vector<Placed> placed_;    // all slots: the log's runs by slot
    size_t index_ = 0;              // the next listed entry (entries), the next placed run
    size_t run_ = 0;                // the next (or current) run beyond the device
    uint64_t at_ = 0;               // entries: rows given of beyond_[run_]
    uint64_t slot_ = 0;             // all slots: the next slot
};

}  // namespace flashlog

#endif  // FLASHLOG_LIST_ROWS_H
