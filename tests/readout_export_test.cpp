// The read-out library's verify and export through its C interface, on small crafted cards:
// what lands in the output and its index, the entries it skipped and why, the bad entries and
// the slot map, an output that fails, and the refusals. flashlog_test proves the command's
// words on top of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fault_support.h"
#include "readout.h"
#include "record_codec.h"
#include "slot_table.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
// Housekeeping and history regions of 1 MiB each, then the eight slots.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

struct Skipped {
    uint64_t number;
    uint32_t slot;
    std::string reason;
    bool operator==(const Skipped &o) const {
        return std::tie(number, slot, reason) == std::tie(o.number, o.slot, o.reason);
    }
};

class ReadoutExport : public fltest::FormattedCardTest {
protected:
    ReadoutExport() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}
    void TearDown() override { flr_card_close(card); }

    static Bytes payload(uint32_t slot) { return fltest::slotPayload(slot); }
    void lay(const std::string &layout) { fltest::layEntries(image, lh, layout); }
    // The record of a log closed with `count` entries, after its last one.
    void close(uint32_t count, uint32_t wrapAroundMode = 1) {
        logBookHousekeeping_s r = lh;
        r.closed = 1;
        r.nr_entries = count;
        r.end_time = lh.start_time + 100;
        r.ldi.wrap_around_mode = wrapAroundMode;
        Bytes raw(fl::kHousekeepingSize);
        fl::encodeHousekeeping(r, raw.data());
        fltest::writeBytes(image, 0, raw);
    }
    static Bytes payloadsOf(const std::vector<uint32_t> &slots) {
        Bytes all;
        for (uint32_t s : slots) {
            const Bytes p = payload(s);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    void open() {
        flr_error *error = nullptr;
        ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, &error), FLR_OK)
            << flr_error_message(error);
    }
    // Exports to `options` (its output set by the caller); the status, with the message kept.
    flr_status exportTo(flr_export_options &options) {
        flr_error *error = nullptr;
        const flr_status s = flr_card_export(card, &options, &result, &error);
        message = flr_error_message(error);
        flr_error_free(error);
        return s;
    }
    flr_status exportToPath(const std::string &path, const std::string &index = {}) {
        flr_export_options options;
        flr_export_options_init(&options);
        options.path = path.c_str();
        if (!index.empty()) options.index_path = index.c_str();
        return exportTo(options);
    }
    std::vector<Skipped> skipped() {
        std::vector<Skipped> all;
        const auto each = [](void *context, uint64_t number, uint32_t slot, const char *reason) {
            static_cast<std::vector<Skipped> *>(context)->push_back({number, slot, reason});
            return 0;
        };
        EXPECT_EQ(flr_card_skipped(card, each, &all, nullptr), FLR_OK);
        return all;
    }
    std::vector<flr_skipped_run> skippedRuns() {
        std::vector<flr_skipped_run> all;
        const auto each = [](void *context, const flr_skipped_run *run) {
            static_cast<std::vector<flr_skipped_run> *>(context)->push_back(*run);
            return 0;
        };
        EXPECT_EQ(flr_card_skipped_runs(card, each, &all, nullptr), FLR_OK);
        return all;
    }
    std::vector<uint64_t> badEntries() {
        std::vector<uint64_t> all;
        const auto each = [](void *context, uint64_t number) {
            static_cast<std::vector<uint64_t> *>(context)->push_back(number);
            return 0;
        };
        EXPECT_EQ(flr_card_bad_entries(card, each, &all, nullptr), FLR_OK);
        return all;
    }
    flr_log_summary summary() {
        flr_log_summary s{};
        EXPECT_EQ(flr_card_summary(card, &s, nullptr), FLR_OK);
        return s;
    }
    const flr_finding *finding(flr_finding_code code) {
        for (size_t i = 0; i < flr_card_finding_count(card); ++i)
            if (flr_card_finding(card, i)->code == code) return flr_card_finding(card, i);
        return nullptr;
    }

    flr_card *card = nullptr;
    flr_export_result result{};
    std::string message;
};

