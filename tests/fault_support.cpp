/*
 * Replaces the entries of the `fl::sysCalls()` table with wrappers that record calls, make chosen
 * ones fail or fall short, and hand the rest to the real functions. An `Injector` installs the
 * wrappers when built and puts the real table back when destroyed; in between they reach it
 * through one global pointer. Its log, descriptor-to-path map and armed faults sit behind a mutex,
 * which is held while recording or matching and not during the real call. The free functions at
 * the end compare device images, check printed output and total the reads in the log.
 */
#include "fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "device_file.h"

namespace flfault {

namespace {

// Table entries are plain functions with no context argument, so this is their only way to the
// live Injector.
Injector *gActive = nullptr;

const fl::SysCalls &real() { return fl::realSysCalls(); }

// The count a partial transfer moves instead of `count`.
size_t shortened(const Fault &f, size_t count) {
    if (f.effect == Effect::Part) return std::min(count, f.bytes);
    // Halving a count of 1 would give 0, which is what Effect::Nothing is for, so counts of 0 and
    // 1 pass unchanged. Half of 7 is 3.
    if (count <= 1) return count;
    return f.effect == Effect::OneByte ? 1 : count / 2;
}

int failWith(int error) {
    errno = error;
    return -1;
}

int wrappedOpen(const char *path, int flags, mode_t mode) {
    if (const Fault *f = gActive->hit(Call::Open)) {
        // A failed open is still recorded; the -1 keeps it out of the descriptor map.
        gActive->logOpen(-1, path, flags);
        return failWith(f->error);
    }
    const int fd = real().open(path, flags, mode);
    // Logging allocates and may change errno, so the caller's value is saved around it.
    const int saved = errno;
    gActive->logOpen(fd, path, flags);
    errno = saved;
    return fd;
}

ssize_t wrappedPread(int fd, void *buf, size_t count, off_t offset) {
    // Logged before any shortening, so the record holds the size asked for, not the size moved.
    gActive->log(Call::Pread, fd, count);
    if (const Fault *f = gActive->hit(Call::Pread, offset, count)) {
        if (f->effect == Effect::Fail) return failWith(f->error);
        if (f->effect == Effect::Nothing) return 0;
        count = shortened(*f, count);
    }
    return real().pread(fd, buf, count, offset);
}

ssize_t wrappedPwrite(int fd, const void *buf, size_t count, off_t offset) {
    gActive->log(Call::Pwrite, fd, count);
    // No count is passed: a write fault with an offset strikes only a write starting exactly
    // there, while a read fault strikes any read covering it.
    if (const Fault *f = gActive->hit(Call::Pwrite, offset)) {
        if (f->effect == Effect::Fail) return failWith(f->error);
        if (f->effect == Effect::Nothing) return 0;
        count = shortened(*f, count);
    }
    const ssize_t n = real().pwrite(fd, buf, count, offset);
    const int saved = errno;
    // Only the bytes that reached the file are recorded, so a shortened write shows its shortened
    // length.
    if (n > 0) gActive->logWrite(fd, offset, buf, static_cast<size_t>(n));
    errno = saved;
    return n;
}

// A gathered write is, to the tests, the pwrite of its pieces one after another: the same call
// to count, to strike and to record.
ssize_t wrappedPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
    Bytes gathered;
    for (int i = 0; i < iovcnt; ++i) {
        const auto *p = static_cast<const unsigned char *>(iov[i].iov_base);
        gathered.insert(gathered.end(), p, p + iov[i].iov_len);
    }
    return wrappedPwrite(fd, gathered.data(), gathered.size(), offset);
}

int wrappedFsync(int fd) {
    gActive->log(Call::Fsync, fd);
    if (const Fault *f = gActive->hit(Call::Fsync)) return failWith(f->error);
    return real().fsync(fd);
}

void wrappedSync() {
    // The real sync is not run. The call to hit still matters, because faults armed without a kind
    // count calls of every kind.
    gActive->log(Call::Sync, -1);
    // Counted only (see the header); a sync fault has nothing to report: sync() returns void.
    gActive->hit(Call::Sync);
}

int wrappedFcntl(int fd, int cmd, int arg) {
    gActive->log(Call::Fcntl, fd);
    if (const Fault *f = gActive->hit(Call::Fcntl)) return failWith(f->error);
    const int rc = real().fcntl(fd, cmd, arg);
    const int saved = errno;
    // The duplicate inherits the path, so later calls on either descriptor are logged under the
    // same file.
    if (cmd == F_DUPFD_CLOEXEC && rc >= 0) gActive->logDuplicate(fd, rc);
    errno = saved;
    return rc;
}

int wrappedFstatx(int fd, unsigned int mask, struct statx *st) {
    gActive->log(Call::Fstatx, fd, 0, static_cast<int>(mask));
    if (const Fault *f = gActive->hit(Call::Fstatx)) return failWith(f->error);
    return real().fstatx(fd, mask, st);
}

int wrappedStat(const char *path, struct stat *st) {
    gActive->logStat(path);
    if (const Fault *f = gActive->hit(Call::Stat)) return failWith(f->error);
    return real().stat(path, st);
}

int wrappedClose(int fd) {
    // Must precede the real close: once the number is free another thread's open may get it, and
    // erasing the path afterwards would drop the new file's entry.
    gActive->log(Call::Close, fd);
    const Fault *failing = gActive->hit(Call::Close);
    const int rc = real().close(fd);
    // Linux releases the descriptor even when close reports an error, so the fault is only in
    // the result the caller sees.
    if (failing != nullptr) return failWith(failing->error);
    return rc;
}

time_t fixedTime(time_t *now) {
    if (now != nullptr) *now = gActive->clock();
    return gActive->clock();
}

}  // namespace

