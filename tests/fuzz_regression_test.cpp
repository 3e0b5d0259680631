// Replays inputs through the fuzz targets' checks (fuzz/harness.h) in the ordinary build: the
// seed corpus, hostile geometries made from a seed, and every input a fuzzing run once crashed
// on (fuzz/regressions/<target>/). A failed check aborts with its reason on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "record_codec.h"
#include "seed_corpus.h"
#include "test_support.h"

namespace {

const std::map<std::string, flfuzz::Target> &targets() {
    static const std::map<std::string, flfuzz::Target> all = {
        {"housekeeping", flfuzz::fuzzHousekeeping},
        {"entry", flfuzz::fuzzEntry},
        {"dump", flfuzz::fuzzDump},
        {"history", flfuzz::fuzzHistory},
        {"block", flfuzz::fuzzBlock},
#ifdef FL_FUZZ_HAVE_SCAN
        {"scan", flfuzz::fuzzScan},
        {"map", flfuzz::fuzzMap},
#endif
    };
    return all;
}

using fltest::withoutStdout;

void replay(const std::string &what, const std::vector<uint8_t> &input) {
    for (const auto &[name, target] : targets()) {
        std::fprintf(stderr, "%s through %s\n", what.c_str(), name.c_str());
        withoutStdout([&] { target(input.data(), input.size()); });
    }
}

const std::vector<flfuzz::Seed> &seeds() {
    static const std::vector<flfuzz::Seed> made = [] {
        fltest::TempDir dir;
        std::vector<flfuzz::Seed> s;
        withoutStdout([&] { s = flfuzz::makeSeeds(dir.dir()); });
        return s;
    }();
    return made;
}

std::vector<uint8_t> seedNamed(const std::string &name) {
    for (const auto &s : seeds()) {
        if (s.name == name) return s.bytes;
    }
    ADD_FAILURE() << "no seed " << name;
    return {};
}

TEST(FuzzRegression, SeedCorpusHoldsRealImages) {
    // The seeds are what the module wrote: a closed log reads back as closed, with its count.
    const std::vector<uint8_t> closed = seedNamed("closed_512");
    ASSERT_GE(closed.size(), 120u);
    logBookHousekeeping_s lh{};
    fl::decodeHousekeeping(closed.data(), lh);
    EXPECT_EQ(+lh.magic_nr, FL_LH_MAGIC);
    EXPECT_EQ(+lh.closed, 1);
    EXPECT_EQ(+lh.nr_entries, 4u);
    EXPECT_EQ(+lh.ldi.bs, 512u);
    // Record, history chunk and five slots of 512 bytes.
    EXPECT_EQ(closed.size(), 120u + 6 * 512);
    for (const auto &s : seeds()) replay("seed " + s.name, s.bytes);
}

TEST(FuzzRegression, HostileGeometries) {
    // Geometry fields a damaged record can carry, each written into a sound closed log.
    struct Case {
        const char *what;
        size_t offset;  // in the input: the record's ldi starts at 40
        uint64_t value;
        int width;
    };
    const Case cases[] = {
        {"block size 0", 48, 0, 4},
        {"block size 31", 48, 31, 4},
        {"block size 4 GiB - 1", 48, 0xFFFFFFFFu, 4},
        {"block size beyond a tiny disk", 40, 100, 8},
        {"disk of 2^64 - 1 bytes", 40, UINT64_MAX, 8},
        {"history over the record", 64, 0, 4},
        {"history at the last block", 64, 0xFFFFFFFFu, 4},
        {"log area at the last block", 72, 0xFFFFFFFFu, 4},
        {"no entry slots", 92, 0, 4},
        {"every slot number valid", 92, 0xFFFFFFFFu, 4},
        {"ring buffer off", 80, 0, 4},
        {"payload larger than the block", 52, 0xFFFFFFFFu, 4},
        {"length field outside the block", 108, 0xFFFFFFF0u, 4},
        {"timestamp field across the end", 112, 508, 4},
        {"CRC field outside the block", 116, 0xFFFFFFFFu, 4},
        {"closed with two billion entries", 36, 0x7FFFFFFFu, 4},
        {"closed with a negative count", 36, 0x80000000u, 4},
        {"history length negative", 120 + 12, 0xFFFFFFF0u, 4},
        {"history length past the region", 120 + 12, 0x7FFFFFFFu, 4},
        {"history length larger than the buffer", 120 + 12, 400, 4},
    };
    const std::vector<uint8_t> base = seedNamed("closed_512");
    for (const Case &c : cases) {
        std::vector<uint8_t> input = base;
        if (c.width == 8) {
            fl::putU64(input.data() + c.offset, c.value);
        } else {
            fl::putU32(input.data() + c.offset, static_cast<uint32_t>(c.value));
        }
        replay(c.what, input);
    }
    // Inputs too short to hold a record: the device ends inside it.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{119}}) {
        replay(std::to_string(n) + "-byte device", std::vector<uint8_t>(base.begin(),
                                                                       base.begin() + n));
    }
}

TEST(FuzzRegression, SavedCrashInputs) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(FL_SOURCE_DIR) / "fuzz" / "regressions";
    size_t replayed = 0;
    for (const auto &[name, target] : targets()) {
        const fs::path dir = root / name;
        if (!fs::is_directory(dir)) continue;
        for (const auto &file : fs::directory_iterator(dir)) {
            std::ifstream in(file.path(), std::ios::binary);
            const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s\n", file.path().string().c_str());
            withoutStdout([&] { target(input.data(), input.size()); });
            ++replayed;
        }
    }
    RecordProperty("replayed", static_cast<int>(replayed));
}

}  // namespace
