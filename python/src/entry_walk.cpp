#include "entry_walk.h"

#include <algorithm>
#include <stdexcept>

#include <pybind11/stl.h>

#include "card_results.h"
#include "library_error.h"

namespace py = pybind11;

namespace flpy {

flr_entries_info openWalk(CardState &state, unsigned flags) {
    state.endWalk();
    flr_entries *walk = nullptr;
    flr_entries_info info{};
    flr_error *error = nullptr;
    const flr_status status = withoutGil([&] {
        const flr_status opened = flr_entries_open(state.card, flags, &walk, &error);
        return opened == FLR_OK ? flr_entries_get_info(walk, &info, &error) : opened;
    });
    if (status != FLR_OK) {
        flr_entries_close(walk);
        LibraryError e = takeError(status, error);
        e.findings = findingsList(state.card);
        throw e;
    }
    state.walk = walk;
    ++state.walkId;
    return info;
}

EntryWalk::EntryWalk(std::shared_ptr<CardState> state, unsigned flags)
    : state_(std::move(state)),
      payloads_((flags & (FLR_ENTRIES_PAYLOADS | FLR_ENTRIES_STREAM)) != 0),
      streamed_((flags & FLR_ENTRIES_STREAM) != 0) {
    const flr_entries_info info = openWalk(*state_, flags);
    id_ = state_->walkId;
    rows_ = info.rows;
    capacity_ = info.entry_capacity;
    lending_ = streamed_ && capacity_ > 0;
}

void EntryWalk::lend() {
    // As many as the walk's queue holds entries (8 MiB of them, at least two), and two more
    // for the one handed out and the one the scan fills: more would only hold memory.
    const size_t most = std::clamp<size_t>((size_t{8} << 20) / capacity_, 2, 4096) + 2;
    while (lending_ && state_->lent.size() < most) {
        PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity_));
        if (bytes == nullptr) throw py::error_already_set();
        state_->lent.insert(bytes);  // the card's from here: released with the walk
        flr_error *error = nullptr;
        const flr_status status =
            flr_entries_lend(state_->walk, PyBytes_AS_STRING(bytes), capacity_, bytes, &error);
        if (status == FLR_OK) continue;
        state_->lent.erase(bytes);
        Py_DECREF(bytes);
        flr_error_free(error);
        lending_ = false;  // not a closed log's stream: the payloads come as views
    }
}

Entry EntryWalk::next() {
    if (done_) throw py::stop_iteration();
    CardUse use(*state_, CardUse::Walk::Continues);
    if (!mine())
        throw std::runtime_error(
            "the entries walk was ended by another operation on the card (or its close)");
    // Streamed, a closed log's payload comes in a bytes object lent to the walk, any other in
    // the walk's piece of the card until the next step, the bytes object made from it.
    // Otherwise it is read straight into the bytes object handed out. Either bytes object is
    // cut to the payload's length.
    PyObject *buffer = nullptr;
    if (payloads_ && !streamed_) {
        buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity_));
        if (buffer == nullptr) throw py::error_already_set();
    }
    py::object payload = py::reinterpret_steal<py::object>(buffer);
    if (lending_) lend();
    flr_entry e{};
    flr_error *error = nullptr;
    const void *view = nullptr;
    void *lentBytes = nullptr;
    const flr_status status = withoutGil([&] {
        if (streamed_) return flr_entries_next_lent(state_->walk, &e, &view, &lentBytes, &error);
        return flr_entries_next(state_->walk, &e, buffer ? PyBytes_AS_STRING(buffer) : nullptr,
                                buffer ? capacity_ : 0, &error);
    });
    if (status != FLR_OK) {
        done_ = true;
        state_->endWalk();
        if (status == FLR_NOT_AVAILABLE) throw py::stop_iteration();
        throw takeError(status, error);
    }
    Entry out;
    if (e.number != FLR_NONE) out.number = e.number;
    out.slot = e.slot;
    out.status = entryStatusText(e.status);
    if (e.has_time) {
        out.time = e.time;
        out.length = e.length;
    }
    out.outOfOrder = e.out_of_order != 0;
    out.doubtful = e.doubtful != 0;
    out.tornNewest = e.torn_newest != 0;
    if (lentBytes != nullptr) {
        // The scan copied the payload into a bytes object lent to it: it is handed out, cut
        // to the payload's length.
        PyObject *bytes = static_cast<PyObject *>(lentBytes);
        if (state_->lent.erase(bytes) == 0)
            throw std::runtime_error("the walk handed back bytes it was not lent");
        if (e.length < capacity_ && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(e.length)))
            throw py::error_already_set();
        out.payload = py::reinterpret_steal<py::object>(bytes);
    } else if (streamed_ && e.has_payload) {
        out.payload = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
            static_cast<const char *>(view), static_cast<Py_ssize_t>(e.length)));
        if (!out.payload) throw py::error_already_set();
    } else if (payloads_ && e.has_payload) {
        PyObject *bytes = payload.release().ptr();
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(e.length)) != 0)
            throw py::error_already_set();
        out.payload = py::reinterpret_steal<py::object>(bytes);
    } else {
        out.payload = py::none();
    }
    return out;
}

