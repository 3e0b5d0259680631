// Imaging a card: flr_card_image's passes through the device layer's fault injector (failing
// sectors, errors that clear on a retry, a card pulled out, a stop and its resumption, a map
// from an earlier run), and `flashlog image` as the real executable (its lines, its refusals,
// maps that ddrescuelog accepts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fault_support.h"
#include "readout.h"
#include "rescue_map.h"
#include "test_support.h"

namespace {

using fltest::Bytes;
using flfault::Call;
using flfault::Effect;
using flfault::Fault;
using flashlog::RescueMap;
using flashlog::RescueMapBlock;
using ::testing::HasSubstr;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 64;
// Housekeeping and history regions of 1 MiB each, then the slots: 2.25 MiB.
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};
// The first passes read in pieces of 64 KiB here, so that the small card has 36 of them.
constexpr uint32_t kPiece = 64 * 1024;
constexpr uint32_t kSector = 512;

bool haveDdrescuelog() { return fltest::runCommand("command -v ddrescuelog").status == 0; }

class CardImage : public fltest::ImageTest {
protected:
    void SetUp() override {
        // Every byte of the card differs from zero, so that a hole in the image shows.
        Bytes bytes = fltest::pattern(kCardSize, 7);
        for (unsigned char &b : bytes) b |= 1;
        fltest::writeFile(image, bytes);
        fltest::formatQuietly(image, kCardSize, kBlockSize);
        card = fltest::readFile(image);
    }

    struct Run {
        flr_status status = FLR_OK;
        flr_image_result result{};
        std::string message;
        std::string mapPath;
    };
    // Images the card into `copy` with its map beside it; `stopAfter` progress calls (0: none)
    // and the stop callback asks to stop.
    Run imageIt(unsigned retries = 2, unsigned stopAfter = 0) {
        flr_open_options open;
        flr_open_options_init(&open);
        open.read_retries = retries;
        flr_card *c = nullptr;
        EXPECT_EQ(flr_card_open(image.c_str(), &open, &c, nullptr), FLR_OK);
        flr_image_options o;
        flr_image_options_init(&o);
        o.image_path = copy.c_str();
        o.read_size = kPiece;
        o.sector_size = kSector;
        Stop stop{stopAfter};
        if (stopAfter != 0) {
            o.progress = Stop::count;
            o.progress_context = &stop;
            o.stop = Stop::asked;
            o.stop_context = &stop;
        }
        Run r;
        flr_error *error = nullptr;
        r.status = flr_card_image(c, &o, &r.result, &error);
        r.message = flr_error_message(error);
        r.mapPath = r.result.map_path != nullptr ? r.result.map_path : "";
        flr_error_free(error);
        flr_card_close(c);
        return r;
    }
    struct Stop {
        unsigned after;
        unsigned calls = 0;
        static void count(void *context, const flr_image_progress *) {
            ++static_cast<Stop *>(context)->calls;
        }
        static int asked(void *context) {
            const auto *s = static_cast<Stop *>(context);
            return s->calls >= s->after ? 1 : 0;
        }
    };

    std::vector<RescueMapBlock> mapBlocks() const { return RescueMap::readFile(map).blocks(); }
    // Bytes the card's reads asked for.
    uint64_t bytesRead(const flfault::Injector &inj) const {
        uint64_t n = 0;
        for (const flfault::CallRecord &c : inj.calls())
            if (c.kind == Call::Pread && c.path == image) n += c.bytes;
        return n;
    }
    // The card with `size` bytes at `pos` as holes (zeros).
    Bytes cardWithHole(uint64_t pos, uint64_t size) const {
        Bytes b = card;
        std::fill(b.begin() + int64_t(pos), b.begin() + int64_t(pos + size), 0);
        return b;
    }

    Bytes card;
    std::string copy = tmp.path("copy.img");
    std::string map = copy + ".map";
};

