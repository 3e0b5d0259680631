// The slots of the log area that an image's rescue map does not mark as read from the card.
//
// An image made from a failing card (by flashlog image or GNU ddrescue) holds, where a read of
// the card failed or was not tried yet, bytes that are not the card's (zeros, or whatever the
// file held before). A slot with any byte in such an area is "not read": the scan never reads
// it from the image, and it is never taken for a blank, damaged or sound slot, nor for the end
// of a log. The holes are kept as ranges of slots, so a map of a copy stopped half way costs a
// range, not a record per slot.
#ifndef FLASHLOG_MAP_HOLES_H
#define FLASHLOG_MAP_HOLES_H

#include <cstdint>
#include <optional>
#include <vector>

#include "flash_logger.h"
#include "rescue_map.h"

namespace flashlog {

class MapHoles {
public:
    struct Range {
        uint32_t first = 0;
        uint32_t count = 0;
        uint64_t end() const { return uint64_t{first} + count; }
    };

    MapHoles() = default;
    // The slots 0 .. slots-1 of the log area `ldi` places whose bytes are not all in areas
    // `map` marks finished.
    static MapHoles of(const RescueMap &map, const logDevInfo_s &ldi, uint32_t slots);

    bool empty() const { return ranges_.empty(); }
    // Asked of every row a walk makes: a card read without a map answers without a search.
    bool contains(uint32_t slot) const { return !ranges_.empty() && inHole(slot); }
    // Slots not read in all.
    uint64_t count() const;
    // The first slot not read at or after `slot`, if any.
    std::optional<uint32_t> firstFrom(uint64_t slot) const;
    // The parts of the slots [first, first + count) that are read, in order.
    std::vector<Range> readParts(uint32_t first, uint32_t count) const;
    const std::vector<Range> &ranges() const { return ranges_; }

private:
    bool inHole(uint32_t slot) const;

    std::vector<Range> ranges_;  // in order, neither overlapping nor touching
};

}  // namespace flashlog

#endif  // FLASHLOG_MAP_HOLES_H
