// The scan on its own thread, meeting its caller at each block (see scan_stream.h).
#include "scan_stream.h"

#include "scan_internal.h"

namespace flashlog::detail {

ScanStream::ScanStream(fl::DeviceFile file, ScanResult result, const ScanOptions &options)
    : file_(std::move(file)), result_(std::move(result)), options_(options) {
    if (options_.areaRead)
        options_.areaRead = [this](uint32_t slot, const unsigned char *block, size_t size) {
            Event e;
            e.kind = Kind::AreaRead;
            e.slot = slot;
            e.block = block;
            e.size = size;
            post(e);
        };
    if (options_.progress)
        options_.progress = [this](uint64_t done, uint64_t total) {
            Event e;
            e.kind = Kind::Progress;
            e.done = done;
            e.total = total;
            post(e);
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
                   e.block = block;
                   e.size = s.nbytes;
                   post(e);
               });
    } catch (const Abandoned &) {
        // The caller ended the walk: the rest of the scan is not wanted.
    } catch (...) {
        failure_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void ScanStream::post(const Event &e) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (abandoned_) throw Abandoned{};
    event_ = e;
    full_ = true;
    changed_.notify_all();
    // The block lies in the pass's buffer: the scan reads on only once the caller is done.
    changed_.wait(lock, [this] { return !full_ || abandoned_; });
    if (abandoned_) throw Abandoned{};
}

bool ScanStream::next(Event &e) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        held_ = false;
        full_ = false;
        changed_.notify_all();
    }
    changed_.wait(lock, [this] { return full_ || finished_; });
    if (full_) {
        e = event_;
        held_ = true;
        return true;
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return false;
}

}  // namespace flashlog::detail
