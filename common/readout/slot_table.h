// What each slot of the log area holds, as a scan read it, in bounded memory whatever the card.
//
// Every slot has a 2-bit code in memory: not read, blank of zero bytes, blank of 0xFF bytes
// (erased flash), or listed. A freshly formatted card of 134 million 512-byte slots costs
// 32 MiB. A listed slot (a sound or damaged entry, a failed read) also needs its length field,
// its time and the out-of-order mark: a record. Up to a limit (kMemoryRecords, 512 Ki records
// of 24 bytes, 12 MiB, room for which is taken at once, so that they never move while they
// grow) the records are kept in memory, in the order read; beyond it every record moves to a
// scratch file, one 16-byte record per slot at offset slot x 16, so that a card whose 134
// million slots are all written (2 GiB of records) still stays within the 64 MiB the read-out
// tool may take. The file is sparse (only the slots recorded take room), unnamed, and read and
// written through a window of 65536 records (1 MiB) that is written back when it moves: a scan
// records and reads the slots mostly in slot order (a closed ring in two runs), so the window
// moves once per 65536 slots, and each transfer moves up to 1 MiB, as the pass's reads of the
// card do. Memory beside the 2 bits a slot: the 1 MiB window once the records are in the file.
//
// Where no scratch file can be made (no room to create one, a directory that refuses it), the
// records stay in memory: correct, only larger. Where a transfer on the scratch file fails
// later, the records it held are lost: failed() says so and problem() why, and from then on
// every listed slot reads as Unreadable, never as a record it did not hold. A scan whose table
// failed fails with that problem.
#ifndef FLASHLOG_SLOT_TABLE_H
#define FLASHLOG_SLOT_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flash_logger.h"
#include "open_log_core.h"

namespace flashlog {

// What one device block holds when read as an entry slot: the module core's classification.
using fl::Slot;
using fl::SlotState;

// Indexed by slot number like a vector of Slot; a slot not read reads as Unreadable. Movable,
// not copyable: the scratch file and its window belong to one table.
class SlotTable {
public:
    // Listed records kept in memory before they move to the scratch file.
    static constexpr size_t kMemoryRecords = size_t{1} << 19;
    // Records in the scratch file's window: 1 MiB, the size of the pass's reads of the card,
    // so that the table's transfers add no more system calls per byte moved than the card's.
    static constexpr size_t kWindowRecords = size_t{1} << 16;

    // A table that keeps `memoryRecords` listed records in memory (0: the default, which is
    // kMemoryRecords unless a test changed it).
    explicit SlotTable(size_t memoryRecords = 0);
    SlotTable(SlotTable &&other) noexcept;
    SlotTable &operator=(SlotTable &&other) noexcept;
    ~SlotTable();

    // `count` slots, none read (what the table held before is dropped).
    void assign(uint32_t count);
    uint32_t size() const { return count_; }
    bool wasRead(uint32_t slot) const { return code(slot) != Code::NotRead; }
    // How many slots from `from` on (before `end`) in a row were read blank: a whole word of
    // codes at a time, so that a fresh card's map is counted without a look-up per slot.
    uint32_t blankRun(uint32_t from, uint32_t end) const;
    Slot operator[](uint32_t slot) const {
        bool outOfOrder = false;
        return at(slot, outOfOrder);
    }
    // The slot and, for a sound one, its out-of-order mark, in one look-up.
    Slot at(uint32_t slot, bool &outOfOrder) const {
        // The plan and the walks ask for every slot of a card, in slot order, several times
        // over: a listed slot in the scratch file's window is read from it here, the rest by
        // lookUp().
        if (slot - windowFirst_ < windowSize_ && code(slot) == Code::Listed) {
            const FileRecord &r = windowRecords_[slot - windowFirst_];
            if (r.state != 0 && r.state <= FileRecord::stateOf(SlotState::Unreadable)) {
                Slot s;
                s.state = static_cast<SlotState>(r.state - 1);
                s.nbytes = r.nbytes;
                s.timestamp = r.timestamp;
                outOfOrder = s.state == SlotState::Sound && r.outOfOrder != 0;
                return s;
            }
        }
        return lookUp(slot, outOfOrder);
    }
    // Records what a slot read holds; each slot is recorded once.
    void set(uint32_t slot, const Slot &s);
    // Records `count` slots from `first` on as read, each holding the blank `s`, a word of
    // codes at a time (a fresh card's pass records its pieces so). False, recording nothing,
    // where `s` is not blank or any of the slots was read before or lies beyond the table.
    bool setBlankRun(uint32_t first, uint32_t count, const Slot &s);
    // A sound entry of the current log stamped before its predecessor in the log's order (or
    // before the log's start): the plan marks it once it knows the order, so that any entry can
    // be asked about without keeping the log as a list. Only a slot recorded Sound is marked.
    void markOutOfOrder(uint32_t slot);
    bool outOfOrder(uint32_t slot) const;