// The index line of the entry in `slot` at `offset`, as the library writes it.
std::string indexLine(const std::string &entry, uint32_t slot, myTime_t t, uint64_t offset,
                      bool doubtful) {
    const std::string utc = fltest::isoTime(t);  // "2025-12-22T00:48:33Z (1766364513)"
    return "{\"entry\":" + entry + ",\"slot\":" + std::to_string(slot) + ",\"time\":" +
           std::to_string(t) + ",\"time_utc\":\"" + utc.substr(0, utc.find(' ')) + "\",\"length\":" +
           std::to_string(100 + slot * 300) + ",\"offset\":" + std::to_string(offset) +
           ",\"run\":null,\"doubtful\":" + (doubtful ? "true" : "false") + "}";
}

TEST_F(ReadoutExport, AClosedLogGoesOutStagedWithItsIndexAndItsDamageNamed) {
    lay("01d3....");
    close(4);
    open();
    const std::string out = tmp.path("out.bin"), index = tmp.path("index.jsonl");
    fltest::writeFile(out, fltest::pattern(10, 1));  // replaced only once complete
    ASSERT_EQ(exportToPath(out, index), FLR_OK) << message;
    EXPECT_EQ(fltest::readFile(out), payloadsOf({0, 1, 3}));
    EXPECT_EQ(result.verdict, FLR_VERDICT_DAMAGE_FOUND);
    EXPECT_EQ(result.entries_written, 3u);
    EXPECT_EQ(result.bytes_written, payloadsOf({0, 1, 3}).size());
    EXPECT_EQ(result.output_incomplete, 0);
    EXPECT_EQ(result.index_lines, 3u);
    const Bytes text = fltest::readFile(index);
    EXPECT_EQ(fltest::splitLines(std::string(text.begin(), text.end())),
              (std::vector<std::string>{
                  indexLine("0", 0, lh.start_time, 0, false),
                  indexLine("1", 1, lh.start_time + 1, payload(0).size(), false),
                  indexLine("3", 3, lh.start_time + 3, payloadsOf({0, 1}).size(), false)}));
    EXPECT_EQ(skipped(), (std::vector<Skipped>{{2, 2, "checksum error"}}));
    EXPECT_TRUE(skippedRuns().empty());
    EXPECT_EQ(badEntries(), (std::vector<uint64_t>{2}));
    const flr_log_summary s = summary();
    EXPECT_EQ(s.state, FLR_LOG_CLOSED);
    EXPECT_EQ(s.stored_count, 4u);
    EXPECT_EQ(s.checksum_errors, 1u);
    EXPECT_EQ(s.sound, 0);
    EXPECT_EQ(flr_card_scan_check(card, nullptr), FLR_OK);
    // No staged file is left beside the output.
    EXPECT_FALSE(fltest::fileExists(out + ".partial-" + std::to_string(::getpid())));
}

// An open log whose ring wrapped, exported to a descriptor: its order, numbers counted from
// the oldest entry (the index says they are not known), and the exported callback's offsets.
TEST_F(ReadoutExport, AWrappedOpenLogGoesOutInOrderToADescriptor) {
    lay("45670123");
    open();
    const std::string out = tmp.path("out.bin");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<uint32_t, uint64_t>> exported;
    flr_export_options options;
    flr_export_options_init(&options);
    options.fd = fd;
    options.exported = [](void *context, const flr_entry *e, uint64_t offset, uint64_t run) {
        EXPECT_EQ(e->number, FLR_NONE);
        EXPECT_EQ(run, FLR_NONE);
        static_cast<std::vector<std::pair<uint32_t, uint64_t>> *>(context)->push_back(
            {e->slot, offset});
        return 0;
    };
    options.exported_context = &exported;
    ASSERT_EQ(exportTo(options), FLR_OK) << message;
    ::close(fd);
    const std::vector<uint32_t> order{4, 5, 6, 7, 0, 1, 2, 3};
    EXPECT_EQ(fltest::readFile(out), payloadsOf(order));
    ASSERT_EQ(exported.size(), order.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(exported[i], std::make_pair(order[i], offset));
        offset += payload(order[i]).size();
    }
    EXPECT_EQ(result.verdict, FLR_VERDICT_SOUND);
    const flr_log_summary s = summary();
    EXPECT_EQ(s.state, FLR_LOG_NEVER_CLOSED);
    EXPECT_EQ(s.wrapped, 1);
    EXPECT_EQ(s.entry_numbers_known, 0);
    EXPECT_NE(finding(FLR_FINDING_ENTRY_NUMBERS_FROM_OLDEST), nullptr);
    EXPECT_TRUE(skipped().empty());
}

