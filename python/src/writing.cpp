/*
 * Gives Python the operations that write to a card: formatting, recording a log and storing the
 * flight hours, along with reading those hours. The writers take a DeviceLock first and reach the
 * module through callModule, one call at a time without the GIL. Recording and storing hours also
 * pass checkForWriting, whose record supplies the geometry for the module calls after it. A
 * Recorder keeps its lock from construction until close().
 */
#include "writing.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include <flash_logger/readout.h>

#include "card_results.h"
#include "card_state.h"
#include "device_lock.h"
#include "library_error.h"
#include "module_reports.h"

namespace py = pybind11;

namespace flpy {

namespace {

// A module call's failure, as the exception of its errno's kind.
[[noreturn]] void moduleFailed(const std::string &what, int errorNumber) {
    // Must run on the thread that made the failed call and before the next callModule, which
    // clears the reported text.
    throw LibraryError("module", errorNumber, moduleFailure(what, errorNumber));
}

// The record of a card held for writing, checked: a write goes only through a geometry the
// read-out can vouch for.
struct CheckedRecord {
    flr_card_info info{};
    // Stays zeroed unless a recording was asked for and the card is writable.
    flr_recording_check way{};
};

// Opens the card through the read-out library and returns its record, or throws if the card cannot
// be read or must not be written. The caller must already hold the DeviceLock, and the card handle
// is closed again on return, so only that lock protects the result afterwards.
CheckedRecord checkForWriting(const std::string &device, bool recording) {
    flr_open_options options;
    flr_open_options_init(&options);
    options.lock_held_by_caller = 1;  // our exclusive hold would refuse the shared lock
    std::unique_ptr<flr_card, decltype(&flr_card_close)> card(nullptr, flr_card_close);
    CheckedRecord r;
    flr_write_check check{};
    flr_error *error = nullptr;
    flr_status status;
    {
        py::gil_scoped_release released;
        flr_card *opened = nullptr;
        status = flr_card_open(device.c_str(), &options, &opened, &error);
        // Handed over even before the status is looked at, so the throws below close the card too.
        card.reset(opened);
        if (status == FLR_OK) status = flr_card_write_check(card.get(), &r.info, &check, &error);
        // The recording check is skipped for an unwritable card, since the refusal below ends the
        // matter.
        if (status == FLR_OK && check.writable && recording)
            status = flr_card_recording_check(card.get(), &r.way, &error);
    }
    if (status != FLR_OK) throw takeError(status, error);
    if (!check.writable)
        throw LibraryError("unusable_geometry", 0,
                           "refusing to write to " + device + ": " + check.problem +
                               "; it is unchanged");
    return r;
}

// 1 gives "1 entry"; 0 and 3 give "0 entries" and "3 entries".
std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why a new recording would write over a flight, or "" where it writes over none.
std::string flightInTheWay(const std::string &device, const CheckedRecord &r) {
    const std::string unchanged = "; " + device + " is unchanged";
    // A log that is not closed gets no refusal, because the Recorder resumes it instead of
    // starting over it.
    if (r.info.state != FLR_LOG_CLOSED) return "";
    // A closed log with count 0 may be replaced only if nothing follows it. With a stored count of
    // 0 and 3 entries found after it, the recording is refused and the message names the 3.
    if (r.info.record.nr_entries == 0) {
        if (r.way.entries_after_count == 0) return "";
        return "refusing to record over the closed log on " + device +
               ": its stored count 0 is contradicted by " +
               counted(r.way.entries_after_count, "entry", "entries") +
               " that follow it; overwrite=True starts a new log over them" + unchanged;
    }
    return "refusing to record over the closed log of " +
           counted(r.info.record.nr_entries, "entry", "entries") + " on " + device +
           ": overwrite=True starts a new log over it" + unchanged;
}

// What a new record would hide: the log on the card, told as a warning (its entries stay on
// the card, where a salvage finds them).
void warnOfTheLogFormattingHides(const std::string &device) {
    flr_open_options options;
    flr_open_options_init(&options);
    options.lock_held_by_caller = 1;
    flr_card *card = nullptr;
    flr_card_info info{};
    const flr_status status = withoutGil([&] {
        const flr_status opened = flr_card_open(device.c_str(), &options, &card, nullptr);
        return opened == FLR_OK ? flr_card_record_read(card, &info, nullptr) : opened;
    });
    flr_card_close(card);
    // The warning is a courtesy: if the card cannot be opened or its record cannot be read,
    // nothing is said and the formatting goes ahead.
    if (status != FLR_OK || info.status != FLR_OK || info.state == FLR_LOG_OPEN) return;
    const std::string log = info.state == FLR_LOG_CLOSED
                                ? "the closed log of " +
                                      counted(info.record.nr_entries, "entry", "entries")
                                : "a log that was never closed";
    // The GIL is held again here, as the logger needs.
    reportLogger().attr("warning")(
        "formatting %s hides %s; its entries stay on the card, where a salvage finds them",
        device, log);
}

// The order matters: the lock comes first so that no other writer can change the card, and the old
// log is looked up before the format call replaces its record. There is no checkForWriting, since
// the sizes come from the caller and not from a record on the card.
void formatCard(const std::string &path, uint64_t diskSize, uint32_t blockSize) {
    const std::string device = checkedPath(path);
    DeviceLock held(device);
    warnOfTheLogFormattingHides(device);
    const ModuleResult r =
        callModule([&] { return formatFlashLogger(device.c_str(), diskSize, blockSize); });
    if (r.rc != 0) moduleFailed("formatting " + device + " failed", r.errorNumber);
}

// A recording: the card held exclusively from the opening of the log to its closing.
class Recorder {
public:
    // Opens the log in one of two ways. A log that is not closed is resumed unless overwrite is
    // set; otherwise a new one is started and numbering begins at 0. If any step throws, the lock_
    // member already built is destroyed and the card is released.
    Recorder(const std::string &path, bool overwrite)
        : device_(checkedPath(path)), lock_(std::make_unique<DeviceLock>(device_)) {
        const CheckedRecord r = checkForWriting(device_, true);
        if (!overwrite) {
            const std::string why = flightInTheWay(device_, r);
            if (!why.empty()) throw LibraryError("log_in_the_way", 0, why);
        }
        // A copy of the checked record, which the opening call receives by pointer; later writes
        // use its geometry.
        record_ = r.info.record;
        newLogAfterDoubt_ = r.way.resume_new_log_after_doubt != 0;
        const bool resume = r.info.state != FLR_LOG_CLOSED && !overwrite;
        const ModuleResult opened = callModule([&] {
            return resume ? resumeFlashLogger(device_.c_str(), &record_, &first_)
                          : initFlashLogger(device_.c_str(), &record_);
        });
        if (opened.rc != 0)
            moduleFailed(std::string(resume ? "resuming" : "opening") + " the log on " + device_ +
                             " failed",
                         opened.errorNumber);
        // Resuming a log that holds no entries yet leaves first_ at 0 and does not count as
        // continuing.
        continued_ = resume && first_ != 0;
    }

