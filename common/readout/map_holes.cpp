/*
 * Turns the unfinished areas of a rescue map into ranges of slots and answers questions about them
 * by binary search. of() builds the ranges once and the other methods only read them. inHole() and
 * readParts() rest on firstFrom(), whose search needs the ranges in ascending order.
 */
#include "map_holes.h"

#include <algorithm>

namespace flashlog {

MapHoles MapHoles::of(const RescueMap &map, const logDevInfo_s &ldi, uint32_t slots) {
    MapHoles h;
    const uint64_t bs = ldi.bs;
    if (bs == 0 || slots == 0) return h;
    const uint64_t areaStart = uint64_t{ldi.log_startblock} * bs;
    const uint64_t areaEnd = areaStart + uint64_t{slots} * bs;
    // Compares with the last range only, so areas must arrive in ascending order.
    const auto add = [&](uint64_t from, uint64_t to) {  // bytes [from, to) not finished
        from = std::max(from, areaStart);
        to = std::min(to, areaEnd);
        if (from >= to) return;
        const auto first = static_cast<uint32_t>((from - areaStart) / bs);
        // `to` is exclusive, hence the - 1: with bs 512, bytes [500, 1024) of the area touch slots
        // 0 and 1, not 2.
        const auto last = static_cast<uint32_t>((to - 1 - areaStart) / bs);
        // Two unfinished areas may share a slot (a finished one between them inside it).
        if (!h.ranges_.empty() && h.ranges_.back().end() >= first) {
            Range &r = h.ranges_.back();
            r.count = std::max(r.count, last - r.first + 1);
        } else {
            h.ranges_.push_back({first, last - first + 1});
        }
    };
    for (const RescueMapBlock &b : map.blocks())
        if (b.status != kMapFinished) add(b.pos, b.end());
    add(map.end(), areaEnd);  // past the map: never read
    return h;
}

bool MapHoles::inHole(uint32_t slot) const {
    const std::optional<uint32_t> f = firstFrom(slot);
    return f && *f == slot;
}

uint64_t MapHoles::count() const {
    uint64_t n = 0;
    for (const Range &r : ranges_) n += r.count;
    return n;
}

std::optional<uint32_t> MapHoles::firstFrom(uint64_t slot) const {
    // The first range that ends after `slot`.
    const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), slot,
                                     [](uint64_t s, const Range &r) { return s < r.end(); });
    if (it == ranges_.end()) return std::nullopt;
    // With a range of slots 4 to 6, slot 5 gives 5 and slot 1 gives 4.
    return static_cast<uint32_t>(std::max<uint64_t>(slot, it->first));
}

// With slots 3 and 4 unread, readParts(0, 8) gives {0, 3} and {5, 3}.
std::vector<MapHoles::Range> MapHoles::readParts(uint32_t first, uint32_t count) const {
    std::vector<Range> parts;
    const uint64_t end = uint64_t{first} + count;
    uint64_t at = first;
    while (at < end) {
        const std::optional<uint32_t> hole = firstFrom(at);
        const uint64_t stop = hole ? std::min<uint64_t>(*hole, end) : end;
        if (stop > at)
            parts.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at)});
        if (!hole || *hole >= end) break;
        // Past the hole that holds *hole.
        const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uint64_t{*hole},
                                         [](uint64_t s, const Range &r) { return s < r.end(); });
        // `it` is valid here, since firstFrom() found *hole inside a range.
        at = it->end();
    }
    return parts;
}

}  // namespace flashlog