// Entries in the start second beside an earlier log's: the output holds them, the result
// names their bytes, the index marks them doubtful, and the verdict does not call it sound.
TEST_F(ReadoutExport, ADoubtfulEndIsNamedByItsBytesAndInTheIndex) {
    lay("00000oo.");
    open();
    const std::string out = tmp.path("out.bin"), index = tmp.path("index.jsonl");
    ASSERT_EQ(exportToPath(out, index), FLR_OK) << message;
    EXPECT_EQ(result.verdict, FLR_VERDICT_DOUBTFUL_END);
    const flr_finding *doubtful = finding(FLR_FINDING_DOUBTFUL_END);
    ASSERT_NE(doubtful, nullptr);
    EXPECT_EQ(doubtful->first_slot, 0u);
    EXPECT_EQ(doubtful->last_slot, 4u);
    EXPECT_EQ(result.doubtful_from_byte, 0u);
    EXPECT_EQ(result.doubtful_to_byte, payloadsOf({0, 1, 2, 3, 4}).size());
    const Bytes text = fltest::readFile(index);
    for (const std::string &line : fltest::splitLines(std::string(text.begin(), text.end())))
        EXPECT_NE(line.find("\"doubtful\":true"), std::string::npos) << line;
    EXPECT_EQ(summary().sound, 0);
}

// A card formatted over a flight: nothing of the new log to export, but sound entries of the
// earlier one remain: not sound, whatever the log itself says.
TEST_F(ReadoutExport, AnEmptyOutputBesideEarlierEntriesIsNothingExported) {
    lay("ooo.....");
    open();
    ASSERT_EQ(exportToPath(tmp.path("out.bin")), FLR_OK) << message;
    EXPECT_EQ(result.entries_written, 0u);
    EXPECT_EQ(result.verdict, FLR_VERDICT_NOTHING_EXPORTED);
    EXPECT_STREQ(flr_verdict_text(result.verdict), "nothing exported");
    EXPECT_NE(finding(FLR_FINDING_EARLIER_ENTRIES), nullptr);
}

// The entries of a closed count that lie beyond the log area (no ring) or beyond the end of a
// shorter device are skipped as runs, and are bad entries in number order.
TEST_F(ReadoutExport, EntriesOfTheCountThatCannotBeOnTheCardAreSkippedAsRuns) {
    lay("01234567");
    close(11, 0);
    open();
    ASSERT_EQ(exportToPath(tmp.path("out.bin")), FLR_OK) << message;
    std::vector<flr_skipped_run> runs = skippedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first_entry, 8u);
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[0].has_slots, 0);
    EXPECT_STREQ(runs[0].reason, "beyond the log area, which is not a ring (wrap-around disabled)");
    EXPECT_EQ(badEntries(), (std::vector<uint64_t>{8, 9, 10}));

    flr_card_close(card);
    card = nullptr;
    close(6);
    fltest::truncateTo(image, fltest::slotOffset(ldi, 4));  // slots 4-7 cut off
    open();
    ASSERT_EQ(exportToPath(tmp.path("out.bin")), FLR_OK) << message;
    EXPECT_EQ(result.entries_written, 4u);
    runs = skippedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first_entry, 4u);
    EXPECT_EQ(runs[0].count, 2u);
    EXPECT_EQ(runs[0].has_slots, 1);
    EXPECT_EQ(runs[0].first_slot, 4u);
    EXPECT_STREQ(runs[0].reason, "in slots beyond the end of the device");
}

