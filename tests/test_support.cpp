/*
 * Gives the tests scratch directories, byte-level file access, output capture, command runs and
 * hand-built card images. The image helpers stack up: entryBlock builds one slot with its
 * checksum, craftEntry puts it at slotOffset through writeBytes, and layEntries fills several
 * slots from a string; the image file must already exist, since writeBytes does not create it.
 * capture, captureInterleaved, withoutStdout and runCommand go through redirected, which swaps
 * descriptors 1 and 2 of the whole process, so output from another thread would land in the same
 * place. Failed file operations mostly surface as std::runtime_error from check.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if FL_TEST_ZLIB
#include <zlib.h>
#endif

namespace fltest {

namespace {

// The message takes errno at the moment of the throw, so it describes the most recent failing
// call.
void check(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads from offset 0 with pread, because the shared file offset stands at the end of what was
// just written. A read error ends the text like end of file does.
std::string slurpFd(int fd) {
    std::string text;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/flashlog-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    check(::mkdtemp(buf.data()) != nullptr, "mkdtemp");
    dir_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// O_TRUNC drops any old content before the file is extended, so every byte reads as zero even when
// a file of the same size was there.
void makeSparseFile(const std::string &path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open " + path);
    const int rc = ::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    check(rc == 0, "ftruncate " + path);
}

// Reports failure as -1 instead of throwing. On success the caller owns the descriptor.
int bindSocket(const std::string &path) {
    sockaddr_un addr{};
    // A path of exactly sizeof sun_path is refused too, as the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool fileExists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t fileSize(const std::string &path) {
    struct stat st;
    check(::stat(path.c_str(), &st) == 0, "stat " + path);
    return static_cast<uint64_t>(st.st_size);
}

Bytes readFile(const std::string &path) { return readBytes(path, 0, fileSize(path)); }

// Returns fewer than count bytes when the file ends early or a read fails, so a caller that needs
// them all has to check the size.
Bytes readBytes(const std::string &path, uint64_t offset, size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    Bytes bytes(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes.data() + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

// Overwrites in place: the file must exist, and bytes outside the written range stay as they are.
void writeBytes(const std::string &path, uint64_t offset, const Bytes &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    check(done == bytes.size(), "pwrite " + path);
}

void writeFile(const std::string &path, const Bytes &bytes) {
    makeSparseFile(path, 0);
    writeBytes(path, 0, bytes);
}

void truncateTo(const std::string &path, uint64_t size) {
    check(::truncate(path.c_str(), static_cast<off_t>(size)) == 0, "truncate " + path);
}

void incrementByte(const std::string &path, uint64_t offset, int delta) {
    Bytes b = readBytes(path, offset, 1);
    check(b.size() == 1, "read byte");
    // Wraps modulo 256: 255 with a delta of 1 becomes 0.
    b[0] = static_cast<unsigned char>(b[0] + delta);
    writeBytes(path, offset, b);
}

// A final newline adds no empty line, but empty lines inside the text are kept.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

namespace {

// Runs `body` with descriptors 1 and 2 pointing at `outFd` and `errFd`, and puts them back on
// every path; both streams are flushed on either side.
void redirected(int outFd, int errFd, const std::function<void()> &body) {
    // Text buffered before the switch must go to the old destination, or it would turn up in the
    // body's output.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(1);
    const int savedErr = ::dup(2);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    auto restore = [&] {
        // The body's buffered text has to be flushed while 1 and 2 still point at the target.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(savedOut);
        ::close(savedErr);
    };
    try {
        body();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

}  // namespace

// For 1 GiB in blocks of 524288 bytes: 1073741824 / 524288 = 2048 blocks, two areas of 1048576
// bytes take 2 blocks each, so the log starts at block 4 and 2048 - 4 = 2044 entries fit. An entry
// holds 524288 - 32 = 524256 bytes.
const char *const kGeometryLines524288 =
    "Disk size [bytes]: 1073741824\n"
    "Block size [bytes]: 524288\n"
    "Maximum log entry size [bytes]: 524256\n"
    "offset for reserved space [bytes]: 524256\n"
    "offset for nr of bytes in entry [bytes]: 524272\n"
    "offset for timestamp [bytes]: 524276\n"
    "offset for CRC [bytes]: 524284\n"
    "start block for aircraft history log 2\n"
    "length of aircraft history log [bytes] 1048576\n"
    "start block for logbook housekeeping data: 0\n"
    "length of logbook housekeeping data [bytes] 1048576\n"
    "start block number for log file: 4\n"
    "total number of erase blocks on disk 2048\n"
    "unused bytes 0\n"
    "total number of log entries that will fit on device 2044\n"
    "number of blocks for aircraft history 2\n"
    "number of blocks for logbook housekeeping 2\n"
    "wrap-around mode: enabled\n";

Captured capture(const std::function<void()> &body) {
    // Files, unlike pipes, take any amount of output without a reader, so the body cannot block on
    // a full buffer.
    FILE *outFile = std::tmpfile();
    FILE *errFile = std::tmpfile();
    check(outFile != nullptr && errFile != nullptr, "tmpfile");
    redirected(::fileno(outFile), ::fileno(errFile), body);
    Captured c{slurpFd(::fileno(outFile)), slurpFd(::fileno(errFile))};
    std::fclose(outFile);
    std::fclose(errFile);
    return c;
}

std::string captureInterleaved(const std::function<void()> &body) {
    FILE *both = std::tmpfile();
    check(both != nullptr, "tmpfile");
    // Both descriptors share one file offset, so neither stream overwrites the other. The order is
    // that in which writes reach the file; buffered stdout text appears where it is flushed.
    redirected(::fileno(both), ::fileno(both), body);
    std::string text = slurpFd(::fileno(both));
    std::fclose(both);
    return text;
}

void withoutStdout(const std::function<void()> &body) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(null >= 0, "/dev/null");
    try {
        // Passing 2 as the error target leaves stderr where it was.
        redirected(null, 2, body);
    } catch (...) {
        ::close(null);
        throw;
    }
    ::close(null);
}

// Runs the body in a forked child, so the closed descriptors stay open in the test process.
// Returns the low 8 bits of the body's result, or -1 if the fork fails or the child dies by a
// signal. The child leaves through _exit, which runs no exit handlers and flushes no stdio
// buffers.
int runWithClosedDescriptors(const std::vector<int> &closed, const std::function<int()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd : closed) ::close(fd);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// For example, 0 gives 1970-01-01T00:00:00Z (0).
std::string isoTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text) + " (" + std::to_string(seconds) + ")";
}

// Inside single quotes only the quote itself is special: it closes the string, adds an escaped
// quote and reopens, so a'b becomes 'a'\''b'.
std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char ch : s) {
        if (ch == '\'')
            q += "'\\''";
        else
            q += ch;
    }
    return q + "'";
}

CommandResult runCommand(const std::string &commandLine) {
    int raw = -1;
    // The parentheses apply the redirection to the whole command line. Without them, "echo data |
    // tool" would have the tool read /dev/null instead of the pipe.
    const std::string full = "(" + commandLine + ") </dev/null";
    const Captured c = capture([&] { raw = std::system(full.c_str()); });
    CommandResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = c.out;
    result.err = c.err;
    return result;
}

logDevInfo_s geometry(uint64_t ds, uint32_t bs) {
    logDevInfo_s ldi{};
    fillVarnelDeviceInfo(&ldi, ds, bs);
    return ldi;
}

// Returns the record as read back from the image after formatting; the printed output of both
// steps is dropped.
logBookHousekeeping_s formatQuietly(const std::string &path, uint64_t ds, uint32_t bs) {
    int rc = -1;
    capture([&] { rc = formatFlashLogger(path.c_str(), ds, bs); });
    if (rc != 0) throw std::runtime_error("formatting " + path + " failed");
    return readHousekeepingQuietly(path);
}

logBookHousekeeping_s readHousekeepingQuietly(const std::string &path) {
    logBookHousekeeping_s lh{};
    int rc = -1;
    capture([&] { rc = readLogHousekeepingData(path.c_str(), &lh); });
    if (rc != 0) throw std::runtime_error("reading housekeeping of " + path + " failed");
    return lh;
}

// Only moves the stored end time forward, and touches no other byte of the record.
void endNotBefore(const std::string &image, myTime_t lastEntryTime) {
    const logBookHousekeeping_s lh = readHousekeepingQuietly(image);
    if (lh.end_time >= lastEntryTime) return;
    Bytes end(8);
    for (int i = 0; i < 8; ++i)
        end[size_t(i)] = static_cast<unsigned char>(static_cast<uint64_t>(lastEntryTime) >> (8 * i));
    writeBytes(image, 12, end);  // end_time: bytes 12..19 of the record, little-endian
}

namespace {
// Lowest byte first: 0x1234 in 4 bytes is 34 12 00 00. The caller makes sure that at + n fits.
void putLE(Bytes &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

// The rest of the block is zero. The payload must fit before offset_nbytes, or the fields
// overwrite its tail; the copy itself checks no bound.
Bytes entryBlock(const logDevInfo_s &ldi, const Bytes &payload, myTime_t timestamp) {
    Bytes block(ldi.bs, 0);
    std::copy(payload.begin(), payload.end(), block.begin());
    putLE(block, ldi.offset_nbytes, payload.size(), 4);
    putLE(block, ldi.offset_timestamp, static_cast<uint64_t>(timestamp), 8);
    // Must come last, as the checksum covers everything before its own offset, length and
    // timestamp included.
    putLE(block, ldi.offset_CRC, referenceCRC32(block.data(), ldi.offset_CRC), 4);
    return block;
}

uint64_t slotOffset(const logDevInfo_s &ldi, uint32_t slot) {
    // Widening first keeps the product in 64 bits: block 8192 of 524288 bytes starts at
    // 4294967296, just past 32 bits. With the log at block 4, slot 3 starts at 7 * 524288 =
    // 3670016.
    return (uint64_t{ldi.log_startblock} + slot) * ldi.bs;
}

bool checksumSound(const logDevInfo_s &ldi, const unsigned char *block) {
    const unsigned char *crc = block + ldi.offset_CRC;
    const uint32_t stored = uint32_t{crc[0]} | uint32_t{crc[1]} << 8 | uint32_t{crc[2]} << 16 |
                            uint32_t{crc[3]} << 24;
    // With offset_CRC at 0 no bytes are covered and the CRC is 0, so an all-zero block counts as
    // sound.
    return referenceCRC32(block, ldi.offset_CRC) == stored;
}

void craftEntry(const std::string &path, const logDevInfo_s &ldi, uint32_t slot,
                const Bytes &payload, myTime_t timestamp) {
    writeBytes(path, slotOffset(ldi, slot), entryBlock(ldi, payload, timestamp));
}

// A xorshift generator: the same seed gives the same bytes, and a shorter pattern is a prefix of a
// longer one. A state of zero would stay zero; the added constant starts seed 0 at 12345.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto &byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<unsigned char>(x);
    }
    return b;
}

#if FL_TEST_ZLIB
uint32_t referenceCRC32(const unsigned char *data, size_t n) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (n > 0) {
        // zlib takes the length as uInt, narrower than size_t on 64-bit systems, so long data goes
        // in pieces of at most 1 GiB with the CRC carried along.
        const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc = ::crc32(crc, data, chunk);
        data += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(crc);
}
#else
// The definition itself, one bit at a time (reflected polynomial 0xEDB88320): slow, but sharing
// nothing with the module's tables.
uint32_t referenceCRC32(const unsigned char *data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
#endif

int openDescriptors() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    int n = 0;
    while (const dirent *e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// Length and content both depend on the slot: slot 0 has 100 bytes, slot 3 has 1000. In blocks of
// 4096 bytes with room for 4064, slot 13 (4000 bytes) is the last that fits.
Bytes slotPayload(uint32_t slot) { return pattern(100 + slot * 300, slot); }

// Character s of the layout describes slot s: '.' leaves it untouched, 'o' is an entry 100 before
// the start time, 'd' a damaged one at the start time, and a digit an entry that much after it. In
// "02.o" slots 0 and 1 lie 0 and 2 after the start, slot 2 is skipped and slot 3 is old.
void layEntries(const std::string &image, const logBookHousekeeping_s &lh, const std::string &layout) {
    const logDevInfo_s ldi = lh.ldi;
    for (uint32_t s = 0; s < layout.size(); ++s) {
        const char c = layout[s];
        if (c == '.') continue;
        const myTime_t t = c == 'o'   ? lh.start_time - 100
                           : c == 'd' ? lh.start_time
                                      : lh.start_time + (c - '0');
        craftEntry(image, ldi, s, slotPayload(s), t);
        // Changes a payload byte after the checksum was stored, so the two no longer match.
        if (c == 'd') incrementByte(image, slotOffset(ldi, s) + 1);
    }
}

}  // namespace fltest
