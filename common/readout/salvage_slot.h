// One entry slot read for salvage through the module's core, on the open device: sound (its
// checksum matches and its length field fits the payload space), blank (never written since
// the card was erased), damaged, or unreadable, by the read-out scan's rule. The geometry probe
// and the salvage pass share it, so that both call the same block an entry.
#ifndef FLASHLOG_SALVAGE_SLOT_H
#define FLASHLOG_SALVAGE_SLOT_H

#include <cstdint>
#include <vector>

#include "device_file.h"
#include "flash_logger.h"
#include "open_log_core.h"

namespace flashlog {

enum class SalvageSlotState { Sound, Blank, Damaged, Unreadable };

struct SalvageSlot {
    SalvageSlotState state = SalvageSlotState::Unreadable;
    uint32_t length = 0;  // Sound: the payload length
    myTime_t time = 0;    // Sound: the time of writing
};

// What the read-out's classification of a slot (read on its own or in a larger read) is to
// salvage.
SalvageSlot salvageSlotOf(const fl::Slot &read);

// Reads slot `slot` of the log area of `ldi` into `block` (resized to bs bytes). The geometry
// must have passed fl::entryLayoutProblem().
SalvageSlot readSalvageSlot(fl::DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot,
                            std::vector<unsigned char> &block);

}  // namespace flashlog

#endif  // FLASHLOG_SALVAGE_SLOT_H
