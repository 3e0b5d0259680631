// Makes a card image for the read-out benchmark (bench/run_readout.sh):
//   readout_card IMAGE SIZE BLOCK_SIZE ENTRIES|all closed|open|fresh
// A sparse image of SIZE bytes, formatted with BLOCK_SIZE, the log opened, then ENTRIES full
// entries ("all": one in every slot) of generated data written straight into their slots (the
// entry writer syncs the whole system per entry, far too slow for thousands) one second apart,
// and the log closed (stamped after the last entry)
// with the count ("closed"), left open as after a power loss ("open"), or no entries at all
// ("fresh", ENTRIES ignored).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_file.h"
#include "entry_core.h"
#include "flash_logger.h"

namespace {

void quiet(void *, int, const char *, size_t) {}

// The entries are stamped a second apart from the log's start on, ahead of the clock: the
// closing is stamped after the last of them, as a recorder that wrote them in real time would.
time_t gClosingTime = 0;
time_t closingClock(time_t *now) {
    if (now != nullptr) *now = gClosingTime;
    return gClosingTime;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: readout_card IMAGE SIZE BLOCK_SIZE ENTRIES|all closed|open|fresh\n");
        return 2;
    }
    const std::string image = argv[1];
    const uint64_t size = std::strtoull(argv[2], nullptr, 10);
    const auto bs = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::string mode = argv[5];
    const bool all = std::string(argv[4]) == "all";
    uint64_t entries = mode == "fresh" || all ? 0 : std::strtoull(argv[4], nullptr, 10);
    setFlashLoggerOutput(quiet, nullptr);

    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) flbench::die(image);
    if (formatFlashLogger(image.c_str(), size, bs) != 0) flbench::die("formatting");
    logBookHousekeeping lh{};
    if (readLogHousekeepingData(image.c_str(), &lh) != 0 || initFlashLogger(image.c_str(), &lh) != 0)
        flbench::die("opening the log");
    logDevInfo_s ldi{};
    fillVarnelDeviceInfo(&ldi, size, bs);
    if (all && mode != "fresh") entries = ldi.le_total;
    if (entries > ldi.le_total) flbench::die("more entries than slots");

    // Blocks are built into a batch of about 1 MiB and written together: a card of 512-byte
    // blocks has millions of slots.
    const uint64_t perBatch = std::max<uint64_t>(1, (uint64_t{1} << 20) / bs);
    std::vector<unsigned char> payload(ldi.max_le_size), batch(perBatch * bs);
    uint32_t x = 2463534242u;
    for (uint64_t first = 0; first < entries; first += perBatch) {
        const uint64_t count = std::min(perBatch, entries - first);
        for (uint64_t k = 0; k < count; ++k) {
            for (auto &b : payload) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<unsigned char>(x);
            }
            fl::buildEntryBlock(ldi, payload.data(), ldi.max_le_size,
                                lh.start_time + static_cast<myTime_t>(first + k),
                                batch.data() + k * bs);
        }
        const size_t bytes = count * bs;
        const off_t at = static_cast<off_t>((uint64_t{ldi.log_startblock} + first) * bs);
        if (::pwrite(fd, batch.data(), bytes, at) != static_cast<ssize_t>(bytes))
            flbench::die("pwrite");
    }
    ::close(fd);
    if (mode == "closed") {
        gClosingTime = static_cast<time_t>(lh.start_time + static_cast<myTime_t>(entries));
        fl::sysCalls().time = closingClock;
        if (shutdownFlashLogger(image.c_str(), &ldi, static_cast<int>(entries)) != 0)
            flbench::die("closing the log");
    }
    return 0;
}
