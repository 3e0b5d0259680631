// The read-out library's public header from both languages, on the public include directory
// alone (linked to the shared library): C and C++ lay out every structure alike, and a C caller
// gets the same status, errno and message as a C++ one.
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <readout.h>  // the short include form (the C side uses <flash_logger/readout.h>)

#include "readout_layout.h"

extern "C" size_t flr_c_layout(size_t *sizes, size_t max);
extern "C" flr_status flr_c_open(const char *device, int *saved_errno, int *message_given);

TEST(ReadoutHeader, CAndCxxLayOutEveryTypeAlike) {
    std::vector<size_t> cxx;
    std::vector<std::string> names;
#define FLR_CXX_LAYOUT(type, last)     \
    cxx.push_back(sizeof(type));       \
    cxx.push_back(last);               \
    names.push_back(#type " size");    \
    names.push_back(#type " last member");
    FLR_PUBLIC_TYPES(FLR_CXX_LAYOUT)
#undef FLR_CXX_LAYOUT
    std::vector<size_t> c(cxx.size());
    ASSERT_EQ(flr_c_layout(c.data(), c.size()), cxx.size());
    for (size_t i = 0; i < cxx.size(); ++i) EXPECT_EQ(c[i], cxx[i]) << names[i];
}

TEST(ReadoutHeader, CCallerGetsTheRefusalWithItsErrno) {
    int savedErrno = 0, messageGiven = 0;
    EXPECT_EQ(flr_c_open("/nonexistent/card.img", &savedErrno, &messageGiven), FLR_CANNOT_OPEN);
    EXPECT_EQ(savedErrno, ENOENT);
    EXPECT_TRUE(messageGiven);
    // A null device is an argument the library refuses, not a crash.
    EXPECT_EQ(flr_c_open(nullptr, &savedErrno, &messageGiven), FLR_INVALID_ARGUMENT);
    EXPECT_STREQ(flr_verdict_text(FLR_VERDICT_SOUND), "sound");
}
