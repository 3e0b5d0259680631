#include "harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compact_image.h"
#include "flash_logger.h"
#include "record_codec.h"

namespace flfuzz {

void silenceStdout() {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

void fail(const char *target, const char *what) {
    std::fprintf(stderr, "fuzz check failed in %s: %s\n", target, what);
    std::abort();
}

// The lowest descriptor number not in use: the module opens and closes the device on every call,
// so this is the same before and after each operation unless one leaked.
int nextFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

// The CRC-32 of IEEE 802.3 one bit at a time: slow, short and independent of the module's
// table-driven and vectorised paths.
uint32_t bitwiseCRC32(const uint8_t *data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

namespace {

MemoryDevice &device() {
    static MemoryDevice dev("fuzz-device");
    return dev;
}

MemoryDevice &outputFile() {
    static MemoryDevice out("fuzz-output");
    return out;
}

// Heap buffer of exactly `n` bytes (none for n <= 0), so that the sanitizer sees every byte
// written beyond what the caller provided.
std::unique_ptr<char[]> exactBuffer(int64_t n) {
    return std::unique_ptr<char[]>(new char[n > 0 ? static_cast<size_t>(n) : 0]);
}

// A caller's block buffer of exactly `n` bytes (the stored bs, up to 4 GiB). Small ones come
// from the heap, where the sanitizer sees every byte beyond them; large ones are mapped lazily
// and end right at an inaccessible page, so a write past the end still faults while a huge
// block size costs nothing until the reader touches it.
class BlockBuffer {
public:
    explicit BlockBuffer(size_t n) {
        if (n <= kHeapLimit) {
            heap_.reset(new unsigned char[n]);
            data_ = heap_.get();
            return;
        }
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t rounded = (n + page - 1) / page * page;
        mappedSize_ = rounded + page;
        void *base = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) fail("BlockBuffer", "mmap");
        mapped_ = static_cast<unsigned char *>(base);
        if (::mprotect(mapped_ + rounded, page, PROT_NONE) != 0) fail("BlockBuffer", "mprotect");
        data_ = mapped_ + (rounded - n);
    }
    ~BlockBuffer() {
        if (mapped_ != nullptr) ::munmap(mapped_, mappedSize_);
    }
    BlockBuffer(const BlockBuffer &) = delete;
    BlockBuffer &operator=(const BlockBuffer &) = delete;
    unsigned char *get() const { return data_; }

private:
    static constexpr size_t kHeapLimit = 64 * 1024;
    std::unique_ptr<unsigned char[]> heap_;
    unsigned char *mapped_ = nullptr;
    size_t mappedSize_ = 0;
    unsigned char *data_ = nullptr;
};

}  // namespace

int fuzzHousekeeping(const uint8_t *data, size_t size) {
    MemoryDevice &dev = device();
    dev.load(data, size);
    logBookHousekeeping_s lh;
    std::memset(&lh, 0xA5, sizeof lh);
    logBookHousekeeping_s untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);

    const int fds = nextFreeDescriptor();
    const int rc = readLogHousekeepingData(dev.path(), &lh);
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    FUZZ_CHECK(rc == 0 || rc == -1, "result outside {0, -1}");
    if (size < fl::kHousekeepingSize) {
        // A device that ends inside the record must fail and leave the record alone.
        FUZZ_CHECK(rc == -1, "short device accepted");
        FUZZ_CHECK(std::memcmp(&lh, &untouched, sizeof lh) == 0, "record written on failure");
        return 0;
    }
    logBookHousekeeping_s expected{};
    fl::decodeHousekeeping(data, expected);
    FUZZ_CHECK(std::memcmp(&lh, &expected, sizeof lh) == 0, "record differs from device bytes");
    FUZZ_CHECK((rc == 0) == (expected.magic_nr == FL_LH_MAGIC), "magic number test wrong");
    printLogHousekeepingData(&lh);
    checkLDIconsistency(&lh.ldi);
    return 0;
}

int fuzzEntry(const uint8_t *data, size_t size) {
    MemoryDevice &dev = device();
    dev.load(data, size);
    const logDevInfo_s ldi = storedGeometry(data, size);
    // log_nr (bytes 20..23) is not used by the format; the target takes a fourth entry number
    // from it so that the fuzzer can reach any slot and the wrap of any number.
    const uint32_t chosen = size >= 24 ? fl::getU32(data + 20) : 0;
    const uint32_t entries[] = {0, 1, ldi.le_total - 1, ldi.le_total, chosen, UINT32_MAX};

    const uint32_t bs = ldi.bs;
    const BlockBuffer buffer(bs);
    for (const uint32_t entry : entries) {
        uint32_t nbytes = 0xDEADBEEFu;
        myTime_t timestamp = 0x5A5A5A5A5A5A5A5All;
        const int fds = nextFreeDescriptor();
        const int rc = readLogEntry(dev.path(), &ldi, entry, buffer.get(), &nbytes, &timestamp);
        FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
        FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2, "result outside {0, -1, -2}");
        if (rc == -1) {
            FUZZ_CHECK(nbytes == 0xDEADBEEFu && timestamp == 0x5A5A5A5A5A5A5A5All,
                       "outputs written on failure");
            continue;
        }
        // Accepted: the whole block was on the device, at the offset the mapping names, and
        // the trailer fields lie inside it.
        int64_t offset = -1;
        FUZZ_CHECK(calculateLogEntryOffset(&ldi, entry, &offset) == 0, "mapping disagrees");
        const std::vector<uint8_t> block = dev.bytesAt(static_cast<uint64_t>(offset), bs);
        FUZZ_CHECK(block.size() == bs, "block beyond the device accepted");
        FUZZ_CHECK(std::memcmp(buffer.get(), block.data(), bs) == 0, "block differs from device");
        FUZZ_CHECK(uint64_t{ldi.offset_nbytes} + 4 <= bs && uint64_t{ldi.offset_CRC} + 4 <= bs &&
                       uint64_t{ldi.offset_timestamp} + 8 <= bs,
                   "trailer outside the block accepted");
        const uint32_t stored = fl::getU32(block.data() + ldi.offset_nbytes);
        FUZZ_CHECK(nbytes == (stored < ldi.max_le_size ? stored : ldi.max_le_size),
                   "length not the stored one clamped to max_le_size");
        FUZZ_CHECK(timestamp == fl::getI64(block.data() + ldi.offset_timestamp),
                   "timestamp not the stored one");
        const bool crcOk = bitwiseCRC32(block.data(), ldi.offset_CRC) ==
                           fl::getU32(block.data() + ldi.offset_CRC);
        FUZZ_CHECK(crcOk == (rc == 0), "checksum verdict wrong");
    }
    // The optional outputs and the missing buffer.
    const int fds = nextFreeDescriptor();
    readLogEntry(dev.path(), &ldi, chosen, buffer.get(), nullptr, nullptr);
    FUZZ_CHECK(readLogEntry(dev.path(), &ldi, 0, nullptr, nullptr, nullptr) == -1,
               "null buffer accepted");
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    return 0;
}