TEST_F(CardImage, ACleanCardIsCopiedByteForByteWithAMapAllFinished) {
    flfault::Injector inj;
    const Run r = imageIt();
    ASSERT_EQ(r.status, FLR_OK) << r.message;
    EXPECT_EQ(r.mapPath, map);
    EXPECT_TRUE(r.result.complete);
    EXPECT_FALSE(r.result.resumed);
    EXPECT_EQ(r.result.totals.rescued, kCardSize);
    EXPECT_EQ(r.result.totals.read_this_run, kCardSize);
    EXPECT_EQ(fltest::readFile(copy), card);
    EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{{0, kCardSize, '+'}}));
    // Each byte read once, in the large pieces.
    EXPECT_EQ(bytesRead(inj), kCardSize);
    EXPECT_EQ(std::count_if(inj.calls().begin(), inj.calls().end(),
                            [&](const flfault::CallRecord &c) {
                                return c.kind == Call::Pread && c.path == image;
                            }),
              int(kCardSize / kPiece));
    // The card is never opened for writing.
    for (const flfault::CallRecord &c : inj.calls())
        if (c.kind == Call::Open && c.path == image) {
            EXPECT_EQ(c.flags & O_ACCMODE, O_RDONLY);
        }
}

// A sector whose reads fail: its piece fails in the first pass, which skips the piece after it
// (read by the second), the third reads the piece sector by sector and the retries read the bad
// sector again; whether it ends bad depends on how many of its reads fail.
TEST_F(CardImage, AFailingSectorIsTriedAgainAndStaysAHoleWhereItNeverReads) {
    const uint64_t bad = 20 * uint64_t{kPiece} + 3 * kSector;  // inside piece 20
    struct Case {
        int failures;  // reads covering `bad` that fail; -1: every one
        unsigned retries;
        bool staysBad;
    };
    const Case cases[] = {
        {1, 2, false},  // only the piece's read
        {2, 0, true},   // and the sector's own read, with no retry
        {2, 1, false},  // clears on the first retry
        {3, 2, false},
        {4, 2, true},   // the piece, the sector and both retries
        {-1, 2, true},  // a sector that never reads
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failing reads, " +
                     std::to_string(c.retries) + " retries");
        std::remove(copy.c_str());
        std::remove(map.c_str());
        flfault::Injector inj;
        if (c.failures < 0)
            inj.arm(Fault(1, Call::Pread, Effect::Fail, EIO).atOffset(int64_t(bad)).andEveryLater());
        for (int k = 1; k <= c.failures; ++k)
            inj.add(Fault(k, Call::Pread, Effect::Fail, EIO).atOffset(int64_t(bad)));
        const Run r = imageIt(c.retries);
        ASSERT_EQ(r.status, FLR_OK) << r.message;
        EXPECT_EQ(r.result.complete, !c.staysBad);
        if (c.staysBad) {
            EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{{0, bad, '+'},
                                                                {bad, kSector, '-'},
                                                                {bad + kSector,
                                                                 kCardSize - bad - kSector, '+'}}));
            EXPECT_EQ(fltest::readFile(copy), cardWithHole(bad, kSector));
            EXPECT_EQ(r.result.totals.unreadable, kSector);
            EXPECT_EQ(r.result.totals.bad_areas, 1u);
        } else {
            EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{{0, kCardSize, '+'}}));
            EXPECT_EQ(fltest::readFile(copy), card);
        }
        // Each piece once in large reads, the failing one again by sectors, and the bad
        // sector once more in each retry pass that finds it still bad.
        const unsigned retryReads =
            c.failures < 0 ? c.retries : std::min(unsigned(c.failures - 1), c.retries);
        EXPECT_EQ(bytesRead(inj), kCardSize + kPiece + retryReads * uint64_t{kSector});
    }
}

