// The format tool, run as the real executable.
#include "test_support.h"

namespace {

using fltest::runCommand;
using fltest::shellQuote;

class Mkflashlog : public fltest::ImageTest {
protected:
    fltest::CommandResult run(const std::string &args) {
        return runCommand(shellQuote(MKFLASHLOG_PATH) + " " + args);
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
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).ldi.le_total, 2044u);
}

TEST_F(Mkflashlog, FailureExitsOne) {
    auto r = run(shellQuote(image) + " 1073741824 524288");  // no such node
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("opening device node failed\nret from writeLH -1\n"), std::string::npos);
    EXPECT_FALSE(fltest::fileExists(image));

    fltest::makeSparseFile(image, 100000);
    r = run(shellQuote(image) + " 100000 524288");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Block size is larger than disk size."), std::string::npos);
    EXPECT_EQ(fltest::readFile(image), fltest::Bytes(100000, 0));
}

TEST_F(Mkflashlog, ReadsSizesAsSignedDecimals) {
    fltest::makeSparseFile(image, 4194304);
    // Leading blanks, a sign and trailing text are accepted as the C library reads numbers.
    auto r = run(shellQuote(image) + " '  +4194304xyz' '4096 bytes'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(+fltest::readHousekeepingQuietly(image).ldi.bs, 4096u);
    // No leading digits gives block size 0, and 4294967296 keeps its low 32 bits, also 0.
    for (const char *bs : {"abc", "4294967296"}) {
        r = run(shellQuote(image) + " 4194304 " + bs);
        EXPECT_EQ(r.status, 1) << bs;
        EXPECT_EQ(r.out, "Error in function: formatFlashLogger\nblock size must be at least 32 "
                         "bytes (the entry trailer alone takes 32)\n");
    }
}

TEST_F(Mkflashlog, WrongArgumentCountPrintsUsage) {
    for (const char *args : {"", "a b", "a b c d"}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Incorrect parameters\nUsage:\n<command> <log device node> <partition "
                         "size in bytes> <physical block size in bytes>\n\npartition size: "
                         "blockdev --getsize64 <log device node>\nphysical block size: from "
                         "manufacturer (use 524288 if unknown)\n");
    }
}

}  // namespace
