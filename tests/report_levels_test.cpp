// The reporter by severity: one call per message with its level and the function label it
// concerns, in the order the console prints them, and nothing on the descriptors meanwhile.
#include <cstring>
#include <string>
#include <vector>
#include <syslog.h>
#include <gmock/gmock.h>

#include "fault_support.h"

extern "C" int fl_header_c_reporter_check(void);

namespace {

struct Report {
    int level;
    std::string function;  // "<null>" for a null label
    std::string text;
    bool operator==(const Report &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << "{" << r.level << ", " << r.function << ", \"" << r.text << "\"}";
}

void collect(void *context, int level, const char *function, const char *text, size_t length) {
    // The text is NUL-terminated at `length`: a C reporter may hand it straight to syslog.
    EXPECT_EQ(std::strlen(text), length);
    static_cast<std::vector<Report> *>(context)->push_back(
        {level, function != nullptr ? function : "<null>", std::string(text, length)});
}

void ignoreOutput(void *, int, const char *, size_t) { ADD_FAILURE() << "output function called"; }

class ReportLevels : public fltest::ImageTest {
protected:
    static constexpr uint64_t kDisk = 4u << 20;
    static constexpr uint32_t kBlock = 4096;

    void SetUp() override { inj.fixClock(1700000000); }
    void TearDown() override {
        setFlashLoggerReporter(nullptr, nullptr);
        setFlashLoggerOutput(nullptr, nullptr);
    }
    // The reports `body` makes with the reporter set; nothing reaches the descriptors.
    std::vector<Report> reportsOf(const std::function<void()> &body) {
        std::vector<Report> reports;
        setFlashLoggerReporter(collect, &reports);
        const fltest::Captured onDescriptors = fltest::capture(body);
        setFlashLoggerReporter(nullptr, nullptr);
        EXPECT_EQ(onDescriptors.out, "");
        EXPECT_EQ(onDescriptors.err, "");
        return reports;
    }

    flfault::Injector inj;
};

TEST_F(ReportLevels, EachMessageIsOneCallWithItsLevelLabelAndText) {
    struct Case {
        const char *label;
        const char *message;
        int level;
        Report expected;
    };
    const Case cases[] = {
        {"readLogEntry", "invalid buffer pointer", -1,
         {FL_REPORT_ERROR, "readLogEntry", "invalid buffer pointer"}},
        {"checkLDIconsistency", "odd", 1, {FL_REPORT_WARNING, "checkLDIconsistency", "odd"}},
        {"f", "note", 0, {FL_REPORT_INFO, "f", "note"}},
        {"dumpLogDeviceToFile", "number of data entries: 3", 2,
         {FL_REPORT_INFO, "dumpLogDeviceToFile", "number of data entries: 3"}},
        {"f", "only the message", 5, {FL_REPORT_INFO, "f", "only the message"}},
        {nullptr, nullptr, -1, {FL_REPORT_ERROR, "unkown function", "unknown error"}},
        {"f", "ends in a break\n", -1, {FL_REPORT_ERROR, "f", "ends in a break"}},
    };
    for (const Case &c : cases)
        EXPECT_THAT(reportsOf([&] { displayLoggerError(c.label, c.message, c.level); }),
                    ::testing::ElementsAre(c.expected))
            << "level " << c.level;
    // Longer than any piece the console hands over at once: still one call, whole.
    const std::string longText(3000, 'x');
    EXPECT_THAT(reportsOf([&] { displayLoggerError("f", longText.c_str(), -1); }),
                ::testing::ElementsAre(Report{FL_REPORT_ERROR, "f", longText}));
}

TEST_F(ReportLevels, AFailedOpenIsOneErrorThatCarriesTheSystemsReason) {
    const std::string missing = tmp.path("missing.img");
    logBookHousekeeping_s lh{};
    const auto reports = reportsOf([&] { readLogHousekeepingData(missing.c_str(), &lh); });
    EXPECT_THAT(reports, ::testing::ElementsAre(Report{
                             FL_REPORT_ERROR, "readLogHousekeepingData",
                             "opening device node failed; errno says No such file or directory"}));
}

TEST_F(ReportLevels, OperationsReportInTheConsolesOrderUnderTheirLabels) {
    fltest::makeSparseFile(image, kDisk);
    logBookHousekeeping_s lh{};
    const fltest::Bytes data = fltest::pattern(100, 3);
    fltest::Bytes block(kBlock);
    auto run = [&] {
        formatFlashLogger(image.c_str(), kDisk, kBlock);
        readLogHousekeepingData(image.c_str(), &lh);
        printLogHousekeepingData(&lh);
        logDevInfo_s bad = lh.ldi;
        bad.offset_timestamp = kBlock - 8;
        writeLogEntry(image.c_str(), &bad, 1, 100, data.data());
        readLogEntry(image.c_str(), &lh.ldi, 1, block.data(), nullptr, nullptr);  // never written
    };
    run();  // once-per-process announcements out of the way
    const std::string console = fltest::captureInterleaved(run);
    const auto reports = reportsOf(run);

    std::vector<std::string> texts;
    for (const Report &r : reports) texts.push_back(r.text);
    EXPECT_EQ(flfault::missingInOrder(console, texts), "");

    auto has = [&](const Report &r) { return std::find(reports.begin(), reports.end(), r); };
    // A print-out belongs to the operation that prints it, the innermost one running.
    EXPECT_NE(has({FL_REPORT_INFO, "writeLogHousekeepingData", "wrote logbook housekeeping data"}),
              reports.end());
    EXPECT_NE(has({FL_REPORT_INFO, "printLogHousekeepingData", "== LDI :"}), reports.end());
    EXPECT_NE(has({FL_REPORT_INFO, "printVarnelDeviceInfo", "wrap-around mode: enabled"}),
              reports.end());
    // The entry writer's text for standard error, at error level.
    EXPECT_NE(has({FL_REPORT_ERROR, "write_logentry", "wrong ldi size"}), reports.end());
    for (const Report &r : reports) {
        EXPECT_NE(r.function, "<null>") << r;
        EXPECT_EQ(r.text.find('\n'), std::string::npos) << r;
    }
    const auto errors = std::count_if(reports.begin(), reports.end(),
                                      [](const Report &r) { return r.level == FL_REPORT_ERROR; });
    EXPECT_GE(errors, 2);  // the wrong size, and the checksum of the slot never written
}

TEST_F(ReportLevels, TheReporterTakesPrecedenceAndNullRestoresTheConsole) {
    setFlashLoggerOutput(ignoreOutput, nullptr);
    EXPECT_EQ(reportsOf([] { displayLoggerError("f", "m", -1); }).size(), 1u);
    setFlashLoggerOutput(nullptr, nullptr);
    // reportsOf leaves the reporter null again: the console prints as it always has.
    const auto out = fltest::capture([] { displayLoggerError("f", "m", -1); });
    EXPECT_EQ(out.out, "Error in function: f\nm\n");
}

// A recorder hands the level to syslog(3) as it is.
static_assert(FL_REPORT_ERROR == LOG_ERR && FL_REPORT_WARNING == LOG_WARNING &&
              FL_REPORT_INFO == LOG_INFO);

TEST_F(ReportLevels, ARecorderWrittenInCSetsAReporter) {
    int errors = -1;
    const auto out = fltest::capture([&] { errors = fl_header_c_reporter_check(); });
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(out.out, "");
}

}  // namespace
