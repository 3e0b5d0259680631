// The writeback of a file being written, started on a thread of its own.
//
// A staged export is synced before it is renamed into place, so its pages are sent to the disk
// while the card is still being read. Asking the kernel for that (sync_file_range) makes the
// caller do the file system's part of the writeback, allocating the blocks and building the
// requests, which on a card of large blocks costs a tenth of the export's time; here a thread
// of its own does it, and the writer goes on writing meanwhile. Only ever a hint: a failure
// is left to the sync to report.
#ifndef FLASHLOG_BACKGROUND_WRITEBACK_H
#define FLASHLOG_BACKGROUND_WRITEBACK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "device_file.h"

namespace flashlog {

class BackgroundWriteback {
public:
    // `file` must outlive this object, which is its only other user besides the writer.
    explicit BackgroundWriteback(fl::DeviceFile &file);
    // Waits for the writeback asked for to have been started, then ends the thread.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback &) = delete;
    BackgroundWriteback &operator=(const BackgroundWriteback &) = delete;

    // The file is written up to `end`: its writeback from where the last one ended is to start.
    void upTo(uint64_t end);

private:
    void run();

    fl::DeviceFile &file_;
    std::mutex mutex_;
    std::condition_variable asked_;
    uint64_t askedTo_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace flashlog

#endif  // FLASHLOG_BACKGROUND_WRITEBACK_H
