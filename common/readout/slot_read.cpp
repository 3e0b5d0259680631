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
    if (fl::entryLayoutProblem(ldi_) == nullptr)
        pass_ = std::make_unique<SlotPass>(file, ldi_,
                                           withoutHoles(passOrder(r.facts, options.wholeArea), r.holes),
                                           checkingThreads(options.threads),
                                           options.readRetries);
}

bool SlotReader::takeFromPass(uint32_t slot, Slot &s, const unsigned char *&block) {
    if (!pass_) return false;
    uint32_t next = 0;
    if (pass_->peek(next) && next == slot) return pass_->next(next, s, block);
    // Out of the pass's order, or after it: the device is read here alone from now on.
    pass_.reset();
    return false;
}

bool SlotReader::readSlot(uint32_t slot, Slot &s, const unsigned char *&block) {
    // A slot the image's map marks not read is never read: the image's bytes there are not
    // the card's. It stays Unreadable in the table without a read.
    if (slot >= r_.slots.size() || r_.slots.wasRead(slot) || r_.holes.contains(slot)) return false;
    if (!takeFromPass(slot, s, block)) {
        s = readSlotRetrying(file_, ldi_, slot, block_, options_.readRetries);
        block = block_.data();
    }
    r_.slots.set(slot, s);
    if (options_.areaRead) {
        const bool read = s.state != SlotState::Unreadable;
        options_.areaRead(slot, read ? block : nullptr, read ? ldi_.bs : 0);
    }
    return true;
}

void SlotReader::read(uint32_t slot) {
    Slot s;
    const unsigned char *block = nullptr;
    if (!readSlot(slot, s, block)) return;
    if (seen_) seen_(slot, s, block);
    ++done_;
    if (options_.progress) options_.progress(done_ * ldi_.bs, total_ * ldi_.bs);
}

uint32_t SlotReader::readRun(uint32_t slot) {
    uint32_t next = 0;
    Slot s;
    const unsigned char *block = nullptr;
    const uint32_t n = pass_ && pass_->peek(next) && next == slot ? pass_->blankAhead(s, block) : 0;
    if (n < 2 || !r_.slots.setBlankRun(slot, n, s)) {
        read(slot);
        return 1;
    }
    pass_->skip(n);
    // Without hooks the run is handed over whole; they see each slot, as read() shows them.
    if (!options_.areaRead && !seen_ && !options_.progress) {
        done_ += n;
        return n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *b = block + size_t{i} * ldi_.bs;
        if (options_.areaRead) options_.areaRead(slot + i, b, ldi_.bs);
        if (seen_) seen_(slot + i, s, b);
        ++done_;
        if (options_.progress) options_.progress(done_ * ldi_.bs, total_ * ldi_.bs);
    }
    return n;
}

void SlotReader::look(uint32_t slot) {
    Slot s;
    const unsigned char *block = nullptr;
    readSlot(slot, s, block);
}

std::vector<SlotSpan> passOrder(const DeviceFacts &f, bool wholeArea) {
    const auto &lh = f.housekeeping;
    const uint64_t onDevice = f.slotsOnDevice;
    if (!f.closed || wholeArea) {
        if (onDevice == 0) return {};
        return {{0, static_cast<uint32_t>(onDevice)}};
    }
    const uint64_t total = lh.ldi.le_total;
    const uint64_t count = lh.nr_entries;
    if (total == 0) return {};
    // A wrapped ring's oldest surviving entry is count - le_total, in slot count mod le_total.
    const bool wrapped = count > total && lh.ldi.wrap_around_mode == 1;
    const uint64_t oldest = wrapped ? count % total : 0;
    const uint64_t listed = std::min(count, total);
    std::vector<SlotSpan> order;
    auto add = [&](uint64_t first, uint64_t end) {
        end = std::min(end, onDevice);
        if (first < end)
            order.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)});
    };
    add(oldest, oldest + (wrapped ? total - oldest : listed));
    if (wrapped) add(0, oldest);
    return order;
}

std::vector<SlotSpan> withoutHoles(const std::vector<SlotSpan> &order, const MapHoles &holes) {
    if (holes.empty()) return order;
    std::vector<SlotSpan> read;
    for (const SlotSpan &span : order)
        for (const MapHoles::Range &part : holes.readParts(span.first, span.count))
            read.push_back({part.first, part.count});
    return read;
}

bool isCandidate(const Slot &s, myTime_t start) {
    return fl::isOpenLogEntry(s, start);
}

bool isDamage(const Slot &s) {
    return fl::isLostSlot(s);
}

}  // namespace flashlog::detail
