// Shared fixtures for the tests: temporary sparse images standing in for devices, output captured
// at the file-descriptor level, byte access to images, and crafted entry blocks.
#ifndef FLASH_LOGGER_TEST_SUPPORT_H
#define FLASH_LOGGER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flash_logger.h"

namespace fltest {

using Bytes = std::vector<unsigned char>;

// A private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Creates (or truncates) a sparse file of `size` bytes.
void makeSparseFile(const std::string &path, uint64_t size);
bool fileExists(const std::string &path);
// A Unix domain socket bound at `path` (a node that is no device); its descriptor, or -1.
int bindSocket(const std::string &path);
uint64_t fileSize(const std::string &path);
// Open descriptors of this process (entries of /proc/self/fd), the one counter of the tests.
int openDescriptors();
Bytes readFile(const std::string &path);
Bytes readBytes(const std::string &path, uint64_t offset, size_t count);
void writeBytes(const std::string &path, uint64_t offset, const Bytes &bytes);
void writeFile(const std::string &path, const Bytes &bytes);
void truncateTo(const std::string &path, uint64_t size);
// Adds `delta` to the byte at `offset`.
void incrementByte(const std::string &path, uint64_t offset, int delta = 1);
// Lines of a text, without their line breaks.
std::vector<std::string> splitLines(const std::string &text);

// Standard output and standard error written while `body` ran, captured at the descriptor
// level (so printf, write(2) and child processes are all seen).
struct Captured {
    std::string out;
    std::string err;
};
Captured capture(const std::function<void()> &body);
// Standard output and standard error captured together, in the order the bytes arrived.
std::string captureInterleaved(const std::function<void()> &body);
// Runs `body` with standard output discarded; standard error stays where it is (a check that
// aborts writes its reason there).
void withoutStdout(const std::function<void()> &body);

// An operation's result with what it printed.
struct Printed {
    int rc = -99;
    std::string out;
    std::string err;
};
template <typename Operation>
Printed printedBy(Operation operation) {
    Printed p;
    const Captured c = capture([&] { p.rc = static_cast<int>(operation()); });
    p.out = c.out;
    p.err = c.err;
    return p;
}

// Runs `body` in a child process with the descriptors `closed` closed; the child's exit status
// (the value `body` returns), or -1 if it did not exit normally.
int runWithClosedDescriptors(const std::vector<int> &closed, const std::function<int()> &body);

// A time as the tools print it: "2026-01-02T03:04:05Z (1767323045)".
std::string isoTime(int64_t seconds);

// Runs a shell command line; its exit status and captured output.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string &commandLine);
std::string shellQuote(const std::string &s);

// Tests hold records as plain (non-volatile) values; the operations take them as they are.
// The derived geometry for a disk of ds bytes in blocks of bs bytes.
logDevInfo_s geometry(uint64_t ds, uint32_t bs);

// The geometry print-out of a 1 GiB disk in 524288-byte blocks.
extern const char *const kGeometryLines524288;

// Formats `path` (output swallowed) and returns the stored housekeeping record.
logBookHousekeeping_s formatQuietly(const std::string &path, uint64_t ds, uint32_t bs);
logBookHousekeeping_s readHousekeepingQuietly(const std::string &path);

// The block an entry write produces, built independently of the module's writer: payload,
// zero fill, length, timestamp, CRC of everything before the CRC.
Bytes entryBlock(const logDevInfo_s &ldi, const Bytes &payload, myTime_t timestamp);
// Writes such a block straight into slot `slot` of the log area (no sync, no module call).
void craftEntry(const std::string &path, const logDevInfo_s &ldi, uint32_t slot,
                const Bytes &payload, myTime_t timestamp);
uint64_t slotOffset(const logDevInfo_s &ldi, uint32_t slot);
// Whether the CRC stored in an entry block of `ldi.bs` bytes matches its contents.
bool checksumSound(const logDevInfo_s &ldi, const unsigned char *block);

// Payload of `n` bytes derived from `seed`, so that every entry differs.
Bytes pattern(size_t n, uint32_t seed);

// Reference CRC-32, independent of the module: zlib's, or where the target has no zlib the
// bit-at-a-time definition.
uint32_t referenceCRC32(const unsigned char *data, size_t n);

// A recorder closes its log after its last entry, so the closed record's end time is not
// before that entry's time. Tests craft entries stamped ahead of the clock: where the record's
// end time is before `lastEntryTime`, it is stored as `lastEntryTime` (through the codec).
void endNotBefore(const std::string &image, myTime_t lastEntryTime);

// A fixture with a temporary directory and one image path in it.
class ImageTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::string image = tmp.path("device.img");
};

// The same with the image a formatted sparse card of `cardSize` bytes in `blockSize`-byte blocks,
// whose derived geometry gives the `slots` entry slots its tests count on (checked in SetUp).
class FormattedCardTest : public ImageTest {
protected:
    FormattedCardTest(uint64_t cardSize, uint32_t blockSize, uint32_t slots)
        : cardSize_(cardSize), blockSize_(blockSize), slots_(slots) {}
    void SetUp() override {
        makeSparseFile(image, cardSize_);
        format();
        ASSERT_EQ(+ldi.le_total, slots_);
    }
    // Formats the card again: a new, empty log, whose record hides what the card held.
    void format() {
        lh = formatQuietly(image, cardSize_, blockSize_);
        ldi = lh.ldi;
    }

    logBookHousekeeping_s lh{};
    logDevInfo_s ldi{};

private:
    uint64_t cardSize_;
    uint32_t blockSize_;
    uint32_t slots_;
};

// A log area laid out one character per slot: '.' never written, 'd' damaged, 'o' an entry
// of an older log (stamped 100 s before the record's start), a digit an entry stamped that
// many seconds after the start. The entry in slot s carries slotPayload(s): 100 + 300 s bytes.
Bytes slotPayload(uint32_t slot);
void layEntries(const std::string &image, const logBookHousekeeping_s &lh, const std::string &layout);

}  // namespace fltest

#endif  // FLASH_LOGGER_TEST_SUPPORT_H
