// The format tool, run as the real executable: its print-out and exit status, what it refuses
// before writing, and what it warns about on standard error. Block-device cases run on a loop
// device where root and losetup are available and report themselves skipped otherwise.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <gmock/gmock.h>

#include "record_codec.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;

using fltest::Bytes;
using fltest::runCommand;
using fltest::shellQuote;
using fltest::isoTime;

constexpr uint64_t kGiB = 1073741824ull;

class Mkflashlog : public fltest::ImageTest {
protected:
    fltest::CommandResult run(const std::string &args) {
        // A tool that waits in open on a FIFO would hang the suite; timeout turns that into 124.
        return runCommand("timeout 60 " + shellQuote(MKFLASHLOG_PATH) + " " + args);
    }
    fltest::CommandResult format(const std::string &node, uint64_t ds, uint32_t bs) {
        return run(shellQuote(node) + " " + std::to_string(ds) + " " + std::to_string(bs));
    }
};

TEST_F(Mkflashlog, FormatsAndExitsZero) {
    fltest::makeSparseFile(image, 1073741824ull);
    const auto r = run(shellQuote(image) + " 1073741824 524288");
    EXPECT_EQ(r.status, 0);
    const auto lines = fltest::splitLines(r.out);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0], "Disk size [bytes]: 1073741824");
    EXPECT_EQ(lines[17], "wrap-around mode: enabled");
    EXPECT_EQ(lines[18], "copying LDI data");
    EXPECT_EQ(lines[19], "wrote logbook housekeeping data");
    EXPECT_EQ(lines[20], "ret from writeLH 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).ldi.le_total, 2044u);
}

TEST_F(Mkflashlog, FailureExitsOne) {
    auto r = run(shellQuote(image) + " 1073741824 524288");  // no such node
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("opening device node failed\nret from writeLH -1\n"));
    EXPECT_FALSE(fltest::fileExists(image));

    fltest::makeSparseFile(image, 100000);
    r = run(shellQuote(image) + " 100000 524288");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Block size is larger than disk size."));
    EXPECT_EQ(fltest::readFile(image), fltest::Bytes(100000, 0));
}

TEST_F(Mkflashlog, ReadsSizesAsSignedDecimals) {
    fltest::makeSparseFile(image, 4194304);
    // Leading blanks and a sign are accepted as the C library reads numbers; text after a size
    // is not read, and named.
    auto r = run(shellQuote(image) + " '  +4194304xyz' '4096 bytes'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).ldi.bs, 4096u);
    EXPECT_EQ(r.err, "mkflashlog: partition size '  +4194304xyz' read as 4194304\n"
                     "mkflashlog: block size '4096 bytes' read as 4096\n");
    fltest::makeSparseFile(image, 4194304);
    const std::string notFormatted = ": not formatted\n";
    const std::string block32 = " does not fit in 32 bits (at most 4294967295 bytes)";
    const struct {
        const char *ds;
        const char *bs;
        std::string out;
        std::string err;
    } refused[] = {
        // No leading digits gives block size 0, which formatting refuses.
        {"4194304", "abc",
         "Error in function: formatFlashLogger\nblock size must be at least 32 bytes (the entry "
         "trailer alone takes 32)\n",
         "mkflashlog: block size 'abc' read as 0\n"},
        // Sizes that used to wrap around: 4294971392 formatted with 4096-byte blocks.
        {"4194304", "4294967296", "", "mkflashlog: block size '4294967296'" + block32},
        {"2621440", "4294971392", "", "mkflashlog: block size '4294971392'" + block32},
        {"4194304", "4194305K", "", "mkflashlog: block size '4194305K'" + block32},
        {"18446744073709551616", "4096", "",
         "mkflashlog: partition size '18446744073709551616' does not fit in 64 bits (at most "
         "18446744073709551615 bytes)"},
        {"16777216T", "4096", "",
         "mkflashlog: partition size '16777216T' does not fit in 64 bits (at most "
         "18446744073709551615 bytes)"},
        {"-4194304", "4096", "", "mkflashlog: partition size '-4194304' is negative"},
        {"4194304", "-4096", "", "mkflashlog: block size '-4096' is negative"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.ds) + " " + c.bs);
        r = run(shellQuote(image) + " " + c.ds + " " + c.bs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.out.empty() ? c.err + notFormatted : c.err);
        EXPECT_EQ(fltest::readBytes(image, 0, 120), Bytes(120, 0));
    }
}