const char *callName(Call kind) {
    switch (kind) {
        case Call::Open: return "open";
        case Call::Pread: return "pread";
        case Call::Pwrite: return "pwrite";
        case Call::Fsync: return "fsync";
        case Call::Sync: return "sync";
        case Call::Close: return "close";
        case Call::Fcntl: return "fcntl";
        case Call::Fstatx: return "statx";
        case Call::Stat: return "stat";
    }
    return "?";
}

bool partOfOpening(Call kind) {
    return kind == Call::Open || kind == Call::Fcntl || kind == Call::Fstatx || kind == Call::Stat;
}

// Builds text such as "call 3 of pwrite moves half its count at offset 4096, and every later one".
std::string describe(const Fault &fault) {
    std::string s = "call " + std::to_string(fault.position);
    if (fault.kind) s += std::string(" of ") + callName(*fault.kind);
    switch (fault.effect) {
        case Effect::Fail: s += std::string(" fails with ") + std::strerror(fault.error); break;
        case Effect::Half: s += " moves half its count"; break;
        case Effect::OneByte: s += " moves one byte"; break;
        case Effect::Nothing: s += " moves nothing"; break;
        case Effect::Part: s += " moves at most " + std::to_string(fault.bytes) + " bytes"; break;
    }
    if (fault.offset) s += " at offset " + std::to_string(*fault.offset);
    if (fault.andLater) s += ", and every later one";
    return s;
}

Injector::Injector() {
    // Thrown before anything is changed, so the Injector already active keeps working.
    if (gActive != nullptr) throw std::logic_error("one Injector at a time");
    gActive = this;
    fl::SysCalls &table = fl::sysCalls();
    table.open = wrappedOpen;
    table.pread = wrappedPread;
    table.pwrite = wrappedPwrite;
    table.pwritev = wrappedPwritev;
    table.fsync = wrappedFsync;
    table.sync = wrappedSync;
    table.close = wrappedClose;
    table.fcntl = wrappedFcntl;
    table.fstatx = wrappedFstatx;
    table.stat = wrappedStat;
}

Injector::~Injector() {
    // The table goes back before the pointer is cleared, since a wrapper called with a null
    // gActive would crash. This also undoes fixClock.
    fl::sysCalls() = fl::realSysCalls();
    gActive = nullptr;
}

// Replaces all armed faults but keeps the log. Like add and clear it takes no lock, so call it
// while no other thread is making calls.
void Injector::arm(const Fault &fault) {
    faults_.clear();
    fired_ = false;
    add(fault);
}

