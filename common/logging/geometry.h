// Checks on a geometry that the entry reader, the entry writer, the dump and the read-out tool
// share before they touch an entry block, and the copy and comparison of two geometries.
#ifndef FLASH_LOGGER_GEOMETRY_H
#define FLASH_LOGGER_GEOMETRY_H

#include <cstdint>
#include <vector>

#include "flash_logger.h"

namespace fl {

// A plain copy of a caller's (volatile) geometry. A caller's record could change under an
// operation; each operation works on one copy, so that what was checked is what is used.
logDevInfo_s snapshotOf(const logDevInfo &ldi);

// One field in which two geometries differ, by its name in the record, with both values.
struct GeometryDifference {
    const char *field;
    // The values as the record holds them: wrap_around_mode signed, the other 32-bit fields
    // unsigned (ds, the one wider field, differs only between geometries of two disks).
    int64_t stored;
    int64_t derived;
};

// The fields, in record order, in which `stored` differs from `derived`, but cur_le_pos, which
// the writer carries along and nothing reads. Compared with the geometry derived from its own
// ds and bs, a stored geometry can differ only in the fields derived from them (and in
// wrap_around_mode, which the derivation sets to 1): damage to ds or bs shows there too.
std::vector<GeometryDifference> geometryDifferences(const logDevInfo_s &stored,
                                                    const logDevInfo_s &derived);

// True when two geometries agree in every field but cur_le_pos: a stored geometry compared with
// the one derived from its ds and bs.
bool sameGeometry(const logDevInfo_s &a, const logDevInfo_s &b);

// nullptr when an entry block of this geometry can be handled without touching memory outside
// a bs-byte buffer: bs of at least 32, the payload before the reserved bytes, and the reserved
// bytes, length, timestamp and CRC inside the block. Otherwise the reason, for a report.
// A damaged housekeeping record can hand any geometry to the dump, so nothing is assumed.
const char *entryLayoutProblem(const logDevInfo &ldi);

// nullptr when a geometry read back from a device can be trusted to address its log area:
// the entry layout above, a block no larger than the disk, at least one entry slot, and a log
// area that lies on the disk the geometry describes (log_startblock + le_total within
// blocks_total, blocks_total * bs within ds). Otherwise the reason, for a report. A damaged
// record passes the magic number test with any geometry; without the last test a dump would
// walk millions of slots off the disk, failing one read after another for hours.
const char *storedGeometryProblem(const logDevInfo &ldi);

// The largest block size the read-out tool reads: one block buffer is held in memory, so a
// damaged record must not make it allocate gigabytes. mkflashlog refuses to make a card that
// nothing could read.
constexpr uint32_t kMaxReadableBlockSize = 256u << 20;

}  // namespace fl

#endif  // FLASH_LOGGER_GEOMETRY_H
