/*
 * Turns the read-out library's C structs into Python dicts, lists and strings that own their data.
 * The larger builders rest on the smaller ones: infoDict nests recordDict, which nests
 * geometryDict, and summaryDict ends with findingsList. Values the card does not tell become None,
 * and C flags become Python bools. The builders create Python objects, so their callers must hold
 * the GIL.
 */
#include "card_results.h"

#include "library_error.h"

namespace py = pybind11;

namespace flpy {

// Only FLR_NONE maps to None; a 0 is a real number and stays 0.
py::object knownNumber(uint64_t n) {
    return n == FLR_NONE ? py::object(py::none()) : py::object(py::int_(n));
}

const char *logStateName(flr_log_state state) {
    switch (state) {
        case FLR_LOG_CLOSED: return "closed";
        case FLR_LOG_NEVER_CLOSED: return "never_closed";
        // FLR_LOG_OPEN shares the return after the switch, so a value outside the enum also reads
        // as "open".
        case FLR_LOG_OPEN: break;
    }
    return "open";
}

const char *entryStatusText(flr_entry_status status) {
    switch (status) {
        case FLR_ENTRY_SOUND: return "sound";
        case FLR_ENTRY_CHECKSUM_ERROR: return "checksum error";
        case FLR_ENTRY_UNREADABLE: return "unreadable";
        case FLR_ENTRY_NEVER_WRITTEN: return "never written";
        case FLR_ENTRY_OTHER_LOG: return "other log";
        case FLR_ENTRY_NOT_READ: return "not read";
    }
    // Reached only by a status outside the listed ones, which is reported as "unreadable" and so
    // never as sound.
    return "unreadable";
}

// Each finding is copied field by field, so the dicts stay valid after a later operation changes
// the card's findings. Call it before that next operation, or the list describes the wrong one.
py::list findingsList(const flr_card *card) {
    py::list list;
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        py::dict d;
        d["code"] = f->name;
        d["label"] = f->label;
        d["text"] = f->text;
        d["subject"] = f->subject;
        d["count"] = f->count;
        d["first_entry"] = knownNumber(f->first_entry);
        d["last_entry"] = knownNumber(f->last_entry);
        d["first_slot"] = knownNumber(f->first_slot);
        d["last_slot"] = knownNumber(f->last_slot);
        d["values"] = py::make_tuple(f->value[0], f->value[1]);
        list.append(d);
    }
    return list;
}

py::dict geometryDict(const logDevInfo_s &ldi) {
    py::dict d;
// The macro makes the dict key from the field's own name, so renaming a struct field would also
// rename the key Python sees. It relies on the local names d and ldi.
#define FLPY_FIELD(name) d[#name] = py::int_(ldi.name)
    FLPY_FIELD(ds);
    FLPY_FIELD(bs);
    FLPY_FIELD(max_le_size);
    FLPY_FIELD(lh_startblock);
    FLPY_FIELD(lh_length);
    FLPY_FIELD(ah_startblock);
    FLPY_FIELD(ah_length);
    FLPY_FIELD(log_startblock);
    FLPY_FIELD(cur_le_pos);
    FLPY_FIELD(wrap_around_mode);
    FLPY_FIELD(blocks_total);
    FLPY_FIELD(remainder_bytes);
    FLPY_FIELD(le_total);
    FLPY_FIELD(lh_blocks);
    FLPY_FIELD(ah_blocks);
    FLPY_FIELD(offset_reserved);
    FLPY_FIELD(offset_nbytes);
    FLPY_FIELD(offset_timestamp);
    FLPY_FIELD(offset_CRC);
#undef FLPY_FIELD
    return d;
}

py::dict recordDict(const logBookHousekeeping_s &record) {
    py::dict d;
    d["magic_nr"] = py::int_(record.magic_nr);
    d["start_time"] = py::int_(record.start_time);
    d["end_time"] = py::int_(record.end_time);
    d["log_nr"] = py::int_(record.log_nr);
    d["opened"] = py::int_(record.opened);
    d["closed"] = py::int_(record.closed);
    d["first_block"] = py::int_(record.first_block);
    d["nr_entries"] = py::int_(record.nr_entries);
    d["ldi"] = geometryDict(record.ldi);
    return d;
}