void EntryWalk::close() {
    if (done_) return;
    done_ = true;
    if (state_->card == nullptr) return;
    CardUse use(*state_, CardUse::Walk::Continues);
    if (mine()) state_->endWalk();
}

EntryWalk::~EntryWalk() {
    // A walk dropped unfinished frees the card, unless another thread is using it (then the
    // card's next operation ends the walk).
    CardHold hold(*state_);
    if (hold.held() && mine()) state_->endWalk();
}

void bindEntryWalk(py::module_ &m) {
    py::class_<Entry>(m, "Entry", "One entry (or, walking every slot, one slot) of a card.")
        .def_readonly("number", &Entry::number,
                      "Its number in the current log, or None where the card does not tell it.")
        .def_readonly("slot", &Entry::slot, "The slot of the log area it lies in.")
        .def_readonly("status", &Entry::status,
                      "'sound', 'checksum error', 'unreadable', 'never written' or 'other log'.")
        .def_readonly("time", &Entry::time,
                      "Seconds since 1970 (UTC) as stored, or None where the checksum does not "
                      "vouch for them.")
        .def_readonly("length", &Entry::length, "Payload bytes, or None like time.")
        .def_readonly("out_of_order", &Entry::outOfOrder,
                      "Sound, but stamped before its predecessor or the log's start.")
        .def_readonly("doubtful", &Entry::doubtful,
                      "In the part at the end that may be an earlier log's.")
        .def_readonly("torn_newest", &Entry::tornNewest,
                      "The damaged newest entry of a log never closed.")
        .def_readonly("payload", &Entry::payload,
                      "The payload (bytes) of a sound entry when payloads were read, else None.")
        .def("__repr__", [](const Entry &e) {
            return py::str("<Entry number={} slot={} status={!r} time={} length={}>")
                .format(e.number, e.slot, e.status, e.time, e.length);
        });

    py::class_<EntryWalk>(m, "EntryWalk",
                          "The entries of a card, streamed in export order (or slot order).")
        .def("__iter__", [](EntryWalk &w) -> EntryWalk & { return w; })
        .def("__next__", &EntryWalk::next)
        .def("__length_hint__", &EntryWalk::rows)
        .def_property_readonly("rows", &EntryWalk::rows, "Entries (or slots) the walk gives.")
        .def_property_readonly("entry_capacity", &EntryWalk::entryCapacity,
                               "The largest payload an entry holds.")
        .def("close", &EntryWalk::close, "Ends the walk; the card is free for other operations.")
        .def("__enter__", [](EntryWalk &w) -> EntryWalk & { return w; })
        .def("__exit__", [](EntryWalk &w, py::args) { w.close(); });
}

}  // namespace flpy