// The first pass leaves the piece after a failing one for later, so that the card's good areas
// are copied before any time goes into the failing one.
TEST_F(CardImage, TheFirstPassSkipsPastAFailingArea) {
    const uint64_t bad = 10 * uint64_t{kPiece};
    flfault::Injector inj;
    inj.arm(Fault(1, Call::Pread, Effect::Fail, EIO).atOffset(int64_t(bad)).andEveryLater());
    // Stopped as the second pass begins: the map shows what the first did.
    struct FirstPass {
        bool done = false;
        static void seen(void *context, const flr_image_progress *p) {
            if (p->pass > 1) static_cast<FirstPass *>(context)->done = true;
        }
        static int stop(void *context) { return static_cast<FirstPass *>(context)->done; }
    } first;
    flr_card *c = nullptr;
    ASSERT_EQ(flr_card_open(image.c_str(), nullptr, &c, nullptr), FLR_OK);
    flr_image_options o;
    flr_image_options_init(&o);
    o.image_path = copy.c_str();
    o.read_size = kPiece;
    o.progress = FirstPass::seen;
    o.progress_context = &first;
    o.stop = FirstPass::stop;
    o.stop_context = &first;
    flr_image_result result{};
    EXPECT_EQ(flr_card_image(c, &o, &result, nullptr), FLR_STOPPED);
    flr_card_close(c);
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.map_written);
    // The failing piece is to be scraped, the next one untried, the rest copied; the second
    // pass's first read (the skipped piece) was made before the stop.
    EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{{0, bad, '+'},
                                                        {bad, kPiece, '/'},
                                                        {bad + kPiece, kCardSize - bad - kPiece, '+'}}));
    if (haveDdrescuelog()) {
        EXPECT_EQ(fltest::runCommand("ddrescuelog -t " + fltest::shellQuote(map)).status, 0);
        EXPECT_NE(fltest::runCommand("ddrescuelog -D " + fltest::shellQuote(map)).status, 0);
        // GNU ddrescue itself goes on from the map, and the image ends as the card.
        EXPECT_EQ(fltest::runCommand("ddrescue -q " + fltest::shellQuote(image) + " " +
                                     fltest::shellQuote(copy) + " " + fltest::shellQuote(map))
                      .status,
                  0);
        EXPECT_EQ(fltest::readFile(copy), card);
    }
}

// A map from an earlier run (here written by hand, as ddrescue would) is resumed: only the
// areas it does not mark finished are read, and the image ends as the card.
TEST_F(CardImage, AResumedRunReadsOnlyWhatTheMapLeavesUnfinished) {
    const uint64_t mib = uint64_t{1} << 20;
    const std::vector<RescueMapBlock> earlier = {{0, mib, '+'},
                                                 {mib, 4096, '-'},
                                                 {mib + 4096, mib / 2 - 4096, '?'},
                                                 {mib + mib / 2, kPiece, '*'},
                                                 {mib + mib / 2 + kPiece, 0, '+'}};
    std::string text = "# an earlier run\n0x00180000 ? 1\n";
    Bytes partial = card;
    uint64_t unfinished = 0;
    for (RescueMapBlock b : earlier) {
        if (b.size == 0) b.size = kCardSize - b.pos;
        text += std::to_string(b.pos) + " " + std::to_string(b.size) + " " + b.status + "\n";
        if (b.status != '+') {
            unfinished += b.size;
            std::fill(partial.begin() + int64_t(b.pos), partial.begin() + int64_t(b.end()), 0);
        }
    }
    fltest::writeFile(map, Bytes(text.begin(), text.end()));
    fltest::writeFile(copy, partial);
    flfault::Injector inj;
    const Run r = imageIt();
    ASSERT_EQ(r.status, FLR_OK) << r.message;
    EXPECT_TRUE(r.result.resumed);
    EXPECT_TRUE(r.result.complete);
    EXPECT_EQ(r.result.totals.read_this_run, unfinished);
    EXPECT_EQ(bytesRead(inj), unfinished);
    EXPECT_EQ(fltest::readFile(copy), card);
    EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{{0, kCardSize, '+'}}));
}

