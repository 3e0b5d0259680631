// A pass over the log area's slots in large reads: the slots the pass needs, in the order it
// needs them, read in pieces of at least 1 MiB (a whole block where a block is larger) and
// checked (checksum and trailer) from the piece's buffer, then handed out one slot at a time in
// that order.
//
// With more than one thread, one thread reads the pieces in order and the others check them
// while the caller consumes the results: a card's checksums then cost a fraction of the time
// its reads take. The caller sees exactly what one thread would give it, slot by slot; only the
// time differs. The pass begins on the caller's thread and starts the others after the first
// piece that is not blank: a blank piece's check is one look at its bytes, which costs less than
// handing the piece to another thread, so a fresh card is read at the speed of its copy.
// Memory: one piece of 1 MiB on one thread; with the others kPiecesInFlight of them (8 MiB;
// where a block is larger than 1 MiB, as many whole blocks as fit in 8 MiB, and at least two),
// whatever the card's size.
//
// A piece whose read fails (an I/O error, or a read that ends early inside the device) is read
// again block by block, so that a failing sector costs only its own blocks: each block is tried
// again a few times after a short pause (a card reader's error often clears on a later read);
// those whose reads all fail are Unreadable, the rest of the piece and the pieces after it are
// checked as usual.
#ifndef FLASHLOG_SLOT_PASS_H
#define FLASHLOG_SLOT_PASS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "device_file.h"
#include "entry_core.h"
#include "flash_logger.h"
#include "slot_table.h"

namespace flashlog::detail {

// Consecutive slots of a pass, all on the device.
struct SlotSpan {
    uint32_t first = 0;
    uint32_t count = 0;
};

constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
constexpr unsigned kPiecesInFlight = 8;
// The most checking threads the host's cores give by default (the reads bound a pass beyond).
constexpr unsigned kMaxCheckingThreads = 6;

// The threads a pass checks slots on: `requested` when not 0, else FLASHLOG_THREADS when it
// holds a positive number, else the host's cores (at most kMaxCheckingThreads). 1: the pass
// runs on the caller's thread alone.
unsigned checkingThreads(unsigned requested);

// The pause before each further read of a block whose read failed.
constexpr std::chrono::milliseconds kRetryPause{10};

// What a block read as part of a larger read holds: the core's decode of an entry block in
// memory and its classification, as fl::readSlot decides for a block it reads itself.
Slot classifyBlock(const logDevInfo_s &ldi, const unsigned char *block);

// Reads slot `slot` of the log area on its own and classifies it (`block`, resized to bs bytes,
// holds its bytes): as fl::readSlot, with a failed read tried `retries` more times.
Slot readSlotRetrying(fl::DeviceFile &file, const logDevInfo_s &ldi, uint32_t slot,
                      std::vector<unsigned char> &block, unsigned retries);

// Pieces of `slots` slots instead of kPieceBytes (0: the default), so that tests pass several
// pieces on a small card.
void setPieceSlotsForTests(uint32_t slots);

class SlotPass {
public:
    // `file` is used by the pass alone until it ends (next() returned false, or end()). The
    // geometry must have passed entryLayoutProblem(). A block whose read fails is tried
    // `retries` more times.
    SlotPass(fl::DeviceFile &file, const logDevInfo_s &ldi, std::vector<SlotSpan> order,
             unsigned threads, unsigned retries);
    ~SlotPass();
    SlotPass(const SlotPass &) = delete;
    SlotPass &operator=(const SlotPass &) = delete;

