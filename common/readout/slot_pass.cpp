// The pass over the log area in large reads, checked on worker threads (see slot_pass.h).
//
// Threads: one reader fills the pieces in the pass's order, each into the next of a ring of
// pieces as soon as the consumer has finished with it; checkers take any piece read and decode
// its slots; the consumer (the caller's thread) takes the pieces in order once checked. One
// mutex guards the pieces' stages, with a condition variable for each kind of thread, so that
// each change wakes one thread that can act on it; a piece's bytes and slots belong to the one
// thread its stage gives them to, so they are touched outside the lock.
#include "slot_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "geometry.h"
#include "open_log_core.h"
#include "scan_internal.h"

namespace flashlog::detail {

namespace {

// 0: kPieceBytes decides.
uint32_t gPieceSlotsForTests = 0;

// Reads `count` bytes at `offset`, up to `tries` times, pausing before each try after the first
// (and before the first too when `failedBefore`: the caller's own read of them just failed).
bool readTrying(fl::DeviceFile &file, unsigned char *buf, size_t count, int64_t offset,
                unsigned tries, bool failedBefore) {
    for (unsigned t = 0; t < tries; ++t) {
        if (t > 0 || failedBefore) std::this_thread::sleep_for(kRetryPause);
        if (file.readAt(buf, count, offset)) return true;
    }
    return false;
}

}  // namespace

Slot classifyBlock(const logDevInfo_s &ldi, const unsigned char *block) {
    return classifySlot(ldi, fl::decodeEntryBlock(ldi, block), block);
}

Slot readSlotRetrying(fl::DeviceFile &file, const logDevInfo_s &ldi, uint32_t slot,
                      std::vector<unsigned char> &block, unsigned retries) {
    block.resize(ldi.bs);
    int64_t offset = 0;
    if (fl::entryLayoutProblem(ldi) != nullptr ||
        fl::entryOffset(ldi, slot, offset) != fl::OffsetStatus::Ok ||
        !readTrying(file, block.data(), ldi.bs, offset, retries + 1, false))
        return Slot{};  // Unreadable
    return classifyBlock(ldi, block.data());
}

void setPieceSlotsForTests(uint32_t slots) { gPieceSlotsForTests = slots; }

unsigned checkingThreads(unsigned requested) {
    if (requested != 0) return requested;
    if (const char *text = std::getenv("FLASHLOG_THREADS")) {
        char *end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && n > 0 && n <= 256) return static_cast<unsigned>(n);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxCheckingThreads);
}

SlotPass::SlotPass(fl::DeviceFile &file, const logDevInfo_s &ldi, std::vector<SlotSpan> order,
                   unsigned threads, unsigned retries)
    : file_(file), ldi_(ldi), order_(std::move(order)), retries_(retries) {
    const uint64_t bs = ldi_.bs;
    slotsPerPiece_ = static_cast<uint32_t>(std::max<uint64_t>(1, (kPieceBytes + bs - 1) / bs));
    if (gPieceSlotsForTests != 0) slotsPerPiece_ = gPieceSlotsForTests;
    uint32_t longest = 0;
    for (const SlotSpan &span : order_) {
        pieceCount_ += (uint64_t{span.count} + slotsPerPiece_ - 1) / slotsPerPiece_;
        longest = std::max(longest, span.count);
    }
    const uint32_t pieceSlots = std::min(slotsPerPiece_, longest);
    // Blocks larger than kPieceBytes leave fewer pieces in flight, at least two.
    const uint64_t pieceBytes = std::max<uint64_t>(uint64_t{pieceSlots} * bs, 1);
    uint64_t inFlight = std::clamp<uint64_t>(kPiecesInFlight * kPieceBytes / pieceBytes, 2,
                                             kPiecesInFlight);
    // A pass of one piece has nothing to overlap; more checkers than pieces wait for nothing.
    if (threads > 1 && pieceCount_ > 1) {
        checkers_ = static_cast<unsigned>(std::min<uint64_t>(threads, pieceCount_));
        piecesInFlight_ = static_cast<size_t>(std::min<uint64_t>(inFlight, pieceCount_));
    }
    pieceSlots_ = pieceSlots;
    pieces_.resize(1);
    sizePiece(pieces_[0]);
}

