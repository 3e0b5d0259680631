// Finding a card's geometry from the card itself, for salvage when its housekeeping record is
// unusable (a wrong magic number, a stored geometry that fails its checks). Every geometry the
// formatter makes is derived from two numbers, the disk size and the block size. The disk size
// is the device's; the block size is the one whose slot boundaries hold entry blocks with valid
// checksums. A block read at the wrong size has its trailer in the wrong place and its checksum
// over the wrong bytes, so a wrong size finds no sound entry (short of a 1 in 2^32 chance).
#ifndef FLASHLOG_GEOMETRY_PROBE_H
#define FLASHLOG_GEOMETRY_PROBE_H

#include <cstdint>
#include <string>

#include "device_file.h"
#include "flash_logger.h"

namespace flashlog {

// The block sizes tried: the powers of two from 512 bytes to 16 MiB.
constexpr uint32_t kProbeSmallestBlock = 512;
constexpr uint32_t kProbeLargestBlock = 16u << 20;
// Slots read for each size: the first few of the log area (where every log starts) and a few
// spread over it (a wrapped ring, a log whose first entries are damaged).
constexpr uint32_t kProbeSlotsPerSize = 8;

struct ProbeOutcome {
    bool found = false;
    uint32_t blockSize = 0;    // found: the size with the most sound entries in its probed slots
    uint32_t soundSlots = 0;   // found: how many of its probed slots hold sound entries
    uint32_t slotsProbed = 0;  // found: how many slots were read at that size
    // Not found: two sizes gave the same, nonzero, count (the card cannot tell them apart).
    uint32_t tiedWith = 0;
};

// The geometry the formatter derives for this disk and block size; nullptr when it can address
// a log area, else the reason.
const char *derivedGeometry(uint64_t deviceSize, uint32_t blockSize, logDevInfo_s &ldi);

// Tries every block size on `dev` of `deviceSize` bytes.
ProbeOutcome probeBlockSize(fl::DeviceFile &dev, uint64_t deviceSize);

}  // namespace flashlog

#endif  // FLASHLOG_GEOMETRY_PROBE_H