void Injector::add(const Fault &fault) { faults_.push_back({fault}); }

void Injector::fixClock(time_t now) {
    // Set before fixedTime is installed, so the first caller already sees the fixed value.
    clock_ = now;
    fl::sysCalls().time = fixedTime;
}

// paths_ is kept, so descriptors still open go on being logged under their names.
void Injector::clear() {
    faults_.clear();
    fired_ = false;
    calls_.clear();
    writes_.clear();
}

// Calls struck by a fault are included, and a pwritev counts as one Pwrite.
int Injector::count(Call kind) const {
    int n = 0;
    for (const CallRecord &c : calls_) n += c.kind == kind ? 1 : 0;
    return n;
}

// Decides whether this call is struck, advancing the counter of each fault it matches. The
// returned pointer refers into faults_ and outlives the lock, so faults_ must not change until the
// wrapper is done with it.
const Fault *Injector::hit(Call kind, int64_t offset, size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Fault *striking = nullptr;
    for (Armed &a : faults_) {
        if (a.done) continue;
        if (a.fault.kind && *a.fault.kind != kind) continue;
        if (a.fault.offset) {
            const int64_t at = *a.fault.offset;
            // A read of 512 bytes at 1024 covers offset 1500 (476 < 512) but not 1536. Testing `at
            // >= offset` first keeps the unsigned difference from wrapping, and an empty read
            // counts as one byte.
            const bool covered = kind == Call::Pread
                                     ? at >= offset && uint64_t(at - offset) < std::max<size_t>(count, 1)
                                     : at == offset;
            if (!covered) continue;
        }
        // Calls filtered out above do not count, so position 3 for a kind and offset means the
        // third call matching both.
        if (++a.seen < a.fault.position) continue;
        if (!a.fault.andLater) a.done = true;
        // When several faults are due on one call the first added wins; the others are still
        // counted, and spent unless they have andLater.
        if (striking == nullptr) striking = &a.fault;
    }
    if (striking != nullptr) fired_ = true;
    return striking;
}

void Injector::log(Call kind, int fd, size_t bytes, int flags) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(fd);
    // A descriptor with no known path, such as the -1 passed for sync, is logged with an empty
    // one.
    calls_.push_back({kind, it == paths_.end() ? std::string() : it->second, flags, bytes});
    // Forgotten so that a reused number is not credited to the old file.
    if (kind == Call::Close && it != paths_.end()) paths_.erase(it);
}

void Injector::logOpen(int fd, const std::string &path, int flags) {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({Call::Open, path, flags});
    if (fd >= 0) paths_[fd] = path;
}

void Injector::logDuplicate(int from, int to) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(from);
    if (it != paths_.end()) paths_[to] = it->second;
}

void Injector::logStat(const std::string &path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({Call::Stat, path});
}

void Injector::logWrite(int fd, int64_t offset, const void *bytes, size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) return;
    const auto *p = static_cast<const unsigned char *>(bytes);
    // The bytes are copied because the caller may reuse its buffer.
    writes_.push_back({paths_[fd], offset, Bytes(p, p + count)});
}


// Ranges exclude their end, and the span must fit within a single one: with [0,512) and
// [512,1024), 24 bytes at 500 are not inside.
bool inside(const std::vector<Range> &owned, uint64_t offset, uint64_t count) {
    for (const Range &r : owned)
        if (offset >= r.begin && offset + count <= r.end) return true;
    return false;
}

// The caller must ensure that at + n does not exceed b.size().
Bytes slice(const Bytes &b, uint64_t at, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(at),
                 b.begin() + static_cast<ptrdiff_t>(at + n));
}

