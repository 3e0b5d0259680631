// A scan run on a thread of its own that hands every block it reads to its caller as it goes:
// the payloads of a closed log come out of the scan's one pass, in the log's order, each block
// read once, while the caller takes them one at a time.
//
// The scan's thread copies what each read gives the caller (a sound entry's payload; the whole
// block for the hook that is shown every block) into a queue of a few MiB and reads on; the
// caller takes the queue's entries in order, each valid until its next call. A payload goes
// instead into a buffer the caller lent the stream where one is left, and that buffer is the
// caller's again with the entry: a caller that keeps the payload copies none. So the scan, the
// pass's own reading and checking threads (slot_pass.h) and the caller all work at once, and
// neither side waits for the other but where the queue runs full or empty. The hooks a caller
// gave the scan (each block read, progress) come through the queue too, so that they run on
// the caller's thread, in the order the scan met them. Memory: the queue, kQueueBytes (at
// least two blocks), whatever the card's size.
#ifndef FLASHLOG_SCAN_STREAM_H
#define FLASHLOG_SCAN_STREAM_H

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "device_file.h"
#include "log_scan.h"

namespace flashlog::detail {

class ScanStream {
public:
    enum class Kind {
        Seen,      // a slot the scan read in its order (an entry of a closed log)
        AreaRead,  // options.areaRead's call: block null and size 0 where the read failed
        Progress,  // options.progress's call
    };
    struct Event {
        Kind kind = Kind::Seen;
        uint32_t slot = 0;
        Slot s;
        // Seen: a sound slot's payload (s.nbytes bytes), else null; AreaRead: the block.
        // Valid until the next call of next().
        const unsigned char *block = nullptr;
        size_t size = 0;
        // Seen: the tag of the caller's buffer (lend()) the payload was copied into, which is
        // then the caller's again; null where it lies in the queue.
        void *tag = nullptr;
        uint64_t done = 0, total = 0;
    };

    // The bytes the queue holds at most, where a block is smaller.
    static constexpr size_t kQueueBytes = size_t{8} << 20;

    // Takes the card `file` holds open, whose facts `result` already holds (status Ok), and
    // the scan's options; start() begins the scan. AreaRead and Progress events come only
    // where the options have those hooks (which are then not called by the scan itself).
    ScanStream(fl::DeviceFile file, ScanResult result, const ScanOptions &options);
    // Ends a scan not finished: it stops at the next block it would hand over.
    ~ScanStream();
    ScanStream(const ScanStream &) = delete;
    ScanStream &operator=(const ScanStream &) = delete;

    // Starts the scan's thread; throws (std::system_error) where no thread can be had.
    void start();
    // The next event, the one before it given back; false once the scan has ended (a failure
    // of the scan, such as memory running out, is thrown here).
    bool next(Event &e);
    // Lends the stream a buffer of at least a payload's size (any thread): a sound entry's
    // payload is copied into a lent buffer, where one is left, instead of into the queue.
    void lend(unsigned char *buffer, void *tag);
    // The scan's result, once next() returned false.
    ScanResult &result() { return result_; }

private:
    struct Abandoned {};
    struct Queued {
        Event event;
        std::vector<unsigned char> bytes;
    };
    void run();
    // On the scan's thread: queues `e` with a copy of `n` bytes at `bytes`, waiting while the
    // queue is full.
    void post(Event e, const unsigned char *bytes, size_t n);

    fl::DeviceFile file_;
    ScanResult result_;
    ScanOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Queued> queue_;   // a ring: `queued_` entries from `head_`
    struct Lent {
        unsigned char *buffer;
        void *tag;
    };
    std::vector<Lent> lent_;      // lent buffers not yet used
    size_t head_ = 0;
    size_t queued_ = 0;           // the one the caller holds included
    bool held_ = false;           // the caller holds queue_[head_]
    bool scanWaits_ = false;      // the scan's thread waits for room
    bool callerWaits_ = false;    // the caller waits for an entry
    bool finished_ = false;       // the scan's thread has left the scan
    bool abandoned_ = false;      // the caller wants no more
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace flashlog::detail

#endif  // FLASHLOG_SCAN_STREAM_H
