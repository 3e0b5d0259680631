#include "background_writeback.h"

namespace flashlog {

BackgroundWriteback::BackgroundWriteback(fl::DeviceFile &file)
    : file_(file), thread_([this] { run(); }) {}

BackgroundWriteback::~BackgroundWriteback() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    asked_.notify_one();
    thread_.join();
}

void BackgroundWriteback::upTo(uint64_t end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end <= askedTo_) return;
        askedTo_ = end;
    }
    asked_.notify_one();
}

void BackgroundWriteback::run() {
    uint64_t started = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        asked_.wait(lock, [&] { return stopping_ || askedTo_ > started; });
        // What was asked before the stop is still started: the sync after it then waits for
        // less, and a range asked for is never left out.
        if (askedTo_ > started) {
            const uint64_t from = started;
            started = askedTo_;
            lock.unlock();
            file_.startWriteback(static_cast<int64_t>(from), started - from);
            lock.lock();
            continue;
        }
        return;
    }
}

}  // namespace flashlog
