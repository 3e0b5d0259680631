// Salvage through the read-out library's C interface, on small crafted cards (4 MiB in blocks of
// 4096 bytes, 512 entry slots): the runs and counts it keeps, the output and index it writes,
// the geometry it reads by, and what it leaves where writing fails or is refused.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "card_test.h"
#include "readout.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using ::testing::HasSubstr;

constexpr uint64_t kCardSize = 4u << 20;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 512;

struct Exported {
    uint64_t number, offset, run;
    uint32_t slot, length;
};

struct Outcome {
    flr_status status = FLR_OK;
    std::string message;
    flr_salvage_result r{};
    std::vector<flr_salvage_run> runs;
    std::vector<uint32_t> damaged;
    std::vector<std::string> findings;  // "label: text"
    std::vector<Exported> exported;
};

class ReadoutSalvage : public fltest::CardTest {
protected:
    ReadoutSalvage() : CardTest(kCardSize, kBlockSize, kSlots) {}

    void TearDown() override { flr_card_close(card_); }

    // Opens the card with `open` (NULL: the defaults) and salvages it with `options`. The
    // exported callback is set (and counts) unless the options bring their own.
    Outcome salvage(const flr_open_options *open, flr_export_options *options) {
        flr_card_close(card_);
        card_ = nullptr;
        Outcome o;
        EXPECT_EQ(flr_card_open(image.c_str(), open, &card_, nullptr), FLR_OK);
        if (options != nullptr && options->exported == nullptr) {
            options->exported = [](void *context, const flr_entry *e, uint64_t offset,
                                   uint64_t run) {
                static_cast<Outcome *>(context)->exported.push_back(
                    {e->number, offset, run, e->slot, e->length});
                return 0;
            };
            options->exported_context = &o;
        }
        flr_error *error = nullptr;
        o.status = flr_card_salvage(card_, options, &o.r, &error);
        EXPECT_EQ(o.status == FLR_OK, error == nullptr);
        o.message = flr_error_message(error);
        flr_error_free(error);
        for (uint64_t i = 0; i < o.r.runs; ++i) {
            flr_salvage_run run{};
            EXPECT_EQ(flr_card_salvage_run(card_, i, &run, nullptr), FLR_OK);
            o.runs.push_back(run);
        }
        o.damaged.resize(16);
        o.damaged.resize(flr_card_salvage_damaged_slots(card_, o.damaged.data(), o.damaged.size()));
        for (size_t i = 0; i < flr_card_finding_count(card_); ++i) {
            const flr_finding *f = flr_card_finding(card_, i);
            o.findings.push_back(std::string(f->label) + ": " + f->text);
        }
        return o;
    }
    // The options keep the pointer: `path` must outlive them.
    static flr_export_options toFile(const char *path) {
        flr_export_options options;
        flr_export_options_init(&options);
        options.path = path;
        return options;
    }
    // Two logs: the older's 100 entries, then a format and the newer's 30 over its first slots.
    void twoLogs() {
        const myTime_t older = lh.start_time - 100000;
        for (uint64_t n = 0; n < 100; ++n) craft(1, n, older + myTime_t(n));
        closeLog(100);
        format();
        for (uint64_t n = 0; n < 30; ++n) craft(2, n, lh.start_time + myTime_t(n));
        closeLog(30);
    }
    static Bytes concat(Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    std::string index() const { return tmp.path("index.jsonl"); }

    flr_card *card_ = nullptr;
};

// A card formatted over a log: the older log's surviving entries, then the current log's, each
// a run; the output holds them back to back, the index and the callback cut it into entries,
// and only the current log's entries have numbers.
TEST_F(ReadoutSalvage, ACardFormattedOverALogComesBackAsTwoRunsWithTheirIndex) {
    twoLogs();
    const std::string path = out();
    const std::string indexPath = index();
    flr_export_options options = toFile(path.c_str());
    options.index_path = indexPath.c_str();
    const Outcome o = salvage(nullptr, &options);
    ASSERT_EQ(o.status, FLR_OK) << o.message;

    const Bytes all = concat(payloads(1, 30, 99), payloads(2, 0, 29));
    EXPECT_EQ(fltest::readFile(out()), all);
    EXPECT_TRUE(o.r.record_usable);
    EXPECT_STREQ(o.r.record_problem, "");
    EXPECT_EQ(o.r.source, FLR_GEOMETRY_STORED);
    EXPECT_EQ(o.r.slots_on_device, kSlots);
    EXPECT_EQ(o.r.sound_entries, 100u);
    EXPECT_EQ(o.r.blank_slots, kSlots - 100);
    EXPECT_EQ(o.r.entries_written, 100u);
    EXPECT_EQ(o.r.bytes_written, all.size());
    EXPECT_TRUE(o.r.index_written);
    EXPECT_EQ(o.r.index_lines, 100u);
    EXPECT_FALSE(o.r.output_incomplete);
    EXPECT_TRUE(o.findings.empty());
    EXPECT_TRUE(o.damaged.empty());

    ASSERT_EQ(o.runs.size(), 2u);
    EXPECT_EQ(o.runs[0].first_slot, 30u);
    EXPECT_EQ(o.runs[0].last_slot, 99u);
    EXPECT_EQ(o.runs[0].entries, 70u);
    EXPECT_FALSE(o.runs[0].current);
    EXPECT_EQ(o.runs[0].first_entry, FLR_NONE);
    EXPECT_EQ(o.runs[1].first_slot, 0u);
    EXPECT_EQ(o.runs[1].last_slot, 29u);
    EXPECT_TRUE(o.runs[1].current);
    EXPECT_EQ(o.runs[1].first_entry, 0u);
    EXPECT_EQ(o.runs[1].first_time, lh.start_time);

    // The callback and the index tell each entry in the order of the output.
    ASSERT_EQ(o.exported.size(), 100u);
    const Bytes text = fltest::readFile(index());
    const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
    ASSERT_EQ(lines.size(), 100u);
    uint64_t offset = 0;
    for (size_t i = 0; i < o.exported.size(); ++i) {
        const Exported &e = o.exported[i];
        const bool newer = i >= 70;
        const uint64_t n = newer ? i - 70 : i + 30;
        const Bytes p = payload(newer ? 2 : 1, n);
        EXPECT_EQ(e.slot, n);
        EXPECT_EQ(e.run, newer ? 2u : 1u);
        EXPECT_EQ(e.number, newer ? n : FLR_NONE);
        EXPECT_EQ(e.offset, offset);
        EXPECT_EQ(e.length, p.size());
        const nlohmann::json line = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(line["offset"], offset);
        EXPECT_EQ(line["slot"], n);
        offset += p.size();
    }
    // The export's line layout, byte for byte.
    const myTime_t t = lh.start_time - 100000 + 30;
    EXPECT_EQ(lines[0], "{\"entry\":null,\"slot\":30,\"time\":" + std::to_string(t) +
                            ",\"time_utc\":\"" + fltest::isoTime(t).substr(0, 20) + "\",\"length\":" +
                            std::to_string(payload(1, 30).size()) +
                            ",\"offset\":0,\"run\":1,\"doubtful\":null}");
    EXPECT_EQ(nlohmann::json::parse(lines[70])["entry"], 0);
}

// "/dev/fd/N" as the index is that descriptor, written at its position: standard output
// redirected to a file is neither staged beside nor truncated.
TEST_F(ReadoutSalvage, AnIndexOnADescriptorIsWrittenAtItsPosition) {
    craft(1, 0, lh.start_time);
    craft(1, 1, lh.start_time + 1);
    fltest::writeFile(index(), {'x', '\n'});
    const int fd = ::open(index().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string named = "/dev/fd/" + std::to_string(fd);
    const std::string path = out();
    flr_export_options options = toFile(path.c_str());
    options.index_path = named.c_str();
    const Outcome o = salvage(nullptr, &options);
    ::close(fd);
    ASSERT_EQ(o.status, FLR_OK) << o.message;
    const Bytes text = fltest::readFile(index());
    const auto lines = fltest::splitLines(std::string(text.begin(), text.end()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "x");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["offset"], payload(1, 0).size());
    EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, 1));
}

