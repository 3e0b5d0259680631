/*
 * Turns one flr_entry into a row as separate strings, as CSV bytes or as a JSON object. All three
 * forms test FLR_NONE for the entry number and has_time for time, UTC time and length together,
 * and take the status word from entryStatusText(), so they must change together.
 */
#include "list_fields.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "words.h"

namespace flashlog::cli {

const char *entryStatusText(flr_entry_status s) {
    switch (s) {
        case FLR_ENTRY_SOUND: return "sound";
        case FLR_ENTRY_CHECKSUM_ERROR: return "checksum error";
        case FLR_ENTRY_UNREADABLE: return "unreadable";
        case FLR_ENTRY_NEVER_WRITTEN: return "never written";
        case FLR_ENTRY_OTHER_LOG: return "other log";
        case FLR_ENTRY_NOT_READ: return "not read";
    }
    // Reached only by a value outside the cases above.
    return "unreadable";
}

ListFields listFields(const flr_entry &e) {
    ListFields f;
    if (e.number != FLR_NONE) f.entry = std::to_string(e.number);
    f.slot = std::to_string(e.slot);
    // Time and length only where the checksum vouches for them.
    if (e.has_time) {
        f.time = std::to_string(e.time);
        f.timeUtc = fltool::isoTime(e.time);
        f.length = std::to_string(e.length);
    }
    f.status = entryStatusText(e.status);
    return f;
}

namespace {

template <class Number>
char *numberInto(char *out, Number n) {
    // A 64-bit number takes at most 20 characters, so 24 bytes always suffice; no NUL is added.
    return std::to_chars(out, out + 24, n).ptr;
}

}  // namespace

size_t csvRowInto(const flr_entry &e, char *out) {
    // No field needs CSV quoting: numbers, an ISO time (or "out of range") and a status word.
    char *p = out;
    // An absent value still gets its comma, which keeps the columns in place: slot 7 without
    // number or time, never written, gives ",7,,,,never written" and LF, 20 bytes.
    if (e.number != FLR_NONE) p = numberInto(p, e.number);
    *p++ = ',';
    p = numberInto(p, e.slot);
    *p++ = ',';
    if (e.has_time) p = numberInto(p, e.time);
    *p++ = ',';
    if (e.has_time) p += fltool::isoTimeInto(e.time, p);
    *p++ = ',';
    if (e.has_time) p = numberInto(p, e.length);
    *p++ = ',';
    const std::string_view status = entryStatusText(e.status);
    p = std::copy(status.begin(), status.end(), p);
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

nlohmann::ordered_json listRowJson(const flr_entry &e) {
    const nlohmann::json none(nullptr);
    // Keys print in the order assigned below; a plain nlohmann::json would sort them by name.
    nlohmann::ordered_json j;
    j["entry"] = e.number != FLR_NONE ? nlohmann::json(e.number) : none;
    j["slot"] = e.slot;
    j["time"] = e.has_time ? nlohmann::json(e.time) : none;
    j["time_utc"] = e.has_time ? nlohmann::json(fltool::isoTime(e.time)) : none;
    j["length"] = e.has_time ? nlohmann::json(e.length) : none;
    j["offset"] = none;
    j["run"] = none;
    j["status"] = entryStatusText(e.status);
    return j;
}

}  // namespace flashlog::cli