// K (or k), M, G and T are powers of 1024, alone or as KiB and KB; nothing is said about them.
TEST_F(Mkflashlog, ReadsBinaryUnits) {
    const struct {
        const char *ds;
        const char *bs;
        uint32_t blockSize;
    } cases[] = {{"4M", "4K", 4096}, {"4MiB", "4kB", 4096}, {"4MB", "512KiB", 524288},
                 {"4194304", "512k", 524288}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ds) + " " + c.bs);
        fltest::makeSparseFile(image, 4194304);
        const auto r = run(shellQuote(image) + " " + c.ds + " " + c.bs);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const logBookHousekeeping_s lh = fltest::readHousekeepingQuietly(image);
        EXPECT_EQ(+lh.ldi.ds, 4194304u);
        EXPECT_EQ(+lh.ldi.bs, c.blockSize);
    }
}

TEST_F(Mkflashlog, WrongArgumentCountPrintsUsage) {
    // --help and --version are answered only alone.
    for (const char *args : {"", "a b", "a b c d", "--help x", "-V a b c", "--help --version"}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out, "Incorrect parameters\nUsage:\n<command> <log device node> <partition "
                         "size in bytes> <physical block size in bytes>\n\npartition size: "
                         "blockdev --getsize64 <log device node>\nphysical block size: from "
                         "manufacturer (use 524288 if unknown)\n")
            << args;
    }
}

TEST_F(Mkflashlog, HelpAndVersionAlone) {
    for (const char *args : {"--help", "-h"}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, "Usage:\n<command> <log device node> <partition size in bytes> "
                         "<physical block size in bytes>\n\npartition size: blockdev "
                         "--getsize64 <log device node>\nphysical block size: from manufacturer "
                         "(use 524288 if unknown)\nsizes: bytes, or a number with K or k, M, G "
                         "or T (powers of 1024), each also written as KiB or KB, MiB or MB, "
                         "...\n<command> --help | --version\n")
            << args;
        EXPECT_EQ(r.err, "");
    }
    for (const char *args : {"--version", "-V"}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, "mkflashlog " + std::to_string(FLASH_LOGGER_VERSION_MAJOR) + "." +
                             std::to_string(FLASH_LOGGER_VERSION_MINOR) + "." +
                             std::to_string(FLASH_LOGGER_VERSION_PATCH) + "\n")
            << args;
    }
}

// /dev/null used to be "formatted" with success, and a FIFO made the tool wait forever.
TEST_F(Mkflashlog, RefusesWhatIsNotADevice) {
    const std::string fifo = tmp.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = tmp.path("dir");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string socketPath = tmp.path("sock");
    const int sock = fltest::bindSocket(socketPath);
    ASSERT_GE(sock, 0);

    const struct {
        std::string node;
        const char *type;
    } cases[] = {{"/dev/null", "a character device"},
                 {fifo, "a FIFO"},
                 {directory, "a directory"},
                 {socketPath, "a socket"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        const auto r = format(c.node, kGiB, 524288);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mkflashlog: " + c.node + " is " + c.type +
                             ", not a block device or an image file: not formatted\n");
    }
    ::close(sock);
}

// A writer holding the card (a recording, another mkflashlog) keeps its exclusive lock: the
// second one is refused at once with its own exit status.
TEST_F(Mkflashlog, SecondWriterIsRefusedAtOnce) {
    fltest::makeSparseFile(image, 4194304);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto r = format(image, 4194304, 4096);
    ::close(fd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkflashlog: " + image + " is in use by another writer (a recording or "
                                              "formatting in progress): not formatted\n");
    EXPECT_EQ(fltest::readFile(image), Bytes(4194304, 0));
}

TEST_F(Mkflashlog, BlockSizesTheFormatCannotServe) {
    fltest::makeSparseFile(image, kGiB);
    // The largest block the read-out tool reads is accepted, one sector more is refused.
    auto r = format(image, kGiB, 256u << 20);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    fltest::makeSparseFile(image, kGiB);
    r = format(image, kGiB, (256u << 20) + 512);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkflashlog: block size 268435968 is larger than 268435456 bytes, the "
                     "largest the read-out tool reads: not formatted\n");
    EXPECT_EQ(fltest::readBytes(image, 0, 120), Bytes(120, 0));

    // A block that is not whole sectors formats, with a warning.
    r = format(image, 4194304, 485);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("ret from writeLH 0\n"));
    EXPECT_EQ(r.err, "mkflashlog: warning: block size 485 is not a multiple of 512: records can "
                     "straddle a sector, and a write torn by a power loss can then mix old and "
                     "new halves of one record\n");
}

