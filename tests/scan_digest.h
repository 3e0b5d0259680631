// What a scan found, as one text: every slot the table holds, every entry of the log, the
// counts and the findings. Two scans of one card that must agree compare their digests, and a
// difference shows as the first line that differs.
#ifndef FLASH_LOGGER_SCAN_DIGEST_H
#define FLASH_LOGGER_SCAN_DIGEST_H

#include <cstdint>
#include <sstream>
#include <string>

#include "log_scan.h"
#include "slot_pass.h"

namespace fltest {

inline std::string scanDigest(const flashlog::ScanResult &r) {
    std::ostringstream d;
    d << "status " << int(r.facts.status) << " " << r.facts.problem << "\n"
      << "state " << int(r.state) << " wrapped " << r.wrapped << " numbers known "
      << r.entryNumbersKnown << " damaged newest " << r.damagedNewest << "\n"
      << "ambiguous " << r.wrapAmbiguous << " " << int(r.ambiguity.kind) << " "
      << r.ambiguity.entries << " " << r.ambiguity.oldestSlot << " " << r.ambiguity.drops << "\n"
      << "doubtful " << r.doubtfulEnd << " " << r.doubtfulFrom << " " << r.doubtReason << "\n"
      << "contradiction " << r.countContradiction.entries << " "
      << r.countContradiction.firstSlot << "\n"
      << "outside " << r.outsideCounted << " " << r.olderEntries << " " << r.strayEntries << " "
      << r.damagedOutside << " beyond " << r.entriesBeyondArea << " " << r.entriesBeyondDevice
      << "\n"
      << "counts " << r.sound << " " << r.soundBytes << " " << r.checksumErrors << " "
      << r.neverWritten << " " << r.unreadable << " " << r.outOfOrder << " times "
      << r.firstTime << " " << r.lastTime << "\n"
      << "sound " << r.isSound() << " damage " << r.hasDamage() << "\n";
    for (const flashlog::LogEntry &e : r.entries())
        d << "entry " << e.entry << " slot " << e.slot << " " << int(e.state) << " "
          << e.outOfOrder << " " << e.nbytes << " " << e.timestamp << "\n";
    for (uint32_t s = 0; s < r.slots.size(); ++s) {
        if (!r.slots.wasRead(s)) continue;
        const flashlog::Slot slot = r.slots[s];
        d << "slot " << s << " " << int(slot.state) << " " << slot.nbytes << " "
          << slot.timestamp << "\n";
    }
    return d.str();
}

// Pieces of `slots` slots while it lives: a small card then passes through many pieces.
class PieceSlots {
public:
    explicit PieceSlots(uint32_t slots) { flashlog::detail::setPieceSlotsForTests(slots); }
    ~PieceSlots() { flashlog::detail::setPieceSlotsForTests(0); }
    PieceSlots(const PieceSlots &) = delete;
    PieceSlots &operator=(const PieceSlots &) = delete;
};

}  // namespace fltest

#endif  // FLASH_LOGGER_SCAN_DIGEST_H
