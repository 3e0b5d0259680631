// How a fuzz input becomes a device image.
//
// A real device needs at least 2 MiB of reserved regions before its first entry block, far too
// much for a fuzzer to mutate. An input is therefore a compact description of an image, and the
// geometry that places its parts is the one the input itself stores, so that every part lands
// where the module will look for it:
//
//   input[0 .. 119]   the housekeeping record, at device byte 0. An input shorter than 120 bytes
//                     is the whole device (the reader meets a device that ends early).
//   input[120 ..]     cut into chunks of C bytes: C is the stored block size bs when it lies in
//                     1 .. 64 KiB, else 4096. Chunk 0 goes to the aircraft history region (byte
//                     ah_startblock * bs), chunk k >= 1 to entry slot k - 1 (byte
//                     (log_startblock + k - 1) * bs). The last chunk may be short.
//
// The image is a sparse file (a memfd) of min(ds, 4 MiB) bytes, extended to the end of the
// chunks; a chunk that would end beyond 4 MiB, or start inside the record, is left out.
// Everything not covered reads as zero bytes, as on a card that was erased to zeros, and blocks
// beyond the end fail to read. The cap keeps a scan of every slot and the data read bounded
// whatever geometry the input claims.
#ifndef FLASH_LOGGER_FUZZ_COMPACT_IMAGE_H
#define FLASH_LOGGER_FUZZ_COMPACT_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash_logger.h"

namespace flfuzz {

constexpr uint64_t kImageCap = 4ull << 20;
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kFallbackChunk = 4096;

struct Piece {
    uint64_t offset = 0;   // device byte where the piece starts
    size_t begin = 0;      // position in the input
    size_t size = 0;
};

struct ImagePlan {
    std::vector<Piece> pieces;
    uint64_t deviceSize = 0;
};

// The geometry stored in the input's housekeeping record (all zero when the input is shorter).
logDevInfo_s storedGeometry(const uint8_t *data, size_t size);

// Where each part of the input goes, and how large the device is. `paddingChunks` bounds how
// many chunks' worth of zero bytes the device reaches beyond the last chunk (the scan target
// reads every slot on the device, so it keeps its devices close to what the input holds).
constexpr uint64_t kUnboundedPadding = UINT64_MAX;
ImagePlan planImage(const uint8_t *data, size_t size,
                    uint64_t paddingChunks = kUnboundedPadding);

// The inverse for the seed corpus: the compact form of a real image, with the history chunk and
// the first `slots` entry slots.
std::vector<uint8_t> compactFromImage(const std::string &imagePath, uint32_t slots);

// A device image held in memory: an anonymous memfd reached by the path /proc/self/fd/N, which
// the module opens like any device node.
class MemoryDevice {
public:
    explicit MemoryDevice(const char *name);
    ~MemoryDevice();
    MemoryDevice(const MemoryDevice &) = delete;
    MemoryDevice &operator=(const MemoryDevice &) = delete;

    const char *path() const { return path_.c_str(); }
    // Replaces the content with the image the input describes.
    void load(const uint8_t *data, size_t size, uint64_t paddingChunks = kUnboundedPadding);
    // Empties the device (the dump's output file starts empty this way).
    void clear();
    uint64_t size() const;
    // Bytes [offset, offset + count) of the image; short at the end of the image.
    std::vector<uint8_t> bytesAt(uint64_t offset, size_t count) const;

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace flfuzz

#endif  // FLASH_LOGGER_FUZZ_COMPACT_IMAGE_H