// Formatting writes only the housekeeping record: it hides the log that was there.
TEST_F(Mkflashlog, WarnsAboutTheLogFormattingHides) {
    constexpr uint64_t ds = 4194304;
    constexpr uint32_t bs = 4096;
    const std::string hides = ": formatting hides it\n";
    auto prepare = [&](bool closed, uint32_t entries) {
        fltest::makeSparseFile(image, ds);
        logBookHousekeeping_s lh = fltest::formatQuietly(image, ds, bs);
        lh.start_time -= 100;  // the log began before this run's formatting
        for (uint32_t i = 0; i < entries; ++i)
            fltest::craftEntry(image, lh.ldi, i, fltest::pattern(50, i), lh.start_time + i);
        lh.closed = closed ? 1 : 0;
        lh.nr_entries = closed ? entries : 0xFFFFFFFFu;
        fltest::capture([&] { writeLogHousekeepingData(image.c_str(), &lh.ldi, &lh); });
        return lh.start_time;
    };
    int64_t started = prepare(true, 3);
    auto r = format(image, ds, bs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image + " holds a closed log of 3 entries, started " +
                         isoTime(started) + hides);

    started = prepare(false, 2);
    r = format(image, ds, bs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image + " holds a log that was never closed, started " +
                         isoTime(started) + ", with entries (count unknown)" + hides);

    // Nothing to hide: a closed log of no entries, a card formatted and never recorded on (its
    // first slot holds an entry older than the log), an unformatted card.
    for (const auto &[closed, entries] : {std::pair{true, 0u}, std::pair{false, 0u}}) {
        prepare(closed, entries);
        r = format(image, ds, bs);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    logBookHousekeeping_s lh = fltest::formatQuietly(image, ds, bs);
    fltest::craftEntry(image, lh.ldi, 0, fltest::pattern(50, 9), lh.start_time - 10);
    r = format(image, ds, bs);
    EXPECT_EQ(r.err, "");
    fltest::makeSparseFile(image, ds);
    r = format(image, ds, bs);
    EXPECT_EQ(r.err, "");
}

// Other formats' signatures survive formatting (only bytes 0..119 are written): a workstation
// may still mount the card.
TEST_F(Mkflashlog, WarnsAboutSignaturesFormattingLeaves) {
    constexpr uint64_t ds = 16u << 20;
    const std::string leaves =
        ", which formatting leaves in place: a workstation may still take the card for one\n";
    fltest::makeSparseFile(image, ds);
    // A DOS partition table: one Linux partition from sector 2048, and the boot signature.
    Bytes mbr(512, 0);
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0, 8, 0, 0, 0, 0x10, 0, 0};
    std::memcpy(&mbr[446], entry, sizeof entry);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    fltest::writeBytes(image, 0, mbr);
    auto r = format(image, ds, 4096);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image +
                         " holds a partition table signature: dos (at byte 510)" + leaves);
    EXPECT_EQ(fltest::readBytes(image, 510, 2), (Bytes{0x55, 0xAA}));

    if (runCommand("command -v mkfs.ext4").status != 0) GTEST_SKIP() << "no mkfs.ext4";
    fltest::makeSparseFile(image, ds);
    ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + shellQuote(image)).status, 0);
    r = format(image, ds, 4096);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image +
                         " holds a file system signature: ext4 (at byte 1080)" + leaves);
    EXPECT_THAT(r.out, HasSubstr("ret from writeLH 0\n"));
}

