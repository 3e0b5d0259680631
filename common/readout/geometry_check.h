// The stored geometry checked against the one derived from its own disk and block size, before
// any slot is read. The housekeeping record has no checksum: one changed bit in a trailer offset
// would make every block read as damaged, or a blank slot read as sound (a CRC offset of 0 puts
// the checksum over no bytes). Every field but ds, bs and cur_le_pos follows from ds and bs (or
// is fixed by formatting), so a field that differs is damage: the read-out names it, reads the
// slots by the derived geometry, and never calls the log sound. The same check decides whether
// a command may write through the geometry (write_guard.h).
#ifndef FLASHLOG_GEOMETRY_CHECK_H
#define FLASHLOG_GEOMETRY_CHECK_H

#include <string>
#include <vector>

#include "flash_logger.h"
#include "geometry.h"

namespace flashlog {

struct StoredGeometryCheck {
    // Empty when the slots can be read by `readBy`; otherwise why not, one line, naming the
    // differing fields.
    std::string problem;
    // The geometry the slots are read by: derived from the stored ds and bs, the trailer's place
    // from bs alone. wrap_around_mode and cur_le_pos are kept as stored: they do not follow from
    // ds and bs (the opening's caller hands the mode in, and the writer obeyed it).
    logDevInfo_s readBy{};
    // The stored fields that differ from the derivation, in record order.
    std::vector<fl::GeometryDifference> differences;
};

StoredGeometryCheck checkStoredGeometry(const logDevInfo_s &stored);

// One difference in words: "stored geometry: offset_nbytes is 2032, derived from the disk size
// and block size: 4080".
std::string geometryDifferenceText(const fl::GeometryDifference &d);

}  // namespace flashlog

#endif  // FLASHLOG_GEOMETRY_CHECK_H
