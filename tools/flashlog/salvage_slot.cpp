/*
 * Reads one slot for the salvage and sorts it into sound, blank or damaged. A slot whose offset or
 * read fails keeps the default state of SalvageSlot.
 */
#include "salvage_slot.h"

#include <algorithm>

#include "entry_core.h"

namespace flashlog {

namespace {

// Erased flash reads as 0xFF, a never-written image or a trimmed card as 0x00.
bool allOneByte(const std::vector<unsigned char> &block) {
    // front() needs a block of at least one byte.
    const unsigned char first = block.front();
    return (first == 0x00 || first == 0xFF) &&
           std::all_of(block.begin(), block.end(), [first](unsigned char b) { return b == first; });
}

}  // namespace

SalvageSlot readSalvageSlot(fl::DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot,
                            std::vector<unsigned char> &block) {
    SalvageSlot s;
    int64_t offset = 0;
    if (fl::entryOffset(ldi, slot, offset) != fl::OffsetStatus::Ok) return s;
    // The caller's buffer is reused from slot to slot and afterwards holds this slot's block.
    block.resize(ldi.bs);
    const fl::EntryRead read = fl::readEntryBlock(dev, ldi, offset, block.data());
    if (!read.transfer.complete) return s;
    // A matching checksum is not enough: the length must also fit max_le_size before it is passed
    // on.
    if (read.checksumMatches && read.storedLength <= ldi.max_le_size) {
        s.state = SalvageSlotState::Sound;
        s.length = read.storedLength;
        s.time = read.timestamp;
    } else {
        s.state = allOneByte(block) ? SalvageSlotState::Blank : SalvageSlotState::Damaged;
    }
    return s;
}

}  // namespace flashlog
