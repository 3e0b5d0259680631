// A scan run on a thread of its own that hands every block it reads to its caller before it
// reads on: the payloads of a closed log come out of the scan's one pass, in the log's order,
// each block read once, while the caller takes them one at a time.
//
// The scan's thread and the caller's meet at each block: the scan posts what it read (the
// slot as checked, its bytes in the pass's buffer) and waits until the caller asks for the next
// one, so the bytes stay where the pass read them, uncopied, for as long as the caller looks at
// them. The pass itself reads ahead on its own threads meanwhile (slot_pass.h). The hooks a
// caller gave the scan (each block read, progress) are handed over the same way, so that they
// run on the caller's thread, in the order the scan met them.
#ifndef FLASHLOG_SCAN_STREAM_H
#define FLASHLOG_SCAN_STREAM_H

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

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
        const unsigned char *block = nullptr;  // valid until the next call of next()
        size_t size = 0;
        uint64_t done = 0, total = 0;
    };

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
    // The scan's result, once next() returned false.
    ScanResult &result() { return result_; }

private:
    struct Abandoned {};
    void run();
    // On the scan's thread: hands `e` over and waits until the caller gives it back.
    void post(const Event &e);

    fl::DeviceFile file_;
    ScanResult result_;
    ScanOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Event event_;
    bool full_ = false;       // event_ is posted and not yet given back
    bool held_ = false;       // the caller has it
    bool finished_ = false;   // the scan's thread has left the scan
    bool abandoned_ = false;  // the caller wants no more
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace flashlog::detail

#endif  // FLASHLOG_SCAN_STREAM_H
