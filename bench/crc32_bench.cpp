// CRC-32 throughput of every path this machine can run, against Intel ISA-L's crc32_gzip_refl,
// libdeflate's crc32, zlib's crc32 and memcpy in the same run.
//
// At the lengths the module checksums on a card (an entry block's size less its 4-byte CRC, for
// blocks of 512, 1024 and 4096 bytes, 64 KiB, 512 KiB and 8 MiB): the byte-at-a-time table loop,
// each path the dispatcher can choose (forced in turn as calculateCRC32's path), the dispatched
// calculateCRC32 as the module runs it, ISA-L and libdeflate where the build found them, zlib,
// and memcpy of the same buffer into another one (the memory-speed reference: a checksum cannot
// usefully be faster than the data can be moved). After the usual table, a summary names the
// path the dispatcher chose and gives each one's throughput as a multiple of ISA-L's (the target:
// at least 0.95 for the dispatched checksum at every length), zlib's and memcpy's. Without
// ISA-L it says so and gives the others. Before timing, every library's checksum is compared
// with the module's, so that a ratio is never one against a wrong answer.
//   crc32_bench [google benchmark flags]       bench/run_crc.sh builds in release and runs it
#include <benchmark/benchmark.h>
#include <zlib.h>
#if defined(FL_BENCH_ISAL)
#include <isa-l/crc.h>
#endif
#if defined(FL_BENCH_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CRC32.h"
#include "crc32_paths.h"