// No options: the runs and counts only, nothing written. Salvage keeps no scratch file (it reads
// the card again in output order), so a scratch directory that cannot hold one is no obstacle.
TEST_F(ReadoutSalvage, WithoutOptionsTheRunsAreFoundAndNothingIsWritten) {
    twoLogs();
    fltest::incrementByte(image, fltest::slotOffset(ldi, 50) + 5);
    flr_open_options open;
    flr_open_options_init(&open);
    const std::string nowhere = tmp.path("no such directory");
    open.scratch_directory = nowhere.c_str();

    Outcome o = salvage(&open, nullptr);
    ASSERT_EQ(o.status, FLR_OK) << o.message;
    ASSERT_EQ(o.runs.size(), 3u);  // the damaged slot splits the older log
    EXPECT_EQ(o.r.sound_entries, 99u);
    EXPECT_EQ(o.r.damaged_slots, 1u);
    EXPECT_EQ(o.damaged, std::vector<uint32_t>{50});
    EXPECT_EQ(o.r.entries_written, 0u);
    EXPECT_EQ(o.r.bytes_written, 0u);
    EXPECT_FALSE(o.r.index_written);

    const std::string path = out();
    flr_export_options options = toFile(path.c_str());
    o = salvage(&open, &options);
    ASSERT_EQ(o.status, FLR_OK) << o.message;
    EXPECT_EQ(o.r.entries_written, 99u);
}