    // The slot the pass hands out next; false when it has ended.
    bool peek(uint32_t &slot);
    // Hands out the next slot: its number, what it holds and its block (valid until the next
    // call). False when the pass has ended.
    bool next(uint32_t &slot, Slot &s, const unsigned char *&block);
    // Where the piece the pass is at was read blank of one fill throughout (a fresh card's
    // pieces are): the slots of it not yet handed out, from the next one, with what each holds
    // and the next one's block (the others follow it, bs bytes apart). 0 otherwise, and when
    // the pass has ended.
    uint32_t blankAhead(Slot &s, const unsigned char *&block);
    // Hands out the next `n` slots at once, n at most what blankAhead() gave.
    void skip(uint32_t n);
    // Ends the pass at once, the threads joined: the slots not handed out are not read by it.
    void end();

private:
    enum class Stage { Free, Read, Checking, Checked };
    struct Piece {
        uint64_t seq = 0;
        uint32_t first = 0;
        uint32_t count = 0;
        Stage stage = Stage::Free;
        std::vector<unsigned char> bytes;
        std::vector<unsigned char> readOk;  // per block: its bytes were read
        std::vector<Slot> slots;  // not filled where the piece is blank
        bool whole = false;  // read in one read
        bool blank = false;  // read in one read, and blank of one fill
        Slot blankSlot;      // where blank: what each of its slots holds
    };
    // Walks the order in pieces: the next piece's first slot and count, false past the end.
    struct Cursor {
        size_t span = 0;
        uint32_t at = 0;
    };
    bool nextPieceSpan(Cursor &c, uint32_t &first, uint32_t &count) const;
    // Gives a piece the room of pieceSlots_ slots.
    void sizePiece(Piece &p) const;
    // Starts the reader and checkers_ checkers, from the piece the consumer takes next (the
    // pass stays on the caller's thread where they cannot be had); once in a pass.
    void startThreads();
    void readPiece(Piece &p);
    // Classifies each slot of the piece.
    void checkSlots(Piece &p) const;
    // classifyBlock(), with a blank block told by its bytes alone: every blank block of one
    // fill (0x00 or 0xFF) holds the same bytes, so the first of each fill is decoded in full
    // and the others take its answer without their checksum.
    Slot classify(const unsigned char *block) const;
    // The same for a block known to be blank.
    Slot classifyBlank(const unsigned char *block) const;
    // When the piece was read whole and is blank of one fill, records what its slots hold once
    // for all of them, and gives true: its checks are done.
    bool checkBlankPiece(Piece &p) const;
    // The piece the consumer is at, ready; false when the pass has ended.
    bool current(Piece *&p);
    void readerLoop();
    void checkerLoop();
    void stopThreads();

    fl::DeviceFile &file_;
    logDevInfo_s ldi_;
    std::vector<SlotSpan> order_;
    unsigned retries_ = 0;
    uint32_t slotsPerPiece_ = 1;
    std::vector<Piece> pieces_;
    uint64_t pieceCount_ = 0;  // the pieces the order makes
    uint64_t consumed_ = 0;    // pieces the consumer has finished
    bool holding_ = false;     // the consumer holds piece consumed_
    uint32_t within_ = 0;      // slots handed out of the piece it holds
    bool ended_ = false;
    struct BlankDecode {
        std::once_flag once;
        Slot slot;
    };
    mutable BlankDecode blankZeros_;
    mutable BlankDecode blankOnes_;

    // One thread: the caller's, reading each piece when it reaches it.
    bool inline_ = true;
    Cursor inlineCursor_;
    uint32_t pieceSlots_ = 1;
    // The checking threads still to start (0: none, or started), and the pieces then in flight.
    unsigned checkers_ = 0;
    size_t piecesInFlight_ = 1;
    // Where the reader thread begins: the piece's number and the order's cursor there.
    uint64_t readerFrom_ = 0;
    Cursor readerCursor_;

    std::mutex mutex_;
    std::condition_variable freed_;    // the reader waits for a piece the consumer finished
    std::condition_variable read_;     // checkers wait for a piece read
    std::condition_variable checked_;  // the consumer waits for its piece checked
    bool stopping_ = false;
    bool broken_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace flashlog::detail

#endif  // FLASHLOG_SLOT_PASS_H
