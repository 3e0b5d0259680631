// The device access layer moves whole counts, retries interrupted and partial transfers, and
// reports an early end as a failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "device_file.h"
#include "fault_support.h"

namespace {

using flfault::Call;
using flfault::Effect;

using DeviceFileTest = fltest::ImageTest;

TEST_F(DeviceFileTest, RetriesInterruptedAndPartialTransfers) {
    fltest::makeSparseFile(image, 4096);
    flfault::Injector inj;
    // Three interruptions, then reads and writes that each move only part of what is asked.
    for (int n = 1; n <= 3; ++n) inj.add({n, Call::Pread, Effect::Fail, EINTR});
    inj.add(flfault::Fault::part(4, Call::Pread, 7).andEveryLater());
    inj.add(flfault::Fault::part(1, Call::Pwrite, 5).andEveryLater());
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

// With the standard streams closed open hands out descriptor 0; the layer moves it above 2, and
// when it cannot, fails without keeping the low one.
TEST_F(DeviceFileTest, NeverKeepsADescriptorBelowThree) {
    fltest::makeSparseFile(image, 4096);
    const int failures = fltest::runWithClosedDescriptors({0, 1, 2}, [&] {
        int failed = 0;
        {
            auto out = fl::DeviceFile::open(image.c_str(), O_WRONLY);
            auto dev = fl::DeviceFile::openDevice(image.c_str(), O_RDONLY);
            failed += out.isOpen() && dev.isOpen() ? 0 : 1;
            failed += ::fcntl(0, F_GETFD) == -1 && ::fcntl(1, F_GETFD) == -1 ? 0 : 2;
            const unsigned char byte = 7;
            failed += out.writeAt(&byte, 1, 0) ? 0 : 4;
        }
        flfault::Injector inj;
        inj.arm(flfault::Fault(1, Call::Fcntl, Effect::Fail, EMFILE).andEveryLater());
        auto refused = fl::DeviceFile::open(image.c_str(), O_RDONLY);
        failed += !refused.isOpen() && refused.error() == EMFILE ? 0 : 8;
        failed += ::fcntl(0, F_GETFD) == -1 ? 0 : 16;
        return failed;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(fltest::readBytes(image, 0, 1), fltest::Bytes{7});
}

}  // namespace