    void write(const py::object &data) {
        if (!lock_) throw py::value_error("write to a closed recorder");
        // One contiguous run of bytes (bytes, bytearray, a contiguous memoryview): BufferError
        // for a strided view, TypeError for an object that is no buffer.
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        // Holds the buffer until the write is over: the GIL is released meanwhile, and an exported
        // bytearray cannot be resized by another thread. It is released with the GIL held again.
        const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> held(&view,
                                                                           PyBuffer_Release);
        const uint64_t bytes = static_cast<uint64_t>(view.len);
        // Checked in 64 bits, before the length is narrowed to 32 for the module.
        if (bytes > record_.ldi.max_le_size)
            throw py::value_error("an entry of " + std::to_string(bytes) +
                                  " bytes does not fit: an entry of " + device_ + " holds " +
                                  std::to_string(record_.ldi.max_le_size));
        // Numbers run on from the resumed log: with first_ 120 and two entries written, the next
        // is 122.
        const uint32_t number = first_ + count_;
        const ModuleResult r = callModule([&] {
            return writeLogEntry(device_.c_str(), &record_.ldi, number,
                                 static_cast<uint32_t>(bytes), view.buf);
        });
        if (r.rc != 0)
            moduleFailed("writing entry " + std::to_string(number) + " on " + device_ + " failed",
                         r.errorNumber);
        // Counted only after success, so the next write after a failed one uses the same number.
        ++count_;
    }

    // Closes the log with its count; the log's entries (those before this recording too).
    uint64_t close() {
        // A repeated close returns the same total without touching the card.
        if (!lock_) return uint64_t{first_} + count_;
        // Widened before adding, so the sum cannot wrap at 32 bits. A log resumed at 120 with 3
        // new entries gives 123.
        const uint64_t total = uint64_t{first_} + count_;
        const ModuleResult r = callModule([&] {
            return shutdownFlashLogger(device_.c_str(), &record_.ldi, static_cast<int>(total));
        });
        // Released before the result is examined, so the recorder is closed and the card free even
        // when the shutdown failed.
        lock_.reset();
        if (r.rc != 0) moduleFailed("closing the log on " + device_ + " failed", r.errorNumber);
        return total;
    }

