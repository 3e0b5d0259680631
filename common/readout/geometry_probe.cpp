#include "geometry_probe.h"

#include <algorithm>
#include <vector>

#include "entry_core.h"
#include "geometry.h"
#include "record_codec.h"
#include "salvage_slot.h"

namespace flashlog {

namespace {

// Slot numbers to read in a log area of `slots` slots, without repeats.
std::vector<uint32_t> probedSlots(uint32_t slots) {
    std::vector<uint32_t> picked;
    const uint32_t head = kProbeSlotsPerSize / 2;
    for (uint32_t s = 0; s < head && s < slots; ++s) picked.push_back(s);
    for (uint32_t k = 1; k <= kProbeSlotsPerSize - head; ++k) {
        const auto s = static_cast<uint32_t>(uint64_t{slots} * k / (kProbeSlotsPerSize - head + 1));
        if (s < slots && std::find(picked.begin(), picked.end(), s) == picked.end())
            picked.push_back(s);
    }
    return picked;
}

// True when the trailer fields of `ldi` are the 32 bytes at the end of the block, in the order
// the derivation places them (reserved, length, time, CRC): what mayHoldEntry reads.
bool trailerAtBlockEnd(const logDevInfo_s &ldi) {
    const uint64_t reserved = uint64_t{ldi.bs} - FL_LE_TRAILER_SIZE;
    return ldi.bs >= FL_LE_TRAILER_SIZE && ldi.offset_reserved == reserved &&
           ldi.offset_nbytes == reserved + 16 && ldi.offset_timestamp == reserved + 20 &&
           ldi.offset_CRC == reserved + 28 && ldi.max_le_size == reserved;
}

// Reading a whole block of up to 16 MiB for every slot probed would read hundreds of MiB on a
// blank card; its trailer tells first whether it can be an entry at all: a length within the
// payload space, and not the trailer of a never-written slot (all 0x00 or all 0xFF: an entry's
// time and CRC are neither). Only then is the block read and checked. The trailer is read as
// one piece at the end of the block, which the geometry is checked to place it at.
bool mayHoldEntry(fl::DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot) {
    int64_t offset = 0;
    if (!trailerAtBlockEnd(ldi) || fl::entryOffset(ldi, slot, offset) != fl::OffsetStatus::Ok)
        return false;
    unsigned char trailer[FL_LE_TRAILER_SIZE];
    if (!dev.readAt(trailer, sizeof trailer, offset + ldi.offset_reserved)) return false;
    const unsigned char *timeAndCRC = trailer + (ldi.offset_timestamp - ldi.offset_reserved);
    const unsigned char *end = trailer + sizeof trailer;
    const bool blank = std::all_of(timeAndCRC, end,
                                   [&](unsigned char b) { return b == timeAndCRC[0]; }) &&
                       (timeAndCRC[0] == 0x00 || timeAndCRC[0] == 0xFF);
    const uint32_t length = fl::getU32(trailer + (ldi.offset_nbytes - ldi.offset_reserved));
    return !blank && length <= ldi.max_le_size;
}

}  // namespace

const char *derivedGeometry(uint64_t deviceSize, uint32_t blockSize, logDevInfo_s &ldi) {
    ldi = logDevInfo_s{};
    if (blockSize == 0 || deviceSize / blockSize >= (uint64_t{1} << 32))
        return "the disk would have 2^32 blocks or more";
    fillVarnelDeviceInfo(&ldi, deviceSize, blockSize);
    // A disk smaller than the two reserved regions leaves the slot count wrapped around.
    if (uint64_t{ldi.lh_blocks} + ldi.ah_blocks >= ldi.blocks_total)
        return "no room for an entry slot after the reserved regions";
    return fl::storedGeometryProblem(ldi);
}

ProbeOutcome probeBlockSize(fl::DeviceFile &dev, uint64_t deviceSize) {
    ProbeOutcome best;
    std::vector<unsigned char> block;
    for (uint64_t bs = kProbeSmallestBlock; bs <= kProbeLargestBlock; bs *= 2) {
        logDevInfo_s ldi{};
        if (derivedGeometry(deviceSize, static_cast<uint32_t>(bs), ldi) != nullptr) continue;
        uint32_t sound = 0;
        const auto slots = probedSlots(ldi.le_total);
        for (uint32_t s : slots)
            sound += mayHoldEntry(dev, ldi, s) &&
                     readSalvageSlot(dev, ldi, s, block).state == SalvageSlotState::Sound;
        if (sound == 0) continue;
        if (sound > best.soundSlots) {
            best = {true, ldi.bs, sound, static_cast<uint32_t>(slots.size()), 0};
        } else if (sound == best.soundSlots) {
            best.found = false;
            best.tiedWith = ldi.bs;
        }
    }
    return best;
}

}  // namespace flashlog
