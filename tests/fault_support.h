// Fault injection and write recording through the device access layer's system call table.
//
// An Injector replaces the entries of fl::sysCalls() with wrappers for as long as it lives. The
// wrappers pass every call on to the real one, and on the way they
//   - log each call: its kind and the path of the file the descriptor belongs to, so a test can
//     tell the device from the dump's output file and count the calls an operation makes;
//   - optionally record every pwrite (path, offset, bytes), in order, for power-loss replay;
//   - at one chosen call make it fail with an errno, or move only part of its count.
// sync() is counted but not passed on: image files need no system-wide flush, and a real one
// costs seconds on a busy machine.
#ifndef FLASH_LOGGER_FAULT_SUPPORT_H
#define FLASH_LOGGER_FAULT_SUPPORT_H

#include <cstdint>
#include <functional>
#include <map>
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

enum class Call { Open, Pread, Pwrite, Fsync, Sync, Close, Fcntl, Fstat, Stat };
constexpr int kCallKinds = 9;
const char *callName(Call kind);
// The calls that belong to opening a file: the open itself, and the fstat, fcntl and stat with
// which the device layer checks the node and keeps the descriptor above 2. A fault in any of them
// is a failed open to the operation.
bool partOfOpening(Call kind);

// What a fault does to the call it hits.
enum class Effect {
    Fail,     // returns -1 with `error` (a failing close still closes: Linux frees the descriptor)
    Half,     // pread/pwrite move half their count (at least 1 byte)
    OneByte,  // pread/pwrite move 1 byte
    Nothing,  // pread/pwrite return 0: the end of the device, or a write that makes no progress
};

struct Fault {
    int position;               // 1-based: the position-th call of `kind`, or of any kind
    std::optional<Call> kind;   // empty: counted over every call
    Effect effect = Effect::Fail;
    int error = 0;              // errno for Effect::Fail
};
std::string describe(const Fault &fault);

struct CallRecord {
    Call kind;
    std::string path;  // the file the call went to ("" for sync, or an open that failed)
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

    void arm(const Fault &fault);
    void disarm() { fault_.reset(); }
    bool fired() const { return fired_; }
    void recordWrites(bool on) { recording_ = on; }

    // Forgets the calls, the writes and the fault.
    void clear();
    const std::vector<CallRecord> &calls() const { return calls_; }
    const std::vector<WriteRecord> &writes() const { return writes_; }
    int count(Call kind) const;

    // Used by the wrappers.
    bool hit(Call kind);  // logs nothing; true when the armed fault strikes this call
    const Fault &fault() const { return *fault_; }
    void log(Call kind, int fd);
    void logOpen(int fd, const std::string &path);
    // A descriptor duplicated from `from` belongs to the same file.
    void logDuplicate(int from, int to);
    void logStat(const std::string &path);
    void logWrite(int fd, int64_t offset, const void *bytes, size_t count);

private:
    std::optional<Fault> fault_;
    bool fired_ = false;
    bool recording_ = false;
    int seen_ = 0;
    int seenOfKind_[kCallKinds] = {};
    std::vector<CallRecord> calls_;
    std::vector<WriteRecord> writes_;
    std::map<int, std::string> paths_;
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

}  // namespace flfault

#endif  // FLASH_LOGGER_FAULT_SUPPORT_H
