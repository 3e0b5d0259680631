#include "test_support.h"

extern "C" int fl_header_c_check(void);

namespace {

using fltest::capture;

struct ReportCase {
    const char *label;
    const char *message;
    int level;
    const char *expected;
};

TEST(Reporter, WritesHeadingAndMessageByLevel) {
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
        EXPECT_EQ(out.err, "");
    }
}

TEST(Reporter, HeadersCompileAsC) { EXPECT_EQ(fl_header_c_check(), 2044 + 0x26); }

}  // namespace
