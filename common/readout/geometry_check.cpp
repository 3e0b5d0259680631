#include "geometry_check.h"

#include <cstring>

#include "geometry_probe.h"

namespace flashlog {

std::string geometryDifferenceText(const fl::GeometryDifference &d) {
    const std::string head = std::string("stored geometry: ") + d.field + " is " +
                             std::to_string(d.stored);
    if (std::strcmp(d.field, "wrap_around_mode") == 0)
        return head + ", formatting sets " + std::to_string(d.derived) +
               " (the log is read in the stored mode)";
    return head + ", derived from the disk size and block size: " + std::to_string(d.derived);
}

StoredGeometryCheck checkStoredGeometry(const logDevInfo_s &stored) {
    StoredGeometryCheck c;
    logDevInfo_s derived{};
    fillVarnelDeviceInfo(&derived, stored.ds, stored.bs);
    c.differences = fl::geometryDifferences(stored, derived);
    // A stored geometry that fails its own checks is refused as it is: a damaged ds or bs gives
    // a derivation as wrong as the record, and salvage finds the block size on the card instead.
    if (const char *why = fl::storedGeometryProblem(stored)) {
        c.problem = why;
    } else if (stored.bs > fl::kMaxReadableBlockSize) {
        c.problem = "geometry unusable: block size " + std::to_string(stored.bs) + " beyond " +
                    std::to_string(fl::kMaxReadableBlockSize) + " bytes";
    } else if (const char *none = derivedGeometry(stored.ds, stored.bs, c.readBy)) {
        c.problem = std::string("geometry unusable: the one derived from its disk size and block "
                                "size has no log area (") + none + ")";
    }
    if (!c.problem.empty()) {
        // One field is named with its values; many at once point at a damaged ds or bs, whose
        // derivation is then no better than the record, so they are only listed.
        if (c.differences.size() == 1) {
            c.problem += " (" + geometryDifferenceText(c.differences.front()) + ")";
        } else if (!c.differences.empty()) {
            std::string names;
            for (const auto &d : c.differences)
                names += (names.empty() ? "" : ", ") + std::string(d.field);
            c.problem += " (stored geometry: " + std::to_string(c.differences.size()) +
                         " fields differ from those derived from its disk size " +
                         std::to_string(stored.ds) + " and block size " +
                         std::to_string(stored.bs) + ": " + names + ")";
        }
        c.readBy = logDevInfo_s{};
        return c;
    }
    c.readBy.wrap_around_mode = stored.wrap_around_mode;
    c.readBy.cur_le_pos = stored.cur_le_pos;
    return c;
}

}  // namespace flashlog