// An rc of 1 still returns the numbers, with "damaged" true, so a reader must look at that key
// before relying on them; an rc of 0 gives false.
py::object flightHoursDict(const logFlightHours_s &hours, int rc) {
    if (rc == -1) return py::none();
    py::dict h;
    h["number1"] = py::int_(hours.number1);
    h["number2"] = py::int_(hours.number2);
    h["hours"] = py::float_(hours.number3);
    h["damaged"] = rc == 1;
    return h;
}

// Keys of a group that does not apply are left out, not set to None. The record and geometry need
// a formatted card, and the log and history keys need an FLR_OK status, so a reader checks
// "formatted" and "status" first.
py::dict infoDict(const flr_card_info &info) {
    py::dict d;
    d["status"] = statusKind(info.status);
    d["problem"] = info.problem != nullptr ? info.problem : "";
    d["device_size"] = info.device_size;
    d["formatted"] = info.formatted != 0;
    if (info.formatted != 0) {
        d["record"] = recordDict(info.record);
        d["stored_geometry"] = geometryDict(info.stored_geometry);
        d["geometry_derived"] = info.geometry_derived != 0;
    }
    if (info.status == FLR_OK) {
        d["state"] = logStateName(info.state);
        d["state_needs_scan"] = info.state_needs_scan != 0;
        d["closing_torn"] = info.closing_torn != 0;
        d["device_smaller"] = info.device_smaller != 0;
        d["geometry_bytes"] = info.geometry_bytes;
        d["slots_on_device"] = info.slots_on_device;
        d["slots_read"] = info.slots_read;
        d["earlier_entries_seen"] = info.earlier_entries_seen;
        d["history_present"] = info.history_present != 0;
        d["history_time"] = info.history_time;
        d["history_length"] = info.history_length;
        d["history_length_plausible"] = info.history_length_plausible != 0;
        d["history_checksum_ok"] = info.history_checksum_ok != 0;
    }
    return d;
}

// The numbers come from s, but the findings come from the card itself, so both must belong to the
// same operation.
py::dict summaryDict(flr_card *card, const flr_log_summary &s) {
    py::dict d;
    d["verdict"] = flr_verdict_text(s.verdict);
    d["sound"] = s.sound != 0;
    d["state"] = logStateName(s.state);
    d["closing_torn"] = s.closing_torn != 0;
    d["stored_count"] = knownNumber(s.stored_count);
    d["entries"] = s.entries;
    d["entries_in_log"] = s.entries_in_log;
    d["wrapped"] = s.wrapped != 0;
    d["entry_numbers_known"] = s.entry_numbers_known != 0;
    d["sound_entries"] = s.sound_entries;
    d["sound_bytes"] = s.sound_bytes;
    d["checksum_errors"] = s.checksum_errors;
    d["never_written"] = s.never_written;
    d["unreadable"] = s.unreadable;
    d["out_of_order"] = s.out_of_order;
    d["bad_entry_count"] = s.bad_entries;
    d["have_times"] = s.have_times != 0;
    // The three times depend on have_times, because a bare 0 could pass for a real timestamp.
    d["first_time"] = s.have_times ? py::object(py::int_(s.first_time)) : py::object(py::none());
    d["last_time"] = s.have_times ? py::object(py::int_(s.last_time)) : py::object(py::none());
    d["time_span"] = s.have_times ? py::object(py::int_(s.time_span)) : py::object(py::none());
    // Counts of slots the scan did not read are not known.
    const auto outside = [&s](uint64_t n) {
        return s.outside_counted ? py::object(py::int_(n)) : py::object(py::none());
    };
    // With outside_counted 0 these three are None whatever the struct holds; with it set, a 0
    // means that the scan looked and found none.
    d["older_entries"] = outside(s.older_entries);
    d["stray_entries"] = outside(s.stray_entries);
    d["damaged_outside"] = outside(s.damaged_outside);
    d["entries_beyond_area"] = s.entries_beyond_area;
    d["entries_beyond_device"] = s.entries_beyond_device;
    d["device_smaller"] = s.device_smaller != 0;
    d["clock"] = s.clock;
    d["findings"] = findingsList(card);
    return d;
}

}  // namespace flpy
