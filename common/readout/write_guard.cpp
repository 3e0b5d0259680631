#include "write_guard.h"

#include <cstdint>

#include "geometry_check.h"

namespace flashlog {

namespace {

struct Region {
    uint64_t first;
    uint64_t blocks;
    uint64_t end() const { return first + blocks; }
};

bool overlap(Region a, Region b) {
    return a.first < b.end() && b.first < a.end();
}

}  // namespace

std::string writableGeometryProblem(const DeviceFacts &facts) {
    // The same comparison the readers make (geometry_check.h), with the fields it found.
    if (!facts.geometryDerived) {
        std::string why = "the stored geometry is not the one derived from its disk size and "
                          "block size (a damaged housekeeping record?)";
        for (const auto &d : facts.geometryDifferences) why += ": " + geometryDifferenceText(d);
        return why;
    }
    // The derived geometry lays the regions out in order; checked again, since a write through
    // a wrong one cannot be undone.
    const logDevInfo_s &g = facts.housekeeping.ldi;
    const Region lh{g.lh_startblock, g.lh_blocks};
    const Region ah{g.ah_startblock, g.ah_blocks};
    const Region log{g.log_startblock, g.le_total};
    if (lh.first != 0 || lh.blocks == 0 || ah.blocks == 0 || log.blocks == 0 || overlap(lh, ah) ||
        overlap(lh, log) || overlap(ah, log) || lh.end() > g.blocks_total ||
        ah.end() > g.blocks_total || log.end() > g.blocks_total)
        return "the regions of the stored geometry overlap or leave the disk";
    return "";
}

}  // namespace flashlog
