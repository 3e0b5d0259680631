// Entry payloads on their way to an export's or a salvage's output, gathered into pieces of at
// least 1 MiB so that a card of small blocks costs a write per MiB, not one per entry. A payload
// of kDirectBytes or more is written from the caller's buffer as a piece of its own (after what
// was gathered before it): its write is large enough already, and copying it into the piece
// would cost one more pass over every byte of a card of large blocks.
//
// An entry counts as written only once its piece is: `written(tag)` is called for each entry
// whose payload is wholly in the output, in order, so that the counts and an index never claim
// an entry the output does not hold. After a failed write held() is what the output holds (the
// whole entries before it and part of the failed piece), and written() has been called for the
// entries wholly inside it. Where `written` stops at an entry, the rest of its piece is taken off
// the output again where the output allows it (a file), so that the output ends with that entry.
// Memory: one piece and the tags of the entries in it (at most
// kMaxEntries, so that a log of empty payloads stays bounded too).
#ifndef FLASHLOG_PAYLOAD_WRITER_H
#define FLASHLOG_PAYLOAD_WRITER_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "output_file.h"

namespace flashlog {

// The least an output is written in at a time.
constexpr size_t kOutputPieceBytes = size_t{1} << 20;

template <class Tag>
class PayloadWriter {
public:
    static constexpr size_t kPieceBytes = kOutputPieceBytes;
    static constexpr size_t kMaxEntries = size_t{1} << 14;
    static constexpr size_t kDirectBytes = kPieceBytes / 8;

    // `written` may return false to stop: the writer then fails (stopped() says it was asked).
    PayloadWriter(OutputFile &out, std::function<bool(const Tag &)> written)
        : out_(out), written_(std::move(written)) {}

    // A piece wholly written, with its entries' sizes and tags, handed on before the writer
    // reuses its buffer: the receiver may swap `piece` for a buffer of its own and keep the
    // bytes without copying them (entry_digests.h hashes them so). A writer with a taker
    // gathers every payload, large ones too, so that each one reaches the taker in a piece.
    using PieceTaker =
        std::function<void(std::vector<unsigned char> &piece,
                           const std::vector<std::pair<size_t, Tag>> &entries)>;
    void handPiecesTo(PieceTaker take) { take_ = std::move(take); }

    // Adds one entry's payload; false once a write failed or `written` stopped.
    bool add(const unsigned char *payload, size_t n, Tag tag) {
        if (failed_) return false;
        if (n >= kDirectBytes && !take_) {
            if (!flush()) return false;
            entries_.push_back({n, std::move(tag)});
            return writeOut(payload, n);
        }
        // One piece and one payload at most, not the doubling of a growing vector.
        if (bytes_.capacity() < bytes_.size() + n)
            bytes_.reserve(std::max(kPieceBytes, bytes_.size() + n));
        bytes_.insert(bytes_.end(), payload, payload + n);
        entries_.push_back({n, std::move(tag)});
        return (bytes_.size() < kPieceBytes && entries_.size() < kMaxEntries) || flush();
    }
    // Writes what is gathered; false once a write failed or `written` stopped.
    bool flush() {
        if (failed_) return false;
        const bool ok = writeOut(bytes_.data(), bytes_.size());
        bytes_.clear();
        return ok;
    }
    bool failed() const { return failed_; }
    bool stopped() const { return stopped_; }
    // The bytes of payloads in the output: after a failed write, with the part of the piece.
    uint64_t held() const { return held_; }

private:
    // Writes the `size` bytes at `bytes`, the payloads of entries_ back to back, and counts the
    // entries wholly written.
    bool writeOut(const unsigned char *bytes, size_t size) {
        const bool ok = size == 0 || out_.append(bytes, size);
        const uint64_t reached = ok ? size : out_.transferred();
        uint64_t at = 0;
        for (const auto &[n, tag] : entries_) {
            if (at + n > reached) break;
            at += n;
            held_ += n;
            if (written_ && !written_(tag)) {
                stopped_ = true;
                if (reached > at && out_.rewindable()) out_.dropLast(reached - at);
                break;
            }
        }
        if (!ok) held_ += reached - at;
        failed_ = !ok || stopped_;
        // With a taker every payload is gathered (add() writes none directly), so the piece
        // written is bytes_.
        if (!failed_ && take_ && !entries_.empty()) take_(bytes_, entries_);
        entries_.clear();
        return !failed_;
    }

    OutputFile &out_;
    std::function<bool(const Tag &)> written_;
    PieceTaker take_;
    std::vector<unsigned char> bytes_;
    std::vector<std::pair<size_t, Tag>> entries_;
    uint64_t held_ = 0;
    bool failed_ = false;
    bool stopped_ = false;
};

}  // namespace flashlog

#endif  // FLASHLOG_PAYLOAD_WRITER_H
