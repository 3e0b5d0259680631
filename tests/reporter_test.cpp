// The message reporter's texts by level, and the report sink that can take over everything the
// module prints.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>
#include <gmock/gmock.h>

#include "device_file.h"
#include "fault_support.h"

// Checks the logger's printed text byte for byte, first for single reports and then for a whole
// run of operations. The sink tests share a fixture that replays one fixed sequence of calls on an
// image made anew each time, so the output of two runs can be compared directly. Each of them
// discards a first run, records a second as the reference, then changes the sink and runs again.
// The sink stays set between calls, so the fixture puts the default back after every test.
extern "C" int fl_header_c_check(void);

namespace {

using ::testing::HasSubstr;

using fltest::capture;

struct ReportCase {
    const char *label;
    const char *message;
    int level;
    const char *expected;
};

TEST(Reporter, WritesHeadingAndMessageByLevel) {
    // A line break is added even to a message that already ends in one, hence the two breaks in
    // the last case. Null labels and null messages each get a substitute text.
    const ReportCase cases[] = {
        {"readLogEntry", "invalid buffer pointer", -1,
         "Error in function: readLogEntry\ninvalid buffer pointer\n"},
        {"checkLDIconsistency", "odd", 1, "Warning in function: checkLDIconsistency\nodd\n"},
        {"f", "note", 0, "Status in function: f\nnote\n"},
        {"dumpLogDeviceToFile", "number of data entries: 3", 2,
         "[dumpLogDeviceToFile] number of data entries: 3\n"},
        {"f", "only the message", 5, "only the message\n"},
        {nullptr, "m", -1, "Error in function: unkown function\nm\n"},
        {"f", nullptr, 1, "Warning in function: f\nunknown error\n"},
        {"f", "ends in a break\n", -1, "Error in function: f\nends in a break\n\n"},
    };
    for (const auto &c : cases) {
        const auto out = capture([&] { displayLoggerError(c.label, c.message, c.level); });
        EXPECT_EQ(out.out, c.expected) << "level " << c.level;
        // Errors too go to standard output; no level here writes to standard error.
        EXPECT_EQ(out.err, "");
    }
}

// The report sink: what an application that takes over the module's output receives.
struct Piece {
    // 1 is standard output, 2 standard error.
    int stream;
    std::string text;
};

// `context` is the pointer given to setFlashLoggerOutput and must be a live vector of Piece. The
// text is copied by its length, so a piece does not depend on the caller's buffer.
void collect(void *context, int stream, const char *text, size_t length) {
    static_cast<std::vector<Piece> *>(context)->push_back({stream, std::string(text, length)});
}

class ReportSink : public fltest::ImageTest {
protected:
    static constexpr uint64_t kDisk = 4u << 20;
    static constexpr uint32_t kBlock = 4096;

    // A fixed clock: every run writes the same records and prints the same texts.
    void SetUp() override { inj.fixClock(1700000000); }
    // The tests' sinks point at vectors local to the test body, so none may stay set for the next
    // test.
    void TearDown() override { setFlashLoggerOutput(nullptr, nullptr); }

    flfault::Injector inj;

    // Operations that between them print every kind of output: print-outs, progress lines,
    // reports of every level, a report longer than the sink's single piece, and the entry
    // writer's text on standard error.
    void printEverything() {
        fltest::makeSparseFile(image, kDisk);
        formatFlashLogger(image.c_str(), kDisk, kBlock);
        logBookHousekeeping_s lh{};
        readLogHousekeepingData(image.c_str(), &lh);
        printLogHousekeepingData(&lh);
        initFlashLogger(image.c_str(), &lh);
        const fltest::Bytes data = fltest::pattern(100, 3);
        writeLogEntry(image.c_str(), &lh.ldi, 0, 100, data.data());
        logDevInfo_s bad = lh.ldi;
        // Changed in a copy, so the later calls still get a good `lh.ldi`. The refusal of this
        // write is the sequence's one text on standard error.
        bad.offset_timestamp = kBlock - 8;
        writeLogEntry(image.c_str(), &bad, 1, 100, data.data());
        fltest::Bytes block(kBlock);
        readLogEntry(image.c_str(), &lh.ldi, 1, block.data(), nullptr, nullptr);  // never written
        shutdownFlashLogger(image.c_str(), &lh.ldi, 2);
        dumpLogDeviceToFile(image.c_str(), tmp.path("out.bin").c_str(), 0, 0, 0);
        char history[16];
        logReadAircraftHistory(image.c_str(), &lh.ldi, sizeof history, history);
        displayLoggerError("f", std::string(3000, 'x').c_str(), -1);
        displayLoggerError(nullptr, nullptr, 7);
        // Keep this call last: a test expects its report as the final piece.
        checkLDIconsistency(nullptr);
    }
};

TEST_F(ReportSink, TakesEveryByteInOrderAndNothingReachesTheDescriptors) {
    // Without this discarded run the reference would hold announcements that the sink's run no
    // longer prints, and the two would differ.
    fltest::captureInterleaved([&] { printEverything(); });  // the readers' once-per-process announcements
    const std::string printed = fltest::captureInterleaved([&] { printEverything(); });
    // Makes sure the reference covers both streams and the long report before anything is compared
    // with it.
    ASSERT_THAT(printed, HasSubstr("[writeLogEntry] error: wrong ldi size\n"));
    ASSERT_THAT(printed, HasSubstr("Error in function: f\n" + std::string(3000, 'x') + "\n"));

    std::vector<Piece> pieces;
    setFlashLoggerOutput(collect, &pieces);
    const fltest::Captured onDescriptors = fltest::capture([&] { printEverything(); });
    EXPECT_EQ(onDescriptors.out, "");
    EXPECT_EQ(onDescriptors.err, "");

    std::string received;
    std::string onStandardError;
    for (const Piece &p : pieces) {
        ASSERT_TRUE(p.stream == 1 || p.stream == 2) << p.stream;
        // The pieces are joined because a long report may arrive in several; only the bytes and
        // their order must match.
        received += p.text;
        if (p.stream == 2) onStandardError += p.text;
    }
    EXPECT_EQ(received, printed);
    EXPECT_EQ(onStandardError, "[writeLogEntry] error: wrong ldi size\n");
    // A report comes as one piece, heading and message together.
    EXPECT_EQ(pieces.back().text, "Error in function: checkLDIconsistency\nNULL Pointer passed\n");
}

TEST_F(ReportSink, NullRestoresTheDefault) {
    fltest::captureInterleaved([&] { printEverything(); });
    const fltest::Captured before = fltest::capture([&] { printEverything(); });
    std::vector<Piece> pieces;
    setFlashLoggerOutput(collect, &pieces);
    // The context is still non-null here, so the null function alone must switch the sink off.
    setFlashLoggerOutput(nullptr, &pieces);
    const fltest::Captured after = fltest::capture([&] { printEverything(); });
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, "[writeLogEntry] error: wrong ldi size\n");
    EXPECT_EQ(after.err, before.err);
}

TEST(Reporter, HeadersCompileAsC) { EXPECT_EQ(fl_header_c_check(), 2044 + 0x26); }

}  // namespace
