// The silent core: outcomes as data on one open device, nothing printed. What a read-out tool
// builds on: the housekeeping record, the history header and each entry block read once, on one
// descriptor, with every verdict (I/O error, short read, bad magic, checksum, stored length)
// handed back instead of reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "device_file.h"
#include "entry_core.h"
#include "fault_support.h"
#include "geometry.h"
#include "history_core.h"
#include "housekeeping_core.h"
#include "record_codec.h"

namespace {

using fltest::Bytes;
using flfault::Call;
using flfault::Effect;

// 4 MiB in 4096-byte blocks gives 1024 blocks, which keeps the image small.
constexpr uint64_t kDs = 4u << 20;
constexpr uint32_t kBs = 4096;

// Each test starts from a newly formatted sparse image. The members lh and ldi hold what
// formatting returned, so a test can change a copy of the geometry without touching the image.
class Core : public fltest::ImageTest {
protected:
    logBookHousekeeping_s lh{};
    logDevInfo_s ldi{};

    void SetUp() override {
        // The file must have its size before formatting, because formatQuietly writes into an
        // existing image.
        fltest::makeSparseFile(image, kDs);
        lh = fltest::formatQuietly(image, kDs, kBs);
        ldi = lh.ldi;
    }

    fl::DeviceFile openImage() {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(image.c_str(), O_RDONLY);
        EXPECT_TRUE(dev.isOpen());
        return dev;
    }