namespace {

using fl::crc32::Path;

constexpr size_t kSizes[] = {508, 1020, 4092, 65532, 524284, 8388604};
constexpr double kTarget = 0.95;

std::vector<unsigned char> makeData(size_t n) {
    std::independent_bits_engine<std::mt19937, 8, unsigned> bytes(2024);
    std::vector<unsigned char> d(n);
    std::generate(d.begin(), d.end(), [&] { return static_cast<unsigned char>(bytes()); });
    return d;
}

void runPublic(benchmark::State &state, const std::vector<unsigned char> &data) {
    unsigned char out[4];
    for (auto _ : state) {
        calculateCRC32(reinterpret_cast<const char *>(data.data()),
                       static_cast<uint32_t>(data.size()), out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void benchForced(benchmark::State &state, Path path, const std::vector<unsigned char> *data) {
    fl::crc32::forcePath(path);
    runPublic(state, *data);
    fl::crc32::unforcePath();
}

void benchDispatched(benchmark::State &state, const std::vector<unsigned char> *data) {
    fl::crc32::unforcePath();
    runPublic(state, *data);
}

// A library's checksum of the whole buffer: crc32(0, data, len) in zlib's convention.
using LibraryCRC = uint32_t (*)(const unsigned char *data, size_t len);

uint32_t zlibCRC(const unsigned char *data, size_t len) {
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(len)));
}
#if defined(FL_BENCH_ISAL)
uint32_t isalCRC(const unsigned char *data, size_t len) { return crc32_gzip_refl(0, data, len); }
#endif
#if defined(FL_BENCH_LIBDEFLATE)
uint32_t libdeflateCRC(const unsigned char *data, size_t len) {
    return libdeflate_crc32(0, data, len);
}
#endif

struct Library {
    const char *name;
    LibraryCRC crc;
};
const std::vector<Library> &libraries() {
    static const std::vector<Library> all = {
#if defined(FL_BENCH_ISAL)
        {"isal", isalCRC},
#endif
#if defined(FL_BENCH_LIBDEFLATE)
        {"libdeflate", libdeflateCRC},
#endif
        {"zlib", zlibCRC},
    };
    return all;
}

void benchLibrary(benchmark::State &state, LibraryCRC crc, const std::vector<unsigned char> *data) {
    for (auto _ : state) {
        uint32_t sum = crc(data->data(), data->size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

bool librariesAgree(const std::vector<unsigned char> &data) {
    unsigned char out[4];
    calculateCRC32(reinterpret_cast<const char *>(data.data()), static_cast<uint32_t>(data.size()),
                   out);
    const uint32_t ours = out[0] | (uint32_t{out[1]} << 8) | (uint32_t{out[2]} << 16) |
                          (uint32_t{out[3]} << 24);
    bool agree = true;
    for (const Library &l : libraries())
        if (l.crc(data.data(), data.size()) != ours) {
            std::printf("%s's CRC-32 of %zu bytes differs from calculateCRC32's\n", l.name,
                        data.size());
            agree = false;
        }
    return agree;
}

void benchMemcpy(benchmark::State &state, const std::vector<unsigned char> *data) {
    std::vector<unsigned char> copy(data->size());
    for (auto _ : state) {
        std::memcpy(copy.data(), data->data(), data->size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

// Collects bytes_per_second by name while the console reporter prints as usual.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second;
        }
    }
    double rate(const std::string &name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second.value;
    }

private:
    std::map<std::string, benchmark::Counter> rates_;
};

std::string name(const std::string &what, size_t size) {
    return "crc32/" + what + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<std::vector<unsigned char>> buffers;
    for (size_t size : kSizes) buffers.push_back(makeData(size));
    for (const auto &data : buffers)
        if (!librariesAgree(data)) return 1;

    // The byte loop first: it is the baseline, not one of the dispatcher's choices.
    const std::vector<Path> runnable = fl::crc32::runnablePaths();
    std::vector<std::string> entries;
    for (Path p : runnable) entries.push_back(fl::crc32::pathName(p));
    entries.push_back("dispatched");
    for (const Library &l : libraries()) entries.push_back(l.name);
    entries.push_back("memcpy");
    for (const auto &data : buffers) {
        for (Path p : runnable)
            benchmark::RegisterBenchmark(name(fl::crc32::pathName(p), data.size()).c_str(),
                                         benchForced, p, &data);
        benchmark::RegisterBenchmark(name("dispatched", data.size()).c_str(), benchDispatched,
                                     &data);
        for (const Library &l : libraries())
            benchmark::RegisterBenchmark(name(l.name, data.size()).c_str(), benchLibrary, l.crc,
                                         &data);
        benchmark::RegisterBenchmark(name("memcpy", data.size()).c_str(), benchMemcpy, &data);
    }
    const bool haveIsal = libraries().front().name == std::string("isal");
    std::printf("CRC-32 path the dispatcher chose here: %s\n",
                fl::crc32::pathName(fl::crc32::chosenPath()));
    if (!haveIsal)
        std::printf("ISA-L (libisal-dev) was not found when this benchmark was built: no ratios "
                    "against it\n");
#if !defined(FL_BENCH_LIBDEFLATE)
    std::printf("libdeflate (libdeflate-dev) was not found when this benchmark was built\n");
#endif

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nCRC-32 throughput against ISA-L's crc32_gzip_refl, zlib's crc32 and memcpy "
                "(same run, medians; dispatcher chose %s)\n",
                fl::crc32::pathName(fl::crc32::chosenPath()));
    std::printf("%-12s %10s %14s %10s %10s %10s\n", "path", "size", "GB/s (1e9)", "x ISA-L",
                "x zlib", "x memcpy");
    bool onTarget = true;
    for (size_t size : kSizes) {
        const double isal = haveIsal ? reporter.rate(name("isal", size)) : 0.0;
        const double zlib = reporter.rate(name("zlib", size));
        const double copy = reporter.rate(name("memcpy", size));
        if (zlib <= 0 || copy <= 0) continue;  // filtered out
        for (const std::string &e : entries) {
            const double r = reporter.rate(name(e, size));
            if (r <= 0) continue;
            char versusIsal[16] = "-";
            if (isal > 0) std::snprintf(versusIsal, sizeof versusIsal, "%.2f", r / isal);
            std::printf("%-12s %10zu %14.2f %10s %10.2f %10.2f\n", e.c_str(), size, r / 1e9,
                        versusIsal, r / zlib, r / copy);
        }
        const double dispatched = reporter.rate(name("dispatched", size));
        if (isal > 0 && dispatched < kTarget * isal) onTarget = false;
        const double bytewise = reporter.rate(name("bytewise", size));
        const double slicing = reporter.rate(name("slicing8", size));
        if (bytewise > 0 && slicing > 0)
            std::printf("%-12s %10zu %14s %10s %10.2f  (x bytewise)\n", "slicing8", size, "", "",
                        slicing / bytewise);
    }
    if (haveIsal)
        std::printf("dispatched against ISA-L at every length (target: at least %.2f): %s\n",
                    kTarget, onTarget ? "OK" : "BELOW TARGET");
    benchmark::Shutdown();
    return 0;
}
