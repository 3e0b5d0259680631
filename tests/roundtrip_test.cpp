// A recording and its read-out end to end through the public operations only: format, read the
// record, open, write entries, close with the count, dump. The state fields of the housekeeping
// record are checked on the device after each step. A recorder running as a daemon with its
// standard streams closed records the same card.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "record_codec.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using fltest::capture;

constexpr uint64_t kDiskSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;

struct StoredState {
    int32_t opened;
    int32_t closed;
    int64_t start_time;
    int64_t end_time;
    uint32_t nr_entries;
};

StoredState storedState(const std::string &image) {
    const Bytes r = fltest::readBytes(image, 0, FL_LH_RECORD_SIZE);
    return {fl::getI32(&r[24]), fl::getI32(&r[28]), fl::getI64(&r[4]), fl::getI64(&r[12]),
            fl::getU32(&r[36])};
}

void expectOpenState(const std::string &image) {
    const StoredState s = storedState(image);
    EXPECT_EQ(s.opened, 1);
    EXPECT_EQ(s.closed, 0);
    EXPECT_EQ(s.end_time, 0);
    EXPECT_EQ(s.nr_entries, 0xFFFFFFFFu);
}

class RoundTrip : public fltest::ImageTest {};

TEST_F(RoundTrip, RecordedEntriesComeBackInOrder) {
    fltest::makeSparseFile(image, kDiskSize);
    const std::string dumped = tmp.path("dump.bin");
    int rc = -1;

    capture([&] { rc = formatFlashLogger(image.c_str(), kDiskSize, kBlockSize); });
    ASSERT_EQ(rc, 0);
    expectOpenState(image);

    logBookHousekeeping_s lh{};
    capture([&] { rc = readLogHousekeepingData(image.c_str(), &lh); });
    ASSERT_EQ(rc, 0);
    capture([&] { rc = initFlashLogger(image.c_str(), &lh); });
    ASSERT_EQ(rc, 0);
    expectOpenState(image);
    const int64_t opened = storedState(image).start_time;

    // The empty payload and the largest one are the boundaries of an entry.
    const uint32_t maxPayload = lh.ldi.max_le_size;
    const std::vector<Bytes> payloads = {fltest::pattern(5, 1), Bytes{},
                                         fltest::pattern(maxPayload, 2), fltest::pattern(999, 3)};
    Bytes expected;
    const unsigned char none = 0;  // the writer wants a buffer even for no bytes
    for (size_t i = 0; i < payloads.size(); ++i) {
        const void *data = payloads[i].empty() ? &none : payloads[i].data();
        capture([&] {
            rc = writeLogEntry(image.c_str(), &lh.ldi, static_cast<uint32_t>(i),
                               static_cast<uint32_t>(payloads[i].size()), data);
        });
        ASSERT_EQ(rc, 0) << i;
        expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
    }
    expectOpenState(image);

    const int count = static_cast<int>(payloads.size());
    capture([&] { rc = shutdownFlashLogger(image.c_str(), &lh.ldi, count); });
    ASSERT_EQ(rc, 0);
    const StoredState closed = storedState(image);
    EXPECT_EQ(closed.opened, 1);
    EXPECT_EQ(closed.closed, 1);
    EXPECT_EQ(closed.start_time, opened);
    EXPECT_GE(closed.end_time, opened);
    EXPECT_LE(closed.end_time, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(closed.nr_entries, static_cast<uint32_t>(count));

    // A threshold of an hour lets entries written seconds apart through.
    for (int32_t maxtimediff : {0, 3600}) {
        capture([&] { rc = dumpLogDeviceToFile(image.c_str(), dumped.c_str(), 0, 0, maxtimediff); });
        EXPECT_EQ(rc, 0) << maxtimediff;
        EXPECT_EQ(fltest::readFile(dumped), expected) << maxtimediff;
    }

    // Opening again returns the device to the open state: the entries stay, but the dump now
    // needs to be told how many to take.
    capture([&] { rc = initFlashLogger(image.c_str(), &lh); });
    ASSERT_EQ(rc, 0);
    expectOpenState(image);
    capture([&] { rc = dumpLogDeviceToFile(image.c_str(), dumped.c_str(), 0, 0, 0); });
    EXPECT_EQ(rc, -1);
    capture([&] { rc = dumpLogDeviceToFile(image.c_str(), dumped.c_str(), 0, count, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fltest::readFile(dumped), expected);
}

// With standard output closed the next open is handed descriptor 1; a device kept there would
// take every line the module prints ("wrote logbook housekeeping data" over the record itself).
using fltest::runWithClosedDescriptors;

TEST_F(RoundTrip, DaemonWithClosedStandardStreamsRecordsASoundCard) {
    const logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
    const std::vector<Bytes> payloads = {fltest::pattern(300, 1), fltest::pattern(4000, 2)};
    const logFlightHours_s hours{12, 34, 1234.5};
    const std::string dumped = tmp.path("dump.bin");
    for (const std::vector<int> &closed : {std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE("closed descriptors: " + std::to_string(closed.size()));
        fltest::makeSparseFile(image, kDiskSize);
        std::remove(dumped.c_str());
        // Each step's number is the exit status when it fails.
        const int failedStep = runWithClosedDescriptors(closed, [&] {
            const char *dev = image.c_str();
            if (formatFlashLogger(dev, kDiskSize, kBlockSize) != 0) return 1;
            logBookHousekeeping_s lh{};
            if (readLogHousekeepingData(dev, &lh) != 0) return 2;
            if (initFlashLogger(dev, &lh) != 0) return 3;
            for (uint32_t i = 0; i < payloads.size(); ++i)
                if (writeLogEntry(dev, &lh.ldi, i, static_cast<uint32_t>(payloads[i].size()),
                                  payloads[i].data()) != 0)
                    return 4;
            if (shutdownFlashLogger(dev, &lh.ldi, static_cast<int>(payloads.size())) != 0)
                return 5;
            if (logWriteFlightHours(dev, &lh.ldi, &hours) != 0) return 6;
            logFlightHours_s back{};
            if (logReadFlightHours(dev, &lh.ldi, &back) != 0 || back.number1 != 12) return 7;
            if (dumpLogDeviceToFile(dev, dumped.c_str(), 0, 0, 0) != 0) return 8;
            return 0;
        });
        EXPECT_EQ(failedStep, 0);

        // The card holds the closed log, its entries and the hours, and nothing else.
        const StoredState state = storedState(image);
        EXPECT_EQ(state.closed, 1);
        EXPECT_EQ(state.nr_entries, payloads.size());
        Bytes expected;
        for (uint32_t i = 0; i < payloads.size(); ++i) {
            Bytes block(kBlockSize);
            uint32_t nbytes = 0;
            myTime_t stamp = 0;
            int rc = -1;
            capture([&] {
                rc = readLogEntry(image.c_str(), &ldi, i, block.data(), &nbytes, &stamp);
            });
            EXPECT_EQ(rc, 0) << i;
            EXPECT_EQ(Bytes(block.begin(), block.begin() + nbytes), payloads[i]) << i;
            expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
        }
        logFlightHours_s back{};
        int rc = -1;
        capture([&] { rc = logReadFlightHours(image.c_str(), &ldi, &back); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(+back.number3, 1234.5);
        EXPECT_EQ(fltest::readFile(dumped), expected);  // the payloads and no printed line

        Bytes image0 = fltest::readFile(image);
        const uint64_t history = uint64_t{ldi.ah_startblock} * kBlockSize;
        std::fill_n(image0.begin(), FL_LH_RECORD_SIZE, 0);
        std::fill_n(image0.begin() + static_cast<ptrdiff_t>(history), 20 + 16, 0);
        for (uint32_t i = 0; i < payloads.size(); ++i)
            std::fill_n(image0.begin() + static_cast<ptrdiff_t>(fltest::slotOffset(ldi, i)),
                        kBlockSize, 0);
        EXPECT_TRUE(image0 == Bytes(kDiskSize, 0)) << "bytes outside the records were written";
    }
}

}  // namespace
