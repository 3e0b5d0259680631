// The tests' one fault injector: fault injection and write recording through the device access
// layer's system call table. No test changes fl::sysCalls() in any other way.
//
// An Injector replaces the entries of fl::sysCalls() with wrappers for as long as it lives, and
// puts the real table back when it goes, on every path. The wrappers pass every call on to the
// real one, and on the way they
//   - log each call: its kind and the path of the file the descriptor belongs to, so a test can
//     tell the device from the dump's output file and count the calls an operation makes;
//   - optionally record every pwrite (path, offset, bytes), in order, for power-loss replay
//     (a pwritev counts, strikes and records as the pwrite of its pieces gathered);
//   - at chosen calls make them fail with an errno, or move only part of their count;
//   - optionally stand in a fixed clock for time().
// sync() is counted but not passed on: image files need no system-wide flush, and a real one
// costs seconds on a busy machine.
#ifndef FLASH_LOGGER_FAULT_SUPPORT_H
#define FLASH_LOGGER_FAULT_SUPPORT_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace flfault {

using fltest::Bytes;

// The small device both sweeps run on: 4 MiB in 4096-byte blocks gives 512 entry slots after the
// two reserved regions, and a whole image costs a few milliseconds to compare or restore.
constexpr uint64_t kDiskSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;

enum class Call { Open, Pread, Pwrite, Fsync, Sync, Close, Fcntl, Fstatx, Stat };
constexpr int kCallKinds = 9;
const char *callName(Call kind);
// The calls that belong to opening a file: the open itself, and the statx, fcntl and stat with
// which the device layer checks the node and keeps the descriptor above 2. A fault in any of them
// is a failed open to the operation.
bool partOfOpening(Call kind);

// What a fault does to the call it hits.
enum class Effect {
    Fail,     // returns -1 with `error` (a failing close still closes: Linux frees the descriptor)
    Half,     // pread/pwrite move half their count (at least 1 byte)
    OneByte,  // pread/pwrite move 1 byte
    Nothing,  // pread/pwrite return 0: the end of the device, or a write that makes no progress
    Part,     // pread/pwrite move at most `bytes`
};

struct Fault {
    Fault(int position_, std::optional<Call> kind_, Effect effect_ = Effect::Fail, int error_ = 0)
        : position(position_), kind(kind_), effect(effect_), error(error_) {}
    // Effect::Part with at most `count` bytes moved.
    static Fault part(int position, Call kind, size_t count) {
        Fault f(position, kind, Effect::Part);
        f.bytes = count;
        return f;
    }
    Fault &atOffset(int64_t at) {
        offset = at;
        return *this;
    }
    Fault &andEveryLater() {
        andLater = true;
        return *this;
    }

    int position;               // 1-based: the position-th call of `kind`, or of any kind
    std::optional<Call> kind;   // empty: counted over every call
    Effect effect = Effect::Fail;
    int error = 0;              // errno for Effect::Fail
    size_t bytes = 0;           // for Effect::Part
    // When set, only calls at this file offset count towards `position`: a pwrite that starts
    // there, a pread whose bytes cover it (a read of many blocks fails where one of them does).
    std::optional<int64_t> offset;
    bool andLater = false;      // every later call that counts is struck too
};
std::string describe(const Fault &fault);

struct CallRecord {
    Call kind;
    std::string path;  // the file the call went to ("" for sync, or an open that failed)
    int flags = 0;     // an open's flags; the parts of a file's status a statx asked for
    size_t bytes = 0;  // a pread's or pwrite's count, as asked
};

struct WriteRecord {
    std::string path;
    int64_t offset;
    Bytes bytes;
};

class Injector {
public:
    Injector();
    ~Injector();
    Injector(const Injector &) = delete;
    Injector &operator=(const Injector &) = delete;

    // Arms `fault` alone; add() arms one more beside those armed. Each strikes on its own,
    // counting the calls from when it was armed.
    void arm(const Fault &fault);
    void add(const Fault &fault);
    void disarm() { faults_.clear(); }
    bool fired() const { return fired_; }
    void recordWrites(bool on) { recording_ = on; }
    // time() returns `now` from here on.
    void fixClock(time_t now);

    // Forgets the calls, the writes and the fault.
    void clear();
    const std::vector<CallRecord> &calls() const { return calls_; }
    const std::vector<WriteRecord> &writes() const { return writes_; }
    int count(Call kind) const;

    // Used by the wrappers.
    // They may be called from several threads at once (the read-out reads on its own thread
    // while the caller writes its output): each takes the injector's lock.
    // Logs nothing; the armed fault that strikes this call (moving `count` bytes at file offset
    // `offset`), or null.
    const Fault *hit(Call kind, int64_t offset = -1, size_t count = 0);
    time_t clock() const { return clock_; }
    void log(Call kind, int fd, size_t bytes = 0, int flags = 0);
    void logOpen(int fd, const std::string &path, int flags);
    // A descriptor duplicated from `from` belongs to the same file.
    void logDuplicate(int from, int to);
    void logStat(const std::string &path);
    void logWrite(int fd, int64_t offset, const void *bytes, size_t count);

private:
    struct Armed {
        Fault fault;
        int seen = 0;  // the calls counted towards its position so far
        bool done = false;
    };
    std::vector<Armed> faults_;
    bool fired_ = false;
    bool recording_ = false;
    time_t clock_ = 0;
    std::vector<CallRecord> calls_;
    std::vector<WriteRecord> writes_;
    std::map<int, std::string> paths_;
    std::mutex mutex_;
};

using fltest::openDescriptors;

// A byte range [begin, end) of an image.
struct Range {
    uint64_t begin;
    uint64_t end;
};
// The `n` bytes of `b` from `at`.
Bytes slice(const Bytes &b, uint64_t at, size_t n);
// Calls `span(begin, end)` for every run of bytes in which `a` and `b` differ (a size
// difference counts as one run at the end).
void forEachDifference(const Bytes &a, const Bytes &b,
                       const std::function<void(uint64_t, uint64_t)> &span);
// The first offset at which `a` and `b` differ outside `owned`, or -1.
int64_t firstDifferenceOutside(const Bytes &a, const Bytes &b, const std::vector<Range> &owned);
bool inside(const std::vector<Range> &owned, uint64_t offset, uint64_t count);

// The image with every field that holds a time of writing cleared: the housekeeping record's
// start and end time, the aircraft history timestamp, and the timestamp and CRC of each entry
// block whose CRC is sound (a broken block keeps its bytes, so it still shows as a difference).
// Two runs of the same operation a second apart then give equal images.
Bytes withoutTimes(const logDevInfo_s &ldi, Bytes image);

// The texts the message reporter writes for an error or a warning.
std::string errorReport(const std::string &label, const std::string &message);
std::string warningReport(const std::string &label, const std::string &message);
// Empty when every text of `expected` occurs in `out`, in this order; otherwise what is missing.
std::string missingInOrder(const std::string &out, const std::vector<std::string> &expected);
// `out` with every run of nine or more digits (a time in seconds) replaced by "T".
std::string withoutLongNumbers(const std::string &out);

// The bytes a read-out read of `image` after its first read (the housekeeping record), in
// blocks of `blockSize`: the blocks of the log area it read, which come in large pieces, so it
// is the bytes that tell how often each block was read, not the calls.
uint64_t slotBlocksRead(const Injector &calls, const std::string &image, uint32_t blockSize);

}  // namespace flfault

#endif  // FLASH_LOGGER_FAULT_SUPPORT_H