// An unusable record: the block size is the probe's, or the one named in the open options; a
// wrong one finds nothing and creates nothing; a card that never held entries has no geometry.
TEST_F(ReadoutSalvage, AnUnformattedCardIsReadByTheBlockSizeProbedOrNamed) {
    for (uint64_t n = 0; n < 25; ++n) craft(1, n, lh.start_time + myTime_t(n));
    closeLog(25);
    fltest::writeBytes(image, 0, Bytes(4, 0));
    struct Case {
        uint32_t blockSize;
        flr_geometry_source source;
        uint64_t entries;
    };
    for (const Case &c : {Case{0, FLR_GEOMETRY_PROBED, 25}, Case{kBlockSize, FLR_GEOMETRY_NAMED, 25},
                          Case{2 * kBlockSize, FLR_GEOMETRY_NAMED, 0}}) {
        SCOPED_TRACE(c.blockSize);
        ::unlink(out().c_str());
        flr_open_options open;
        flr_open_options_init(&open);
        open.block_size = c.blockSize;
        const std::string path = out();
        flr_export_options options = toFile(path.c_str());
        const Outcome o = salvage(&open, &options);
        ASSERT_EQ(o.status, FLR_OK) << o.message;
        EXPECT_FALSE(o.r.record_usable);
        EXPECT_THAT(o.r.record_problem, HasSubstr("no housekeeping record (magic number 0"));
        EXPECT_EQ(o.r.source, c.source);
        EXPECT_EQ(o.r.sound_entries, c.entries);
        if (c.entries == 0) {
            EXPECT_FALSE(fltest::fileExists(out()));
            continue;
        }
        EXPECT_EQ(o.r.geometry.bs, kBlockSize);
        EXPECT_EQ(o.r.geometry.log_startblock, ldi.log_startblock);
        EXPECT_EQ(fltest::readFile(out()), payloads(1, 0, 24));
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_FALSE(o.runs[0].current);  // the record cannot tell
        if (c.source == FLR_GEOMETRY_PROBED) {
            EXPECT_GT(o.r.probe_sound, 0u);
            EXPECT_LE(o.r.probe_sound, o.r.probe_slots);
        }
    }

    fltest::makeSparseFile(image, kCardSize);  // blank: no record, no entry
    const Outcome o = salvage(nullptr, nullptr);
    EXPECT_EQ(o.status, FLR_NO_GEOMETRY);
    EXPECT_THAT(o.message, HasSubstr("no block size from 512 bytes to 16 MiB holds sound entries"));
}

// A stored geometry that is not the derived one: the slots are read by the derived one and
// the difference is a finding in the table's words.
TEST_F(ReadoutSalvage, AStoredGeometryThatDiffersIsAFinding) {
    for (uint64_t n = 0; n < 5; ++n) craft(1, n, lh.start_time + myTime_t(n));
    closeLog(5);
    logBookHousekeeping_s damaged = fltest::readHousekeepingQuietly(image);
    damaged.ldi.lh_startblock = 1;
    writeHousekeeping(damaged);
    const Outcome o = salvage(nullptr, nullptr);
    ASSERT_EQ(o.status, FLR_OK) << o.message;
    EXPECT_EQ(o.r.sound_entries, 5u);
    ASSERT_EQ(flr_card_finding_count(card_), 1u);
    const flr_finding *f = flr_card_finding(card_, 0);
    EXPECT_EQ(f->code, FLR_FINDING_GEOMETRY_DIFFERS);
    EXPECT_STREQ(f->subject, "lh_startblock");
    EXPECT_EQ(f->value[0], 1);
    EXPECT_EQ(f->value[1], 0);
    EXPECT_EQ(o.findings[0],
              "warning: stored geometry: lh_startblock is 1, derived from the disk size and "
              "block size: 0");
}

