// Speed of the log dump against a plain copy of the same bytes, measured in the same run.
//
//   dump_bench [DIR [ROUNDS]]
//
// Builds a 1 GiB sparse image in DIR (default $TMPDIR, else the current directory) with
// 524288-byte blocks, writes a closed log of 2044 entries with full payloads straight into the
// blocks, and then times, with the page cache warm, alternately:
//   copy  a read-and-write loop copying the 2044 entry blocks into a file, one block at a time;
//   dump  dumpLogDeviceToFile of the whole log into a file (its console lines go to /dev/null).
// The dump's extra work is one open per entry and the CRC of every block. Prints the median of
// each and their ratio; the target is a ratio of at most 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_support.h"
#include "flash_logger.h"

namespace {

using flbench::die;
using flbench::median;
using flbench::seconds;

constexpr uint64_t kDiskSize = 1ull << 30;
constexpr uint32_t kBlockSize = 524288;

// Runs `body` with standard output sent to /dev/null: the module's console lines are not what
// is measured, and a terminal would make them dominate.
template <typename Body>
auto muted(Body body) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) die("/dev/null");
    ::dup2(null, 1);
    ::close(null);
    auto result = body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return result;
}

void putLE(unsigned char *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Formats the image and writes every entry block directly (much faster than the entry writer,
// which syncs the whole system per entry), then closes the log with the count.
logDevInfo_s buildLog(const std::string &image) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kDiskSize)) != 0) die(image);
    if (muted([&] { return formatFlashLogger(image.c_str(), kDiskSize, kBlockSize); }) != 0)
        die("formatting the image failed");
    logDevInfo_s ldi{};
    fillVarnelDeviceInfo(&ldi, kDiskSize, kBlockSize);
    std::vector<unsigned char> block(kBlockSize);
    uint32_t x = 2463534242u;
    for (uint32_t n = 0; n < ldi.le_total; ++n) {
        for (uint32_t i = 0; i < ldi.max_le_size; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            block[i] = static_cast<unsigned char>(x);
        }
        putLE(&block[ldi.offset_nbytes], ldi.max_le_size, 4);
        putLE(&block[ldi.offset_timestamp], 1700000000u + n, 8);
        const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), block.data(), ldi.offset_CRC);
        putLE(&block[ldi.offset_CRC], crc, 4);
        const off_t at = static_cast<off_t>((uint64_t{ldi.log_startblock} + n) * kBlockSize);
        if (::pwrite(fd, block.data(), kBlockSize, at) != static_cast<ssize_t>(kBlockSize))
            die("writing an entry block");
    }
    ::close(fd);
    if (muted([&] { return shutdownFlashLogger(image.c_str(), &ldi, static_cast<int>(ldi.le_total)); }) != 0)
        die("closing the log failed");
    return ldi;
}

// The reference: the same blocks read and written with plain read(2)/write(2), one block at a
// time, into a freshly truncated file.
void plainCopy(const std::string &image, const std::string &dst, const logDevInfo_s &ldi) {
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0) die("opening for the copy");
    std::vector<unsigned char> buf(kBlockSize);
    if (::lseek(in, static_cast<off_t>(uint64_t{ldi.log_startblock} * kBlockSize), SEEK_SET) < 0)
        die("seek");
    for (uint32_t n = 0; n < ldi.le_total; ++n) {
        if (::read(in, buf.data(), kBlockSize) != static_cast<ssize_t>(kBlockSize)) die("read");
        if (::write(out, buf.data(), kBlockSize) != static_cast<ssize_t>(kBlockSize)) die("write");
    }
    ::close(in);
    ::close(out);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string dir = flbench::makeScratchDir(argc, argv, "dump-bench");
    const std::string image = dir + "/device.img";
    const std::string copied = dir + "/copy.bin";
    const std::string dumped = dir + "/dump.bin";

    std::printf("building a closed log of 2044 entries of %u bytes in %s ...\n",
                kBlockSize - 32, dir.c_str());
    std::fflush(stdout);
    const logDevInfo_s ldi = buildLog(image);

    auto dumpOnce = [&] {
        const int rc = muted([&] { return dumpLogDeviceToFile(image.c_str(), dumped.c_str(), 0, 0, 0); });
        struct stat st;
        if (rc != 0 || ::stat(dumped.c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != uint64_t{ldi.le_total} * ldi.max_le_size) {
            std::fprintf(stderr, "the dump failed or wrote the wrong amount (rc %d)\n", rc);
            std::exit(1);
        }
    };
    // Warm the page cache (and the output files' pages) before anything is timed.
    plainCopy(image, copied, ldi);
    dumpOnce();

    std::vector<double> copyTimes, dumpTimes;
    for (int r = 0; r < rounds; ++r) {
        copyTimes.push_back(seconds([&] { plainCopy(image, copied, ldi); }));
        dumpTimes.push_back(seconds(dumpOnce));
    }
    const double copyT = median(copyTimes), dumpT = median(dumpTimes);
    const double gib = static_cast<double>(uint64_t{ldi.le_total} * kBlockSize) / (1u << 30);
    std::printf("plain copy  %8.3f s  %6.2f GiB/s  (median of %d)\n", copyT, gib / copyT, rounds);
    std::printf("dump        %8.3f s  %6.2f GiB/s  (median of %d)\n", dumpT, gib / dumpT, rounds);
    std::printf("ratio dump/copy %.2f (target: at most 2.00) %s\n", dumpT / copyT,
                dumpT / copyT <= 2.0 ? "OK" : "ABOVE TARGET");

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
