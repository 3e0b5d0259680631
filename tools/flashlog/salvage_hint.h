// The word of salvage that the plain commands still append to a refusal themselves, until each
// is built on the read-out library, whose refusal carries it as a finding.
#ifndef FLASHLOG_SALVAGE_HINT_H
#define FLASHLOG_SALVAGE_HINT_H

#include <string>

#include "log_scan.h"

namespace flashlog::cli {

// For a refusal of the plain commands: where the record is unusable (`status` NotFormatted or
// UnusableGeometry) and the card holds entry blocks, "; flashlog export DEVICE OUTFILE
// --salvage recovers ..." to append to the message; otherwise empty. A card that never held a
// log (every probed slot blank) gets no hint.
std::string salvageHint(const std::string &device, ReadStatus status);

}  // namespace flashlog::cli

#endif  // FLASHLOG_SALVAGE_HINT_H
