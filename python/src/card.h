// An open card: the read-out library's operations on it, each run without the GIL.
#ifndef FLPY_CARD_H
#define FLPY_CARD_H

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "card_state.h"

namespace flpy {

class EntryWalk;

// Where an export or a salvage writes: a path or an open descriptor (or, for an index,
// nothing).
struct Destination {
    std::optional<std::string> path;
    int fd = -1;
    bool inPlace = false;
};

class Card {
public:
    Card(const std::string &device, uint32_t blockSize,
         const std::optional<std::string> &scratchDirectory, unsigned threads);

    const std::string &device() const { return device_; }
    bool closed() const { return state_->card == nullptr; }
    void close();

    pybind11::dict info();
    pybind11::dict verify();
    std::unique_ptr<EntryWalk> entries(bool allSlots, bool payloads, bool stream);
    pybind11::dict index(bool allSlots);
    pybind11::dict exportLog(const Destination &output, const Destination &index);
    pybind11::dict salvage(const std::optional<Destination> &output, const Destination &index);

private:
    std::shared_ptr<CardState> state_;
    std::string device_;
    std::string scratchDirectory_;  // kept alive for the options' pointer
};

void bindCard(pybind11::module_ &m);

}  // namespace flpy

#endif
