// Payloads copied straight into buffers the caller lends a closed log's streamed walk
// (flr_entries_lend, flr_entries_next_lent): the same rows and bytes as the views, each lent
// buffer handed back at most once and only with a payload it holds, a damaged entry's block
// never in one; lending refused where the walk cannot use it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readout.h"
#include "scan_internal.h"
#include "scan_stream.h"
#include "slot_pass.h"
#include "test_support.h"

namespace {

using fltest::Bytes;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 8;
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};
constexpr size_t kCapacity = kBlockSize - 32;

class ReadoutLend : public fltest::FormattedCardTest {
protected:
    ReadoutLend() : FormattedCardTest(kCardSize, kBlockSize, kSlots) {}
    void TearDown() override { flashlog::detail::setPieceSlotsForTests(0); }

    // Six entries, the second damaged; closed with its count unless `open`.
    void layLog(bool open = false) {
        fltest::layEntries(image, lh, "012345..");
        fltest::incrementByte(image, fltest::slotOffset(ldi, 1) + 7);
        if (open) return;
        int rc = -1;
        fltest::capture([&] { rc = shutdownFlashLogger(image.c_str(), &ldi, 6); });
        ASSERT_EQ(rc, 0);
        fltest::endNotBefore(image, lh.start_time + 9);
    }

    flr_card *openCard() {
        flr_card *card = nullptr;
        EXPECT_EQ(flr_card_open(image.c_str(), nullptr, &card, nullptr), FLR_OK);
        return card;
    }

    flr_entries *openStream(flr_card *card) {
        flr_entries *w = nullptr;
        EXPECT_EQ(flr_entries_open(card, FLR_ENTRIES_STREAM, &w, nullptr), FLR_OK);
        return w;
    }
};

// The stream itself, buffers lent before its scan starts: the first sound payloads go into
// them (the last lent first), the damaged block and the blank slots after the log into none,
// the rest into the queue.
TEST_F(ReadoutLend, TheScanCopiesSoundPayloadsIntoTheBuffersLentWhileItHasAny) {
    layLog();
    flashlog::ScanOptions options;
    fl::DeviceFile file = flashlog::detail::openForReading(image);
    flashlog::ScanResult facts;
    facts.facts = flashlog::detail::scanFactsOn(image, file, options);
    ASSERT_EQ(facts.facts.status, flashlog::ReadStatus::Ok);
    flashlog::detail::ScanStream stream(std::move(file), std::move(facts), options);
    Bytes first(kCapacity), second(kCapacity);
    stream.lend(first.data(), &first);
    stream.lend(second.data(), &second);
    stream.start();
    std::vector<void *> tags;
    flashlog::detail::ScanStream::Event e;
    while (stream.next(e)) {
        SCOPED_TRACE(e.slot);
        tags.push_back(e.tag);
        if (e.s.state != fl::SlotState::Sound) {  // the damaged block, the blank after the log
            EXPECT_EQ(e.block, nullptr);
            continue;
        }
        ASSERT_NE(e.block, nullptr);
        EXPECT_EQ(Bytes(e.block, e.block + e.s.nbytes), fltest::slotPayload(e.slot));
        if (e.tag != nullptr) {
            EXPECT_EQ(e.block, static_cast<Bytes *>(e.tag)->data());
        }
    }
    const std::vector<void *> want{&second, nullptr, &first, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(tags, want);
}

// Through the interface, whatever the scan's thread has queued before the buffers came: the
// rows and payloads of the views, every payload in a lent buffer at its start, no buffer handed
// back twice or before it was lent.
TEST_F(ReadoutLend, AWalkWithLentBuffersGivesTheViewsRowsAndPayloads) {
    layLog();
    flashlog::detail::setPieceSlotsForTests(3);
    flr_card *card = openCard();
    flr_entries *w = openStream(card);
    std::vector<std::unique_ptr<Bytes>> buffers;
    std::map<void *, bool> lent;  // tag: lent and not handed back yet
    const auto lendOne = [&] {
        buffers.push_back(std::make_unique<Bytes>(kCapacity));
        Bytes *b = buffers.back().get();
        ASSERT_EQ(flr_entries_lend(w, b->data(), b->size(), b, nullptr), FLR_OK);
        lent[b] = true;
    };
    lendOne();
    std::vector<flr_entry_status> statuses;
    for (;;) {
        flr_entry e{};
        const void *payload = nullptr;
        void *tag = nullptr;
        const flr_status s = flr_entries_next_lent(w, &e, &payload, &tag, nullptr);
        if (s != FLR_OK) {
            EXPECT_EQ(s, FLR_NOT_AVAILABLE);
            break;
        }
        SCOPED_TRACE(e.slot);
        statuses.push_back(e.status);
        EXPECT_EQ(payload != nullptr, e.has_payload != 0);
        if (payload != nullptr) {
            const auto *p = static_cast<const unsigned char *>(payload);
            EXPECT_EQ(Bytes(p, p + e.length), fltest::slotPayload(e.slot));
        }
        if (tag != nullptr) {
            ASSERT_TRUE(lent[tag]);
            lent[tag] = false;
            EXPECT_EQ(payload, static_cast<Bytes *>(tag)->data());
        }
        lendOne();
    }
    flr_entries_close(w);
    flr_card_close(card);
    const std::vector<flr_entry_status> want{FLR_ENTRY_SOUND, FLR_ENTRY_CHECKSUM_ERROR,
                                             FLR_ENTRY_SOUND, FLR_ENTRY_SOUND,
                                             FLR_ENTRY_SOUND, FLR_ENTRY_SOUND};
    EXPECT_EQ(statuses, want);
}

TEST_F(ReadoutLend, LendingIsRefusedWhereTheWalkCannotUseIt) {
    layLog(true);  // never closed: its payloads come out of a pass after the scan
    Bytes buffer(kCapacity);
    flr_card *card = openCard();
    flr_entries *w = openStream(card);
    flr_error *error = nullptr;
    EXPECT_EQ(flr_entries_lend(w, buffer.data(), buffer.size(), nullptr, &error),
              FLR_NOT_AVAILABLE);
    flr_error_free(error);
    flr_entries_close(w);
    flr_card_close(card);

    layLog();
    card = openCard();
    w = openStream(card);
    EXPECT_EQ(flr_entries_lend(w, buffer.data(), kCapacity - 1, nullptr, nullptr),
              FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_entries_lend(w, nullptr, kCapacity, nullptr, nullptr), FLR_INVALID_ARGUMENT);
    EXPECT_EQ(flr_entries_lend(nullptr, buffer.data(), kCapacity, nullptr, nullptr),
              FLR_INVALID_ARGUMENT);
    flr_entries_close(w);
    flr_card_close(card);
}

}  // namespace
