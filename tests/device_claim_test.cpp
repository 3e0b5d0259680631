/*
 * Checks how claims on one device exclude each other and what cannot be claimed. A claim lasts as
 * long as its object, so the tests control release through scope: while a writer lives, other
 * claims are refused, and readers share but keep a writer out. An attempt always gives back an
 * object, whose status, error and problem text tell why it is not held.
 */
#include "device_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "test_support.h"

namespace {

using ::testing::HasSubstr;

using fltool::ClaimStatus;
using fltool::DeviceClaim;
using Mode = fltool::DeviceClaim::Mode;

TEST(DeviceClaim, OneWriterOrManyReaders) {
    fltest::TempDir dir;
    const std::string image = dir.path("card.img");
    fltest::makeSparseFile(image, 1 << 20);
    {
        DeviceClaim writer = DeviceClaim::acquire(image, Mode::Write);
        ASSERT_TRUE(writer.held());
        EXPECT_FALSE(writer.isBlockDevice());
        EXPECT_EQ(DeviceClaim::acquire(image, Mode::Write).status(), ClaimStatus::Locked);
        // The conflict shows although both claims belong to one process.
        const DeviceClaim reader = DeviceClaim::acquire(image, Mode::Read);
        EXPECT_EQ(reader.status(), ClaimStatus::Locked);
        EXPECT_THAT(reader.problem(image), HasSubstr("being written"));
    }
    // Released with the writer: readers share the card, and keep writers out.
    DeviceClaim first = DeviceClaim::acquire(image, Mode::Read);
    // Both readers must stay alive until the last check, which expects a writer to be refused.
    DeviceClaim second = DeviceClaim::acquire(image, Mode::Read);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(second.held());
    EXPECT_EQ(DeviceClaim::acquire(image, Mode::Write).status(), ClaimStatus::Locked);
}

TEST(DeviceClaim, RefusesWhatIsNoDeviceWithoutWaiting) {
    fltest::TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer would block a plain open forever.
    EXPECT_EQ(DeviceClaim::acquire(fifo, Mode::Write).status(), ClaimStatus::NotADevice);
    EXPECT_EQ(DeviceClaim::acquire(dir.dir(), Mode::Read).status(), ClaimStatus::NotADevice);
    const DeviceClaim missing = DeviceClaim::acquire(dir.path("none"), Mode::Read);
    EXPECT_EQ(missing.status(), ClaimStatus::Failed);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_THAT(missing.problem("x"), HasSubstr("No such file"));
}

}  // namespace
