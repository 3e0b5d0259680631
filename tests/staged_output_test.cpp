// A staged output's commit: the file under its final name, synced, and the directory that holds
// the name synced after the rename; the blocks allocated ahead of the writes given back, also
// where a write failed and the partial file stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fault_support.h"
#include "output_file.h"
#include "test_support.h"

namespace {

using flfault::Call;
using flfault::Effect;
using flfault::Fault;
using fltest::Bytes;

// More than one piece of the writeback, less than one step of the blocks allocated ahead.
constexpr size_t kBytes = (size_t{9} << 20) + 123;

// The bytes the file's blocks hold on the disk: a file whose reserve was not given back holds
// tens of MiB more than its size.
uint64_t allocatedBytes(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The files the fsyncs went to, in order.
std::vector<std::string> syncedPaths(const flfault::Injector &inj) {
    std::vector<std::string> paths;
    for (const flfault::CallRecord &c : inj.calls())
        if (c.kind == Call::Fsync) paths.push_back(c.path);
    return paths;
}

TEST(StagedOutput, ACommitSyncsTheFileThenItsDirectoryAndKeepsNoBlocksPastTheEnd) {
    fltest::TempDir tmp;
    const std::string path = tmp.path("out.bin");
    const Bytes bytes = fltest::pattern(kBytes, 7);
    flfault::Injector inj;
    flashlog::OutputFile out = flashlog::OutputFile::staged(path);
    ASSERT_TRUE(out.open()) << out.problem();
    const std::string partial = out.writingPath();
    ASSERT_TRUE(out.append(bytes.data(), 1000));
    ASSERT_TRUE(out.append(bytes.data() + 1000, bytes.size() - 1000));
    ASSERT_TRUE(out.commit()) << out.problem();

    EXPECT_EQ(syncedPaths(inj), (std::vector<std::string>{partial, tmp.dir()}));
    EXPECT_EQ(fltest::readFile(path), bytes);
    EXPECT_FALSE(fltest::fileExists(partial));
    EXPECT_LT(allocatedBytes(path), kBytes + (size_t{1} << 20));
}

TEST(StagedOutput, AFailedDirectorySyncFailsTheCommitWithTheExportUnderItsName) {
    fltest::TempDir tmp;
    const std::string path = tmp.path("out.bin");
    const Bytes bytes = fltest::pattern(4096, 3);
    flfault::Injector inj;
    inj.arm({2, Call::Fsync, Effect::Fail, EIO});
    flashlog::OutputFile out = flashlog::OutputFile::staged(path);
    ASSERT_TRUE(out.open()) << out.problem();
    ASSERT_TRUE(out.append(bytes.data(), bytes.size()));
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.problem(), "syncing the directory of " + path + " failed: Input/output error");
    EXPECT_EQ(out.writingPath(), path);
    EXPECT_EQ(fltest::readFile(path), bytes);
}

TEST(StagedOutput, AWriteFailingPartWayLeavesItsBytesAndNoBlocksPastThem) {
    fltest::TempDir tmp;
    const Bytes bytes = fltest::pattern(kBytes, 5);
    std::string partial;
    {
        flfault::Injector inj;
        flashlog::OutputFile out = flashlog::OutputFile::staged(tmp.path("out.bin"));
        ASSERT_TRUE(out.open()) << out.problem();
        partial = out.writingPath();
        ASSERT_TRUE(out.append(bytes.data(), 1000));
        inj.arm(Fault::part(1, Call::Pwrite, 300));
        inj.add({2, Call::Pwrite, Effect::Fail, ENOSPC});
        EXPECT_FALSE(out.append(bytes.data() + 1000, bytes.size() - 1000));
        EXPECT_EQ(out.transferred(), 300u);
    }
    EXPECT_EQ(fltest::readFile(partial), Bytes(bytes.begin(), bytes.begin() + 1300));
    EXPECT_LT(allocatedBytes(partial), size_t{1} << 20);
}

}  // namespace