    uint32_t firstEntry() const { return first_; }
    // Counts this recorder's entries only, not those of a log it resumed.
    uint32_t written() const { return count_; }
    uint32_t capacity() const { return record_.ldi.max_le_size; }
    bool continued() const { return continued_; }
    bool newLogAfterDoubt() const { return newLogAfterDoubt_; }
    bool closed() const { return !lock_; }
    const std::string &device() const { return device_; }

private:
    std::string device_;
    // Doubles as the open flag: null means closed. It is declared after device_ because members
    // are initialised in that order and the lock needs the path. Destroying an unclosed Recorder
    // releases the card but does not call shutdownFlashLogger.
    std::unique_ptr<DeviceLock> lock_;
    logBookHousekeeping_s record_{};
    // The number the first entry written here gets: 0 for a new log, set by resumeFlashLogger for
    // a resumed one.
    uint32_t first_ = 0;
    uint32_t count_ = 0;
    bool continued_ = false;
    bool newLogAfterDoubt_ = false;
};

// The flight hours record, or None where there is none.
py::object readFlightHours(const std::string &path) {
    const std::string device = checkedPath(path);
    flr_card *card = nullptr;
    flr_card_info info{};
    flr_write_check check{};
    flr_error *error = nullptr;
    flr_status status;
    {
        py::gil_scoped_release released;
        // The card's shared lock keeps writers away while the record is read.
        status = flr_card_open(device.c_str(), nullptr, &card, &error);
        // Called for the geometry in info; check.writable is not consulted, as nothing is written.
        if (status == FLR_OK) status = flr_card_write_check(card, &info, &check, &error);
    }
    // Keeps the card open, and with it the shared lock, until the record below has been read; it
    // also closes it when the status throws.
    std::unique_ptr<flr_card, decltype(&flr_card_close)> held(card, flr_card_close);
    if (status != FLR_OK) throw takeError(status, error);
    return readFlightHoursRecord(device, info.record.ldi);
}

void writeFlightHours(const std::string &path, double hours, std::optional<int32_t> number1,
                      std::optional<int32_t> number2) {
    // Refuses NaN, infinities and negative values before the card is locked.
    if (!std::isfinite(hours) || hours < 0)
        throw py::value_error("hours must be a finite number of 0 or more");
    const std::string device = checkedPath(path);
    DeviceLock held(device);
    // No recording check is needed, as the log itself is left alone.
    const CheckedRecord r = checkForWriting(device, false);
    const logDevInfo_s ldi = r.info.record.ldi;
    logFlightHours_s fh{};
    // The two numbers are the operator's: a sound old record keeps those not given.
    if (!number1 || !number2) {
        logFlightHours_s old{};
        const ModuleResult read =
            callModule([&] { return logReadFlightHours(device.c_str(), &ldi, &old); });
        // With 7 and 9 stored and only number1=5 given, 5 and 9 are written. If the old record
        // cannot be read, a number not given is written as 0.
        if (read.rc == 0) {
            fh.number1 = old.number1;
            fh.number2 = old.number2;
        }
    }
    if (number1) fh.number1 = *number1;
    if (number2) fh.number2 = *number2;
    fh.number3 = hours;
    const ModuleResult w =
        callModule([&] { return logWriteFlightHours(device.c_str(), &ldi, &fh); });
    if (w.rc != 0)
        moduleFailed("writing the flight hours to " + device + " failed", w.errorNumber);
}

}  // namespace

// Takes no lock of its own, so the caller must keep the card held. A failed read does not throw
// here: its return code goes to flightHoursDict along with the zeroed or partly filled struct.
py::object readFlightHoursRecord(const std::string &device, const logDevInfo_s &ldi) {
    logFlightHours_s hours{};
    const ModuleResult r =
        callModule([&] { return logReadFlightHours(device.c_str(), &ldi, &hours); });
    return flightHoursDict(hours, r.rc);
}

void bindWriting(py::module_ &m) {
    m.def("format_card", &formatCard, py::arg("device"), py::arg("disk_size"),
          py::arg("block_size"));
    m.def("read_flight_hours", &readFlightHours, py::arg("device"));
    // An argument left at None arrives as an empty optional, which is how a number not given
    // differs from a 0.
    m.def("write_flight_hours", &writeFlightHours, py::arg("device"), py::arg("hours"),
          py::arg("number1") = py::none(), py::arg("number2") = py::none());
    py::class_<Recorder>(m, "Recorder")
        .def(py::init<const std::string &, bool>(), py::arg("device"),
             py::arg("overwrite") = false)
        .def("write", &Recorder::write, py::arg("data"))
        .def("close", &Recorder::close)
        .def_property_readonly("first_entry", &Recorder::firstEntry)
        .def_property_readonly("written", &Recorder::written)
        .def_property_readonly("capacity", &Recorder::capacity)
        .def_property_readonly("continued", &Recorder::continued)
        .def_property_readonly("new_log_after_doubt", &Recorder::newLogAfterDoubt)
        .def_property_readonly("closed", &Recorder::closed)
        .def_property_readonly("device", &Recorder::device);
}

}  // namespace flpy