// Writing fails or is stopped after the output was created: what it holds is named and the
// counts say how far it got; a staged output leaves OUTFILE alone.
TEST_F(ReadoutSalvage, AnOutputThatFailsOrIsStoppedIsNamedIncomplete) {
    for (uint64_t n = 0; n < 10; ++n) craft(1, n, lh.start_time + myTime_t(n));
    closeLog(10);

    // A device that is always full.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    flr_export_options options;
    flr_export_options_init(&options);
    options.fd = full;
    options.path = "the full one";
    Outcome o = salvage(nullptr, &options);
    ::close(full);
    EXPECT_EQ(o.status, FLR_OUTPUT_FAILED);
    EXPECT_TRUE(o.r.output_incomplete);
    EXPECT_STREQ(o.r.partial_path, "the full one");
    EXPECT_EQ(o.r.entries_written, 0u);
    EXPECT_EQ(o.r.sound_entries, 10u);
    EXPECT_EQ(o.runs.size(), 1u);  // what the pass found stays readable

    // A callback that stops after three entries: the staged file keeps them.
    const std::string path = out();
    options = toFile(path.c_str());
    uint64_t calls = 0;
    options.exported = [](void *context, const flr_entry *, uint64_t, uint64_t) {
        return ++*static_cast<uint64_t *>(context) == 3 ? 1 : 0;
    };
    options.exported_context = &calls;
    o = salvage(nullptr, &options);
    EXPECT_EQ(o.status, FLR_STOPPED);
    EXPECT_TRUE(o.r.output_incomplete);
    EXPECT_EQ(o.r.entries_written, 3u);
    EXPECT_FALSE(fltest::fileExists(out()));
    EXPECT_THAT(o.r.partial_path, HasSubstr(out() + ".partial-"));
    EXPECT_EQ(fltest::readFile(o.r.partial_path), payloads(1, 0, 2));
    ::unlink(o.r.partial_path);

    // The index cannot be created: the output is complete, the index failed.
    const std::string badIndex = tmp.path("no such directory/index.jsonl");
    options = toFile(path.c_str());
    options.index_path = badIndex.c_str();
    o = salvage(nullptr, &options);
    EXPECT_EQ(o.status, FLR_OUTPUT_FAILED);
    EXPECT_THAT(o.message, HasSubstr("no such directory"));
}

// Refused before anything is read or created: an output or index that is the device, an index
// that is the output by another name; and the runs of no salvage.
TEST_F(ReadoutSalvage, AnOutputOrIndexThatIsTheDeviceOrEachOtherIsRefused) {
    craft(1, 0, lh.start_time);
    const std::string path = out();
    const std::string sameByAnotherName = tmp.dir() + "/./out.bin";
    struct Case {
        const char *what;
        const char *output;
        const char *index;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"output the device", image.c_str(), nullptr, "it is the device"},
        {"index the device", path.c_str(), image.c_str(), "it is the device"},
        {"index the output", path.c_str(), sameByAnotherName.c_str(),
         "the index and the output are the same file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flr_export_options options = toFile(c.output);
        options.index_path = c.index;
        const Outcome o = salvage(nullptr, &options);
        EXPECT_EQ(o.status, FLR_INVALID_ARGUMENT);
        EXPECT_THAT(o.message, HasSubstr(c.message));
        EXPECT_FALSE(fltest::fileExists(out()));
        EXPECT_EQ(o.r.runs, 0u);
    }
    EXPECT_TRUE(fltest::checksumSound(ldi, fltest::readBytes(image, fltest::slotOffset(ldi, 0),
                                                              kBlockSize)
                                               .data()));

    flr_card *fresh = nullptr;
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &fresh, nullptr), FLR_OK);
    flr_salvage_run run{};
    flr_error *error = nullptr;
    EXPECT_EQ(flr_card_salvage_run(fresh, 0, &run, &error), FLR_NOT_AVAILABLE);
    EXPECT_EQ(flr_error_status(error), FLR_NOT_AVAILABLE);
    flr_error_free(error);
    EXPECT_EQ(flr_card_salvage_damaged_slots(fresh, nullptr, 0), 0u);
    flr_card_close(fresh);
}

}  // namespace