void SlotPass::sizePiece(Piece &p) const {
    p.bytes.resize(size_t{pieceSlots_} * ldi_.bs);
    p.readOk.resize(pieceSlots_);
    p.slots.resize(pieceSlots_);
}

void SlotPass::startThreads() {
    const unsigned checkers = std::exchange(checkers_, 0);
    try {
        pieces_.resize(piecesInFlight_);
        for (size_t i = 1; i < pieces_.size(); ++i) sizePiece(pieces_[i]);
        // The reader goes on from the piece the consumer takes next.
        readerFrom_ = consumed_;
        readerCursor_ = inlineCursor_;
        inline_ = false;
        threads_.emplace_back([this] { readerLoop(); });
        for (unsigned t = 0; t < checkers; ++t) threads_.emplace_back([this] { checkerLoop(); });
    } catch (...) {
        // No thread (or no memory for the pieces) to be had: the pass goes on on the caller's
        // thread.
        stopThreads();
        for (Piece &p : pieces_) p.stage = Stage::Free;
        stopping_ = false;
        pieces_.resize(1);
        inline_ = true;
    }
}

SlotPass::~SlotPass() { end(); }

void SlotPass::end() {
    ended_ = true;
    stopThreads();
}

void SlotPass::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    freed_.notify_all();
    read_.notify_all();
    checked_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
}

bool SlotPass::nextPieceSpan(Cursor &c, uint32_t &first, uint32_t &count) const {
    while (c.span < order_.size() && c.at >= order_[c.span].count) {
        ++c.span;
        c.at = 0;
    }
    if (c.span == order_.size()) return false;
    const SlotSpan &span = order_[c.span];
    first = span.first + c.at;
    count = std::min(slotsPerPiece_, span.count - c.at);
    c.at += count;
    return true;
}

void SlotPass::readPiece(Piece &p) {
    const uint64_t bs = ldi_.bs;
    int64_t firstOffset = 0;
    int64_t lastOffset = 0;
    const bool addressable =
        fl::entryOffset(ldi_, p.first, firstOffset) == fl::OffsetStatus::Ok &&
        fl::entryOffset(ldi_, p.first + p.count - 1, lastOffset) == fl::OffsetStatus::Ok;
    if (addressable) {
        p.whole = file_.readAt(p.bytes.data(), size_t{p.count} * bs, firstOffset);
        std::fill_n(p.readOk.begin(), p.count, p.whole ? 1 : 0);
        if (p.whole) return;
    }
    p.whole = false;
    // A larger read's failure is read again block by block, to find the blocks it failed at;
    // a single block's failed read was that block's first try.
    const bool failedBefore = addressable && p.count == 1;
    for (uint32_t i = 0; i < p.count; ++i) {
        int64_t offset = 0;
        p.readOk[i] = fl::entryOffset(ldi_, p.first + i, offset) == fl::OffsetStatus::Ok &&
                      readTrying(file_, p.bytes.data() + i * bs, bs, offset,
                                 retries_ + (failedBefore ? 0 : 1), failedBefore);
    }
}

Slot SlotPass::classify(const unsigned char *block) const {
    return fl::isBlankBlock(block, ldi_.bs) ? classifyBlank(block) : classifyBlock(ldi_, block);
}

Slot SlotPass::classifyBlank(const unsigned char *block) const {
    BlankDecode &d = block[0] == 0x00 ? blankZeros_ : blankOnes_;
    std::call_once(d.once, [&] { d.slot = classifyBlock(ldi_, block); });
    return d.slot;
}

bool SlotPass::checkBlankPiece(Piece &p) const {
    // A piece read block by block had a failure, or blocks of more than one fill.
    p.blank = p.whole && fl::isBlankBlock(p.bytes.data(), size_t{p.count} * ldi_.bs);
    if (p.blank) p.blankSlot = classifyBlank(p.bytes.data());
    return p.blank;
}

