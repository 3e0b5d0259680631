// The entries of a card streamed one at a time, each payload read without the GIL: out of the
// read-out's pass (flr_entries_next_lent), a closed log's copied by the walk's scan straight
// into a bytes object lent to it ahead, other payloads' bytes made once from the pass's view;
// or read again from the card straight into the bytes object (flr_entries_next). Memory does
// not grow with the entries.
#ifndef FLPY_ENTRY_WALK_H
#define FLPY_ENTRY_WALK_H

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "card_state.h"

namespace flpy {

struct Entry {
    std::optional<uint64_t> number;  // None: the card does not tell it
    uint32_t slot = 0;
    const char *status = "";
    std::optional<int64_t> time;     // time and length only where the checksum vouches
    std::optional<uint32_t> length;
    bool outOfOrder = false;
    bool doubtful = false;
    bool tornNewest = false;
    pybind11::object payload;        // bytes, or None
};

// Opens a walk on the card (its hold is the caller's), ending the one open before: it stays the
// card's until another operation ends it. Throws with the findings where there is no log.
flr_entries_info openWalk(CardState &state, unsigned flags);

class EntryWalk {
public:
    // Opens the walk (openWalk) on the card held by the caller.
    EntryWalk(std::shared_ptr<CardState> state, unsigned flags);
    ~EntryWalk();
    EntryWalk(const EntryWalk &) = delete;
    EntryWalk &operator=(const EntryWalk &) = delete;
    Entry next();
    uint64_t rows() const { return rows_; }
    uint32_t entryCapacity() const { return capacity_; }
    void close();

private:
    bool mine() const { return state_->walk != nullptr && state_->walkId == id_; }

    std::shared_ptr<CardState> state_;
    uint64_t id_ = 0;
    bool payloads_ = false;
    // Lends the walk bytes objects for the payloads to come, enough for its scan to run ahead
    // of the caller as far as its queue lets it.
    void lend();

    bool streamed_ = false;  // FLR_ENTRIES_STREAM: the payloads come as views or lent bytes
    bool lending_ = false;   // a closed log's stream: the payloads come in bytes lent to it
    bool done_ = false;
    uint64_t rows_ = 0;
    uint32_t capacity_ = 0;
};

void bindEntryWalk(pybind11::module_ &m);

}  // namespace flpy

#endif
