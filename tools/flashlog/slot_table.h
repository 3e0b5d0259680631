// What each slot of the log area holds, as a scan read it, in little memory: 2 bits per slot,
// and 16 bytes only for a slot whose content is more than a blank block (a sound or damaged
// entry, a failed read). A freshly formatted card of 134 million 512-byte slots costs 32 MiB.
#ifndef FLASHLOG_SLOT_TABLE_H
#define FLASHLOG_SLOT_TABLE_H

#include <cstdint>
#include <vector>

#include "flash_logger.h"

namespace flashlog {

// What one device block holds when read as an entry slot.
enum class SlotState : uint8_t {
    Sound,       // checksum correct and length field within max_le_size
    Damaged,     // checksum wrong (or a length field beyond max_le_size), and not blank
    Blank,       // every byte 0x00 or every byte 0xFF: never written since the card was erased
    Unreadable,  // the read failed, or the slot lies beyond the end of the device
};

struct Slot {
    SlotState state = SlotState::Unreadable;
    uint32_t nbytes = 0;     // length field as stored (Sound: the payload length)
    myTime_t timestamp = 0;  // timestamp as stored (meaningful for Sound and Damaged)
};

// Indexed by slot number like a vector of Slot; a slot not read reads as Unreadable.
class SlotTable {
public:
    // `count` slots, none read.
    void assign(uint32_t count);
    uint32_t size() const { return count_; }
    bool wasRead(uint32_t slot) const { return code(slot) != Code::NotRead; }
    Slot operator[](uint32_t slot) const;
    // Records what a slot read holds; each slot is recorded once.
    void set(uint32_t slot, const Slot &s);
    // A sound entry of the current log stamped before its predecessor in the log's order (or
    // before the log's start): the plan marks it once it knows the order, so that any entry can
    // be asked about without keeping the log as a list. Only a slot recorded Sound is marked.
    void markOutOfOrder(uint32_t slot);
    bool outOfOrder(uint32_t slot) const;

private:
    // A blank block's fields read as all zero bits or all one bits, so only which of the two it
    // is needs keeping; any other slot is listed with its length and time.
    enum class Code : uint8_t { NotRead, BlankZeros, BlankOnes, Listed };
    struct Listed {
        uint32_t slot;
        uint32_t nbytes;
        myTime_t timestamp;
        bool outOfOrder = false;
    };
    // The listed slots of one state, appended as read and sorted by slot when first searched
    // out of order (a scan reads in slot order, a closed ring in two runs).
    struct List {
        std::vector<Listed> items;
        bool sorted = true;
    };
    static constexpr unsigned kCodesPerWord = 32;

    Code code(uint32_t slot) const;
    Listed *find(SlotState state, uint32_t slot) const;

    uint32_t count_ = 0;
    std::vector<uint64_t> codes_;
    mutable List lists_[4];  // by SlotState
};

}  // namespace flashlog

#endif  // FLASHLOG_SLOT_TABLE_H