// A write that fails part-way: the status says so, the result names what the partial file
// holds, a staged output's target keeps what it held, and the scan's summary is still there.
TEST_F(ReadoutExport, AFailingOutputIsIncompleteAndNamesWhatItHolds) {
    lay("01234...");
    close(5);
    open();
    {
        SCOPED_TRACE("a full file system, on a descriptor");
        const int fd = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        flr_export_options options;
        flr_export_options_init(&options);
        options.fd = fd;
        options.path = "the output";
        EXPECT_EQ(exportTo(options), FLR_OUTPUT_FAILED);
        ::close(fd);
        EXPECT_EQ(result.output_incomplete, 1);
        EXPECT_EQ(result.entries_written, 0u);
        EXPECT_STREQ(result.partial_path, "the output");
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_EQ(summary().sound_entries, 5u);
    }
    {
        SCOPED_TRACE("a staged file's write failing part-way");
        const std::string out = tmp.path("out.bin");
        const Bytes previous = fltest::pattern(10, 2);
        fltest::writeFile(out, previous);
        flfault::Injector inj;
        // The payloads go out in one piece: it moves two entries and 10 bytes, then fails.
        inj.arm(flfault::Fault::part(1, flfault::Call::Pwrite, 100 + 400 + 10));
        inj.add({2, flfault::Call::Pwrite, flfault::Effect::Fail, ENOSPC});
        EXPECT_EQ(exportToPath(out), FLR_OUTPUT_FAILED);
        ASSERT_TRUE(inj.fired());
        EXPECT_EQ(result.output_incomplete, 1);
        const std::string partial = result.partial_path;
        EXPECT_EQ(partial.rfind(out + ".partial-", 0), 0u) << partial;
        EXPECT_EQ(fltest::readFile(out), previous);
        const Bytes held = fltest::readFile(partial);
        EXPECT_EQ(held.size(), result.bytes_written + result.partial_bytes);
        EXPECT_EQ(result.entries_written, 2u);
        EXPECT_EQ(result.partial_bytes, 10u);
        Bytes all = payloadsOf({0, 1, 2, 3, 4});
        ASSERT_LE(held.size(), all.size());
        all.resize(held.size());
        EXPECT_EQ(held, all);
    }
}

