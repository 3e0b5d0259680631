// What a command that writes to a card (record, hours --set) checks before its first write.
//
// The module writes where the stored geometry says: entry n at log_startblock + n mod le_total,
// the history record at ah_startblock. A damaged record that still passes the readers' checks
// (log_startblock 0, an ah_startblock inside the log area) would make a write destroy the
// housekeeping record, the flight hours or entries. Writing is allowed only through the geometry
// derived from the record's own disk and block size, whose regions follow one another on the
// disk without overlap.
#ifndef FLASHLOG_WRITE_GUARD_H
#define FLASHLOG_WRITE_GUARD_H

#include <string>

#include "log_scan.h"

namespace flashlog {

// Empty when `facts` (status Ok) may be written through; otherwise why not, for a report.
std::string writableGeometryProblem(const DeviceFacts &facts);

}  // namespace flashlog

#endif  // FLASHLOG_WRITE_GUARD_H
