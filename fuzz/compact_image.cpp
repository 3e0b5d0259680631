/*
 * Turns a fuzz input into a sparse in-memory device image and, the other way, cuts a real image
 * down to such an input. The geometry is decoded from the input's own first bytes, then
 * planImage() works out the pieces and the device size without touching any file.
 * MemoryDevice::load() empties its memfd, writes those pieces and sets the final size. System call
 * failures end in fatal(), which aborts, so callers get no error to handle.
 */
#include "compact_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record_codec.h"

namespace flfuzz {

namespace {

[[noreturn]] void fatal(const char *what) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// The result is never 0, whatever the input stores: planImage() divides by it and needs it to
// advance through the input.
size_t chunkSize(const logDevInfo_s &ldi) {
    return ldi.bs >= 1 && ldi.bs <= kMaxChunk ? ldi.bs : kFallbackChunk;
}

// Byte offset of block `block` in blocks of `bs` bytes, or false when it lies beyond the image
// cap (tested before multiplying, so no stored geometry can overflow it).
bool blockOffset(uint64_t block, uint32_t bs, uint64_t &offset) {
    // With bs 0 the division is skipped and every block maps to offset 0, which planImage() then
    // rejects as lying inside the record.
    if (bs != 0 && block > kImageCap / bs) return false;
    offset = block * bs;
    return true;
}

void writeAll(int fd, const uint8_t *data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, since retrying it could loop forever.
        if (n <= 0) fatal("writing the image");
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

}  // namespace

logDevInfo_s storedGeometry(const uint8_t *data, size_t size) {
    logDevInfo_s ldi{};
    if (size >= fl::kHousekeepingSize) {
        fl::decodeDevInfo(data + fl::kHousekeepingDevInfoOffset, ldi);
    }
    return ldi;
}

ImagePlan planImage(const uint8_t *data, size_t size, uint64_t paddingChunks) {
    ImagePlan plan;
    const size_t head = size < fl::kHousekeepingSize ? size : fl::kHousekeepingSize;
    plan.pieces.push_back({0, 0, head});
    plan.deviceSize = head;
    if (size <= fl::kHousekeepingSize) return plan;

    const logDevInfo_s ldi = storedGeometry(data, size);
    const size_t chunk = chunkSize(ldi);
    size_t begin = fl::kHousekeepingSize;
    // With bs 512, an input of 1220 bytes has 1100 after the record: chunks of 512, 512 and 76
    // bytes for the history, slot 0 and slot 1.
    for (uint64_t k = 0; begin < size; k = k + 1) {
        const size_t n = size - begin < chunk ? size - begin : chunk;
        const uint64_t block = k == 0 ? uint64_t{ldi.ah_startblock}
                                      : uint64_t{ldi.log_startblock} + (k - 1);
        uint64_t offset = 0;
        // A chunk never covers the record: byte 0 on holds what the input says it holds.
        if (blockOffset(block, ldi.bs, offset) && offset >= fl::kHousekeepingSize &&
            offset + n <= kImageCap) {
            // Pieces may overlap when the stored regions do; load() writes them in this order, so
            // the later chunk wins.
            plan.pieces.push_back({offset, begin, n});
            if (offset + n > plan.deviceSize) plan.deviceSize = offset + n;
        }
        // Advances past a dropped chunk as well, so that the following chunks keep their slot
        // numbers.
        begin += n;
    }
    uint64_t padded = ldi.ds < kImageCap ? ldi.ds : kImageCap;
    // Comparing before multiplying keeps kUnboundedPadding from overflowing; such a count becomes
    // the whole cap.
    const uint64_t padding = paddingChunks < kImageCap / chunk ? paddingChunks * chunk : kImageCap;
    // With pieces ending at byte 10000, ds 1 MiB and 2 padding chunks of 512, the device gets
    // 11024 bytes. A ds smaller than the pieces' end never shrinks it.
    if (padded > plan.deviceSize + padding) padded = plan.deviceSize + padding;
    if (padded > plan.deviceSize) plan.deviceSize = padded;
    return plan;
}

std::vector<uint8_t> compactFromImage(const std::string &imagePath, uint32_t slots) {
    const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fatal("opening a seed image");
    auto readAt = [fd](uint64_t offset, size_t count) {
        std::vector<uint8_t> bytes(count, 0);
        const ssize_t n = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
        if (n < 0) fatal("reading a seed image");
        bytes.resize(static_cast<size_t>(n));
        return bytes;
    };
    std::vector<uint8_t> out = readAt(0, fl::kHousekeepingSize);
    const logDevInfo_s ldi = storedGeometry(out.data(), out.size());
    const size_t chunk = chunkSize(ldi);
    // Runs slots + 1 times: the history chunk comes first, then the entry slots, in the order
    // planImage() expects.
    for (uint64_t k = 0; k <= slots; k = k + 1) {
        const uint64_t block = k == 0 ? uint64_t{ldi.ah_startblock}
                                      : uint64_t{ldi.log_startblock} + (k - 1);
        std::vector<uint8_t> bytes = readAt(block * ldi.bs, chunk);
        bytes.resize(chunk, 0);  // a slot beyond the end reads as zeros in the compact form
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    ::close(fd);
    return out;
}

MemoryDevice::MemoryDevice(const char *name) {
    fd_ = ::memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) fatal("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryDevice::~MemoryDevice() { ::close(fd_); }

void MemoryDevice::clear() {
    if (::ftruncate(fd_, 0) != 0) fatal("truncating the image");
}

void MemoryDevice::load(const uint8_t *data, size_t size, uint64_t paddingChunks) {
    // Dropping the old content first makes the gaps between the new pieces read as zeros rather
    // than as the previous input's bytes.
    clear();
    const ImagePlan plan = planImage(data, size, paddingChunks);
    for (const Piece &p : plan.pieces) writeAll(fd_, data + p.begin, p.size, p.offset);
    if (::ftruncate(fd_, static_cast<off_t>(plan.deviceSize)) != 0) fatal("sizing the image");
}

uint64_t MemoryDevice::size() const {
    // Moving the descriptor's file position is harmless here, as reads and writes pass their own
    // offsets.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) fatal("sizing the image");
    return static_cast<uint64_t>(end);
}

std::vector<uint8_t> MemoryDevice::bytesAt(uint64_t offset, size_t count) const {
    std::vector<uint8_t> bytes(count, 0);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd_, bytes.data() + got, count - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fatal("reading the image");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace flfuzz
