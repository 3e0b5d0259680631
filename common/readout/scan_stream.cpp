// The scan on its own thread, its reads queued for the caller (see scan_stream.h).
#include "scan_stream.h"

#include <algorithm>
#include <cstring>

#include "scan_internal.h"

namespace flashlog::detail {

ScanStream::ScanStream(fl::DeviceFile file, ScanResult result, const ScanOptions &options)
    : file_(std::move(file)), result_(std::move(result)), options_(options) {
    const size_t bs = std::max<size_t>(result_.facts.housekeeping.ldi.bs, 1);
    // Enough entries for kQueueBytes of blocks, at least two; small blocks need no more than
    // a few thousand to keep both sides busy.
    queue_.resize(std::clamp<size_t>(kQueueBytes / bs, 2, 4096));
    if (options_.areaRead)
        options_.areaRead = [this](uint32_t slot, const unsigned char *block, size_t size) {
            Event e;
            e.kind = Kind::AreaRead;
            e.slot = slot;
            e.size = size;
            post(e, block, block != nullptr ? size : 0);
        };
    if (options_.progress)
        options_.progress = [this](uint64_t done, uint64_t total) {
            Event e;
            e.kind = Kind::Progress;
            e.done = done;
            e.total = total;
            post(e, nullptr, 0);
        };
}

ScanStream::~ScanStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ScanStream::start() { thread_ = std::thread([this] { run(); }); }

void ScanStream::run() {
    try {
        scanOn(result_, file_, options_,
               [this](uint32_t slot, const Slot &s, const unsigned char *block) {
                   Event e;
                   e.slot = slot;
                   e.s = s;
                   const bool sound = s.state == SlotState::Sound;
                   e.size = sound ? s.nbytes : 0;
                   // Only a sound entry's payload is handed out; the payload fills the block
                   // from its first byte.
                   post(e, sound ? block : nullptr, e.size);
               });
    } catch (const Abandoned &) {
        // The caller ended the walk: the rest of the scan is not wanted.
    } catch (...) {
        failure_ = std::current_exception();
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        wake = callerWaits_;
    }
    if (wake) changed_.notify_all();
}

void ScanStream::lend(unsigned char *buffer, void *tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    lent_.push_back({buffer, tag});
}

void ScanStream::post(Event e, const unsigned char *bytes, size_t n) {
    size_t at = 0;
    Lent into{nullptr, nullptr};
    {
        std::unique_lock<std::mutex> lock(mutex_);
        scanWaits_ = true;
        changed_.wait(lock, [this] { return queued_ < queue_.size() || abandoned_; });
        scanWaits_ = false;
        if (abandoned_) throw Abandoned{};
        at = (head_ + queued_) % queue_.size();
        if (e.kind == Kind::Seen && bytes != nullptr && n > 0 && !lent_.empty()) {
            into = lent_.back();
            lent_.pop_back();
        }
    }
    // The entry (and the lent buffer taken) is the scan's until it is counted in: the caller
    // never looks at it before.
    Queued &q = queue_[at];
    if (into.buffer != nullptr) {
        std::memcpy(into.buffer, bytes, n);
        e.block = into.buffer;
        e.tag = into.tag;
    } else {
        q.bytes.assign(bytes, bytes + n);
        e.block = bytes != nullptr ? q.bytes.data() : nullptr;
    }
    q.event = e;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++queued_;
        wake = callerWaits_;
    }
    if (wake) changed_.notify_all();
}

bool ScanStream::next(Event &e) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        held_ = false;
        head_ = (head_ + 1) % queue_.size();
        --queued_;
        if (scanWaits_) changed_.notify_all();
    }
    callerWaits_ = true;
    changed_.wait(lock, [this] { return queued_ > 0 || finished_; });
    callerWaits_ = false;
    if (queued_ > 0) {
        e = queue_[head_].event;
        held_ = true;
        return true;
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return false;
}

}  // namespace flashlog::detail
