// CRC-32: the check value and byte order, the table, compare32bit, every computation path
// against the reference, the dispatcher's choice, and building the table from several threads.
#include <algorithm>
#include <latch>
#include <ostream>
#include <thread>

#include "CRC32.h"
#include "crc32_paths.h"
#include "test_support.h"

namespace fl::crc32 {
void PrintTo(Path path, std::ostream *os) { *os << pathName(path); }
}  // namespace fl::crc32

namespace {

using fl::crc32::Path;
using fltest::Bytes;

uint32_t storedValue(const unsigned char *b) {
    return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

uint32_t publicCRC(const unsigned char *data, size_t n) {
    unsigned char out[4];
    calculateCRC32(reinterpret_cast<const char *>(data), static_cast<uint32_t>(n), out);
    return storedValue(out);
}

// Built before any other test touches the table. Under ctest every test runs in its own
// process, so here the threads race to build it first.
TEST(CRC32Threads, TableAndChecksumSafeFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 8;
    const Bytes data = fltest::pattern(100000, 7);
    const uint32_t expected = fltest::referenceCRC32(data.data(), data.size());
    std::latch start(kThreads);
    std::vector<std::vector<uint32_t>> tables(kThreads);
    std::vector<uint32_t> crcs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            crcs[t] = publicCRC(data.data(), data.size());
            const uint32_t *table = CRC32Table();
            tables[t].assign(table, table + 256);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(crcs[t], expected) << "thread " << t;
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(tables[t][i], fl::crc32::tableEntry(i)) << "thread " << t << " entry " << i;
    }
}

TEST(CRC32, CheckValueStoredLeastSignificantByteFirst) {
    const char text[] = "123456789";
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    calculateCRC32(text, 9, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x26, 0x39, 0xF4, 0xCB}));
}

TEST(CRC32, EmptyInputGivesFourZeroBytes) {
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    calculateCRC32(nullptr, 0, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0}));
}

TEST(CRC32, TableMatchesItsDefinition) {
    const uint32_t *table = CRC32Table();
    EXPECT_EQ(table, CRC32Table()) << "one table for the life of the process";
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        ASSERT_EQ(table[i], c) << "entry " << i;
    }
    // Published entries of the IEEE table.
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[128], 0xEDB88320u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
}

TEST(CRC32, Compare32bitFindsADifferenceInAnyByte) {
    const unsigned char base[4] = {0x26, 0x39, 0xF4, 0xCB};
    unsigned char same[4] = {0x26, 0x39, 0xF4, 0xCB};
    EXPECT_EQ(compare32bit(base, same), 0);
    for (int i = 0; i < 4; ++i) {
        unsigned char other[4] = {0x26, 0x39, 0xF4, 0xCB};
        other[i] ^= 0x01;
        EXPECT_EQ(compare32bit(base, other), -1) << "byte " << i;
        EXPECT_EQ(compare32bit(other, base), -1) << "byte " << i;
    }
}

TEST(CRC32Dispatch, ChoosesTheMostCapableRunnablePath) {
    const std::vector<Path> runnable = fl::crc32::runnablePaths();
    ASSERT_FALSE(runnable.empty());
    EXPECT_EQ(runnable.front(), Path::bytewise);
    EXPECT_TRUE(fl::crc32::canRun(Path::slicing8)) << "the portable fallback runs everywhere";
    EXPECT_TRUE(fl::crc32::canRun(fl::crc32::chosenPath()));
    EXPECT_EQ(fl::crc32::chosenPath(), runnable.back());
    EXPECT_EQ(fl::crc32::activePath(), fl::crc32::chosenPath());
    std::printf("CRC-32 path chosen here: %s\n", fl::crc32::pathName(fl::crc32::chosenPath()));
}

// Each path in turn, forced as calculateCRC32's path, against the reference (zlib, or the
// bit-at-a-time definition where the target has no zlib).
class CRC32Path : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!fl::crc32::canRun(GetParam()))
            GTEST_SKIP() << fl::crc32::pathName(GetParam()) << " cannot run on this machine";
        ASSERT_TRUE(fl::crc32::forcePath(GetParam()));
    }
    void TearDown() override { fl::crc32::unforcePath(); }
};

// Every length up to 300 (each remainder of every block size and step of the folds: 16, 32, 64,
// 128, 256 bytes, and each number of steps, registers and lanes left at the end), what a wide
// fold leaves after one and two steps at most (511, 767, 1023), the lengths the module checksums
// on a card (block size - 4, for 512 bytes to 8 MiB) and a few around them.
std::vector<size_t> lengthsToCheck() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {383, 511, 512, 767, 1000, 1023, 4095, 4096, 4097, 65539, 524288, 524301})
        lengths.push_back(n);
    for (size_t block : {512, 1024, 4096, 65536, 524288, 8 << 20}) lengths.push_back(block - 4);
    return lengths;
}
constexpr size_t kOffsets[] = {0, 1, 2, 3, 4, 5, 6, 7, 13, 63};

TEST_P(CRC32Path, MatchesReferenceOverLengthsAndMisalignedStarts) {
    EXPECT_EQ(fl::crc32::activePath(), GetParam());
    const std::vector<size_t> lengths = lengthsToCheck();
    const size_t longest = *std::max_element(lengths.begin(), lengths.end());
    const Bytes data = fltest::pattern(longest + 63, 2024);
    for (size_t len : lengths)
        for (size_t offset : kOffsets) {
            // An allocation that ends exactly where the input does, so that the sanitizer
            // catches any read past the end.
            const Bytes buf(data.begin(), data.begin() + static_cast<long>(offset + len));
            ASSERT_EQ(publicCRC(buf.data() + offset, len),
                      fltest::referenceCRC32(buf.data() + offset, len))
                << "length " << len << " offset " << offset;
        }
    const char text[] = "123456789";
    EXPECT_EQ(publicCRC(reinterpret_cast<const unsigned char *>(text), 9), 0xCBF43926u);
}

TEST_P(CRC32Path, ExtremeBytePatternsMatchReference) {
    for (unsigned char fill : {0x00, 0xFF, 0x80, 0x01})
        for (size_t len : {64u, 300u, 4096u}) {
            const Bytes buf(len, fill);
            ASSERT_EQ(publicCRC(buf.data(), len), fltest::referenceCRC32(buf.data(), len))
                << "fill " << int{fill} << " length " << len;
        }
}

// Every path continues from the register it is given (the paths hand tails and short buffers
// to one another), so a buffer checksummed in pieces gives the one-piece result.
TEST_P(CRC32Path, ContinuesFromAGivenRegister) {
    const Bytes data = fltest::pattern(20000, 99);
    const uint32_t whole = fltest::referenceCRC32(data.data(), data.size());
    for (size_t cut : {size_t{1}, size_t{2}, size_t{15}, size_t{64}, size_t{300}, size_t{4097},
                       size_t{19997}, size_t{19999}}) {
        uint32_t crc = fl::crc32::update(GetParam(), 0xFFFFFFFFu, data.data(), cut);
        crc = fl::crc32::update(GetParam(), crc, data.data() + cut, data.size() - cut);
        EXPECT_EQ(~crc, whole) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CRC32Path, ::testing::ValuesIn(fl::crc32::kAllPaths),
                         [](const ::testing::TestParamInfo<Path> &p) {
                             return std::string(fl::crc32::pathName(p.param));
                         });

}  // namespace