// Calls span(begin, end), end excluded, for each run of differing bytes in ascending order. If the
// lengths differ, the longer one's tail is reported as a last span: 8 against 10 bytes gives (8,
// 10).
void forEachDifference(const Bytes &a, const Bytes &b,
                       const std::function<void(uint64_t, uint64_t)> &span) {
    const size_t n = std::min(a.size(), b.size());
    // Only speeds up skipping equal stretches; a differing run is followed past a chunk's edge and
    // is not split there.
    constexpr size_t kChunk = 4096;
    size_t i = 0;
    while (i < n) {
        const size_t len = std::min(kChunk, n - i);
        if (std::memcmp(a.data() + i, b.data() + i, len) == 0) {
            i += len;
            continue;
        }
        while (i < n && a[i] == b[i]) ++i;
        size_t end = i;
        while (end < n && a[end] != b[end]) ++end;
        span(i, end);
        i = end;
    }
    if (a.size() != b.size()) span(n, std::max(a.size(), b.size()));
}

// Returns -1 if every difference is owned. Bytes are tested singly, so a run crossing two adjacent
// ranges is accepted.
int64_t firstDifferenceOutside(const Bytes &a, const Bytes &b, const std::vector<Range> &owned) {
    int64_t first = -1;
    forEachDifference(a, b, [&](uint64_t begin, uint64_t end) {
        // The walk cannot be stopped early, so `first < 0` turns the remaining spans into no-ops.
        for (uint64_t at = begin; at < end && first < 0; ++at)
            if (!inside(owned, at, 1)) first = static_cast<int64_t>(at);
    });
    return first;
}

// Works on its own copy, so images written at different times can be compared. Fields that would
// run past the end of the image are left alone.
Bytes withoutTimes(const logDevInfo_s &ldi, Bytes image) {
    auto clear = [&](uint64_t at, size_t n) {
        if (at + n <= image.size()) std::fill_n(image.begin() + static_cast<ptrdiff_t>(at), n, 0);
    };
    clear(4, 16);  // housekeeping start_time, end_time
    clear(uint64_t{ldi.ah_startblock} * ldi.bs + 4, 8);
    for (uint32_t slot = 0; slot < ldi.le_total; ++slot) {
        const uint64_t at = fltest::slotOffset(ldi, slot);
        if (at + ldi.bs > image.size()) break;
        // A slot with a bad checksum keeps all its bytes, so differences in it still show.
        if (!fltest::checksumSound(ldi, image.data() + at)) continue;
        clear(at + ldi.offset_timestamp, 12);
    }
    return image;
}

std::string errorReport(const std::string &label, const std::string &message) {
    return "Error in function: " + label + "\n" + message + "\n";
}

std::string warningReport(const std::string &label, const std::string &message) {
    return "Warning in function: " + label + "\n" + message + "\n";
}

// Returns the first text not found after the previous match, or an empty string if all are there.
// A text listed twice must occur twice.
std::string missingInOrder(const std::string &out, const std::vector<std::string> &expected) {
    size_t at = 0;
    for (const std::string &text : expected) {
        const size_t found = out.find(text, at);
        if (found == std::string::npos) return text;
        at = found + text.size();
    }
    return {};
}

std::string withoutLongNumbers(const std::string &out) {
    std::string s;
    for (size_t i = 0; i < out.size();) {
        size_t j = i;
        while (j < out.size() && out[j] >= '0' && out[j] <= '9') ++j;
        // Nine digits or more become one T and shorter runs stay: "slot 12 at 1700000000" turns
        // into "slot 12 at T".
        if (j - i >= 9) {
            s += 'T';
            i = j;
        } else if (j > i) {
            s.append(out, i, j - i);
            i = j;
        } else {
            s += out[i++];
        }
    }
    return s;
}

// Leaves out the first read of the image and adds up the sizes asked for in the rest. Reads of
// 4096, 512 and 1024 with 512-byte blocks give 1536 / 512 = 3.
uint64_t slotBlocksRead(const Injector &calls, const std::string &image, uint32_t blockSize) {
    uint64_t bytes = 0;
    bool first = true;
    for (const auto &call : calls.calls()) {
        if (call.path != image || call.kind != Call::Pread) continue;
        if (!first) bytes += call.bytes;
        first = false;
    }
    // A total that is not whole blocks marks the test as failed, but the function still returns
    // the rounded-down count.
    EXPECT_EQ(bytes % blockSize, 0u);
    return bytes / blockSize;
}

}  // namespace flfault
