#include "salvage_slot.h"

#include "scan_internal.h"

namespace flashlog {

// The scan's rule for what a slot holds, so that salvage, the geometry probe and the read-out
// call the same block an entry (and the same block blank).
SalvageSlot salvageSlotOf(const Slot &read) {
    SalvageSlot s;
    switch (read.state) {
        case SlotState::Sound:
            s.state = SalvageSlotState::Sound;
            s.length = read.nbytes;
            s.time = read.timestamp;
            break;
        case SlotState::Blank: s.state = SalvageSlotState::Blank; break;
        case SlotState::Damaged: s.state = SalvageSlotState::Damaged; break;
        case SlotState::Unreadable: break;
    }
    return s;
}

SalvageSlot readSalvageSlot(fl::DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot,
                            std::vector<unsigned char> &block) {
    block.resize(ldi.bs);
    return salvageSlotOf(detail::readSlot(dev, ldi, slot, block));
}

}  // namespace flashlog
