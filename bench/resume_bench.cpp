// Start-up cost of resumeFlashLogger on a 64 GiB card of 512-byte blocks (134 million slots),
// against references measured in the same run on the same image.
//
//   resume_bench [DIR [ROUNDS]]
//
// Makes a sparse 64 GiB image in DIR (default $TMPDIR, else the current directory) holding an
// open log, in two states:
//   half full  entries 0 .. L/2-1 in slots 0 .. L/2-1, the rest never written;
//   full       the ring went round: the newest lap in slots 0 .. L/2-1, the previous one after.
// Writing 64 GiB of entries would take the disk and hours, so only the slots resumeFlashLogger
// reads are written, with exactly what such a card holds there: during a first call each slot
// is crafted just before it is read. Every slot a later call reads then holds the card's real
// content, so its time is that of the real card.
//
// Times (median of ROUNDS, page cache warm): resumeFlashLogger; readLogHousekeepingData, the
// one read every start-up makes anyway; and reading 1 GiB of the log area in 1 MiB pieces, from
// which a linear scan of the whole area (64 GiB, which a read-out of an open log must read) is
// extrapolated. Printed as ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_file.h"
#include "entry_core.h"
#include "flash_logger.h"
#include "record_codec.h"

namespace {

using flbench::die;
using flbench::median;
using flbench::seconds;

constexpr uint64_t kDiskSize = 64ull << 30;
constexpr uint32_t kBlockSize = 512;

void quiet(void *, int, const char *, size_t) {}

struct Card;
// The card whose slots are crafted as they are read, while watching.
Card *watched = nullptr;
void craftAt(Card &card, off_t offset);
ssize_t craftingPread(int fd, void *buf, size_t count, off_t offset) {
    if (watched != nullptr && count == kBlockSize) craftAt(*watched, offset);
    return fl::realSysCalls().pread(fd, buf, count, offset);
}

struct Card {
    std::string image;
    logDevInfo_s ldi{};
    myTime_t start = 0;
    bool wrapped = false;
    std::set<uint32_t> crafted;

    // Entry number held by `slot`, or -1 for a slot never written.
    int64_t entryIn(uint32_t slot) const {
        const uint32_t half = ldi.le_total / 2;
        if (slot < half) return wrapped ? int64_t{slot} + ldi.le_total : slot;
        return wrapped ? int64_t{slot} : -1;
    }
    // A thousand entries a second: times never decrease in writing order.
    myTime_t timeOf(int64_t entry) const { return start + entry / 1000; }

    void craft(uint32_t slot) {
        const int64_t entry = entryIn(slot);
        if (entry < 0 || !crafted.insert(slot).second) return;
        std::vector<unsigned char> payload(ldi.max_le_size, static_cast<unsigned char>(entry));
        std::vector<unsigned char> block(kBlockSize);
        fl::buildEntryBlock(ldi, payload.data(), ldi.max_le_size, timeOf(entry), block.data());
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        const auto at = static_cast<off_t>((uint64_t{ldi.log_startblock} + slot) * kBlockSize);
        if (fd < 0 || ::pwrite(fd, block.data(), block.size(), at) != ssize_t{kBlockSize})
            die("crafting a slot");
        ::close(fd);
    }

    uint32_t resume() const {
        logBookHousekeeping lh{};
        uint32_t next = 0;
        if (resumeFlashLogger(image.c_str(), &lh, &next) != 0) die("resumeFlashLogger");
        return next;
    }

    // One call of resumeFlashLogger with each slot crafted just before it is read; the slots
    // it reads.
    size_t craftWhatIsRead() {
        watched = this;
        fl::sysCalls().pread = craftingPread;
        resume();
        fl::sysCalls().pread = fl::realSysCalls().pread;
        watched = nullptr;
        return reads;
    }
    size_t reads = 0;
};

void craftAt(Card &card, off_t offset) {
    const int64_t area = int64_t{card.ldi.log_startblock} * kBlockSize;
    if (offset < area) return;
    ++card.reads;
    card.craft(static_cast<uint32_t>((offset - area) / kBlockSize));
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const std::string dir = flbench::makeScratchDir(argc, argv, "resume-bench");
    setFlashLoggerOutput(quiet, nullptr);
    std::printf("resumeFlashLogger on a 64 GiB card of 512-byte blocks, median of %d rounds\n",
                rounds);

    for (const bool wrapped : {false, true}) {
        Card card;
        card.image = dir + "/card.img";
        card.wrapped = wrapped;
        const int fd = ::open(card.image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kDiskSize)) != 0) die(card.image);
        ::close(fd);
        if (formatFlashLogger(card.image.c_str(), kDiskSize, kBlockSize) != 0) die("formatting");
        logBookHousekeeping lh{};
        if (readLogHousekeepingData(card.image.c_str(), &lh) != 0) die("reading the record");
        fillVarnelDeviceInfo(&card.ldi, kDiskSize, kBlockSize);
        const uint32_t total = card.ldi.le_total;
        // Opened long enough ago for one and a half laps at a thousand entries a second.
        card.start =
            static_cast<myTime_t>(std::time(nullptr)) - (uint64_t{total} * 3 / 2) / 1000 - 10;
        lh.start_time = card.start;
        if (writeLogHousekeepingData(card.image.c_str(), &card.ldi, &lh) != 0)
            die("writing the record");

        const size_t slotsRead = card.craftWhatIsRead();
        const uint32_t expected = wrapped ? total + total / 2 : total / 2;
        if (card.resume() != expected) die("resumeFlashLogger found the wrong end");

        std::vector<double> resumeTimes, recordTimes, ratios;
        for (int r = 0; r < rounds; ++r) {
            const double tResume = seconds([&] { card.resume(); });
            const double tRecord = seconds([&] {
                logBookHousekeeping rec{};
                if (readLogHousekeepingData(card.image.c_str(), &rec) != 0) die("reading");
            });
            resumeTimes.push_back(tResume);
            recordTimes.push_back(tRecord);
            ratios.push_back(tResume / tRecord);
        }

        // 1 GiB of the log area in 1 MiB pieces (the never-written part reads as holes).
        const uint64_t sample = 1ull << 30, piece = 1ull << 20;
        std::vector<unsigned char> buf(piece);
        const int rfd = ::open(card.image.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) die("open");
        const uint64_t from = uint64_t{card.ldi.log_startblock} * kBlockSize;
        auto readSample = [&] {
            for (uint64_t at = 0; at < sample; at += piece)
                if (::pread(rfd, buf.data(), piece, static_cast<off_t>(from + at)) !=
                    static_cast<ssize_t>(piece))
                    die("pread");
        };
        readSample();  // warms the page cache, as for the other figures
        const double tSample = seconds(readSample);
        ::close(rfd);
        const double tScan = tSample * (double(total) * kBlockSize / double(sample));

        const double tResume = median(resumeTimes);
        std::printf("%s: next entry %u, %zu slots read; resume %.1f us = %.2f x reading the "
                    "record (%.1f us); a linear read of the log area (%.1f s, from 1 GiB) is "
                    "%.0f x resume\n",
                    wrapped ? "full (wrapped)" : "half full", expected, slotsRead, tResume * 1e6,
                    median(ratios), median(recordTimes) * 1e6, tScan, tScan / tResume);
        std::filesystem::remove(card.image);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