void SlotPass::checkSlots(Piece &p) const {
    for (uint32_t i = 0; i < p.count; ++i) {
        const unsigned char *block = p.bytes.data() + size_t{i} * ldi_.bs;
        p.slots[i] = p.readOk[i] ? classify(block) : Slot{};
    }
}

void SlotPass::readerLoop() {
    try {
        Cursor cursor = readerCursor_;
        for (uint64_t seq = readerFrom_; seq < pieceCount_; ++seq) {
            Piece &p = pieces_[seq % pieces_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                freed_.wait(lock, [&] { return stopping_ || p.stage == Stage::Free; });
                if (stopping_) return;
                p.seq = seq;
                nextPieceSpan(cursor, p.first, p.count);
            }
            readPiece(p);
            // A blank piece is checked here, at the cost of one look at its bytes: handing it
            // to a checker would cost more than that.
            const bool checked = checkBlankPiece(p);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                p.stage = checked ? Stage::Checked : Stage::Read;
            }
            if (checked)
                checked_.notify_one();
            else
                read_.notify_one();
        }
    } catch (...) {
        // Only the lock can throw here; the consumer then waits for nothing that will come.
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        checked_.notify_all();
    }
}

void SlotPass::checkerLoop() {
    try {
        for (;;) {
            Piece *p = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                read_.wait(lock, [&] {
                    if (stopping_) return true;
                    // The oldest piece read first: the consumer waits for it.
                    for (Piece &q : pieces_)
                        if (q.stage == Stage::Read && (p == nullptr || q.seq < p->seq)) p = &q;
                    return p != nullptr;
                });
                if (stopping_) return;
                p->stage = Stage::Checking;
            }
            checkSlots(*p);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                p->stage = Stage::Checked;
            }
            // Only the consumer waits for a checked piece (for the oldest one).
            checked_.notify_one();
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        checked_.notify_all();
    }
}

bool SlotPass::current(Piece *&p) {
    if (ended_) return false;
    if (holding_) {
        p = &pieces_[consumed_ % pieces_.size()];
        if (within_ < p->count) return true;
        // The piece is finished: it goes back to the reader.
        holding_ = false;
        within_ = 0;
        ++consumed_;
        if (!inline_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                p->stage = Stage::Free;
            }
            freed_.notify_one();
        }
    }
    if (consumed_ == pieceCount_) {
        end();
        return false;
    }
    // The piece just finished on this thread was not blank: the card holds entries, whose
    // checks are worth the other threads from here on.
    if (inline_ && checkers_ > 0 && consumed_ > 0 && !pieces_[0].blank) startThreads();
    p = &pieces_[consumed_ % pieces_.size()];
    if (inline_) {
        nextPieceSpan(inlineCursor_, p->first, p->count);
        readPiece(*p);
        if (!checkBlankPiece(*p)) checkSlots(*p);
    } else {
        bool broken = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            checked_.wait(lock, [&] {
                return broken_ || (p->stage == Stage::Checked && p->seq == consumed_);
            });
            broken = broken_;
        }
        if (broken) {
            end();
            return false;
        }
    }
    holding_ = true;
    return true;
}

bool SlotPass::peek(uint32_t &slot) {
    Piece *p = nullptr;
    if (!current(p)) return false;
    slot = p->first + within_;
    return true;
}

bool SlotPass::next(uint32_t &slot, Slot &s, const unsigned char *&block) {
    Piece *p = nullptr;
    if (!current(p)) return false;
    slot = p->first + within_;
    s = p->blank ? p->blankSlot : p->slots[within_];
    block = p->bytes.data() + size_t{within_} * ldi_.bs;
    ++within_;
    return true;
}

uint32_t SlotPass::blankAhead(Slot &s, const unsigned char *&block) {
    Piece *p = nullptr;
    if (!current(p) || !p->blank) return 0;
    s = p->blankSlot;
    block = p->bytes.data() + size_t{within_} * ldi_.bs;
    return p->count - within_;
}

void SlotPass::skip(uint32_t n) {
    Piece *p = nullptr;
    if (current(p)) within_ += std::min(n, p->count - within_);
}

}  // namespace flashlog::detail
