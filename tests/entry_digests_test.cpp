// The SHA-256 of each exported entry's payload: the store that keeps them by slot (in memory,
// or in a scratch file for a large card) and the export option that puts them on the index's
// lines, with a caller built against the options before that member.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "entry_digests.h"
#include "readout.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

// The digests of "abc" and of no bytes (FIPS 180-2's examples).
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Payloads given in batches on several threads, out of slot order and across the read-back
// window, come back by slot; a slot given again keeps its later digest. Both stores: a small
// card's in memory, a large card's in the scratch file.
TEST(EntryDigestStore, GivesBackEachSlotsDigest) {
    if (!flashlog::EntryDigests::available()) GTEST_SKIP() << "built without OpenSSL";
    for (const uint32_t slots : {uint32_t{20000}, flashlog::EntryDigests::kInMemorySlots + 10}) {
        SCOPED_TRACE(slots);
        flashlog::EntryDigests digests(slots, 2);
        const unsigned char abc[] = {'a', 'b', 'c'};
        const auto slotOf = [&](uint32_t i) { return (i * 7919u) % slots; };
        for (uint32_t i = 0; i < 20000; ++i) digests.add(slotOf(i), abc, i % 2 == 0 ? 3 : 0);
        digests.add(slotOf(1), abc, 3);  // given again: now "abc"
        ASSERT_TRUE(digests.finish()) << digests.problem();
        for (uint32_t i = 0; i < 20000; ++i)
            ASSERT_EQ(digests.hex(slotOf(i)), i % 2 == 0 || i == 1 ? kAbc : kEmpty) << i;
        EXPECT_EQ(flashlog::EntryDigests::of(abc, 3), kAbc);
    }
}

class EntryDigestOption : public fltest::FormattedCardTest {
protected:
    EntryDigestOption() : FormattedCardTest((512 + 8) * uint64_t{4096}, 4096, 8) {}
    void TearDown() override { flr_card_close(card); }

    // Exports the log with an index, `options` as the caller set them; the index's lines.
    flr_status exportWith(flr_export_options &options, std::vector<std::string> *lines) {
        const std::string out = tmp.path("out.bin"), index = tmp.path("index.jsonl");
        options.path = out.c_str();
        options.index_path = index.c_str();
        flr_error *error = nullptr;
        if (card == nullptr) {
            EXPECT_EQ(flr_card_open(image.c_str(), nullptr, &card, &error), FLR_OK);
        }
        flr_export_result result{};
        const flr_status s = flr_card_export(card, &options, &result, &error);
        message = flr_error_message(error);
        flr_error_free(error);
        const Bytes text = fltest::fileExists(index) ? fltest::readFile(index) : Bytes{};
        *lines = fltest::splitLines(std::string(text.begin(), text.end()));
        return s;
    }
    std::string sha256sum(const Bytes &bytes) {
        fltest::writeFile(tmp.path("payload.bin"), bytes);
        const auto r = fltest::runCommand("sha256sum " + fltest::shellQuote(tmp.path("payload.bin")));
        return r.out.substr(0, 64);
    }

    flr_card *card = nullptr;
    std::string message;
};

// Asked for, each line ends with its payload's sha256 (sha256sum's); a caller whose options end
// before the member (an earlier readout.h's size) gets the index as before, whatever lies past
// its size; a size smaller than the first options' is refused.
TEST_F(EntryDigestOption, LinesCarryTheDigestOnlyWhereTheCallerAsks) {
    if (!flashlog::EntryDigests::available()) GTEST_SKIP() << "built without OpenSSL";
    fltest::layEntries(image, lh, "0123....");
    flr_export_options options;
    flr_export_options_init(&options);
    options.index_sha256 = 1;
    std::vector<std::string> lines;
    ASSERT_EQ(exportWith(options, &lines), FLR_OK) << message;
    ASSERT_EQ(lines.size(), 4u);
    for (uint32_t slot = 0; slot < 4; ++slot)
        EXPECT_EQ(lines[slot].substr(lines[slot].size() - 76),
                  "\"sha256\":\"" + sha256sum(fltest::slotPayload(slot)) + "\"}");

    flr_export_options_init(&options);
    options.size = offsetof(flr_export_options, index_sha256);
    options.index_sha256 = 1;  // beyond the caller's size: not read
    ASSERT_EQ(exportWith(options, &lines), FLR_OK) << message;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].find("sha256"), std::string::npos) << lines[0];

    flr_export_options_init(&options);
    options.size = offsetof(flr_export_options, has_from);
    EXPECT_EQ(exportWith(options, &lines), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(message, "the options were not set up by flr_export_options_init");
}

}  // namespace
