/*
 * Runs the read-out library's operations on one open card and hands the results to Python as
 * dicts. Info, verify, index, export and salvage first build a CardUse, which refuses a busy or
 * closed card and ends a walk still open on it. They then read the card with the GIL released and
 * build the Python objects once it is held again. Library failures are thrown as LibraryError, and
 * verify, export and salvage attach the card's findings to theirs. The handle and its walk live in
 * a CardState, which Card also passes to the EntryWalk it creates.
 */
#include "card.h"

#include <vector>

#include <pybind11/stl.h>

#include "card_results.h"
#include "entry_walk.h"
#include "library_error.h"
#include "module_reports.h"
#include "writing.h"

namespace py = pybind11;

namespace flpy {

namespace {

// A failed operation's error, with the findings that say what the card holds instead.
[[noreturn]] void fail(flr_card *card, flr_status status, flr_error *error) {
    // Building the findings list creates Python objects, so this must run with the GIL held;
    // callers reach it after withoutGil has returned.
    LibraryError e = takeError(status, error);
    e.findings = findingsList(card);
    throw e;
}

void check(flr_status status, flr_error *error) {
    if (status != FLR_OK) throw takeError(status, error);
}

// The numbers go into a plain vector because verify calls this with the GIL released, when no
// Python list may be built. The captureless lambda converts to the library's callback pointer, and
// the vector reaches it through the context argument.
std::vector<uint64_t> badEntries(flr_card *card) {
    std::vector<uint64_t> numbers;
    flr_error *error = nullptr;
    const flr_status status = flr_card_bad_entries(
        card,
        [](void *context, uint64_t n) {
            static_cast<std::vector<uint64_t> *>(context)->push_back(n);
            return 0;
        },
        &numbers, &error);
    check(status, error);
    return numbers;
}

// Merges two listings into one: first the entries skipped singly, then the runs of them. Only a
// run's dict has a "count" key, so a reader must take a dict without it as one entry.
py::list skippedEntries(flr_card *card) {
    struct Skipped {
        uint64_t number;
        uint32_t slot;
        std::string reason;
    };
    std::vector<Skipped> skipped;
    flr_error *error = nullptr;
    check(flr_card_skipped(
              card,
              [](void *context, uint64_t number, uint32_t slot, const char *reason) {
                  // The reason is copied into a std::string here, so the dicts built after the
                  // call do not depend on the library's pointer.
                  static_cast<std::vector<Skipped> *>(context)->push_back({number, slot, reason});
                  return 0;
              },
              &skipped, &error),
          error);
    py::list list;
    for (const Skipped &s : skipped) {
        py::dict d;
        d["entry"] = knownNumber(s.number);
        d["slot"] = s.slot;
        d["reason"] = s.reason;
        list.append(d);
    }
    std::vector<flr_skipped_run> runs;
    std::vector<std::string> reasons;
    check(flr_card_skipped_runs(
              card,
              [](void *context, const flr_skipped_run *run) {
                  static_cast<std::vector<flr_skipped_run> *>(context)->push_back(*run);
                  return 0;
              },
              &runs, &error),
          error);
    for (const flr_skipped_run &r : runs) {
        py::dict d;
        d["entry"] = r.first_entry;
        d["count"] = r.count;
        // A run without slots gives None, so it cannot be mistaken for one that starts at slot 0.
        d["slot"] = r.has_slots ? py::object(py::int_(r.first_slot)) : py::object(py::none());
        d["reason"] = r.reason;
        list.append(d);
    }
    return list;
}

// The returned options point into outputPath and indexPath. The caller owns both strings and must
// keep them alive and unchanged until the library call is over. A destination without a path
// leaves the pointer as flr_export_options_init set it.
flr_export_options exportOptions(const Destination &output, const Destination &index,
                                 std::string &outputPath, std::string &indexPath) {
    flr_export_options o;
    flr_export_options_init(&o);
    o.fd = output.fd;
    if (output.path) {
        outputPath = checkedPath(*output.path);
        o.path = outputPath.c_str();
    }
    o.in_place = output.inPlace ? 1 : 0;
    o.index_fd = index.fd;
    if (index.path) {
        indexPath = checkedPath(*index.path);
        o.index_path = indexPath.c_str();
    }
    o.index_in_place = index.inPlace ? 1 : 0;
    return o;
}

py::object text(const char *s) {
    return s != nullptr ? py::object(py::str(s)) : py::object(py::none());
}

}  // namespace

// A failed open throws from the constructor, so Python gets no Card; the members built so far are
// destroyed, and CardState's destructor releases whatever the handle holds.
Card::Card(const std::string &device, uint32_t blockSize,
           const std::optional<std::string> &scratchDirectory, unsigned threads)
    : state_(std::make_shared<CardState>()), device_(checkedPath(device)) {
    flr_open_options options;
    flr_open_options_init(&options);
    options.block_size = blockSize;
    if (scratchDirectory) {
        scratchDirectory_ = checkedPath(*scratchDirectory);
        options.scratch_directory = scratchDirectory_.c_str();
    }
    options.threads = threads;
    flr_error *error = nullptr;
    flr_status status;
    {
        // The inner block ends before check, so the GIL is held again by the time an error is
        // taken and thrown.
        py::gil_scoped_release released;
        status = flr_card_open(device_.c_str(), &options, &state_->card, &error);
    }
    check(status, error);
}

// Takes a CardHold instead of a CardUse, because CardUse raises ValueError on a closed card, while
// a repeated close just runs release again on null pointers. The state is shared, so closing also
// ends a walk that an EntryWalk is still stepping through.
void Card::close() {
    CardHold hold(*state_);
    if (!hold.held()) throw std::runtime_error("the card is in use by another operation");
    state_->release();
}

py::dict Card::info() {
    CardUse use(*state_);
    flr_card_info info{};
    flr_error *error = nullptr;
    // Two results are in play: check throws if the read itself fails, while info.status describes
    // the card and travels in the dict, so a card with a problem still yields a dict.
    check(withoutGil([&] { return flr_card_info_read(use.card(), &info, &error); }), error);
    py::dict d = infoDict(info);
    d["findings"] = findingsList(use.card());
    // The key is set in any case and stays None unless the test below passes; the record is then
    // read by device path, not through the open handle.
    d["flight_hours"] = py::none();
    // The flight hours record, where the history header says one is there.
    if (info.status == FLR_OK && info.history_present && info.history_length == FL_FH_SIZE)
        d["flight_hours"] = readFlightHoursRecord(device_, info.record.ldi);
    return d;
}

py::dict Card::verify() {
    CardUse use(*state_);
    flr_log_summary summary{};
    flr_error *error = nullptr;
    flr_status status;
    std::vector<uint64_t> bad;
    // The bad entries are fetched in the same stretch without the GIL, and just after a successful
    // verify. If badEntries throws, unwinding takes the GIL back before the exception leaves
    // withoutGil.
    status = withoutGil([&] {
        const flr_status verified = flr_card_verify(use.card(), &summary, &error);
        if (verified == FLR_OK) bad = badEntries(use.card());
        return verified;
    });
    if (status != FLR_OK) fail(use.card(), status, error);
    py::dict d = summaryDict(use.card(), summary);
    d["bad_entries"] = bad;
    return d;
}

// The stream flag counts only with payloads: payloads false gives no reading flag whatever stream
// says. The CardUse ends an earlier walk before the new one is made, so a card has one walk at a
// time.
std::unique_ptr<EntryWalk> Card::entries(bool allSlots, bool payloads, bool stream) {
    CardUse use(*state_);
    const unsigned reading = !payloads ? 0u
                             : stream  ? unsigned{FLR_ENTRIES_STREAM}
                                       : unsigned{FLR_ENTRIES_PAYLOADS};
    return std::make_unique<EntryWalk>(
        state_, (allSlots ? unsigned{FLR_ENTRIES_ALL_SLOTS} : 0u) | reading);
}

py::dict Card::index(bool allSlots) {
    CardUse use(*state_);
    // The row count only sizes the reservations below; the "rows" value comes from what the loop
    // collected.
    const size_t rows = openWalk(*state_, allSlots ? unsigned{FLR_ENTRIES_ALL_SLOTS} : 0u).rows;
    // Columns of the listing; a value the card does not tell is masked.
    std::vector<uint64_t> number;
    std::vector<uint8_t> numberKnown;
    std::vector<uint32_t> slot;
    std::vector<int64_t> time;
    std::vector<uint8_t> timeKnown;
    std::vector<uint32_t> length;
    std::vector<uint8_t> status;
    flr_status result;
    flr_error *error = nullptr;
    {
        py::gil_scoped_release released;
        for (auto *column : {&numberKnown, &timeKnown, &status}) column->reserve(rows);
        number.reserve(rows);
        slot.reserve(rows);
        time.reserve(rows);
        length.reserve(rows);
        flr_entry e{};
        while ((result = flr_entries_next(state_->walk, &e, nullptr, 0, &error)) == FLR_OK) {
            // Each pass pushes one value to each of the seven columns, so index i means the same
            // entry in all of them. An unknown number is stored as 0 with its known flag 0, which
            // tells it from a real entry 0. Length has no flag of its own: it is 0 wherever
            // time_known is 0.
            number.push_back(e.number != FLR_NONE ? e.number : 0);
            numberKnown.push_back(e.number != FLR_NONE);
            slot.push_back(e.slot);
            time.push_back(e.has_time ? e.time : 0);
            timeKnown.push_back(e.has_time != 0);
            length.push_back(e.has_time ? e.length : 0);
            status.push_back(static_cast<uint8_t>(e.status));
        }
    }
    // The walk is closed before the result is judged, so an error does not leave it open.
    // FLR_NOT_AVAILABLE is the normal end of the listing; anything else that stopped the loop is
    // thrown.
    state_->endWalk();
    if (result != FLR_NOT_AVAILABLE) throw takeError(result, error);
    // Copies a column's raw memory in the machine's byte order. Three rows give 24 bytes for
    // "entry", 12 for "slot" and 3 for "status", so the reader must use the same item widths.
    const auto bytes = [](const auto &v) {
        return py::bytes(reinterpret_cast<const char *>(v.data()),
                         v.size() * sizeof(typename std::decay_t<decltype(v)>::value_type));
    };
    py::dict d;
    d["rows"] = number.size();
    d["entry"] = bytes(number);
    d["entry_known"] = bytes(numberKnown);
    d["slot"] = bytes(slot);
    d["time"] = bytes(time);
    d["time_known"] = bytes(timeKnown);
    d["length"] = bytes(length);
    d["status"] = bytes(status);
    d["findings"] = findingsList(use.card());
    return d;
}

py::dict Card::exportLog(const Destination &output, const Destination &index) {
    CardUse use(*state_);
    std::string outputPath, indexPath;
    const flr_export_options options = exportOptions(output, index, outputPath, indexPath);
    flr_export_result r{};
    flr_log_summary summary{};
    flr_error *error = nullptr;
    const flr_status status = withoutGil([&] {
        const flr_status exported = flr_card_export(use.card(), &options, &r, &error);
        if (exported == FLR_OK) {
            // The summary call has its own error pointer, so a failure there is thrown by check,
            // while the outer status and error speak for the export alone.
            flr_error *none = nullptr;
            check(flr_card_summary(use.card(), &summary, &none), none);
        }
        return exported;
    });
    if (status != FLR_OK) fail(use.card(), status, error);
    py::dict d = summaryDict(use.card(), summary);
    d["entries_written"] = r.entries_written;
    d["bytes_written"] = r.bytes_written;
    d["index_lines"] = r.index_lines;
    // Equal bounds, such as the zeros r starts with, give None; 4096 and 8192 give the tuple
    // (4096, 8192).
    d["doubtful_bytes"] = r.doubtful_to_byte > r.doubtful_from_byte
                              ? py::object(py::make_tuple(r.doubtful_from_byte, r.doubtful_to_byte))
                              : py::object(py::none());
    d["changed_since_scan"] = r.changed_since_scan;
    // Kept under its own key, since summaryDict has already stored the summary's verdict as
    // "verdict".
    d["export_verdict"] = flr_verdict_text(r.verdict);
    d["skipped"] = skippedEntries(use.card());
    return d;
}

py::dict Card::salvage(const std::optional<Destination> &output, const Destination &index) {
    CardUse use(*state_);
    std::string outputPath, indexPath;
    flr_export_options options{};
    // Without an output the library gets a null options pointer, and the index destination is then
    // ignored as well.
    if (output) options = exportOptions(*output, index, outputPath, indexPath);
    flr_salvage_result r{};
    flr_error *error = nullptr;
    const flr_status status = withoutGil(
        [&] { return flr_card_salvage(use.card(), output ? &options : nullptr, &r, &error); });
    if (status != FLR_OK) fail(use.card(), status, error);
    py::dict d;
    d["device_size"] = r.device_size;
    d["record_usable"] = r.record_usable != 0;
    d["record_problem"] = text(r.record_problem);
    // The names are indexed by the library's geometry source, so their order must follow that
    // enum; a value above FLR_GEOMETRY_PROBED falls back to "stored".
    static const char *const sources[] = {"stored", "named", "probed"};
    d["geometry_source"] = sources[r.source <= FLR_GEOMETRY_PROBED ? r.source : 0];
    d["geometry"] = geometryDict(r.geometry);
    d["slots_on_device"] = r.slots_on_device;
    d["runs_capped"] = r.runs_capped != 0;
    d["sound_entries"] = r.sound_entries;
    d["blank_slots"] = r.blank_slots;
    d["damaged_slots"] = r.damaged_slots;
    d["unreadable_slots"] = r.unreadable_slots;
    d["entries_written"] = r.entries_written;
    d["bytes_written"] = r.bytes_written;
    d["index_lines"] = r.index_lines;
    py::list runs;
    for (uint64_t i = 0; i < r.runs; ++i) {
        flr_salvage_run run{};
        check(flr_card_salvage_run(use.card(), i, &run, &error), error);
        py::dict rd;
        rd["first_slot"] = run.first_slot;
        rd["last_slot"] = run.last_slot;
        rd["entries"] = run.entries;
        rd["bytes"] = run.bytes;
        rd["first_time"] = run.first_time;
        rd["last_time"] = run.last_time;
        rd["current"] = run.current != 0;
        rd["first_entry"] = knownNumber(run.first_entry);
        runs.append(rd);
    }
    d["runs"] = runs;
    // The array size and the limit passed to the call must change together; the n slots it reports
    // become a Python list.
    uint32_t slots[10];
    const size_t n = flr_card_salvage_damaged_slots(use.card(), slots, 10);
    d["first_damaged_slots"] = std::vector<uint32_t>(slots, slots + n);
    d["findings"] = findingsList(use.card());
    return d;
}

void bindCard(py::module_ &m) {
    py::class_<Destination>(m, "Destination")
        .def(py::init([](std::optional<std::string> path, int fd, bool inPlace) {
                 return Destination{std::move(path), fd, inPlace};
             }),
             py::arg("path") = py::none(), py::arg("fd") = -1, py::arg("in_place") = false);

    // The default of 0 for block_size and threads goes to the library unchanged. For salvage,
    // output has no default, so a caller who wants no copy must pass None explicitly. The method
    // is bound as "export" because that word is reserved in C++.
    py::class_<Card>(m, "Card", "A card opened read-only by the read-out library.")
        .def(py::init<const std::string &, uint32_t, const std::optional<std::string> &,
                      unsigned>(),
             py::arg("device"), py::arg("block_size") = 0,
             py::arg("scratch_directory") = py::none(), py::arg("threads") = 0)
        .def_property_readonly("device", &Card::device)
        .def_property_readonly("closed", &Card::closed)
        .def("close", &Card::close)
        .def("info", &Card::info)
        .def("verify", &Card::verify)
        .def("entries", &Card::entries, py::arg("all_slots") = false, py::arg("payloads") = true,
             py::arg("stream") = true)
        .def("index", &Card::index, py::arg("all_slots") = false)
        .def("export", &Card::exportLog, py::arg("output"), py::arg("index"))
        .def("salvage", &Card::salvage, py::arg("output"), py::arg("index"));
}

}  // namespace flpy
