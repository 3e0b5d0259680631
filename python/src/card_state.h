// One open card as the Python objects share it: the read-out handle, the entries walk open on
// it, and the hold of one operation at a time (the handle must not be used by two threads at
// once, and each operation runs without the GIL).
#ifndef FLPY_CARD_STATE_H
#define FLPY_CARD_STATE_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <flash_logger/readout.h>

namespace flpy {

struct CardState {
    flr_card *card = nullptr;
    flr_entries *walk = nullptr;  // the walk open on the handle, if any
    uint64_t walkId = 0;          // which walk that is: a walk object knows its own number
    // The bytes objects lent to the walk for its payloads (flr_entries_lend) and not handed
    // back yet: they are released once the walk is closed, never before.
    std::unordered_set<PyObject *> lent;
    std::atomic<bool> inUse{false};  // an operation runs on the handle

    CardState() = default;
    CardState(const CardState &) = delete;
    CardState &operator=(const CardState &) = delete;
    ~CardState() { release(); }

    void endWalk() {
        flr_entries_close(walk);
        walk = nullptr;
        if (lent.empty()) return;
        pybind11::gil_scoped_acquire held;
        for (PyObject *bytes : lent) Py_DECREF(bytes);
        lent.clear();
    }
    void release() {
        endWalk();
        flr_card_close(card);
        card = nullptr;
    }
};

// Holds the card for one operation, without waiting: refused while another operation runs on
// it (RuntimeError: another thread's, or one a callback started inside an operation).
class CardHold {
public:
    explicit CardHold(CardState &state) : state_(state), held_(!state.inUse.exchange(true)) {}
    ~CardHold() {
        if (held_) state_.inUse.store(false);
    }
    CardHold(const CardHold &) = delete;
    CardHold &operator=(const CardHold &) = delete;
    bool held() const { return held_; }

private:
    CardState &state_;
    bool held_;
};

// The hold of an operation on an open card; a closed card is refused (ValueError, as for a
// closed file). An operation other than a walk's step ends the walk open on the card: the
// library's walk reads the card's scan, which the operation replaces.
class CardUse {
public:
    enum class Walk { Ends, Continues };
    explicit CardUse(CardState &state, Walk walk = Walk::Ends) : state_(state), hold_(state) {
        if (!hold_.held()) throw std::runtime_error("the card is in use by another operation");
        if (state.card == nullptr) throw pybind11::value_error("operation on a closed card");
        if (walk == Walk::Ends) state.endWalk();
    }
    flr_card *card() const { return state_.card; }

private:
    CardState &state_;
    CardHold hold_;
};

// Runs a read-out call without the GIL (other Python threads run while it reads the card).
template <typename Call>
auto withoutGil(Call call) {
    pybind11::gil_scoped_release released;
    return call();
}

}  // namespace flpy

#endif