// A loop device over an image file, attached for as long as it lives; unmounted and detached on
// every path. The block-device cases use it where root and losetup are available and report
// themselves skipped otherwise.
class LoopDevice {
public:
    LoopDevice(const std::string &image, uint64_t size) {
        if (::geteuid() != 0) {
            whyNot_ = "needs root to attach a loop device";
            return;
        }
        if (runCommand("command -v losetup").status != 0) {
            whyNot_ = "no losetup";
            return;
        }
        fltest::makeSparseFile(image, size);
        const auto r = runCommand("losetup --find --show " + shellQuote(image));
        if (r.status != 0) {
            whyNot_ = "losetup cannot attach here: " + r.err;
            return;
        }
        node_ = r.out.substr(0, r.out.find('\n'));
    }
    ~LoopDevice() {
        if (!mountPoint_.empty()) runCommand("umount " + shellQuote(mountPoint_));
        if (!node_.empty()) runCommand("losetup -d " + shellQuote(node_));
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    bool attached() const { return !node_.empty(); }
    const std::string &whyNot() const { return whyNot_; }
    const std::string &node() const { return node_; }
    // Makes an ext4 file system on the device and mounts it at `dir`; "" or why that failed.
    std::string mountExt4(const std::string &dir) {
        if (runCommand("command -v mkfs.ext4").status != 0) return "no mkfs.ext4";
        const auto f = runCommand("mkfs.ext4 -q " + shellQuote(node_));
        if (f.status != 0) return "mkfs.ext4 failed: " + f.err;
        const auto m = runCommand("mount " + shellQuote(node_) + " " + shellQuote(dir));
        if (m.status != 0) return "cannot mount here: " + m.err;
        mountPoint_ = dir;
        return "";
    }

private:
    std::string node_;
    std::string mountPoint_;
    std::string whyNot_;
};

constexpr uint64_t kLoopSize = 8u << 20;

TEST_F(Mkflashlog, FormatsABlockDevice) {
    LoopDevice device(image, kLoopSize);
    if (!device.attached()) GTEST_SKIP() << device.whyNot();
    const std::string &loop = device.node();
    const auto r = format(loop, kLoopSize, 4096);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("ret from writeLH 0\n"));
    EXPECT_EQ(fltest::readBytes(loop, 0, 4), (Bytes{0xD2, 0x04, 0, 0}));
}

// Such a geometry names slots beyond the end: the recorder would fail at the first of them.
TEST_F(Mkflashlog, RefusesAPartitionSizeLargerThanTheBlockDevice) {
    LoopDevice device(image, kLoopSize);
    if (!device.attached()) GTEST_SKIP() << device.whyNot();
    const std::string &loop = device.node();
    const auto r = format(loop, 2 * kLoopSize, 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkflashlog: partition size 16777216 is larger than " + loop +
                         " (8388608 bytes): the log would name slots beyond its end; not "
                         "formatted (blockdev --getsize64 " + loop + " gives the size)\n");
    EXPECT_EQ(fltest::readBytes(loop, 0, 120), Bytes(120, 0));
}

// Some kernels let a write through onto a mounted file system; the exclusive open does not.
TEST_F(Mkflashlog, RefusesAMountedBlockDevice) {
    LoopDevice device(image, kLoopSize);
    if (!device.attached()) GTEST_SKIP() << device.whyNot();
    const std::string &loop = device.node();
    const std::string dir = tmp.path("mnt");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (const std::string why = device.mountExt4(dir); !why.empty()) GTEST_SKIP() << why;
    const Bytes before = fltest::readBytes(loop, 0, 4096);
    const auto r = format(loop, kLoopSize, 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkflashlog: " + loop +
                         " is in use (mounted, or claimed by another program): not formatted\n");
    EXPECT_EQ(fltest::readBytes(loop, 0, 4096), before);
}

// ---- the log on the card, as the read-out library tells it ------------------------------

// The log is told from more than its first slot: a never closed log whose first entry was torn
// (slot 0 damaged, entries after it), and a closed log whose geometry the read-out cannot use
// (its count is still in the record).
TEST_F(Mkflashlog, WarnsAboutALogTheFirstSlotAloneDoesNotShow) {
    constexpr uint64_t ds = 4194304;
    constexpr uint32_t bs = 4096;
    fltest::makeSparseFile(image, ds);
    logBookHousekeeping_s lh = fltest::formatQuietly(image, ds, bs);
    for (uint32_t i = 0; i < 3; ++i)
        fltest::craftEntry(image, lh.ldi, i, fltest::pattern(50, i), lh.start_time + i);
    fltest::incrementByte(image, fltest::slotOffset(lh.ldi, 0) + 10);
    auto r = format(image, ds, bs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image + " holds a log that was never closed, started " +
                         isoTime(lh.start_time) + ", with entries (count unknown): formatting hides it\n");

    lh = fltest::readHousekeepingQuietly(image);
    lh.closed = 1;
    lh.nr_entries = 3;
    lh.ldi.le_total = 0;  // unusable: no entry slot
    Bytes raw(fl::kHousekeepingSize);
    fl::encodeHousekeeping(lh, raw.data());
    fltest::writeBytes(image, 0, raw);
    r = format(image, ds, bs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mkflashlog: warning: " + image + " holds a closed log of 3 entries, started " +
                         isoTime(lh.start_time) + ": formatting hides it\n");
}

}  // namespace
