// The read-out tool's guard over the module's console output: which of the module's lines it
// lets through when only errors are wanted.
#include <gtest/gtest.h>

#include <string>

#include "flash_logger.h"
#include "module_output.h"
#include "test_support.h"

namespace {

using flashlog::ModuleOutputGuard;

constexpr int kPlain = 7;  // a level that prints the message alone, as the module's print-outs

TEST(ModuleOutputGuard, ErrorsOnlyKeepsEachErrorAndWarningWithTheLineOfFiguresAfterIt) {
    const std::string longMessage(1500, 'x');  // beyond one piece: heading, message, line break
    std::string kept;
    const fltest::Captured c = fltest::capture([&] {
        ModuleOutputGuard guard(ModuleOutputGuard::Mode::Keep, ModuleOutputGuard::Lines::Errors);
        displayLoggerError("op", "information", 2);
        displayLoggerError("op", "progress", kPlain);
        displayLoggerError("op", "failed", -1);
        displayLoggerError("op", "figures of the failure", kPlain);
        displayLoggerError("op", "progress", kPlain);
        displayLoggerError("op", "failed", -1);
        displayLoggerError("op", "information", 2);
        displayLoggerError("op", longMessage.c_str(), 1);
        displayLoggerError("op", "figures of the warning", kPlain);
        kept = guard.finish();
    });
    EXPECT_EQ(kept, "Error in function: op\nfailed\nfigures of the failure\n"
                    "Error in function: op\nfailed\n"
                    "Warning in function: op\n" + longMessage + "\nfigures of the warning\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
}

TEST(ModuleOutputGuard, ShowWritesWhatPassesToItsStreamAtOnce) {
    const fltest::Captured c = fltest::capture([&] {
        {
            ModuleOutputGuard all(ModuleOutputGuard::Mode::Show, ModuleOutputGuard::Lines::All,
                                  stderr);
            displayLoggerError("op", "information", 2);
            std::fputs("tool\n", stderr);
        }
        ModuleOutputGuard errors(ModuleOutputGuard::Mode::Show, ModuleOutputGuard::Lines::Errors);
        displayLoggerError("op", "information", 2);
        displayLoggerError("op", "failed", -1);
    });
    EXPECT_EQ(c.err, "[op] information\ntool\n");
    EXPECT_EQ(c.out, "Error in function: op\nfailed\n");
}

}  // namespace