    // Writes what the window changed back to the scratch file now: a scan does so when it ends,
    // so that a failure to write shows in the scan itself. False once the table failed.
    bool flush();

    // True once the records are in the scratch file.
    bool spilled() const { return spill_ != nullptr; }
    // A transfer on the scratch file failed: records were lost. problem() is one line naming
    // the file's directory and the system's reason.
    bool failed() const { return !problem_.empty(); }
    const std::string &problem() const { return problem_; }

private:
    // A blank block's fields read as all zero bits or all one bits, so only which of the two it
    // is needs keeping; any other slot is listed with its length and time.
    enum class Code : uint8_t { NotRead, BlankZeros, BlankOnes, Listed };
    struct Listed {
        uint32_t slot;
        uint32_t nbytes;
        myTime_t timestamp;
        SlotState state;
        bool outOfOrder;
    };
    // One slot's record in the scratch file, in host byte order (the file never leaves the
    // process). A hole of the sparse file reads as zeros: state 0 is a slot without a record.
    struct FileRecord {
        static constexpr uint8_t stateOf(SlotState s) { return static_cast<uint8_t>(s) + 1; }

        myTime_t timestamp = 0;
        uint32_t nbytes = 0;
        uint8_t state = 0;  // stateOf(SlotState)
        uint8_t outOfOrder = 0;
        uint8_t unused[2] = {};
    };
    class Spill;
    static constexpr unsigned kCodesPerWord = 32;

    Code code(uint32_t slot) const {
        if (slot >= count_) return Code::NotRead;
        const uint64_t word = codes_[slot / kCodesPerWord];
        return static_cast<Code>((word >> (2 * (slot % kCodesPerWord))) & 3u);
    }
    static Code codeOf(const Slot &s);
    void sortListed() const;
    // The listed record of `slot` in memory, or null.
    Listed *find(uint32_t slot) const;
    // The slot's record in the scratch file's window, or null once the file failed.
    FileRecord *record(uint32_t slot) const;
    Slot lookUp(uint32_t slot, bool &outOfOrder) const;
    // Writes a record into the scratch file's window.
    void store(uint32_t slot, SlotState state, uint32_t nbytes, myTime_t timestamp,
               bool outOfOrder);
    // Moves every listed record into a new scratch file; false where none could be made.
    bool spill();

    size_t memoryRecords_;
    uint32_t count_ = 0;
    std::vector<uint64_t> codes_;
    // The listed records while they are in memory, appended as read (room for memoryRecords_
    // of them, or a record a slot, is reserved at the first), and sorted by slot when first
    // searched out of order (a scan reads in slot order, a closed ring in two runs).
    mutable std::vector<Listed> listed_;
    mutable bool sorted_ = true;
    mutable size_t hint_ = 0;  // the listed record found last
    bool spillRefused_ = false;
    std::unique_ptr<Spill> spill_;
    mutable std::string problem_;
    // The scratch file's window as last moved, for at(): records of slots windowFirst_ on,
    // windowSize_ of them (0 while there is none, or once the table failed).
    mutable const FileRecord *windowRecords_ = nullptr;
    mutable uint64_t windowFirst_ = 0;
    mutable uint64_t windowSize_ = 0;
};

// For tests only: the memory limit of the tables made from now on, so that a scan of a small
// card can run through the scratch file; 0 restores kMemoryRecords.
void setSlotTableMemoryRecordsForTests(size_t records);
// For tests only: the scratch file's window of the tables spilled from now on (rounded up to a
// power of two), so that a small table moves it; 0 restores kWindowRecords.
void setSlotTableWindowRecordsForTests(size_t records);

}  // namespace flashlog

#endif  // FLASHLOG_SLOT_TABLE_H
