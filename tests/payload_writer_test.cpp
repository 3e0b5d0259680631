// The payloads on their way to an export's file: small ones gathered into pieces, large ones
// written from the caller's buffer as pieces of their own, and in either case the same bytes in
// the file, the entries counted only once wholly written, and what a failed write leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fault_support.h"
#include "output_file.h"
#include "payload_writer.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using Writer = flashlog::PayloadWriter<int>;

constexpr size_t kDirect = Writer::kDirectBytes;
constexpr size_t kPiece = Writer::kPieceBytes;

// Small payloads around large ones, the first large one just at the size written directly.
const std::vector<size_t> kSizes = {100, 200, kDirect, 50, kDirect + 7, 3 * kDirect, kPiece + 5,
                                    10,  kDirect - 1};

struct Written {
    std::vector<int> entries;  // the tags `written` was called with, in order
    Bytes expected;            // every payload, back to back
};

// Adds a payload of each size (tag: its place) to a writer on `out`; `stopAt` is the tag at
// which `written` stops the writer (-1: never). Returns whether every add and the flush held.
bool writeAll(flashlog::OutputFile &out, Written &w, int stopAt = -1) {
    Writer writer(out, [&](const int &tag) {
        w.entries.push_back(tag);
        return tag != stopAt;
    });
    bool ok = true;
    for (size_t i = 0; i < kSizes.size() && ok; ++i) {
        const Bytes payload = fltest::pattern(kSizes[i], static_cast<uint32_t>(i + 1));
        w.expected.insert(w.expected.end(), payload.begin(), payload.end());
        ok = writer.add(payload.data(), payload.size(), static_cast<int>(i));
    }
    return ok && writer.flush();
}

// The sizes of the writes to the file whose name contains `name`, in order.
std::vector<size_t> writeSizes(const flfault::Injector &inj, const std::string &name) {
    std::vector<size_t> sizes;
    for (const flfault::CallRecord &c : inj.calls())
        if (c.kind == flfault::Call::Pwrite && c.path.find(name) != std::string::npos)
            sizes.push_back(c.bytes);
    return sizes;
}

TEST(PayloadWriter, LargePayloadsAreWrittenAsTheirOwnPiecesAndTheFileHoldsEveryPayloadInOrder) {
    fltest::TempDir tmp;
    const std::string path = tmp.path("out.bin");
    flfault::Injector inj;  // before the file is opened, to know its writes by its name
    flashlog::OutputFile out = flashlog::OutputFile::staged(path);
    ASSERT_TRUE(out.open());
    Written w;
    ASSERT_TRUE(writeAll(out, w));
    // What was gathered goes out before each large payload; nothing empty is ever written.
    EXPECT_EQ(writeSizes(inj, "out.bin"),
              (std::vector<size_t>{300, kDirect, 50, kDirect + 7, 3 * kDirect, kPiece + 5,
                                   10 + kDirect - 1}));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(fltest::readFile(path), w.expected);
    EXPECT_EQ(w.entries, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PayloadWriter, AStopOrAFailedWriteAtALargePayloadLeavesTheEntriesBeforeIt) {
    struct Case {
        const char *name;
        int stopAt;             // the tag `written` stops at, or -1
        int failingWrite;       // the write that fails with ENOSPC after moving `moved`, or 0
        size_t moved;
        std::vector<int> entries;  // the entries counted as written
        size_t fileBytes;          // what the file holds afterwards
    };
    const Case cases[] = {
        // The large payload is whole in the file: the file ends with it.
        {"written stops at a large payload", 4, 0, 0, {0, 1, 2, 3, 4}, 300 + kDirect + 50 + kDirect + 7},
        {"written stops at a gathered payload before a large one", 3, 0, 0, {0, 1, 2, 3},
         300 + kDirect + 50},
        {"a large payload's write fails part-way", -1, 4, 1000, {0, 1, 2, 3},
         300 + kDirect + 50 + 1000},
        {"a large payload's write fails at once", -1, 2, 0, {0, 1}, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::TempDir tmp;
        flashlog::OutputFile out = flashlog::OutputFile::staged(tmp.path("out.bin"));
        ASSERT_TRUE(out.open());
        Written w;
        flfault::Injector inj;
        if (c.failingWrite > 0) {
            inj.arm(flfault::Fault::part(c.failingWrite, flfault::Call::Pwrite, c.moved));
            inj.add({c.failingWrite + (c.moved > 0 ? 1 : 0), flfault::Call::Pwrite,
                     flfault::Effect::Fail, ENOSPC});
        }
        EXPECT_FALSE(writeAll(out, w, c.stopAt));
        EXPECT_EQ(w.entries, c.entries);
        const Bytes held = fltest::readFile(out.writingPath());
        ASSERT_EQ(held.size(), c.fileBytes);
        EXPECT_TRUE(std::equal(held.begin(), held.end(), w.expected.begin()));
    }
}

}  // namespace
