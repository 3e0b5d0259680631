// The device access layer moves whole counts, retries interrupted and partial transfers, and
// reports an early end as a failure.
#include <fcntl.h>

#include <cerrno>

#include "device_file.h"
#include "test_support.h"

namespace {

int gInterruptsLeft = 0;
ssize_t interruptedThenPartialPread(int fd, void *buf, size_t count, off_t offset) {
    if (gInterruptsLeft > 0) {
        --gInterruptsLeft;
        errno = EINTR;
        return -1;
    }
    return fl::realSysCalls().pread(fd, buf, count > 7 ? 7 : count, offset);
}
ssize_t partialPwrite(int fd, const void *buf, size_t count, off_t offset) {
    return fl::realSysCalls().pwrite(fd, buf, count > 5 ? 5 : count, offset);
}

class DeviceFileTest : public fltest::ImageTest {
protected:
    void TearDown() override { fl::sysCalls() = fl::realSysCalls(); }
};

TEST_F(DeviceFileTest, RetriesInterruptedAndPartialTransfers) {
    fltest::makeSparseFile(image, 4096);
    fl::sysCalls().pread = interruptedThenPartialPread;
    fl::sysCalls().pwrite = partialPwrite;
    gInterruptsLeft = 3;
    const fltest::Bytes data = fltest::pattern(100, 1);
    {
        auto dev = fl::DeviceFile::open(image.c_str(), O_RDWR);
        ASSERT_TRUE(dev.isOpen());
        ASSERT_TRUE(dev.writeAt(data.data(), data.size(), 1000));
        fltest::Bytes back(100);
        ASSERT_TRUE(dev.readAt(back.data(), back.size(), 1000));
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(fltest::readBytes(image, 1000, 100), data);
}

TEST_F(DeviceFileTest, EarlyEndAndErrorsFail) {
    fltest::makeSparseFile(image, 50);
    auto dev = fl::DeviceFile::open(image.c_str(), O_RDONLY);
    ASSERT_TRUE(dev.isOpen());
    unsigned char buf[100];
    EXPECT_FALSE(dev.readAt(buf, sizeof buf, 0));  // only 50 bytes there
    EXPECT_EQ(dev.error(), 0);
    EXPECT_FALSE(dev.writeAt(buf, 10, 0));  // read-only descriptor
    EXPECT_EQ(dev.error(), EBADF);
    EXPECT_FALSE(dev.readAt(buf, 1, -1));
    EXPECT_EQ(dev.error(), EINVAL);

    auto missing = fl::DeviceFile::open(tmp.path("absent").c_str(), O_RDONLY);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