// A run stopped (SIGINT in flashlog) writes its map and is resumed by the next, which reads
// only the rest; a card pulled out mid-way ends the run the same way, and is resumed too.
TEST_F(CardImage, AnInterruptedRunIsResumedFromItsMap) {
    struct Case {
        const char *what;
        bool pulled;
    };
    for (const Case c : {Case{"stopped", false}, Case{"card pulled", true}}) {
        SCOPED_TRACE(c.what);
        std::remove(copy.c_str());
        std::remove(map.c_str());
        Run first;
        {
            flfault::Injector inj;
            if (c.pulled)  // every read from the fifth piece on finds no device
                inj.arm(Fault(5, Call::Pread, Effect::Fail, ENODEV).andEveryLater());
            first = imageIt(2, c.pulled ? 0 : 4);
            EXPECT_EQ(bytesRead(inj), (c.pulled ? 5u : 4u) * kPiece);
        }
        EXPECT_EQ(first.status, c.pulled ? FLR_READ_FAILED : FLR_STOPPED) << first.message;
        EXPECT_EQ(first.result.stopped, !c.pulled);
        EXPECT_EQ(first.result.card_lost, c.pulled);
        if (c.pulled) {
            EXPECT_THAT(first.message, HasSubstr("No such device"));
        }
        EXPECT_TRUE(first.result.map_written);
        EXPECT_FALSE(first.result.complete);
        EXPECT_EQ(first.result.totals.rescued, 4u * kPiece);
        EXPECT_EQ(mapBlocks(), (std::vector<RescueMapBlock>{
                                   {0, 4u * kPiece, '+'}, {4u * kPiece, kCardSize - 4u * kPiece, '?'}}));
        EXPECT_EQ(fltest::fileSize(copy), kCardSize);

        flfault::Injector inj;
        const Run second = imageIt();
        ASSERT_EQ(second.status, FLR_OK) << second.message;
        EXPECT_TRUE(second.result.resumed);
        EXPECT_TRUE(second.result.complete);
        EXPECT_EQ(bytesRead(inj), kCardSize - 4u * kPiece);
        EXPECT_EQ(fltest::readFile(copy), card);
    }
}

// What the operation refuses, leaving the files as they were.
TEST_F(CardImage, RefusesAMapItCannotUseAndTheDeviceAsItsImage) {
    const std::string allRead = "0 + 5\n0 " + std::to_string(kCardSize) + " +\n";
    struct Case {
        const char *what;
        std::string mapText;  // written as the map first; empty: none
        int imageBytes;       // an image of this many bytes first; -1: none
        bool imageIsDevice;
        flr_status status;
        const char *message;
    };
    const Case cases[] = {
        {"malformed map", "0 ? 1\n0 100 x\n", -1, false, FLR_INVALID_ARGUMENT, "line 2"},
        {"another card's map", "0 ? 1\n0 4096 +\n", -1, false, FLR_INVALID_ARGUMENT,
         "it is not this card's map"},
        {"the device", "", -1, true, FLR_INVALID_ARGUMENT, "it is the device"},
        // The map vouches for bytes the image no longer holds.
        {"image gone", allRead, -1, false, FLR_OUTPUT_FAILED, "cannot be found"},
        {"image cut short", allRead, 4096, false, FLR_OUTPUT_FAILED,
         "holds 4096 bytes, but"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(map.c_str());
        std::remove(copy.c_str());
        if (!c.mapText.empty()) fltest::writeFile(map, Bytes(c.mapText.begin(), c.mapText.end()));
        if (c.imageBytes >= 0) fltest::writeFile(copy, Bytes(size_t(c.imageBytes), 1));
        const std::string saved = copy;
        if (c.imageIsDevice) copy = image;
        const Run r = imageIt();
        copy = saved;
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.message, HasSubstr(c.message));
        EXPECT_FALSE(r.result.map_written);
        EXPECT_EQ(fltest::readFile(image), card);
        if (!c.mapText.empty()) {
            const Bytes kept = fltest::readFile(map);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.mapText);
        }
        if (c.imageBytes >= 0) {
            EXPECT_EQ(fltest::readFile(copy), Bytes(size_t(c.imageBytes), 1));
        } else if (!c.imageIsDevice) {
            EXPECT_FALSE(fltest::fileExists(copy));
        }
    }
}

// ---- flashlog image, the real executable ----------------------------------------------------

class ImageCommand : public CardImage {
protected:
    fltest::CommandResult run(const std::string &args) {
        return fltest::runCommand(fltest::shellQuote(FLASHLOG_PATH) + " image " + args);
    }
    std::string q(const std::string &s) const { return fltest::shellQuote(s); }
};

TEST_F(ImageCommand, ReportsACompleteImageWithItsDigestAndMap) {
    const auto r = run(q(image) + " " + q(copy));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto sha = fltest::runCommand("sha256sum < " + q(copy));
    const std::string digest = sha.out.substr(0, 64);
    EXPECT_EQ(r.out, "read: 2359296 of 2359296 bytes (100.0%), 2359296 in this run\n"
                     "unreadable: 0 bytes in 0 areas\n"
                     "not read yet: 0 bytes\n"
                     "image: " + copy + ", complete\n"
                     "sha256: " + digest + "\n"
                     "map: " + map + "\n"
                     "result: image complete\n");
    EXPECT_EQ(fltest::readFile(copy), card);
    if (haveDdrescuelog()) {
        EXPECT_EQ(fltest::runCommand("ddrescuelog -D " + q(map)).status, 0);
    }

    // Run again with the map: nothing is left to read.
    const auto again = run(q(image) + " " + q(copy) + " --map " + q(map));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("resumed from " + map + ": 2359296 bytes were in the image "
                                     "already\nread: 2359296 of 2359296 bytes (100.0%), 0 in "
                                     "this run\n"));
}

