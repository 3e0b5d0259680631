#include "geometry_probe.h"

#include <algorithm>
#include <vector>

#include "entry_core.h"
#include "geometry.h"
#include "record_codec.h"
#include "salvage_slot.h"
#include "slot_pass.h"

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
// the derivation places them (reserved, length, time, CRC): what mayBeEntryTrailer reads.
bool trailerAtBlockEnd(const logDevInfo_s &ldi) {
    const uint64_t reserved = uint64_t{ldi.bs} - FL_LE_TRAILER_SIZE;
    return ldi.bs >= FL_LE_TRAILER_SIZE && ldi.offset_reserved == reserved &&
           ldi.offset_nbytes == reserved + 16 && ldi.offset_timestamp == reserved + 20 &&
           ldi.offset_CRC == reserved + 28 && ldi.max_le_size == reserved;
}

// Whether a trailer can be an entry's at all: a length within the payload space, and not the
// trailer of a never-written slot (all 0x00 or all 0xFF: an entry's time and CRC are neither).
bool mayBeEntryTrailer(const logDevInfo_s &ldi, const unsigned char *trailer) {
    const unsigned char *timeAndCRC = trailer + (ldi.offset_timestamp - ldi.offset_reserved);
    const unsigned char *end = trailer + FL_LE_TRAILER_SIZE;
    const bool blank = std::all_of(timeAndCRC, end,
                                   [&](unsigned char b) { return b == timeAndCRC[0]; }) &&
                       (timeAndCRC[0] == 0x00 || timeAndCRC[0] == 0xFF);
    const uint32_t length = fl::getU32(trailer + (ldi.offset_nbytes - ldi.offset_reserved));
    return !blank && length <= ldi.max_le_size;
}

// The device as the probe reads it: in pieces of kPieceBytes at multiples of kPieceBytes (the
// last one cut at the device's end), a few of them kept. Every block size up to 1 MiB puts its
// log area at 2 MiB, so the first slots of all of them lie in the same few pieces, and a slot
// spread over the area at the same fraction of it lies within two blocks of the others: the
// sixteen sizes' 128 slots come from a dozen reads. A block of 1 MiB or less never crosses a
// piece (its offset is a multiple of its size); a larger one is read whole, and only after the
// piece holding its trailer says that it may be an entry (a blank card of 16 MiB blocks would
// otherwise cost hundreds of MiB).
class ProbeReader {
public:
    ProbeReader(fl::DeviceFile &dev, uint64_t deviceSize) : dev_(dev), deviceSize_(deviceSize) {}

    // True when slot `slot` of the log area of `ldi` holds a sound entry.
    bool sound(const logDevInfo_s &ldi, uint32_t slot) {
        int64_t at = 0;
        if (!trailerAtBlockEnd(ldi) || fl::entryOffset(ldi, slot, at) != fl::OffsetStatus::Ok)
            return false;
        const auto offset = static_cast<uint64_t>(at);
        const uint64_t bs = ldi.bs;
        if (offset + bs > deviceSize_) return false;
        if (offset / detail::kPieceBytes == (offset + bs - 1) / detail::kPieceBytes) {
            const unsigned char *p = bytesAt(offset);
            if (p == nullptr) return soundReadAlone(ldi, slot);  // its piece failed to read
            return mayBeEntryTrailer(ldi, p + ldi.offset_reserved) && isSound(ldi, p);
        }
        const uint64_t trailer = offset + ldi.offset_reserved;
        const unsigned char *t = bytesAt(trailer);
        if (t != nullptr && trailer / detail::kPieceBytes ==
                                (trailer + FL_LE_TRAILER_SIZE - 1) / detail::kPieceBytes &&
            !mayBeEntryTrailer(ldi, t))
            return false;
        return soundReadAlone(ldi, slot);
    }

private:
    // Pieces kept: as many as a pass holds in flight.
    static constexpr size_t kKept = detail::kPiecesInFlight;
    struct Piece {
        uint64_t index = 0;
        uint64_t used = 0;  // when it was last asked for
        bool ok = false;
        std::vector<unsigned char> bytes;
    };

    static bool isSound(const logDevInfo_s &ldi, const unsigned char *block) {
        return salvageSlotOf(detail::classifyBlock(ldi, block)).state == SalvageSlotState::Sound;
    }

    // Where a piece could not be read, each block in it is read on its own, so that a failing
    // sector costs only its own block.
    bool soundReadAlone(const logDevInfo_s &ldi, uint32_t slot) {
        return readSalvageSlot(dev_, ldi, slot, block_).state == SalvageSlotState::Sound;
    }

    // The byte at `offset` in its piece, read if it is not kept; null where the read failed.
    const unsigned char *bytesAt(uint64_t offset) {
        const uint64_t index = offset / detail::kPieceBytes;
        Piece *p = nullptr;
        for (Piece &k : kept_)
            if (k.index == index) p = &k;
        if (p == nullptr) {
            if (kept_.size() < kKept) {
                p = &kept_.emplace_back();
            } else {
                p = &*std::min_element(kept_.begin(), kept_.end(), [](const Piece &a,
                                                                      const Piece &b) {
                    return a.used < b.used;
                });
            }
            const uint64_t start = index * detail::kPieceBytes;
            p->index = index;
            p->bytes.resize(static_cast<size_t>(
                std::min<uint64_t>(detail::kPieceBytes, deviceSize_ - start)));
            p->ok = dev_.readAt(p->bytes.data(), p->bytes.size(), static_cast<int64_t>(start));
        }
        p->used = ++clock_;
        return p->ok ? p->bytes.data() + (offset - index * detail::kPieceBytes) : nullptr;
    }

    fl::DeviceFile &dev_;
    uint64_t deviceSize_;
    std::vector<Piece> kept_;
    uint64_t clock_ = 0;
    std::vector<unsigned char> block_;
};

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
    ProbeReader reader(dev, deviceSize);
    for (uint64_t bs = kProbeSmallestBlock; bs <= kProbeLargestBlock; bs *= 2) {
        logDevInfo_s ldi{};
        if (derivedGeometry(deviceSize, static_cast<uint32_t>(bs), ldi) != nullptr) continue;
        uint32_t sound = 0;
        const auto slots = probedSlots(ldi.le_total);
        for (uint32_t s : slots) sound += reader.sound(ldi, s);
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