TEST_F(ReadoutExport, RefusalsLeaveTheCardAndTheOutputAlone) {
    lay("012.....");
    const Bytes before = fltest::readFile(image);
    open();
    flr_export_options options;
    flr_export_options_init(&options);
    flr_export_result r{};
    EXPECT_EQ(flr_card_export(card, &options, &r, nullptr), FLR_INVALID_ARGUMENT);  // no output
    options.size = 0;
    options.path = "x";
    EXPECT_EQ(flr_card_export(card, &options, &r, nullptr), FLR_INVALID_ARGUMENT);
    // Nothing read yet: no results to walk.
    EXPECT_EQ(flr_card_skipped(card, [](void *, uint64_t, uint32_t, const char *) { return 0; },
                               nullptr, nullptr),
              FLR_NOT_AVAILABLE);
    EXPECT_EQ(flr_card_scan_check(card, nullptr), FLR_NOT_AVAILABLE);
    // The device itself, by another name, as the output or the index.
    const std::string link = tmp.path("link.img");
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    EXPECT_EQ(exportToPath(link), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(message, "refusing to write " + link + ": it is the device " + image +
                           " itself, which writing would destroy");
    EXPECT_EQ(exportToPath(tmp.path("out.bin"), link), FLR_INVALID_ARGUMENT);
    EXPECT_FALSE(fltest::fileExists(tmp.path("out.bin")));
    EXPECT_EQ(fltest::readFile(image), before);

    // A card with no record: the refusal, and no output created.
    fltest::writeBytes(image, 0, Bytes(4, 0));
    EXPECT_EQ(exportToPath(tmp.path("out.bin")), FLR_NOT_FORMATTED);
    EXPECT_NE(message.find("--salvage recovers the entries on it"), std::string::npos) << message;
    EXPECT_FALSE(fltest::fileExists(tmp.path("out.bin")));
}

// A path that is not a regular file is never replaced by a staged copy: a character device is
// written in place and stays what it is; a block device is refused unless asked for in place.
TEST_F(ReadoutExport, APathThatIsADeviceIsNeverRenamedOver) {
    lay("012.....");
    open();
    ASSERT_EQ(exportToPath("/dev/null"), FLR_OK) << message;
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(result.entries_written, 3u);

    // A block device node of its own (a loop device's numbers); making one needs CAP_MKNOD.
    const std::string node = tmp.path("disk");
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0)
        GTEST_SKIP() << "cannot make a block device node here: " << std::strerror(errno);
    EXPECT_EQ(exportToPath(node), FLR_OUTPUT_FAILED);
    EXPECT_NE(message.find("refusing to write " + node + ": it is a block device"),
              std::string::npos)
        << message;
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

// verify's results: the map of the log area, its group size, and walks a callback stops.
TEST_F(ReadoutExport, VerifyGivesTheSlotMapAndTheBadEntries) {
    lay("01d3o...");
    open();
    flr_log_summary s{};
    ASSERT_EQ(flr_card_verify(card, &s, nullptr), FLR_OK);
    EXPECT_EQ(s.verdict, FLR_VERDICT_DAMAGE_FOUND);
    char map[16];
    size_t length = 0;
    ASSERT_EQ(flr_card_slot_map(card, 1, map, sizeof map, &length, nullptr), FLR_OK);
    EXPECT_STREQ(map, "##!#o...");
    EXPECT_EQ(length, 8u);
    ASSERT_EQ(flr_card_slot_map(card, 3, map, 3, &length, nullptr), FLR_OK);
    EXPECT_STREQ(map, "!#");  // cut to the buffer, the full length told
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(flr_card_slots_per_char(card, 3), 3u);
    EXPECT_EQ(flr_card_slots_per_char(card, 100), 1u);
    EXPECT_EQ(badEntries(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(flr_card_bad_entries(card, [](void *, uint64_t) { return 1; }, nullptr, nullptr),
              FLR_STOPPED);
    // What an export of this scan would skip.
    EXPECT_EQ(skipped(), (std::vector<Skipped>{{2, 2, "checksum error"}}));
}

TEST_F(ReadoutExport, PathsAreToldApartFromTheCardAndFromEachOther) {
    const std::string other = tmp.path("other.bin"), link = tmp.path("link.img");
    fltest::writeFile(other, fltest::pattern(200, 3));
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    EXPECT_EQ(flr_same_device(image.c_str(), link.c_str()), 1);
    EXPECT_EQ(flr_same_device(image.c_str(), other.c_str()), 0);
    EXPECT_EQ(flr_same_device(tmp.path("new.bin").c_str(), (tmp.dir() + "/./new.bin").c_str()), 1);
    const int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flr_same_device_fd(link.c_str(), fd), 1);
    EXPECT_EQ(flr_same_device_fd(other.c_str(), fd), 0);
    ::close(fd);
    EXPECT_EQ(flr_holds_card(image.c_str()), 1);
    EXPECT_EQ(flr_holds_card(other.c_str()), 0);
    EXPECT_EQ(flr_holds_card(tmp.path("missing").c_str()), 0);
}

}  // namespace

namespace {

using ReadoutScratch = fltest::ImageTest;

// The slot table keeps its records in a scratch file beyond a limit (here one record), seen
// through a window (here 4096 records): 4200 entries span two, so the walks after the scan read the first
// one back. A read that fails then makes the walk fail, and from then on the check says the
// results are not to be trusted.
TEST_F(ReadoutScratch, AScratchFileFailingAfterTheScanFailsTheResults) {
    constexpr uint32_t kEntries = 4200;
    constexpr uint64_t kSize = (4096 + 4400) * uint64_t{512};
    fltest::makeSparseFile(image, kSize);
    const logBookHousekeeping_s lh = fltest::formatQuietly(image, kSize, 512);
    Bytes blocks;
    for (uint32_t s = 0; s < kEntries; ++s) {
        const Bytes block = fltest::entryBlock(lh.ldi, fltest::pattern(100, 3), lh.start_time + s);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    fltest::writeBytes(image, fltest::slotOffset(lh.ldi, 0), blocks);
    flashlog::setSlotTableMemoryRecordsForTests(1);
    flashlog::setSlotTableWindowRecordsForTests(4096);
    flr_card *card = nullptr;
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
    flr_log_summary s{};
    const flr_status verified = flr_card_verify(card, &s, nullptr);
    flfault::Injector injector;
    injector.arm(flfault::Fault(1, flfault::Call::Pread, flfault::Effect::Fail, EIO).andEveryLater());
    flr_error *error = nullptr;
    const flr_status walked =
        flr_card_bad_entries(card, [](void *, uint64_t) { return 0; }, nullptr, &error);
    const std::string walkMessage = flr_error_message(error);
    flr_error_free(error);
    const flr_status checked = flr_card_scan_check(card, nullptr);
    injector.disarm();
    flashlog::setSlotTableMemoryRecordsForTests(0);
    flashlog::setSlotTableWindowRecordsForTests(0);
    flr_card_close(card);
    ASSERT_EQ(verified, FLR_OK);
    EXPECT_EQ(s.sound_entries, kEntries);
    ASSERT_TRUE(injector.fired());
    EXPECT_EQ(walked, FLR_SCRATCH_FAILED);
    EXPECT_NE(walkMessage.find(std::strerror(EIO)), std::string::npos) << walkMessage;
    EXPECT_EQ(checked, FLR_SCRATCH_FAILED);
}

}  // namespace