int fuzzDump(const uint8_t *data, size_t size) {
    MemoryDevice &dev = device();
    MemoryDevice &out = outputFile();
    dev.load(data, size);
    out.clear();
    // Bytes the dump does not look at choose its arguments: start from log_nr (20..23), the
    // count from opened (24), the time threshold from the low half of start_time (4..7).
    const int32_t start = size >= 24 ? fl::getI32(data + 20) : 0;
    static const int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 8, 16, -1, INT32_MIN};
    int32_t count = size >= 25 ? kCounts[data[24] % (sizeof kCounts / sizeof kCounts[0])] : 0;
    const int32_t maxtimediff = size >= 8 ? fl::getI32(data + 4) : 0;

    logBookHousekeeping_s lh{};
    const bool valid = size >= fl::kHousekeepingSize &&
                       (fl::decodeHousekeeping(data, lh), lh.magic_nr == FL_LH_MAGIC);
    // A closed log dumped with count 0 takes the stored count, which can be two billion
    // entries: bound the run, the loop itself is not what is being tested.
    if (valid && count == 0 && lh.closed == 1 && lh.nr_entries > 64) count = 8;
    const int fds = nextFreeDescriptor();
    const int rc = dumpLogDeviceToFile(dev.path(), out.path(), start, count, maxtimediff);
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    FUZZ_CHECK(rc == 0 || rc == -1, "result outside {0, -1}");
    if (!valid) {
        FUZZ_CHECK(rc == -1, "dump without housekeeping data succeeded");
        FUZZ_CHECK(out.size() == 0, "output written without housekeeping data");
    }
    if (rc == 0) {
        const int64_t entries = count != 0 ? count : static_cast<int32_t>(lh.nr_entries);
        const uint64_t most = entries > 0 ? uint64_t(entries) * lh.ldi.max_le_size : 0;
        FUZZ_CHECK(out.size() <= most, "more output than the entries can hold");
    }
    FUZZ_CHECK(dumpLogDeviceToFile(nullptr, out.path(), 0, 1, 0) == -1, "null device accepted");
    return 0;
}

