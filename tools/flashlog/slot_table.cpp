/*
 * Keeps a 2-bit code per slot, packed 32 to a word, and a list per state for slots whose fields
 * the code cannot express. set() writes both; operator[] reads the code first and searches the
 * lists only for a listed slot. Lists are sorted lazily, on the first search that needs it.
 */
#include "slot_table.h"

#include <algorithm>

namespace flashlog {

namespace {

constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
constexpr myTime_t kAllOnesTime = static_cast<myTime_t>(~uint64_t{0});

}  // namespace

void SlotTable::assign(uint32_t count) {
    count_ = count;
    // Rounds up to whole words, in 64 bits so that a count near the 32-bit limit cannot wrap: 33
    // slots take 2 words. Zero is the code for NotRead.
    codes_.assign((uint64_t{count} + kCodesPerWord - 1) / kCodesPerWord, 0);
    for (List &l : lists_) l = List{};
}

SlotTable::Code SlotTable::code(uint32_t slot) const {
    if (slot >= count_) return Code::NotRead;
    const uint64_t word = codes_[slot / kCodesPerWord];
    // Slot 70 is in word 2, at bits 12 and 13.
    return static_cast<Code>((word >> (2 * (slot % kCodesPerWord))) & 3u);
}

// Sorts even on behalf of const callers, hence the mutable lists. The pointer holds only until the
// next set() or sort.
SlotTable::Listed *SlotTable::find(SlotState state, uint32_t slot) const {
    List &l = lists_[static_cast<size_t>(state)];
    if (l.items.empty()) return nullptr;
    // Tested before sorting, so asking about each slot right after recording it does not sort the
    // list every time.
    if (l.items.back().slot == slot) return &l.items.back();  // the slot just read
    if (!l.sorted) {
        std::sort(l.items.begin(), l.items.end(),
                  [](const Listed &a, const Listed &b) { return a.slot < b.slot; });
        l.sorted = true;
    }
    const auto it = std::lower_bound(l.items.begin(), l.items.end(), slot,
                                     [](const Listed &a, uint32_t s) { return a.slot < s; });
    return it != l.items.end() && it->slot == slot ? &*it : nullptr;
}

Slot SlotTable::operator[](uint32_t slot) const {
    Slot s;
    switch (code(slot)) {
        case Code::NotRead: return s;  // Unreadable
        case Code::BlankZeros: s.state = SlotState::Blank; return s;
        case Code::BlankOnes:
            s.state = SlotState::Blank;
            s.nbytes = kAllOnes32;
            s.timestamp = kAllOnesTime;
            return s;
        case Code::Listed: break;
    }
    for (const SlotState state : {SlotState::Sound, SlotState::Damaged, SlotState::Unreadable,
                                  SlotState::Blank})
        if (const Listed *l = find(state, slot)) {
            s.state = state;
            s.nbytes = l->nbytes;
            s.timestamp = l->timestamp;
            return s;
        }
    return s;
}

void SlotTable::set(uint32_t slot, const Slot &s) {
    if (slot >= count_ || wasRead(slot)) return;
    Code c = Code::Listed;
    // A blank slot with any other field values stays Listed, so its fields are not lost.
    if (s.state == SlotState::Blank && s.nbytes == 0 && s.timestamp == 0) c = Code::BlankZeros;
    if (s.state == SlotState::Blank && s.nbytes == kAllOnes32 && s.timestamp == kAllOnesTime)
        c = Code::BlankOnes;
    if (c == Code::Listed) {
        List &l = lists_[static_cast<size_t>(s.state)];
        if (!l.items.empty() && l.items.back().slot > slot) l.sorted = false;
        l.items.push_back({slot, s.nbytes, s.timestamp, false});
    }
    // OR is enough because the slot's two bits are still zero: set() returns early for a slot
    // already read.
    codes_[slot / kCodesPerWord] |= uint64_t{static_cast<uint8_t>(c)}
                                    << (2 * (slot % kCodesPerWord));
}

void SlotTable::markOutOfOrder(uint32_t slot) {
    if (code(slot) != Code::Listed) return;
    if (Listed *l = find(SlotState::Sound, slot)) l->outOfOrder = true;
}

bool SlotTable::outOfOrder(uint32_t slot) const {
    if (code(slot) != Code::Listed) return false;
    const Listed *l = find(SlotState::Sound, slot);
    return l != nullptr && l->outOfOrder;
}

}  // namespace flashlog
