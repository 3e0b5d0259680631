// What one slot holds, read on the open device: the rule for a sound, damaged, blank or
// unreadable slot, and for an entry of an open log.
#include <algorithm>
#include <cstring>

#include "entry_core.h"
#include "geometry.h"
#include "scan_internal.h"

namespace flashlog::detail {

namespace {

// Erased flash reads as 0xFF, a never-written image or a trimmed card as 0x00.
bool isBlank(const std::vector<unsigned char> &block) {
    const unsigned char first = block.front();
    if (first != 0x00 && first != 0xFF) return false;
    // Every byte equals its successor: one memcmp, at memory speed (a fresh card is all blank).
    return std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0;
}

}  // namespace

std::string systemText(int error, const char *early) {
    return error != 0 ? std::strerror(error) : early;
}

Slot readSlot(fl::DeviceFile &file, const logDevInfo_s &ldi, uint32_t slot,
              std::vector<unsigned char> &block) {
    Slot s;
    int64_t offset = 0;
    if (fl::entryLayoutProblem(ldi) != nullptr ||
        fl::entryOffset(ldi, slot, offset) != fl::OffsetStatus::Ok)
        return s;  // Unreadable
    const fl::EntryRead r = fl::readEntryBlock(file, ldi, offset, block.data());
    if (!r.transfer.complete) return s;
    // The stored length, not clamped: it tells whether the block is sane.
    s.nbytes = r.storedLength;
    s.timestamp = r.timestamp;
    if (r.checksumMatches)
        s.state = s.nbytes <= ldi.max_le_size ? SlotState::Sound : SlotState::Damaged;
    else
        s.state = isBlank(block) ? SlotState::Blank : SlotState::Damaged;
    return s;
}

SlotReader::SlotReader(fl::DeviceFile &file, ScanResult &r, const ScanOptions &options,
                       uint64_t total, Seen seen)
    : file_(file),
      r_(r),
      options_(options),
      total_(total),
      seen_(std::move(seen)),
      block_(r.facts.housekeeping.ldi.bs) {
    ldi_ = r.facts.housekeeping.ldi;
}

bool SlotReader::readSlot(uint32_t slot, Slot &s) {
    if (slot >= r_.slots.size() || r_.slots.wasRead(slot)) return false;
    s = detail::readSlot(file_, ldi_, slot, block_);
    r_.slots.set(slot, s);
    return true;
}

void SlotReader::read(uint32_t slot) {
    Slot s;
    if (!readSlot(slot, s)) return;
    if (seen_) seen_(slot, s, block_.data());
    ++done_;
    if (options_.progress) options_.progress(done_ * ldi_.bs, total_ * ldi_.bs);
}

void SlotReader::look(uint32_t slot) {
    Slot s;
    readSlot(slot, s);
}

bool isCandidate(const Slot &s, myTime_t start) {
    return s.state == SlotState::Sound && s.timestamp >= start;
}

bool isDamage(const Slot &s) {
    return s.state == SlotState::Damaged || s.state == SlotState::Unreadable;
}

}  // namespace flashlog::detail