int fuzzHistory(const uint8_t *data, size_t size) {
    MemoryDevice &dev = device();
    dev.load(data, size);
    const logDevInfo_s ldi = storedGeometry(data, size);
    // cur_le_pos (bytes 76..79) is read by nothing: it gives the caller's buffer size, negative
    // sizes included, bounded to 64 KiB.
    int32_t maxNbytes = size >= 80 ? fl::getI32(data + 76) : 16;
    if (maxNbytes > 65536) maxNbytes %= 65537;
    const std::unique_ptr<char[]> buffer = exactBuffer(maxNbytes);

    const int fds = nextFreeDescriptor();
    const int rc = logReadAircraftHistory(dev.path(), &ldi, maxNbytes, buffer.get());
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == -1, "result outside {0, 1, -1}");
    if (rc == 0) {
        // Complete and sound: the header is on the device, its payload fitted and matches.
        const uint64_t at = uint64_t{ldi.ah_startblock} * ldi.bs;
        const std::vector<uint8_t> header = dev.bytesAt(at, fl::kHistoryHeaderSize);
        FUZZ_CHECK(header.size() == fl::kHistoryHeaderSize, "history beyond the device accepted");
        FUZZ_CHECK(fl::getI32(header.data()) == FL_AH_MAGIC, "history without magic accepted");
        const int32_t length = fl::getI32(header.data() + 12);
        FUZZ_CHECK(length >= 0 && length <= maxNbytes, "payload larger than the buffer accepted");
        const std::vector<uint8_t> payload =
            dev.bytesAt(at + fl::kHistoryHeaderSize, static_cast<size_t>(length));
        FUZZ_CHECK(payload.size() == static_cast<size_t>(length), "payload beyond the device");
        FUZZ_CHECK(payload.empty() ||
                       std::memcmp(buffer.get(), payload.data(), payload.size()) == 0,
                   "payload differs from device");
        FUZZ_CHECK(bitwiseCRC32(payload.data(), payload.size()) ==
                       fl::getU32(header.data() + 16),
                   "payload with a wrong CRC accepted");
    }
    logFlightHours_s fh{};
    const int fhRc = logReadFlightHours(dev.path(), &ldi, &fh);
    FUZZ_CHECK(fhRc == 0 || fhRc == 1 || fhRc == -1, "result outside {0, 1, -1}");
    FUZZ_CHECK(logReadAircraftHistory(dev.path(), nullptr, 16, buffer.get()) == -1,
               "null geometry accepted");
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    return 0;
}

}  // namespace flfuzz
