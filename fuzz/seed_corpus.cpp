#include "seed_corpus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "compact_image.h"
#include "flash_logger.h"

namespace flfuzz {

namespace {

constexpr uint64_t kReserved = 2ull << 20;  // housekeeping and history regions

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "seed corpus: %s failed\n", what);
        std::abort();
    }
}

void makeSparse(const std::string &path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0, "creating an image");
    ::close(fd);
}

void patchByte(const std::string &path, uint64_t offset, uint8_t value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    require(fd >= 0 && ::pwrite(fd, &value, 1, static_cast<off_t>(offset)) == 1, "patching");
    ::close(fd);
}

// A recording: format, open, `entries` entries of varying length, then optionally close.
struct Recording {
    uint64_t ds;
    uint32_t bs;
    uint32_t entries;
    bool close;
};

logDevInfo_s record(const std::string &path, const Recording &r) {
    makeSparse(path, r.ds);
    require(formatFlashLogger(path.c_str(), r.ds, r.bs) == 0, "formatting");
    logBookHousekeeping_s lh{};
    require(readLogHousekeepingData(path.c_str(), &lh) == 0, "reading housekeeping");
    require(initFlashLogger(path.c_str(), &lh) == 0, "opening the log");
    const logDevInfo_s ldi = lh.ldi;
    std::vector<char> payload(ldi.max_le_size + 1);  // never empty: a null payload is refused
    for (uint32_t n = 0; n < r.entries; ++n) {
        const uint32_t length = ldi.max_le_size == 0 ? 0 : (n * 37 + 1) % (ldi.max_le_size + 1);
        for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<char>(n * 31 + i);
        require(writeLogEntry(path.c_str(), &ldi, n, length, payload.data()) == 0, "an entry");
    }
    if (r.close) {
        require(shutdownFlashLogger(path.c_str(), &ldi, static_cast<int>(r.entries)) == 0,
                "closing the log");
    }
    return ldi;
}

}  // namespace

std::vector<Seed> makeSeeds(const std::string &workDir) {
    const std::string image = workDir + "/seed.img";
    std::vector<Seed> seeds;
    auto add = [&](const char *name, uint32_t slots) {
        seeds.push_back({name, compactFromImage(image, slots)});
    };
    logFlightHours_s fh{};
    fh.number1 = 7;
    fh.number2 = 1234;
    fh.number3 = 5321.25;

    // A freshly formatted card: open log, no count, no history.
    record(image, {kReserved + 2 * 1024 * 1024, 512, 0, false});
    add("fresh_512", 2);

    // A closed log of four entries with the flight hours beside it.
    logDevInfo_s ldi = record(image, {4ull << 20, 512, 4, true});
    require(logWriteFlightHours(image.c_str(), &ldi, &fh) == 0, "flight hours");
    add("closed_512", 5);
    // The same with one payload byte and one history byte damaged.
    patchByte(image, (uint64_t{ldi.log_startblock} + 1) * ldi.bs + 3, 0x77);
    patchByte(image, uint64_t{ldi.ah_startblock} * ldi.bs + 20 + 2, 0x77);
    add("damaged_512", 5);

    // An open log (no closing: a power loss) with a larger history record.
    ldi = record(image, {4ull << 20, 256, 3, false});
    {
        std::vector<char> history(200);
        for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<char>(i * 7);
        require(logWriteAircraftHistory(image.c_str(), &ldi, 200, history.data()) == 0, "history");
    }
    add("open_256", 4);

    // A ring of four slots that wrapped: six entries, closed.
    ldi = record(image, {kReserved + 4 * 64, 64, 6, true});
    require(logWriteFlightHours(image.c_str(), &ldi, &fh) == 0, "flight hours");
    add("wrapped_64", 4);

    // The smallest block (no payload at all) on a disk that is not a multiple of it.
    record(image, {kReserved + 3 * 32 + 7, 32, 2, true});
    add("bs32_remainder", 3);

    // A ring buffer switched off (wrap_around_mode 0 at byte 40 + 40).
    record(image, {kReserved + 4 * 128, 128, 2, true});
    patchByte(image, 80, 0);
    add("nowrap_128", 4);

    // A 4 KiB block, the smallest common flash page.
    record(image, {kReserved + 8 * 4096, 4096, 2, true});
    add("closed_4096", 2);

    // A housekeeping record cut short.
    seeds.push_back({"short_record", std::vector<uint8_t>(seeds[0].bytes.begin(),
                                                          seeds[0].bytes.begin() + 60)});
    // Rescue maps (the map target reads its input as one): an image copy half done with bad
    // sectors, as GNU ddrescue writes it, and a short hand-written one in decimal and octal.
    const auto text = [&](const char *name, const std::string &t) {
        seeds.push_back({name, std::vector<uint8_t>(t.begin(), t.end())});
    };
    text("map_ddrescue",
         "# Mapfile. Created by GNU ddrescue version 1.27\n"
         "# Command line: ddrescue -d /dev/sdb card.img card.map\n"
         "# Trimming failed blocks... (forwards)\n"
         "# current_pos  current_status  current_pass\n"
         "0x00280400     *               1\n"
         "#      pos        size  status\n"
         "0x00000000  0x00280000  +\n"
         "0x00280000  0x00010000  *\n"
         "0x00290000  0x00000200  -\n"
         "0x00290200  0x0016FE00  +\n"
         "0x00400000  0x00400000  ?\n");
    text("map_decimal", "0 +\n0 4096 + # read\n4096 01000 -\n4608 512 +\n");
    ::unlink(image.c_str());
    return seeds;
}

}  // namespace flfuzz
