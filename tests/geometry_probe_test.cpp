// The geometry probe, called directly on crafted images: it finds the block size whose slots
// hold entries, reading the device in pieces of 1 MiB (the last one cut at the device's end)
// and a block larger than a piece whole, and only where its trailer may be an entry's; a piece
// that fails to read costs only the blocks in it that fail on their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "device_file.h"
#include "fault_support.h"
#include "geometry_probe.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint64_t kPiece = uint64_t{1} << 20;

class GeometryProbe : public fltest::ImageTest {
protected:
    // A sparse image of `size` bytes; with `bs` not 0, an entry in every slot of the log area
    // the formatter derives for that block size (no housekeeping record: the probe needs none).
    logDevInfo_s makeCard(uint64_t size, uint32_t bs) {
        fltest::makeSparseFile(image, size);
        if (bs == 0) return {};
        const logDevInfo_s ldi = fltest::geometry(size, bs);
        Bytes blocks;
        for (uint32_t s = 0; s < ldi.le_total; ++s) {
            const Bytes b = fltest::entryBlock(ldi, fltest::pattern(100 + s % 7, s), 1'700'000'000 + s);
            blocks.insert(blocks.end(), b.begin(), b.end());
        }
        fltest::writeBytes(image, fltest::slotOffset(ldi, 0), blocks);
        return ldi;
    }

    flashlog::ProbeOutcome probe(uint64_t size) {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(image.c_str(), O_RDONLY);
        EXPECT_TRUE(dev.isOpen());
        return flashlog::probeBlockSize(dev, size);
    }
};

struct ProbeCase {
    const char *name;
    uint64_t size;
    uint32_t bs;  // 0: a blank card
    // At most this many reads: a few pieces per place probed, where a read of each slot's
    // trailer and block would take up to two per slot (8 slots for each size tried).
    int mostReads;
};

const ProbeCase kProbeCases[] = {
    // One piece of the log area, and that one short: 2.625 MiB and a sector.
    {"short_last_piece_512", 2 * kPiece + 640 * 1024 + 512, 512, 2},
    {"pieces_4096", 9 * kPiece + 3 * 4096, 4096, 16},
    // Blocks of 4 and 8 MiB end where 2 MiB entry blocks do, so some are read whole.
    {"blocks_larger_than_a_piece", 24 * kPiece, 2u << 20, 32},
    {"blank_card", 24 * kPiece + 1536, 0, 20},
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class GeometryProbeCases : public GeometryProbe,
                           public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GeometryProbeCases, FindsTheBlockSizeInLargeReads) {
    const ProbeCase &c = GetParam();
    makeCard(c.size, c.bs);
    flfault::Injector calls;
    const flashlog::ProbeOutcome p = probe(c.size);
    EXPECT_EQ(p.found, c.bs != 0);
    EXPECT_EQ(p.tiedWith, 0u);
    if (c.bs != 0) {
        EXPECT_EQ(p.blockSize, c.bs);
        EXPECT_GT(p.slotsProbed, 0u);
        EXPECT_EQ(p.soundSlots, p.slotsProbed);  // every slot probed holds an entry
    }
    // Each read is a piece (the device's last one short), or a whole block larger than one
    // (of the size found, or of a size tried whose trailer lies where an entry's does).
    int reads = 0;
    for (const flfault::CallRecord &r : calls.calls()) {
        if (r.kind != flfault::Call::Pread || r.path != image) continue;
        ++reads;
        const bool wholeBlock = r.bytes > kPiece && (r.bytes & (r.bytes - 1)) == 0;
        EXPECT_TRUE(r.bytes == kPiece || r.bytes == c.size % kPiece || wholeBlock)
            << r.bytes << " bytes";
    }
    EXPECT_GT(reads, 0);
    EXPECT_LE(reads, c.mostReads);
}

INSTANTIATE_TEST_SUITE_P(Cards, GeometryProbeCases, ::testing::ValuesIn(kProbeCases),
                         [](const ::testing::TestParamInfo<ProbeCase> &p) {
                             return std::string(p.param.name);
                         });

// A piece whose read fails is read block by block: the one failing block is not counted, the
// others of the piece are.
TEST_F(GeometryProbe, APieceThatFailsToReadCostsOnlyTheBlockThatFails) {
    constexpr uint64_t kSize = 9 * kPiece;
    const logDevInfo_s ldi = makeCard(kSize, 4096);
    flfault::Injector injector;
    injector.arm(flfault::Fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO)
                     .atOffset(static_cast<int64_t>(fltest::slotOffset(ldi, 1)))
                     .andEveryLater());
    const flashlog::ProbeOutcome p = probe(kSize);
    EXPECT_TRUE(injector.fired());
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.blockSize, 4096u);
    EXPECT_EQ(p.soundSlots + 1, p.slotsProbed);
}

}  // namespace