TEST_F(ImageCommand, ResumesAPartialMapAndNamesTheImagePartialWhileBytesAreMissing) {
    // An earlier run that read the first MiB, and found bad sectors after it that this run's
    // reads get back: a partial image, then a complete one.
    const std::string text = "0x100000 - 1\n0 0x100000 +\n0x100000 0x200 -\n0x100200 " +
                             std::to_string(kCardSize - 0x100200) + " ?\n";
    fltest::writeFile(map, Bytes(text.begin(), text.end()));
    fltest::writeFile(copy, cardWithHole(0x100000, kCardSize - 0x100000));
    const auto r = run(q(image) + " " + q(copy) + " --retries 0");
    // No retry pass: the bad sector stays bad.
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("resumed from " + map + ": 1048576 bytes were in the image"));
    EXPECT_THAT(r.out, HasSubstr("unreadable: 512 bytes in 1 area\n"));
    EXPECT_THAT(r.out, HasSubstr("image: " + copy + ", partial: the bytes not read are holes, "
                                 "and the map names them\n"));
    EXPECT_THAT(r.out, HasSubstr("result: image partial (512 bytes unreadable)\n"));
    EXPECT_EQ(fltest::readFile(copy), cardWithHole(0x100000, 512));
    const auto again = run(q(image) + " " + q(copy));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr(", 512 in this run\n"));
    EXPECT_EQ(fltest::readFile(copy), card);
}

// A copy GNU ddrescue began (its first MiB) is finished from its map.
TEST_F(ImageCommand, FinishesACopyThatDdrescueBegan) {
    if (!haveDdrescuelog()) GTEST_SKIP() << "GNU ddrescue (Debian's gddrescue) is not installed";
    ASSERT_EQ(fltest::runCommand("ddrescue -q -s 1MiB " + q(image) + " " + q(copy) + " " + q(map))
                  .status,
              0);
    const auto r = run(q(image) + " " + q(copy));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("resumed from " + map + ": 1048576 bytes were in the image "
                                 "already\nread: 2359296 of 2359296 bytes (100.0%), 1310720 in "
                                 "this run\n"));
    EXPECT_EQ(fltest::readFile(copy), card);
}

TEST_F(ImageCommand, RefusesDestinationsAsExportDoes) {
    const std::string other = tmp.path("other.img");
    fltest::writeFile(other, card);  // another card's image
    struct Case {
        std::string args;
        std::string err;
    };
    const Case cases[] = {
        {q(image) + " " + q(image),
         "flashlog: refusing to write " + image + ": it is the device " + image +
             " itself, which writing would destroy\n"},
        {q(image) + " " + q(other),
         "flashlog: refusing to write " + other + ": it begins with a flash logger housekeeping "
         "record (another card's image), which writing would destroy; --force writes anyway\n"},
        {q(image) + " -", "flashlog: IMAGE must be a file: the image is written at the card's "
                          "offsets (see flashlog image --help)\n"},
        {q(image) + " " + q(copy) + " --map " + q(image),
         "flashlog: refusing to write " + image + ": it is the device " + image +
             " itself, which writing would destroy\n"},
        {q(image) + " " + q(copy) + " --map " + q(tmp.dir()),
         "flashlog: refusing to use " + tmp.dir() + " as the map: it is not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fltest::readFile(image), card);
        EXPECT_EQ(fltest::readFile(other), card);
        EXPECT_FALSE(fltest::fileExists(copy));
    }
    // With the map of a run to resume, an image that begins with the card's record is the
    // image being made.
    const std::string text = "0 ? 1\n0 " + std::to_string(kCardSize) + " ?\n";
    fltest::writeFile(other + ".map", Bytes(text.begin(), text.end()));
    const auto resumed = run(q(image) + " " + q(other));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
}

}  // namespace
