// The fixture of the tests that run the read-out tool as the real executable on a small crafted
// card: a sparse image formatted through the module, entries crafted straight into their slots,
// the record closed through the module or stored through the codec.
//
// Header only: the tool's path comes from FLASHLOG_PATH, which only the targets that run the tool
// define (tests/CMakeLists.txt), so this stays out of the shared test support library.
#ifndef FLASH_LOGGER_CARD_TEST_H
#define FLASH_LOGGER_CARD_TEST_H

#ifndef FLASHLOG_PATH
#error "card_test.h is for the tests that run flashlog: their target defines FLASHLOG_PATH"
#endif

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "record_codec.h"
#include "test_support.h"

namespace fltest {

class CardTest : public FormattedCardTest {
protected:
    // The card the derived fixture's tests are written for: its size and block size, and the
    // entry slots the derived geometry gives it, which the tests count on (checked in SetUp).
    CardTest(uint64_t cardSize, uint32_t blockSize, uint32_t slots)
        : FormattedCardTest(cardSize, blockSize, slots) {}

    CommandResult run(const std::string &args) {
        return runCommand(shellQuote(FLASHLOG_PATH) + " " + args);
    }
    // Runs a command with --json and parses its standard output, which must be JSON alone.
    nlohmann::json runJson(const std::string &args, int expectedStatus) {
        const auto r = run(args + " --json");
        EXPECT_EQ(r.status, expectedStatus) << args << "\n" << r.out << r.err;
        return nlohmann::json::parse(r.out);
    }
    std::string img() const { return shellQuote(image); }
    std::string out() const { return tmp.path("out.bin"); }

    // Entry n of log `log`; lengths vary so that a misplaced or missing entry shows, and the
    // contents differ between logs, so that an entry of the wrong log shows too.
    static Bytes payload(uint32_t log, uint64_t n) {
        return pattern(100 + (n % 50) * 70, log * 100000 + uint32_t(n));
    }
    // Log `log`'s entries first .. last, back to back.
    static Bytes payloads(uint32_t log, uint64_t first, uint64_t last) {
        Bytes all;
        for (uint64_t n = first; n <= last; ++n) {
            const Bytes p = payload(log, n);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    // Entry n of log `log` in the slot the ring gives it.
    void craft(uint32_t log, uint64_t n, myTime_t timestamp) {
        craftEntry(image, ldi, uint32_t(n % ldi.le_total), payload(log, n), timestamp);
        latestCrafted_ = std::max(latestCrafted_, timestamp);
    }
    // Closes the log through the module, at an end time not before the latest entry crafted.
    void closeLog(int count) {
        int rc = -1;
        capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, count); });
        ASSERT_EQ(rc, 0);
        endNotBefore(image, latestCrafted_);
    }
    // Stores `record` as the housekeeping record, through the codec.
    void writeHousekeeping(const logBookHousekeeping_s &record) {
        Bytes raw(fl::kHousekeepingSize);
        fl::encodeHousekeeping(record, raw.data());
        writeBytes(image, 0, raw);
    }

private:
    myTime_t latestCrafted_ = 0;
};

}  // namespace fltest

#endif  // FLASH_LOGGER_CARD_TEST_H
