// What one slot holds, read on the open device, and the reader that records each slot once.
// The rules for a sound, damaged, blank or unreadable slot and for an entry of an open log are
// the module core's (open_log_core.h), which a recorder resuming its log decides by too.
#include <cstring>

#include "open_log_core.h"
#include "scan_internal.h"

namespace flashlog::detail {

std::string systemText(int error, const char *early) {
    return error != 0 ? std::strerror(error) : early;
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
    return fl::isOpenLogEntry(s, start);
}

bool isDamage(const Slot &s) {
    return fl::isLostSlot(s);
}

}  // namespace flashlog::detail
