/*
 * Turns the results of a scan, a salvage or a look at the card into a list of coded findings with
 * ready-made sentences. Each function that adds findings starts from zeroed figures, fills in the
 * ones its code uses and hands them to Findings::add, which looks the code up in kTable and has
 * that row write the text. What a value[] slot or count means is agreed only between the place
 * that fills it and the row that reads it, so the two must change together. The order of the calls
 * is the order of the report. Only the refusal path opens the device itself; the others work on
 * facts already gathered.
 */
#include "findings.h"

#include <fcntl.h>

#include "device_file.h"
#include "geometry_check.h"
#include "geometry_probe.h"
#include "words.h"

namespace flashlog {

namespace {

using fltool::counted;

std::string num(uint64_t n) { return std::to_string(n); }

// Gives both forms because isoTime can answer "out of range", and the raw number then still shows
// what was stored.
std::string timeText(int64_t t) { return fltool::isoTime(t) + " (" + std::to_string(t) + ")"; }

// OUTFILE goes into the text literally, as a placeholder for the reader to replace.
std::string salvageCommand(const std::string &device) {
    return "flashlog export " + device + " OUTFILE --salvage";
}

// "entries 18-49 (slots 18-49)", "entry 18 (slot 18)"; a run of slots that passes the end of
// the log area (last_slot < first_slot) as "slots 4-7, 0-3", `lastSlotOfArea` being 7.
std::string entriesAndSlots(const flr_finding &f, uint64_t lastSlotOfArea) {
    // A single entry is recognised by its entry numbers alone, so a caller must fill both ends;
    // the last slot is not looked at here.
    if (f.first_entry == f.last_entry)
        return "entry " + num(f.first_entry) + " (slot " + num(f.first_slot) + ")";
    // A range whose ends are equal shrinks to one number, which matters for the two halves of a
    // wrapped run: slots 7 to 0 of an eight-slot area read "7, 0".
    const auto range = [](uint64_t a, uint64_t b) { return a == b ? num(a) : num(a) + "-" + num(b); };
    // A last slot below the first means the run passed the end of the ring. With first 6, last 1
    // and lastSlotOfArea 7 this gives "6-7, 0-1".
    const std::string slots = f.last_slot >= f.first_slot
                                  ? range(f.first_slot, f.last_slot)
                                  : range(f.first_slot, lastSlotOfArea) + ", " + range(0, f.last_slot);
    return "entries " + num(f.first_entry) + "-" + num(f.last_entry) + " (slots " + slots + ")";
}

// "40 entries of the stored count lie"
std::string lie(uint64_t n) {
    return counted(n, "entry", "entries") + " of the stored count" + (n == 1 ? " lies" : " lie");
}

// Holds references only, so it is good for the one call of a row's text function and must not be
// kept.
struct Words {
    const flr_finding &f;
    const std::string &subject;
    const std::string &device;
};

// One line of the table. The name and label are string literals, so pointers to them stay valid
// for the whole run of the program.
struct Row {
    flr_finding_code code;
    const char *name;
    const char *label;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must
    // return exactly std::string. Those that return a bare literal therefore spell out the return
    // type; without it they would return const char * and not convert.
    std::string (*text)(const Words &w);
};

// The table: every finding's identifier, label and words. value[], count and the entry and slot
// numbers are the figures readout.h names for each code.
const Row kTable[] = {
    {FLR_FINDING_NOT_FORMATTED, "not_formatted", "error",
     [](const Words &w) { return w.subject; }},
    {FLR_FINDING_UNUSABLE_GEOMETRY, "unusable_geometry", "warning",
     [](const Words &w) { return w.subject; }},
    {FLR_FINDING_SALVAGE_POSSIBLE, "salvage_possible", "warning",
     [](const Words &w) { return "flashlog export " + w.device + " OUTFILE --salvage recovers the entries on it"; }},
    {FLR_FINDING_DEVICE_SMALLER, "device_smaller_than_geometry", "warning",
     [](const Words &w) {
         // value[0] is the device's size and value[1] the size the geometry needs, as
         // addDeviceFindings fills them.
         return "the device holds " + std::to_string(w.f.value[0]) + " bytes, fewer than the " +
                std::to_string(w.f.value[1]) + " its geometry claims";
     }},
    {FLR_FINDING_CLOSING_TORN, "closing_torn", "warning",
     [](const Words &) -> std::string {
         return "the record says closed but holds the open-log entry count 0xFFFFFFFF: the "
                "closing write may have been torn by a power loss";
     }},
    {FLR_FINDING_GEOMETRY_DIFFERS, "geometry_differs", "warning",
     [](const Words &w) {
         // The subject carries the name of the field here; value[0] is the stored figure and
         // value[1] the derived one.
         return geometryDifferenceText({w.subject.c_str(), w.f.value[0], w.f.value[1]});
     }},
    {FLR_FINDING_HISTORY_LENGTH, "history_length", "warning",
     [](const Words &) -> std::string {
         return "the aircraft history length does not fit its region";
     }},
    {FLR_FINDING_HISTORY_CHECKSUM, "history_checksum", "warning",
     [](const Words &) -> std::string {
         return "the aircraft history checksum differs: the record is damaged";
     }},
    {FLR_FINDING_EARLIER_ENTRIES_SEEN, "earlier_entries_seen", "warning",
     [](const Words &w) {
         // value[0] the slots read; count the earlier logs' entries among them.
         const std::string where = w.f.value[0] == 1 ? "the one slot read"
                                                     : num(w.f.count) + " of the " +
                                                           std::to_string(w.f.value[0]) + " slots read";
         // With value[0] 8 and count 3 the place reads "seen in 3 of the 8 slots read"; with a
         // single slot read the count is left out, since it could only be that slot.
         return "sound entries of earlier logs remain on the card (seen in " + where +
                "); flashlog verify counts them, " + salvageCommand(w.device) + " recovers them";
     }},
    {FLR_FINDING_ENTRY_NUMBERS_FROM_OLDEST, "entry_numbers_from_oldest", "note",
     [](const Words &) -> std::string {
         return "the ring wrapped and the log was never closed, so entry numbers count from "
                "the oldest surviving entry";
     }},
    {FLR_FINDING_BEYOND_AREA, "entries_beyond_area", "note",
     [](const Words &w) {
         return lie(w.f.count) + " beyond the log area, which is not a ring (wrap-around disabled)";
     }},
    {FLR_FINDING_BEYOND_DEVICE, "entries_beyond_device", "note",
     [](const Words &w) { return lie(w.f.count) + " in slots beyond the end of the device"; }},
    {FLR_FINDING_DAMAGED_NEWEST, "damaged_newest", "newest entry",
     [](const Words &w) {
         return "damaged (slot " + num(w.f.first_slot) + "), probably torn by the power loss";
     }},
    {FLR_FINDING_ORDER_UNDECIDABLE, "order_undecidable", "ambiguous",
     [](const Words &w) { return w.subject; }},
    {FLR_FINDING_DOUBTFUL_END, "doubtful_end", "doubtful",
     [](const Words &w) {
         // value[0]: the last slot of the log area, for a part that passes its end.
         return entriesAndSlots(w.f, static_cast<uint64_t>(w.f.value[0])) +
                " may belong to an earlier log: " + w.subject;
     }},
    {FLR_FINDING_STRAY_ENTRIES, "stray_entries", "stray entries",
     [](const Words &w) {
         return num(w.f.count) +
                " sound entries stamped after the log's start lie outside it and were left out "
                "(a clock set back, or an earlier log's clock ahead)";
     }},
    {FLR_FINDING_OUTSIDE_LOG, "outside_log", "outside the log",
     [](const Words &w) {
         // One of the two figures may be zero: the finding is added as soon as either an older
         // entry or a damaged slot lies outside the log.
         return counted(static_cast<uint64_t>(w.f.value[0]), "entry", "entries") +
                " of an earlier log, " +
                counted(static_cast<uint64_t>(w.f.value[1]), "damaged slot", "damaged slots");
     }},
    {FLR_FINDING_EARLIER_ENTRIES, "earlier_entries", "note",
     [](const Words &w) {
         // value[0] 0: counted over the whole area; 1: seen in the slot after a closed log.
         if (w.f.value[0] != 0)
             return "sound entries of earlier logs remain on the card (seen in the slot after "
                    "the log); flashlog verify counts them, " +
                    salvageCommand(w.device) + " recovers them";
         // Reached with value[0] left at zero, when the whole area was counted, so this form can
         // give a number where the one above cannot.
         return counted(w.f.count, "sound entry", "sound entries") +
                " of earlier logs remain on the card; " + salvageCommand(w.device) +
                " recovers them";
     }},
    {FLR_FINDING_COUNT_CONTRADICTED, "count_contradicted", "warning",
     [](const Words &w) {
         // The slots of this run are filled as first + count - 1 and so never fall below the
         // first; the wrapped form is not used, and last_slot merely fills the argument for the
         // end of the area.
         return "the stored count " + std::to_string(w.f.value[0]) + " is contradicted by " +
                num(w.f.count) +
                (w.f.count == 1 ? " entry that follows it: " : " entries that follow it: ") +
                entriesAndSlots(w.f, w.f.last_slot) + ", stamped inside the log's own span; " +
                salvageCommand(w.device) + " recovers them";
     }},
    {FLR_FINDING_START_AFTER_FIRST_ENTRY, "start_after_first_entry", "warning",
     [](const Words &w) {
         return "the record's start time " + timeText(w.f.value[0]) +
                " is after the first entry's time " + timeText(w.f.value[1]);
     }},
    {FLR_FINDING_END_BEFORE_LAST_ENTRY, "end_before_last_entry", "warning",
     [](const Words &w) {
         return "the record's end time " + timeText(w.f.value[0]) +
                " is before the last entry's time " + timeText(w.f.value[1]);
     }},
    {FLR_FINDING_START_BEFORE_1970, "start_before_1970", "warning",
     [](const Words &w) {
         // value[1] is not used by this text.
         return "the record's start time " + timeText(w.f.value[0]) +
                " is before 1970, which no recorder's clock gives";
     }},
    {FLR_FINDING_START_AFTER_CLOCK, "start_after_clock", "warning",
     [](const Words &w) {
         std::string text = "the record's start time " + timeText(w.f.value[0]) +
                            " is later than this computer's clock, " + timeText(w.f.value[1]);
         // count holds the entries stamped before the start time. Where there are none, the
         // sentence ends after the clock's time.
         if (w.f.count > 0)
             text += ": the " + counted(w.f.count, "entry", "entries") +
                     " stamped before it may be this log's";
         return text;
     }},
    {FLR_FINDING_RUNS_CAPPED, "runs_capped", "note",
     [](const Words &w) {
         return "more than " + std::to_string(w.f.value[0]) +
                " runs: the later entries joined the last run in slot order";
     }},
    {FLR_FINDING_NOT_READ, "not_read", "not read",
     [](const Words &w) {
         // value[0] counts the unread slots of the whole area, while count covers only those that
         // hold entries of the current log. Hence the two forms below.
         const std::string slots =
             counted(static_cast<uint64_t>(w.f.value[0]), "slot", "slots") + " of the log area";
         // No entry of the log is known to be affected, so the text points to value[1], the first
         // unread slot. A salvage takes this form too, as it leaves count at zero.
         if (w.f.count == 0)
             return slots + " from slot " + std::to_string(w.f.value[1]) +
                    ": the image's map marks " + (w.f.value[0] == 1 ? "it" : "them") +
                    " as not copied from the card";
         // With 2 entries hit from entry 18 in slot 18 and 5 unread slots, this reads "2 entries
         // of this log, from entry 18 (slot 18)" and ends with the 5 slots of the log area in all.
         return counted(w.f.count, "entry", "entries") + " of this log, from entry " +
                num(w.f.first_entry) + " (slot " + num(w.f.first_slot) +
                "): the image's map marks " + (w.f.count == 1 ? "its slot" : "their slots") +
                " as not copied from the card (" + slots + " in all)";
     }},
    {FLR_FINDING_END_NOT_READ, "end_not_read", "warning",
     [](const Words &w) {
         // value[0] is 1 for a closed log, whose stored count gives an end that unread entries
         // might contradict. For any other state it is 0, and the end itself is unknown.
         if (w.f.value[0] != 0)
             return "slot " + num(w.f.first_slot) +
                    ", after the entries of the stored count, was not read: entries that "
                    "continue the count would not be seen";
         return "the end of the log is unknown: it may go on in slot " + num(w.f.first_slot) +
                ", which was not read";
     }},
};

// Searches by code rather than by position, so the order of the rows is free. A code without a row
// gives null, which each caller has to handle.
const Row *rowOf(flr_finding_code code) {
    for (const Row &r : kTable)
        if (r.code == code) return &r;
    return nullptr;
}

// Value-initialised so that figures a caller does not set are zero. Several rows rely on this: a
// count of 0 or a value[0] of 0 selects one of their wordings.
flr_finding figures() {
    flr_finding f{};
    return f;
}

}  // namespace

// An unknown code gives an empty string rather than null, so the result can be printed without a
// check.
const char *findingName(flr_finding_code code) {
    const Row *r = rowOf(code);
    return r != nullptr ? r->name : "";
}

const char *findingLabel(flr_finding_code code) {
    const Row *r = rowOf(code);
    return r != nullptr ? r->label : "";
}

// Takes the figures by value because the code is written into them. A code without a row in the
// table adds nothing.
void Findings::add(flr_finding_code code, flr_finding f, const std::string &subject,
                   const std::string &device) {
    const Row *row = rowOf(code);
    if (row == nullptr) return;
    // Each item has its own heap block because the finding points into the item's strings. Were
    // the items stored in the vector directly, its growth would move them, and a short string kept
    // inside the string object would leave its pointer dangling.
    auto item = std::make_unique<Item>();
    item->subject = subject;
    f.code = code;
    // The text is made from the item's own copy of the subject, and before the pointers below are
    // taken, since changing a string afterwards could invalidate them.
    item->text = row->text(Words{f, item->subject, device});
    // Must come before the name, label, text and subject are set: it overwrites the whole struct,
    // pointers included.
    item->finding = f;
    item->finding.name = row->name;
    item->finding.label = row->label;
    item->finding.text = item->text.c_str();
    item->finding.subject = item->subject.c_str();
    items_.push_back(std::move(item));
}

void addDeviceFindings(Findings &out, const DeviceFacts &facts, const std::string &device) {
    // The facts compared here mean something only with a usable record; other states are told by
    // addRefusalFindings.
    if (facts.status != ReadStatus::Ok) return;
    if (facts.deviceSmaller) {
        flr_finding f = figures();
        f.value[0] = static_cast<int64_t>(facts.deviceSize);
        f.value[1] = static_cast<int64_t>(facts.geometryBytes);
        out.add(FLR_FINDING_DEVICE_SMALLER, f, "", device);
    }
    if (facts.closingTorn) out.add(FLR_FINDING_CLOSING_TORN, figures(), "", device);
    addGeometryFindings(out, facts.geometryDifferences, device);
}

void addGeometryFindings(Findings &out, const std::vector<fl::GeometryDifference> &differences,
                         const std::string &device) {
    // One per field: the slots were read by the derived value, not the stored one.
    for (const auto &d : differences) {
        // Stored first, derived second, the order the row's text expects.
        flr_finding f = figures();
        f.value[0] = d.stored;
        f.value[1] = d.derived;
        out.add(FLR_FINDING_GEOMETRY_DIFFERS, f, d.field, device);
    }
}

void addSalvageFindings(Findings &out, const SalvageResult &r, const std::string &device) {
    addGeometryFindings(out, r.geometryDifferences, device);
    // The guard is needed for more than brevity: front() on an empty list of ranges is undefined.
    if (!r.holes.empty()) {
        flr_finding f = figures();
        f.value[0] = static_cast<int64_t>(r.holes.count());
        f.value[1] = r.holes.ranges().front().first;
        // With no entry to name, both slot fields point to the first unread slot. count stays
        // zero, which selects the wording by slots.
        f.first_slot = f.last_slot = static_cast<uint64_t>(f.value[1]);
        out.add(FLR_FINDING_NOT_READ, f, "", device);
    }
    if (r.runsCapped) {
        flr_finding f = figures();
        // The figure is the limit itself, not the number of runs that would have been found.
        f.value[0] = static_cast<int64_t>(kMaxRuns);
        out.add(FLR_FINDING_RUNS_CAPPED, f, "", device);
    }
}

// Adds the reason first and the hint on salvage after it. Any status other than the two handled
// here adds nothing, so the function can be called without checking the status.
void addRefusalFindings(Findings &out, const DeviceFacts &facts, const std::string &device) {
    if (facts.status == ReadStatus::NotFormatted)
        out.add(FLR_FINDING_NOT_FORMATTED, figures(), facts.problem, device);
    else if (facts.status == ReadStatus::UnusableGeometry)
        out.add(FLR_FINDING_UNUSABLE_GEOMETRY, figures(), facts.problem, device);
    else
        return;
    // A card that never held a log (every probed slot blank) gets no word of salvage.
    bool entriesFound = facts.status == ReadStatus::UnusableGeometry;
    // An unusable geometry is taken as a sign of entries without looking further; only an
    // unformatted card is probed.
    if (!entriesFound) {
        fl::DeviceFile dev = fl::DeviceFile::openDevice(device.c_str(), O_RDONLY);
        uint64_t size = 0;
        // If the device cannot be opened or its size read, only the hint is dropped; the reason
        // for the refusal is already in the list.
        if (!dev.isOpen() || !dev.size(size)) return;
        const ProbeOutcome p = probeBlockSize(dev, size);
        // A tie between block sizes counts as well: the question here is only whether there are
        // entries, not which size they have.
        entriesFound = p.found || p.tiedWith != 0;
    }
    if (entriesFound) out.add(FLR_FINDING_SALVAGE_POSSIBLE, figures(), "", device);
}

void addInfoFindings(Findings &out, const CardInfo &info, const std::string &device) {
    const DeviceFacts &f = info.facts;
    // Without a usable record the glance and the history are not reported at all.
    if (f.status != ReadStatus::Ok) {
        addRefusalFindings(out, f, device);
        return;
    }
    addDeviceFindings(out, f, device);
    if (info.glance.earlierEntries > 0) {
        flr_finding g = figures();
        // count and value[0] are read together as "count of the value[0] slots read".
        g.count = info.glance.earlierEntries;
        g.value[0] = info.glance.slotsRead;
        out.add(FLR_FINDING_EARLIER_ENTRIES_SEEN, g, "", device);
    }
    // At most one history finding is added. A length that does not fit takes precedence, and the
    // checksum is judged only where the length is plausible and the record is not marked
    // unreadable.
    if (info.history.present && !info.history.lengthPlausible)
        out.add(FLR_FINDING_HISTORY_LENGTH, figures(), "", device);
    else if (info.history.present && !info.history.checksumOk && !info.history.unreadable)
        out.add(FLR_FINDING_HISTORY_CHECKSUM, figures(), "", device);
}

namespace {

// Becomes the subject of the finding, which its row returns unchanged as the text. It names both
// the doubt and the choice made, so the reader knows which order the output has.
std::string ambiguityText(const WrapAmbiguity &a) {
    if (a.kind == WrapAmbiguity::Kind::SeveralDrops)
        return "the times drop at " + std::to_string(a.drops) + " places (a clock set back, or "
               "damage); the oldest entry is taken to be slot " + std::to_string(a.oldestSlot) +
               ", after the largest drop";
    std::string text = "all " + std::to_string(a.entries) + " entries carry the same time (" +
                       std::to_string(a.time) + "), so the oldest entry cannot be told from the " +
                       "times; ";
    // A damaged slot beside equal times serves as the hint for where the newest entry was being
    // written; without one, slot order is all that is left.
    if (a.afterDamagedSlot)
        return text + "taken to follow the damaged slot " + std::to_string(a.damagedSlot);
    return text + "exported in slot order from slot " + std::to_string(a.oldestSlot);
}

// Adds the ways in which the stored record contradicts the entries or the clock. The time checks
// are independent, so one bad start time can lead to several findings.
void addRecordFindings(Findings &out, const ScanResult &scan, const std::string &device) {
    const auto &lh = scan.facts.housekeeping;
    const CountContradiction &c = scan.countContradiction;
    // Besides leaving out an empty finding, this keeps the inclusive ends right: 3 entries from
    // entry 40 give 40 to 42, whereas 0 would put the last one before the first.
    if (c.entries > 0) {
        flr_finding f = figures();
        f.count = c.entries;
        f.first_entry = c.firstEntry;
        f.last_entry = c.firstEntry + c.entries - 1;
        f.first_slot = c.firstSlot;
        f.last_slot = c.firstSlot + c.entries - 1;
        f.value[0] = lh.nr_entries;
        out.add(FLR_FINDING_COUNT_CONTRADICTED, f, "", device);
    }
    const RecordTimes &t = scan.recordTimes;
    // The record's own time goes first and the time it is compared with second; the rows for the
    // time findings read them in that order.
    const auto timePair = [](int64_t a, int64_t b) {
        flr_finding f = figures();
        f.value[0] = a;
        f.value[1] = b;
        return f;
    };
    if (t.startAfterFirstEntry)
        out.add(FLR_FINDING_START_AFTER_FIRST_ENTRY, timePair(lh.start_time, scan.firstTime), "",
                device);
    if (t.endBeforeLastEntry)
        out.add(FLR_FINDING_END_BEFORE_LAST_ENTRY, timePair(lh.end_time, scan.lastTime), "",
                device);
    // The second time is only a filler, as the row does not read it.
    if (t.startBeforeEpoch)
        out.add(FLR_FINDING_START_BEFORE_1970, timePair(lh.start_time, 0), "", device);
    if (t.startAfterClock) {
        flr_finding f = timePair(lh.start_time, t.clock);
        // These are the entries taken as older because of the start time, which is itself in doubt
        // here; the text therefore says they may belong to this log.
        f.count = scan.olderEntries;
        out.add(FLR_FINDING_START_AFTER_CLOCK, f, "", device);
    }
}

// The slots an image's map marks not read: the log's entries among them, and where the log
// may go on in them.
void addNotReadFindings(Findings &out, const ScanResult &scan, const std::string &device) {
    // Also skips the check on the log's end below, so that one is reported only where the map has
    // unread slots.
    if (scan.holes.empty()) return;
    flr_finding f = figures();
    f.value[0] = static_cast<int64_t>(scan.holes.count());
    // Until an entry of the log is found in an unread slot, the slot fields describe the first
    // unread slot of the area.
    f.value[1] = scan.holes.ranges().front().first;
    f.first_slot = f.last_slot = static_cast<uint64_t>(f.value[1]);
    bool first = true;
    // Walks the log in its own order, oldest first, so in a wrapped log the last slot may be lower
    // than the first. With entries 0-4 in slots 0-4 and slots 2, 3 and 6 unread, count becomes 2,
    // the entries run from 2 to 3, and value[0] stays 3.
    for (const LogEntry &e : scan.entries()) {
        if (!scan.holes.contains(e.slot)) continue;
        if (first) {
            f.first_entry = e.entry;
            f.first_slot = e.slot;
            first = false;
        }
        f.last_entry = e.entry;
        f.last_slot = e.slot;
        ++f.count;
    }
    out.add(FLR_FINDING_NOT_READ, f, "", device);
    if (scan.endNotRead) {
        flr_finding end = figures();
        end.first_slot = end.last_slot = scan.endHoleSlot;
        // Selects the row's wording: 1 where a closed log's count gives an end, 0 where the end is
        // unknown.
        end.value[0] = scan.state == LogState::Closed ? 1 : 0;
        out.add(FLR_FINDING_END_NOT_READ, end, "", device);
    }
}

}  // namespace

// Each block is independent and adds its finding only where the scan set the matching flag or
// count, so a sound log passes through without any. Moving a block changes the order in which the
// findings are printed.
void addLogFindings(Findings &out, const ScanResult &scan, const std::string &device) {
    const LogEntries entries = scan.entries();
    if (!scan.entryNumbersKnown) out.add(FLR_FINDING_ENTRY_NUMBERS_FROM_OLDEST, figures(), "", device);
    if (scan.entriesBeyondArea > 0) {
        flr_finding f = figures();
        f.count = scan.entriesBeyondArea;
        // An area of le_total slots that is not a ring holds entries 0 to le_total - 1, so the
        // first one beyond it has the number le_total. With 100 slots and 40 entries beyond, these
        // are entries 100-139.
        f.first_entry = scan.facts.housekeeping.ldi.le_total;
        f.last_entry = f.first_entry + f.count - 1;
        out.add(FLR_FINDING_BEYOND_AREA, f, "", device);
    }
    if (scan.entriesBeyondDevice > 0) {
        flr_finding f = figures();
        f.count = scan.entriesBeyondDevice;
        out.add(FLR_FINDING_BEYOND_DEVICE, f, "", device);
    }
    if (scan.damagedNewest) {
        // Relies on damagedNewest being set only for a log with at least one entry, since back()
        // needs one.
        const LogEntry newest = entries.back();
        flr_finding f = figures();
        f.count = 1;
        f.first_entry = f.last_entry = newest.entry;
        f.first_slot = f.last_slot = newest.slot;
        out.add(FLR_FINDING_DAMAGED_NEWEST, f, "", device);
    }
    if (scan.wrapAmbiguous) {
        flr_finding f = figures();
        f.first_slot = f.last_slot = scan.ambiguity.oldestSlot;
        // count depends on the kind of ambiguity: the number of time drops, or the number of
        // entries that share one time.
        f.count = scan.ambiguity.kind == WrapAmbiguity::Kind::SeveralDrops ? scan.ambiguity.drops
                                                                           : scan.ambiguity.entries;
        out.add(FLR_FINDING_ORDER_UNDECIDABLE, f, ambiguityText(scan.ambiguity), device);
    }
    if (scan.doubtfulEnd) {
        // doubtfulFrom and doubtfulTo are positions in the entry list, not entry numbers, and
        // doubtfulTo is one past the end. From 18 to 50 means 32 entries, at positions 18 to 49,
        // so the range must not be empty.
        const LogEntry first = entries[scan.doubtfulFrom];
        const LogEntry last = entries[scan.doubtfulTo - 1];
        flr_finding f = figures();
        f.count = scan.doubtfulTo - scan.doubtfulFrom;
        f.first_entry = first.entry;
        f.last_entry = last.entry;
        f.first_slot = first.slot;
        f.last_slot = last.slot;
        // The last slot of the area, 7 for eight slots, lets the text split a doubtful part that
        // wraps into its two slot ranges.
        f.value[0] = static_cast<int64_t>(scan.facts.housekeeping.ldi.le_total) - 1;
        f.value[1] = static_cast<int64_t>(scan.doubtfulFrom);
        out.add(FLR_FINDING_DOUBTFUL_END, f, scan.doubtReason, device);
    }
    addNotReadFindings(out, scan, device);
    // Beside a closed log read alone, the slot after it is all that was seen outside: the note
    // on earlier logs says what it held.
    if (scan.outsideCounted && scan.strayEntries > 0) {
        flr_finding f = figures();
        f.count = scan.strayEntries;
        out.add(FLR_FINDING_STRAY_ENTRIES, f, "", device);
    }
    if (scan.outsideCounted && (scan.olderEntries > 0 || scan.damagedOutside > 0)) {
        flr_finding f = figures();
        f.value[0] = static_cast<int64_t>(scan.olderEntries);
        f.value[1] = static_cast<int64_t>(scan.damagedOutside);
        out.add(FLR_FINDING_OUTSIDE_LOG, f, "", device);
    }
    // With only the slot after the log seen, older and stray entries are put together under one
    // note, and value[0] 1 makes the text say where they were seen and give no total.
    if (!scan.outsideCounted && scan.olderEntries + scan.strayEntries > 0) {
        flr_finding f = figures();
        f.count = scan.olderEntries + scan.strayEntries;
        f.value[0] = 1;
        out.add(FLR_FINDING_EARLIER_ENTRIES, f, "", device);
    } else if (scan.outsideCounted && scan.olderEntries > 0) {
        // Here the whole area was counted and stray entries have their own finding, so only the
        // older ones count. They also appear in the finding on slots outside the log; this one
        // adds how to recover them.
        flr_finding f = figures();
        f.count = scan.olderEntries;
        out.add(FLR_FINDING_EARLIER_ENTRIES, f, "", device);
    }
    addRecordFindings(out, scan, device);
    addDeviceFindings(out, scan.facts, device);
}

}  // namespace flashlog
