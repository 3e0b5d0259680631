// A recording and its read-out end to end through the public operations only: format, read the
// record, open, write entries, close with the count, dump. The state fields of the housekeeping
// record are checked on the device after each step.
#include <cstdint>
#include <ctime>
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

}  // namespace
