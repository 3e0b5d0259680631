// Cost of one entry write against the system calls any entry write must make anyway, measured
// interleaved in the same run on the same image file.
//
//   entry_write_bench [DIR [ROUNDS]]
//
// Creates a 16 MiB image in DIR (default $TMPDIR, else the current directory) with 524288-byte
// blocks (28 entry slots) and times, round after round on the same slot, alternating which goes
// first:
//   bare    open(O_WRONLY | O_DSYNC), pwrite of a ready-made 524288-byte block, fsync, close,
//           sync: the durability promise of an entry write and nothing else;
//   entry   writeLogEntry of a full 524256-byte payload: the same calls (the payload goes to the
//           device from the caller's buffer) plus the device check's statx and fcntl, the
//           block's 32-byte trailer and its CRC-32.
// Prints the median of each, the median of the per-round speed ratios (the bare calls' time over
// the entry write's: 1 is an entry write that costs nothing beyond the calls it must make) with
// their quartiles, and the CRC-32 of one block alone. The target is an entry write at 0.95 of the
// bare calls' speed.
//
// Both sides write from a buffer of their own, allocated alike (the same size class, so the same
// alignment), onto the same slot in the same round; the order alternates, so neither finds the
// other's page cache pages warm more often.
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

#include "CRC32.h"
#include "bench_support.h"
#include "flash_logger.h"

namespace {

using flbench::die;
using flbench::median;
using flbench::seconds;

constexpr uint64_t kDiskSize = 16ull << 20;
constexpr uint32_t kBlockSize = 524288;
constexpr double kTarget = 0.95;

// The value a fraction `q` of the way through the sorted values (0.25: the lower quartile).
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// The reference: exactly the calls an entry write is made of, on a block built beforehand.
void bareWrite(const std::string &image, const std::vector<unsigned char> &block, int64_t at) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_DSYNC | O_CLOEXEC);
    if (fd < 0) die("open " + image);
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::pwrite(fd, block.data() + done, block.size() - done,
                                   static_cast<off_t>(at + static_cast<int64_t>(done)));
        if (n <= 0) die("pwrite");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) die("fsync");
    ::close(fd);
    ::sync();
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    const std::string dir = flbench::makeScratchDir(argc, argv, "entry-write-bench");
    const std::string image = dir + "/device.img";
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kDiskSize)) != 0) die(image);
        ::close(fd);
    }
    logDevInfo_s ldi{};
    fillVarnelDeviceInfo(&ldi, kDiskSize, kBlockSize);

    std::vector<unsigned char> payload(ldi.max_le_size);
    uint32_t x = 2463534242u;
    for (auto &b : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    // The bare calls write a block of the same size; its contents do not matter to the device.
    std::vector<unsigned char> block(kBlockSize);
    std::copy(payload.begin(), payload.end(), block.begin());

    auto slotOffset = [&](uint32_t slot) {
        return static_cast<int64_t>((uint64_t{ldi.log_startblock} + slot) * kBlockSize);
    };
    auto entryWrite = [&](uint32_t slot) {
        if (writeLogEntry(image.c_str(), &ldi, slot, ldi.max_le_size, payload.data()) != 0) {
            std::fprintf(stderr, "writeLogEntry failed\n");
            std::exit(1);
        }
    };

    std::printf("image %s, block %u bytes, %d rounds\n", image.c_str(), kBlockSize, rounds);
    std::fflush(stdout);
    // Every slot once by each, so that no timed write allocates file blocks.
    for (uint32_t s = 0; s < ldi.le_total; ++s) {
        bareWrite(image, block, slotOffset(s));
        entryWrite(s);
    }

    std::vector<double> bare, entry, ratio;
    for (int r = 0; r < rounds; ++r) {
        const uint32_t slot = static_cast<uint32_t>(r) % ldi.le_total;
        double b = 0;
        double e = 0;
        if (r % 2 == 0) {
            b = seconds([&] { bareWrite(image, block, slotOffset(slot)); });
            e = seconds([&] { entryWrite(slot); });
        } else {
            e = seconds([&] { entryWrite(slot); });
            b = seconds([&] { bareWrite(image, block, slotOffset(slot)); });
        }
        bare.push_back(b);
        entry.push_back(e);
        ratio.push_back(b / e);
    }

    // What the CRC alone costs per entry, for reading the ratio.
    std::vector<double> crc;
    unsigned char sum[4];
    for (int r = 0; r < 50; ++r)
        crc.push_back(seconds([&] {
            calculateCRC32(reinterpret_cast<const char *>(block.data()), ldi.offset_CRC, sum);
        }));

    const double bareT = median(bare), entryT = median(entry), pairT = median(ratio);
    std::printf("bare calls     %9.1f us  (median)\n", bareT * 1e6);
    std::printf("writeLogEntry  %9.1f us  (median)\n", entryT * 1e6);
    std::printf("CRC-32 of one block alone %9.1f us\n", median(crc) * 1e6);
    std::printf("speed against the bare calls: ratio of medians bare/entry %.3f, median of "
                "per-round ratios %.3f (target: at least %.2f) %s\n",
                bareT / entryT, pairT, kTarget, pairT >= kTarget ? "OK" : "BELOW TARGET");
    std::printf("per-round ratios: quartiles %.3f and %.3f\n", quantile(ratio, 0.25),
                quantile(ratio, 0.75));

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
