// The core's decode of an entry block already in memory (the read-out decodes its slots from
// large reads this way): whatever the stored geometry and the block hold, the decode reads
// nothing outside the block, gives the stored length and time, judges the checksum as an
// independent CRC does, and agrees in every field with the entry reader's own read of the same
// bytes from the device.
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compact_image.h"
#include "entry_core.h"
#include "geometry.h"
#include "harness.h"
#include "record_codec.h"

namespace flfuzz {

int fuzzBlock(const uint8_t *data, size_t size) {
    const logDevInfo_s ldi = storedGeometry(data, size);
    // The decode's precondition, which every caller checks first; blocks larger than an input
    // chunk would only be zeros.
    if (fl::entryLayoutProblem(ldi) != nullptr || ldi.bs > kMaxChunk) return 0;
    static MemoryDevice dev("fuzz-block-device");
    dev.load(data, size);
    int64_t offset = -1;
    if (fl::entryOffset(ldi, 0, offset) != fl::OffsetStatus::Ok) return 0;
    const std::vector<uint8_t> onDevice = dev.bytesAt(static_cast<uint64_t>(offset), ldi.bs);
    if (onDevice.size() != ldi.bs) return 0;

    // Exactly bs bytes on the heap, so that the sanitizer sees a read past the block.
    const std::unique_ptr<unsigned char[]> block(new unsigned char[ldi.bs]);
    std::memcpy(block.get(), onDevice.data(), ldi.bs);
    const fl::EntryRead decoded = fl::decodeEntryBlock(ldi, block.get());
    FUZZ_CHECK(std::memcmp(block.get(), onDevice.data(), ldi.bs) == 0, "the block was changed");
    FUZZ_CHECK(decoded.transfer.complete && decoded.transfer.transferred == ldi.bs &&
                   decoded.transfer.error == 0,
               "a block in memory not taken as read whole");
    FUZZ_CHECK(decoded.storedLength == fl::getU32(block.get() + ldi.offset_nbytes),
               "length not the stored one");
    FUZZ_CHECK(decoded.timestamp == fl::getI64(block.get() + ldi.offset_timestamp),
               "time not the stored one");
    const uint32_t crc = bitwiseCRC32(block.get(), ldi.offset_CRC);
    FUZZ_CHECK(fl::getU32(decoded.computedCRC) == crc, "computed CRC wrong");
    FUZZ_CHECK(decoded.checksumMatches == (crc == fl::getU32(block.get() + ldi.offset_CRC)),
               "checksum verdict wrong");

    fl::DeviceFile file = fl::DeviceFile::open(dev.path(), O_RDONLY);
    FUZZ_CHECK(file.isOpen(), "the memory device does not open");
    const std::unique_ptr<unsigned char[]> readBlock(new unsigned char[ldi.bs]);
    const fl::EntryRead read = fl::readEntryBlock(file, ldi, offset, readBlock.get());
    FUZZ_CHECK(read.transfer.complete, "the entry reader failed on a block on the device");
    FUZZ_CHECK(read.storedLength == decoded.storedLength && read.timestamp == decoded.timestamp &&
                   read.checksumMatches == decoded.checksumMatches &&
                   std::memcmp(read.computedCRC, decoded.computedCRC, 4) == 0,
               "the entry reader and the decode disagree");
    return 0;
}

}  // namespace flfuzz