    // Runs `body` and checks that it printed nothing on either stream.
    template <typename Body>
    void silently(Body body) {
        // The body runs inside a capture. An ASSERT in a lambda leaves only that lambda, so the
        // two stream checks below still run after one has failed.
        const fltest::Captured out = fltest::capture(body);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
    }
};

// One descriptor stays open while the image is changed by path underneath it. Each read must go to
// the file again to see the change, so this also shows that no earlier result is reused.
TEST_F(Core, HousekeepingOutcomesTellIOErrorShortReadAndBadMagicApart) {
    silently([&] {
        fl::DeviceFile dev = openImage();
        const fl::HousekeepingRead ok = fl::readHousekeepingRecord(dev);
        EXPECT_EQ(ok.status, fl::HousekeepingStatus::Ok);
        EXPECT_EQ(ok.transfer.transferred, 120u);
        EXPECT_EQ(ok.record.ldi.le_total, ldi.le_total);
        EXPECT_TRUE(Bytes(ok.bytes, ok.bytes + 120) == fltest::readBytes(image, 0, 120));

        fltest::incrementByte(image, 0);  // magic 1235
        const fl::HousekeepingRead bad = fl::readHousekeepingRecord(dev);
        EXPECT_EQ(bad.status, fl::HousekeepingStatus::BadMagic);
        EXPECT_EQ(+bad.record.magic_nr, 1235);  // the bytes read are handed back

        // 100 bytes are fewer than the 120 of the record, so the transfer stops early without a
        // system error.
        fltest::truncateTo(image, 100);
        const fl::HousekeepingRead shortRead = fl::readHousekeepingRecord(dev);
        EXPECT_EQ(shortRead.status, fl::HousekeepingStatus::ShortRead);
        EXPECT_EQ(shortRead.transfer.transferred, 100u);
        // The 100 bytes read do contain the magic number, yet the record stays zero: a partial
        // record is not decoded, and only the transfer count tells how far the read came.
        EXPECT_EQ(+shortRead.record.magic_nr, 0);

        flfault::Injector inj;
        // The first pread after this point fails with EIO. The file is still 100 bytes long, so
        // the outcome has to come from the error and not from the length.
        inj.arm({1, Call::Pread, Effect::Fail, EIO});
        const fl::HousekeepingRead io = fl::readHousekeepingRecord(dev);
        EXPECT_EQ(io.status, fl::HousekeepingStatus::IoError);
        EXPECT_EQ(io.transfer.error, EIO);
    });
}

TEST_F(Core, HousekeepingRoomAndWrite) {
    logDevInfo_s tight = ldi;
    // 100 bytes cannot hold the 120-byte record although the area still has its blocks.
    tight.lh_length = 100;
    EXPECT_EQ(fl::housekeepingRoom(ldi), fl::HousekeepingRoom::Enough);
    EXPECT_EQ(fl::housekeepingRoom(tight), fl::HousekeepingRoom::BeyondLength);
    // The short length is still set here, so this also fixes the precedence: an area without
    // blocks reports None, not BeyondLength.
    tight.lh_blocks = 0;
    EXPECT_EQ(fl::housekeepingRoom(tight), fl::HousekeepingRoom::None);

    // The rest of lh keeps the values from formatting, so the record written stays valid and
    // reading it back yields the new number.
    lh.log_nr = 77;
    silently([&] {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(image.c_str(), O_RDWR);
        EXPECT_TRUE(fl::writeHousekeepingRecord(dev, ldi, lh).complete);
        EXPECT_EQ(+fl::readHousekeepingRecord(dev).record.log_nr, 77);
    });
}

TEST_F(Core, EntryOutcomesKeepTheStoredLengthAndTheChecksumVerdict) {
    struct Case {
        const char *what;
        uint32_t storedLength;
        bool fixChecksum;
        bool matches;
    };
    // The length and the checksum are judged apart. The second case stores a length one above the
    // maximum under a correct checksum: the read must report a match and hand back the oversized
    // length, which leaves the range check to the caller.
    const Case cases[] = {
        {"sound", 100, true, true},
        {"length beyond max_le_size, checksum sound", ldi.max_le_size + 1, true, true},
        {"damaged", 100, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = fltest::entryBlock(ldi, fltest::pattern(100, 4), 1234567);
        // Changing the length invalidates the checksum that entryBlock computed, which is why the
        // sound cases compute it again. For a length of 100 the same value is written back.
        fl::putU32(block.data() + ldi.offset_nbytes, c.storedLength);
        if (c.fixChecksum) {
            // The checksum covers the bytes from 0 up to offset_CRC, so it does not include
            // itself.
            fl::putU32(block.data() + ldi.offset_CRC,
                       fltest::referenceCRC32(block.data(), ldi.offset_CRC));
        } else {
            // A CRC-32 detects any single flipped bit, so this one change is enough for a
            // mismatch.
            block[10] ^= 0x01;  // a flipped bit under the stored checksum
        }
        // The block is placed with the test support's slotOffset and found again through
        // entryOffset, so the two calculations must agree on slot 3.
        fltest::writeBytes(image, fltest::slotOffset(ldi, 3), block);
        silently([&] {
            fl::DeviceFile dev = openImage();
            int64_t offset = 0;
            ASSERT_EQ(fl::entryOffset(ldi, 3, offset), fl::OffsetStatus::Ok);
            // The buffer takes a whole block and not just the payload, because the reader fills in
            // everything up to and including the checksum.
            Bytes back(kBs);
            const fl::EntryRead r = fl::readEntryBlock(dev, ldi, offset, back.data());
            EXPECT_TRUE(r.transfer.complete);
            EXPECT_EQ(r.storedLength, c.storedLength);  // never clamped
            EXPECT_EQ(r.timestamp, 1234567);
            EXPECT_EQ(r.checksumMatches, c.matches);
            EXPECT_TRUE(back == block);
        });
    }
}

TEST_F(Core, EntryReadBeyondTheEndIsAnEarlyEndNotAnError) {
    // The file now ends 100 bytes into slot 5. The read gets those 100 bytes and then meets the
    // end, which sets no error number; callers must look at complete, not only at error.
    fltest::truncateTo(image, fltest::slotOffset(ldi, 5) + 100);
    silently([&] {
        fl::DeviceFile dev = openImage();
        Bytes back(kBs);
        const fl::EntryRead r =
            fl::readEntryBlock(dev, ldi, static_cast<int64_t>(fltest::slotOffset(ldi, 5)),
                               back.data());
        EXPECT_FALSE(r.transfer.complete);
        EXPECT_EQ(r.transfer.error, 0);
        EXPECT_EQ(r.transfer.transferred, 100u);
    });
}

TEST_F(Core, EntryOffsetOutcomes) {
    // Starting from -1 shows that a successful call sets the offset.
    int64_t offset = -1;
    // With wrap-around on, the index le_total is one past the last slot and lands on slot 0 again.
    EXPECT_EQ(fl::entryOffset(ldi, ldi.le_total, offset), fl::OffsetStatus::Ok);
    EXPECT_EQ(offset, static_cast<int64_t>(fltest::slotOffset(ldi, 0)));  // wrapped
    logDevInfo_s linear = ldi;
    // The same index without wrap-around has no slot to land on.
    linear.wrap_around_mode = 0;
    EXPECT_EQ(fl::entryOffset(linear, ldi.le_total, offset), fl::OffsetStatus::BeyondArea);
    logDevInfo_s empty = ldi;
    // Without slots there is nothing to wrap onto, and a remainder by le_total would divide by
    // zero, so this case needs its own outcome.
    empty.le_total = 0;
    EXPECT_EQ(fl::entryOffset(empty, 1, offset), fl::OffsetStatus::NoSlot);
    logDevInfo_s huge = ldi;
    // The start of the area is about 2^32 blocks of about 2^32 bytes, close to 2^64. That still
    // fits an unsigned 64-bit number but is beyond the 2^63 - 1 a signed file offset can hold.
    huge.bs = 0xFFFFFFFFu;
    huge.log_startblock = 0xFFFFFFF0u;
    // With one slot, entry 0 is a valid index, so only the byte range can be the reason for
    // refusal.
    huge.le_total = 1;
    EXPECT_EQ(fl::entryOffset(huge, 0, offset), fl::OffsetStatus::BeyondByteRange);
}

TEST_F(Core, EntryWriteBuildsTheBlockTheReaderAccepts) {
    // A payload of exactly max_le_size is the largest a block holds, so an error of one byte in
    // the layout would run into the fields behind it.
    const Bytes payload = fltest::pattern(ldi.max_le_size, 8);
    Bytes block(kBs);
    fl::buildEntryBlock(ldi, payload.data(), static_cast<uint32_t>(payload.size()), 42,
                        block.data());
    EXPECT_TRUE(block == fltest::entryBlock(ldi, payload, 42));
    silently([&] {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(image.c_str(), O_RDWR);
        const int64_t at = static_cast<int64_t>(fltest::slotOffset(ldi, 7));
        EXPECT_EQ(fl::writeEntryBlock(dev, ldi, at, block.data()).status,
                  fl::EntryWriteStatus::Ok);
        flfault::Injector inj;
        // The data is written and only the flush fails. The caller must not treat this as stored,
        // so it gets a status of its own with the errno value.
        inj.arm({1, Call::Fsync, Effect::Fail, EIO});
        const fl::EntryWrite w = fl::writeEntryBlock(dev, ldi, at, block.data());
        EXPECT_EQ(w.status, fl::EntryWriteStatus::SyncFailed);
        EXPECT_EQ(w.syncError, EIO);
    });
    // Both calls wrote the same block to the same slot, so the failed flush leaves the expected
    // contents readable.
    EXPECT_TRUE(fltest::readBytes(image, fltest::slotOffset(ldi, 7), kBs) == block);
}

TEST_F(Core, HistoryHeaderOutcomes) {
    const fl::HistoryRegion region = fl::historyRegion(ldi);
    EXPECT_EQ(region.start, uint64_t{ldi.ah_startblock} * kBs);
    EXPECT_EQ(region.bytes, uint64_t{ldi.ah_blocks} * kBs);
    // The header takes 20 bytes of the region. A payload of bytes - 20 fills it exactly, and one
    // more byte no longer fits.
    EXPECT_TRUE(region.holds(static_cast<int64_t>(region.bytes) - 20));
    EXPECT_FALSE(region.holds(static_cast<int64_t>(region.bytes) - 19));
    EXPECT_FALSE(region.holds(-1));
    // 19 bytes cannot even hold the header. In unsigned arithmetic 19 - 20 would wrap to a huge
    // room, so this case must be caught before subtracting.
    EXPECT_FALSE((fl::HistoryRegion{0, 19}.holds(0)));

    silently([&] {
        fl::DeviceFile dev = openImage();
        // Formatting leaves no history header behind, so a new card reports BadMagic, the normal
        // answer before the first history is written.
        EXPECT_EQ(fl::readHistoryHeader(dev, ldi).status, fl::HistoryHeaderStatus::BadMagic);
    });
    const Bytes payload = fltest::pattern(300, 2);
    fltest::capture([&] {
        logWriteAircraftHistory(image.c_str(), &ldi, 300,
                                reinterpret_cast<const char *>(payload.data()));
    });
    silently([&] {
        fl::DeviceFile dev = openImage();
        const fl::HistoryHeaderRead h = fl::readHistoryHeader(dev, ldi);
        EXPECT_EQ(h.status, fl::HistoryHeaderStatus::Ok);
        EXPECT_EQ(h.header.length, 300);
    });
    // The length follows the 4-byte magic and the 8-byte timestamp, at offset 12. The magic stays
    // intact, so the read gets as far as checking the length.
    fltest::writeBytes(image, region.start + 12, {0xFF, 0xFF, 0xFF, 0xFF});  // length -1
    silently([&] {
        fl::DeviceFile dev = openImage();
        EXPECT_EQ(fl::readHistoryHeader(dev, ldi).status,
                  fl::HistoryHeaderStatus::NegativeLength);
    });
}

// A damaged header can claim a payload of gigabytes: its checksum is checked piece by piece,
// never in one buffer of the stored length.
TEST_F(Core, LargeHistoryPayloadIsCheckedInBoundedPieces) {
    // Two full pieces and a remainder of 12345 bytes, so the last piece is shorter than the
    // others.
    constexpr size_t kLength = 2 * fl::kHistoryPieceSize + 12345;
    logDevInfo_s wide = ldi;
    // Adds one block to the rounded-down quotient, so the 20-byte header and the payload fit
    // whatever the remainder is.
    wide.ah_blocks = static_cast<uint32_t>((kLength + 20) / kBs + 1);
    // The image only has to reach the end of the widened history area. The geometry is passed in
    // memory, so no housekeeping record has to match it.
    fltest::makeSparseFile(image, (wide.ah_startblock + wide.ah_blocks) * uint64_t{kBs});
    const Bytes payload = fltest::pattern(kLength, 11);
    fltest::capture([&] {
        ASSERT_EQ(logWriteAircraftHistory(image.c_str(), &wide, static_cast<int32_t>(kLength),
                                          reinterpret_cast<const char *>(payload.data())),
                  0);
    });
    silently([&] {
        fl::DeviceFile dev = openImage();
        const fl::HistoryHeaderRead h = fl::readHistoryHeader(dev, wide);
        ASSERT_EQ(h.status, fl::HistoryHeaderStatus::Ok);
        Bytes seen;
        size_t largestPiece = 0;
        // Nothing is armed: this injector only counts. It is created after the header was read, so
        // that read is not part of the count below.
        flfault::Injector inj;
        const fl::HistoryPayloadCheck c =
            fl::checkHistoryPayload(dev, wide, h.header, [&](const unsigned char *p, size_t n) {
                // Appending the pieces as they arrive and comparing the result with the payload
                // shows that they come in order, without gaps or repeats.
                seen.insert(seen.end(), p, p + n);
                largestPiece = std::max(largestPiece, n);
            });
        EXPECT_TRUE(c.transfer.complete);
        EXPECT_TRUE(c.checksumMatches);
        EXPECT_EQ(c.bytesRead, kLength);
        EXPECT_TRUE(seen == payload);
        EXPECT_EQ(largestPiece, fl::kHistoryPieceSize);
        // One pread for each of the two full pieces and one for the remaining 12345 bytes.
        EXPECT_EQ(inj.count(Call::Pread), 3);

        // The same payload cut short by the end of the device: what was read is counted.
        fltest::truncateTo(image, fl::historyRegion(wide).start + 20 + 1000);
        // The file now ends 1000 bytes after the 20-byte header. The visitor is left out here: the
        // check works without one.
        const fl::HistoryPayloadCheck cut = fl::checkHistoryPayload(dev, wide, h.header);
        EXPECT_FALSE(cut.transfer.complete);
        EXPECT_FALSE(cut.checksumMatches);
        EXPECT_EQ(cut.bytesRead, 1000u);
    });
}

// The read-out a tool builds on: one open, the housekeeping record, the history header and each
// entry block read once.
TEST_F(Core, OneDescriptorReadsEachRecordAndBlockOnce) {
    // Slots 0 to 3 get lengths 50 to 53 and timestamps 1000 to 1003, so a block read from the
    // wrong slot would show.
    for (uint32_t slot = 0; slot < 4; ++slot)
        fltest::craftEntry(image, ldi, slot, fltest::pattern(50 + slot, slot), 1000 + slot);
    silently([&] {
        // Created after the entries were crafted and before the device is opened, so it counts the
        // one open and the reads of the read-out alone.
        flfault::Injector inj;
        fl::DeviceFile dev = openImage();
        const fl::HousekeepingRead hk = fl::readHousekeepingRecord(dev);
        ASSERT_EQ(hk.status, fl::HousekeepingStatus::Ok);
        // From here on the geometry comes from the card itself, as a tool without prior knowledge
        // of the image has to do it.
        const logDevInfo_s stored = hk.record.ldi;
        EXPECT_EQ(fl::readHistoryHeader(dev, stored).status, fl::HistoryHeaderStatus::BadMagic);
        Bytes block(stored.bs);
        for (uint32_t slot = 0; slot < 4; ++slot) {
            int64_t at = 0;
            ASSERT_EQ(fl::entryOffset(stored, slot, at), fl::OffsetStatus::Ok);
            const fl::EntryRead r = fl::readEntryBlock(dev, stored, at, block.data());
            EXPECT_TRUE(r.checksumMatches);
            EXPECT_EQ(r.storedLength, 50 + slot);
            EXPECT_EQ(r.timestamp, 1000 + slot);
        }
        EXPECT_EQ(inj.count(Call::Open), 1);
        // The housekeeping record and the history header take one read each, and the four entry
        // blocks one each.
        EXPECT_EQ(inj.count(Call::Pread), 2 + 4);
    });
}

TEST_F(Core, DeviceSizeOfAFileAFifoAndADirectory) {
    fl::DeviceFile file = fl::DeviceFile::open(image.c_str(), O_RDONLY);
    uint64_t bytes = 0;
    ASSERT_TRUE(file.size(bytes));
    EXPECT_EQ(bytes, kDs);
    // A directory can be opened read-only through open, so it is size that has to refuse it.
    fl::DeviceFile dir = fl::DeviceFile::open(tmp.dir().c_str(), O_RDONLY);
    EXPECT_FALSE(dir.size(bytes));
    EXPECT_EQ(dir.error(), EISDIR);
    flfault::Injector inj;
    inj.arm({1, Call::Fstatx, Effect::Fail, EIO});
    EXPECT_FALSE(file.size(bytes));
    EXPECT_EQ(file.error(), EIO);
    // Ends the failure but keeps the injector counting, which the check for zero opens at the end
    // relies on.
    inj.disarm();

    // By path: a file is measured without opening it, so a FIFO cannot make it wait.
    int error = 0;
    bytes = 0;
    EXPECT_TRUE(fl::measureFile(image.c_str(), bytes, error));
    EXPECT_EQ(bytes, kDs);
    const std::string fifo = tmp.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(fl::measureFile(fifo.c_str(), bytes, error));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(fl::measureFile(tmp.dir().c_str(), bytes, error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_FALSE(fl::measureFile(tmp.path("not-there").c_str(), bytes, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(inj.count(Call::Open), 0);
}

// A block device has no file size: its capacity comes from the kernel (a loop device here).
TEST_F(Core, DeviceSizeOfABlockDevice) {
    const fltest::CommandResult attach =
        fltest::runCommand("losetup --find --show " + fltest::shellQuote(image) + " 2>/dev/null");
    // Attaching needs the losetup tool, a free loop device and sufficient rights; where any of
    // these is lacking the test is skipped.
    if (attach.status != 0 || attach.out.empty()) GTEST_SKIP() << "no loop device here";
    const std::string loop = attach.out.substr(0, attach.out.find('\n'));
    uint64_t bytes = 0;
    int error = 0;
    // The results are kept in variables and checked only after the loop device is detached, so no
    // failed check can leave it attached.
    const bool measured = fl::measureFile(loop.c_str(), bytes, error);
    fl::DeviceFile dev = fl::DeviceFile::openDevice(loop.c_str(), O_RDONLY);
    uint64_t viaDescriptor = 0;
    const bool measuredOpen = dev.isOpen() && dev.size(viaDescriptor);
    fltest::runCommand("losetup -d " + fltest::shellQuote(loop));
    EXPECT_TRUE(measured) << error;
    EXPECT_EQ(bytes, kDs);
    EXPECT_TRUE(measuredOpen);
    EXPECT_EQ(viaDescriptor, kDs);
}

// Two nodes of one device are the same file, for block and for character devices alike.
TEST_F(Core, SameFileThroughTwoDeviceNodes) {
    const std::string node = tmp.path("null-again");
    // Major 1, minor 3 is the null device on Linux. Creating a node normally needs elevated
    // rights, hence the skip.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    // The two nodes are separate directory entries with their own inodes; what they share is the
    // device number, so that is what has to be compared.
    EXPECT_TRUE(fl::isSameFile("/dev/null", node.c_str()));
    // The zero device has the same major number and differs only in the minor one.
    EXPECT_FALSE(fl::isSameFile("/dev/zero", node.c_str()));
    EXPECT_FALSE(fl::isSameFile(image.c_str(), node.c_str()));
    EXPECT_FALSE(fl::isSameFile(image.c_str(), tmp.path("not-there").c_str()));
}

TEST(Geometry, SameGeometryIgnoresOnlyTheCarriedAlongPosition) {
    const logDevInfo_s a = fltest::geometry(kDs, kBs);
    logDevInfo_s b = a;
    b.cur_le_pos = 99;
    EXPECT_TRUE(fl::sameGeometry(a, b));
    // cur_le_pos still differs here, but the check above showed that it does not count, so the
    // changed offset is the reason.
    b.offset_CRC += 1;
    EXPECT_FALSE(fl::sameGeometry(a, b));
    // Takes back both changes, so that the device size is the only difference.
    b = a;
    b.ds += 1;
    EXPECT_FALSE(fl::sameGeometry(a, b));
}

}  // namespace
