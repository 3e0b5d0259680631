// CRC-32 throughput of every path this machine can run, against zlib's crc32 and memcpy in the
// same run.
//
// On 512 KiB (an entry block of a large card) and 4 KiB buffers: the byte-at-a-time table loop,
// each path the dispatcher can choose (forced in turn as calculateCRC32's path), the dispatched
// calculateCRC32 as the module runs it, zlib, and memcpy of the same buffer into another one
// (the memory-speed reference: a checksum cannot usefully be faster than the data can be moved).
// After the usual table, a summary names the path the dispatcher chose and gives each one's
// throughput as a multiple of zlib's and of memcpy's, and the portable fallback's as a multiple
// of the byte loop's.
//   crc32_bench [google benchmark flags]       bench/run_crc.sh builds in release and runs it
#include <benchmark/benchmark.h>
#include <zlib.h>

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

constexpr size_t kSizes[] = {512 * 1024, 4 * 1024};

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

void benchZlib(benchmark::State &state, const std::vector<unsigned char> *data) {
    for (auto _ : state) {
        uLong crc = crc32(0L, data->data(), static_cast<uInt>(data->size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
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

    // The byte loop first: it is the baseline, not one of the dispatcher's choices.
    const std::vector<Path> runnable = fl::crc32::runnablePaths();
    std::vector<std::string> entries;
    for (Path p : runnable) entries.push_back(fl::crc32::pathName(p));
    entries.push_back("dispatched");
    for (const auto &data : buffers) {
        for (Path p : runnable)
            benchmark::RegisterBenchmark(name(fl::crc32::pathName(p), data.size()).c_str(),
                                         benchForced, p, &data);
        benchmark::RegisterBenchmark(name("dispatched", data.size()).c_str(), benchDispatched,
                                     &data);
        benchmark::RegisterBenchmark(name("zlib", data.size()).c_str(), benchZlib, &data);
        benchmark::RegisterBenchmark(name("memcpy", data.size()).c_str(), benchMemcpy, &data);
    }
    std::printf("CRC-32 path the dispatcher chose here: %s\n",
                fl::crc32::pathName(fl::crc32::chosenPath()));

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nCRC-32 throughput against zlib's crc32 and memcpy (same run; dispatcher chose %s)\n",
                fl::crc32::pathName(fl::crc32::chosenPath()));
    std::printf("%-12s %10s %14s %10s %10s\n", "path", "size", "GB/s (1e9)", "x zlib", "x memcpy");
    for (size_t size : kSizes) {
        const double zlib = reporter.rate(name("zlib", size));
        const double copy = reporter.rate(name("memcpy", size));
        if (zlib <= 0 || copy <= 0) continue;  // filtered out
        for (const char *e : {"zlib", "memcpy"}) entries.emplace_back(e);
        for (const std::string &e : entries) {
            const double r = reporter.rate(name(e, size));
            if (r > 0)
                std::printf("%-12s %10zu %14.2f %10.2f %10.2f\n", e.c_str(), size, r / 1e9,
                            r / zlib, r / copy);
        }
        entries.resize(entries.size() - 2);  // the references again for the next size
        const double bytewise = reporter.rate(name("bytewise", size));
        const double slicing = reporter.rate(name("slicing8", size));
        if (bytewise > 0 && slicing > 0)
            std::printf("%-12s %10zu %14s %10.2f  (x bytewise)\n", "slicing8", size, "",
                        slicing / bytewise);
    }
    benchmark::Shutdown();
    return 0;
}
