// Reading a log device without changing it: what is on the card, which entry slots hold what,
// which entries make up the current log and in what order, and copying their payloads out.
//
// This library is the part of the read-out tool that holds the decisions; the commands around
// it only print. It writes nothing to the console and never exits the process: every outcome,
// failures included, comes back in the returned structures. It works on the module's silent
// core: each call opens the device once and reads each block at most once (but for an export
// to an output written only once, see exportLog).
//
// Any file may be passed as a device: an image of any size and content, truncated, unformatted,
// or with a damaged housekeeping record. Nothing in it is trusted beyond what is checked here.
// Memory: the slot table (2 bits per slot that fits on the device, and the records of the slots
// read that are not blank: in memory up to 512 Ki of them, beyond that in a scratch file seen
// through a 64 KiB window; see slot_table.h), a run or two of slots for the current log, one
// block buffer, and the pieces of the pass over the log area in flight (at most 8 MiB, or two
// blocks where a block is larger than 4 MiB; see slot_pass.h), whatever the stored geometry
// claims; the aircraft history payload is read in pieces of 1 MiB. A scan whose slot table's scratch file failed fails (ReadFailed, with its
// problem).
//
// Sources: slot_read.cpp (what one slot holds), card_facts.cpp (the housekeeping record, the
// geometry's checks, the history record, info's glance), log_plan.cpp (which entries form the
// log, in what order, and the verdict), log_export.cpp (the payloads out, in the same pass),
// slot_map.cpp (the map and the first bad entries); scan_internal.h between them.
//
// Entry slots and the current log. The log area has le_total slots; entry n of a log is written
// into slot n mod le_total (ring buffer, wrap_around_mode 1). A log closed properly stores its
// entry count, so its entries are known: entry 0 .. count-1, or, when the count exceeds
// le_total (the ring wrapped), the last le_total of them, oldest in slot count mod le_total.
// A log that was opened and never closed (power loss) stores no count; its entries are found
// by their content: a sound checksum, a timestamp not before the log's start_time, and
// timestamps that do not decrease in writing order. See scanLog() for the rules.
#ifndef FLASHLOG_LOG_SCAN_H
#define FLASHLOG_LOG_SCAN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash_logger.h"
#include "geometry.h"
#include "map_holes.h"
#include "output_file.h"
#include "rescue_map.h"
#include "slot_table.h"

namespace flashlog {

// Why a device could not be read as a log. Everything except Ok means the result holds no log.
enum class ReadStatus {
    Ok,
    CannotOpen,        // the path cannot be opened for reading (problem holds the system's text)
    ReadFailed,        // it opened, but reading its housekeeping record failed (an I/O error),
                       // or the scan's slot table lost records with its scratch file
    NotFormatted,      // no housekeeping record: the first four bytes are not the magic 1234
    UnusableGeometry,  // the stored geometry cannot address an entry block safely
    OutputFailed,      // exportLog only: the output file could not be created or written
};

// The log's state as the housekeeping record and the first slot show it.
enum class LogState {
    // open with no entry written since the opening (also a freshly formatted card)
    Open,
    OpenNeverClosed,  // open, and entries were written since the opening: closing never happened
    Closed,           // closed properly; the stored count holds
};

// The fixed facts about a device: its size and, when formatted, its housekeeping record.
struct DeviceFacts {
    ReadStatus status = ReadStatus::CannotOpen;
    std::string problem;                   // for status != Ok: one line naming the cause
    uint64_t deviceSize = 0;               // bytes the device (block device or file) holds
    // Valid when formatted (status Ok or UnusableGeometry). For status Ok its ldi is the
    // geometry the slots are read by: derived from the stored ds and bs (geometry_check.h).
    logBookHousekeeping_s housekeeping{};
    logDevInfo_s storedGeometry{};  // the geometry as the record holds it
    // Its fields that differ from the derivation (for status Ok and UnusableGeometry).
    std::vector<fl::GeometryDifference> geometryDifferences;
    // Set for status Ok:
    bool closed = false;          // housekeeping closed == 1 and the closing not torn
    // Closing writes the closed mark and the count in one record, and never the pair closed == 1
    // with the open-log count 0xFFFFFFFF: that pair is what a closing write torn inside the
    // record leaves. Such a log is scanned as one never closed (closed is false) and is not sound.
    bool closingTorn = false;
    uint64_t geometryBytes = 0;   // blocks_total * bs + remainder_bytes as stored (ds)
    bool deviceSmaller = false;   // deviceSize < ds: the card is smaller than its geometry
    uint32_t slotsOnDevice = 0;   // slots of the log area that lie wholly on the device
    bool geometryDerived = true;  // geometryDifferences is empty
};

// Reads the device size and the housekeeping record and checks the geometry.
DeviceFacts readDeviceFacts(const std::string &device);

// The aircraft history record's header, read with the codec from ah_startblock * bs.
struct HistoryInfo {
    bool present = false;          // magic number 5678 found
    myTime_t timestamp = 0;        // time of writing (present only)
    int32_t length = 0;            // payload length (present only)
    bool lengthPlausible = false;  // 0 <= length <= ah_blocks * bs - 20
    bool checksumOk = false;       // the payload's CRC matches (plausible length only)
    // Its header (not present then: nothing is known of it) or its payload could not be read.
    bool unreadable = false;
};

// The few slots `flashlog info` reads of an open log, and the sound entries of earlier logs
// (stamped before the log's start) among them: a sign that the card was formatted over a log.
struct Glance {
    uint32_t slotsRead = 0;
    uint32_t earlierEntries = 0;
};

// What `flashlog info` shows: the device facts, the log state and the history record.
struct CardInfo {
    DeviceFacts facts;
    LogState state = LogState::Open;  // status Ok only
    // The few slots read cannot settle the state (slot 0 blank, no entry of the log in slot 1
    // or the last slot): only reading every slot tells a fresh card from a wrapped ring whose
    // newest entry, in slot 0, was torn. `state` is the likelier one.
    bool stateNeedsScan = false;
    Glance glance;        // an open log only (a closed one's slots are not read)
    HistoryInfo history;  // status Ok only
};

// Reads the facts, at most three slots (to tell an open log with entries from one without) and
// the aircraft history record, on one descriptor, whatever the card's size. The log state is
// the one scanLog() gives, or stateNeedsScan says that only a whole scan would tell.
CardInfo inspectCard(const std::string &device);

// One entry of the current log, in writing order.
struct LogEntry {
    uint32_t slot = 0;
    uint64_t entry = 0;                       // entry number (see ScanResult::entryNumbersKnown)
    // Sound, Damaged or Unreadable; Blank only in a closed log: a counted entry never written
    SlotState state = SlotState::Unreadable;
    bool outOfOrder = false;                  // Sound, stamped before its predecessor or start
    uint32_t nbytes = 0;
    myTime_t timestamp = 0;
};

// Consecutive entry numbers in consecutive slots.
struct EntryRun {
    uint64_t firstEntry = 0;
    uint64_t count = 0;
    uint64_t firstSlot = 0;
};

// The current log's entries, oldest first, without a list of them: the log fills consecutive
// slots in ring order, so it is kept as runs of consecutive slots (one, or two where the ring
// passes the end of the log area or a short device cuts a closed log's slots off), and each
// LogEntry is built from the slot table when asked for. A log of 134 million entries costs
// what a log of one does. Valid while the ScanResult it came from lives.
class LogEntries {
public:
    // `closedCount`: the runs are a closed log's counted entries, where a blank slot is an
    // entry that was never written (in an open log's run it is a torn entry: damage).
    LogEntries(const std::vector<EntryRun> &runs, const SlotTable &slots, bool closedCount = false)
        : runs_(runs), slots_(slots), closedCount_(closedCount) {}

    size_t size() const;
    bool empty() const { return size() == 0; }
    LogEntry operator[](size_t i) const {
        uint64_t k = i;
        for (const EntryRun &r : runs_) {
            if (k < r.count) return entryAt(r, k);
            k -= r.count;
        }
        return {};  // past the end: callers ask only for i < size()
    }
    LogEntry front() const { return (*this)[0]; }
    LogEntry back() const { return (*this)[size() - 1]; }

    // Walks the entries in writing order, yielding each by value.
    class iterator {
    public:
        // Inline: the plan, the counts and the walks step through every entry of a full card.
        LogEntry operator*() const { return e_->entryAt(e_->runs_[run_], at_); }
        iterator &operator++() {
            if (++at_ == e_->runs_[run_].count) {
                ++run_;
                at_ = 0;
            }
            return *this;
        }
        bool operator!=(const iterator &o) const { return run_ != o.run_ || at_ != o.at_; }

    private:
        friend class LogEntries;
        iterator(const LogEntries &e, size_t run) : e_(&e), run_(run) {}
        const LogEntries *e_;
        size_t run_;
        uint64_t at_ = 0;
    };
    iterator begin() const { return {*this, 0}; }
    iterator end() const { return {*this, runs_.size()}; }

private:
    // Inline: the walks call it once a row, 134 million times on a full card.
    LogEntry entryAt(const EntryRun &run, uint64_t k) const {
        const auto slot = static_cast<uint32_t>(run.firstSlot + k);
        bool outOfOrder = false;
        const Slot s = slots_.at(slot, outOfOrder);
        LogEntry e;
        e.slot = slot;
        e.entry = run.firstEntry + k;
        // A blank block where a closed log counts an entry: that entry was never written. Where
        // an open log's run has one, it is an entry torn between erasing and programming: damage.
        e.state = s.state == SlotState::Blank && !closedCount_ ? SlotState::Damaged : s.state;
        e.nbytes = s.nbytes;
        e.timestamp = s.timestamp;
        e.outOfOrder = outOfOrder;
        return e;
    }
    const std::vector<EntryRun> &runs_;
    const SlotTable &slots_;
    bool closedCount_;
};

// Why the oldest entry of a full ring could not be told from the times, and what was chosen.
struct WrapAmbiguity {
    enum class Kind {
        SameTime,      // every entry carries the same time
        SeveralDrops,  // the times drop at several places; the largest drop was taken
    };
    Kind kind = Kind::SameTime;
    uint64_t entries = 0;           // SameTime: the entries, and their one time
    myTime_t time = 0;
    bool afterDamagedSlot = false;  // SameTime: taken to follow this damaged slot, else slot order
    uint32_t damagedSlot = 0;
    size_t drops = 0;               // SeveralDrops: how many
    uint32_t oldestSlot = 0;        // the slot taken for the oldest entry
};

// Slots after a closed log's counted entries that continue them (see planClosedLog): the
// stored count is contradicted, most likely damaged. entries == 0: none.
struct CountContradiction {
    uint64_t entries = 0;     // how many follow the counted ones
    uint64_t firstEntry = 0;  // the entry number the first of them takes (the stored count)
    uint32_t firstSlot = 0;   // they fill consecutive slots from here
};

// The housekeeping record's times against the log's sound entries and the clock of the
// reading: a record damaged in its times (a start in 1913, or next year) is not vouched for.
struct RecordTimes {
    bool startAfterFirstEntry = false;  // start_time later than the earliest sound entry
    bool endBeforeLastEntry = false;    // closed: end_time earlier than the latest one
    bool startAfterClock = false;       // start_time later than `clock`
    bool startBeforeEpoch = false;      // start_time negative: no recorder's clock gives one
    myTime_t clock = 0;                 // the clock when the scan ran
};

// Reads of a failing block tried after the first, where no other number is asked for.
constexpr unsigned kDefaultReadRetries = 2;

struct ScanOptions {
    // Classify every slot of the log area, also those outside the current log (for the slot
    // map). When false, a closed log reads only the slots of its entries and the slot after
    // them (more only where that one continues the log: see countContradiction); an open log
    // always needs every slot.
    bool wholeArea = true;
    // Called after each block read with (bytes read, bytes the pass reads); may be empty. A
    // count that starts again is a second pass (an export reading entries again).
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Threads that check the slots while one reads them in large pieces (see slot_pass.h);
    // 0: FLASHLOG_THREADS, else the host's cores. 1: the scan runs on the caller's thread.
    unsigned threads = 0;
    // Shown each slot's block as it is read, once per slot in the order read (null where its
    // read failed); may be empty.
    std::function<void(uint32_t slot, const unsigned char *block, size_t size)> areaRead;
    // A block whose read fails is read this many times more, after a short pause, before it
    // is called unreadable.
    unsigned readRetries = kDefaultReadRetries;
    // The image's rescue map (rescue_map.h), or none: the slots it does not mark as read from
    // the card are never read from the image (map_holes.h), and a record it does not mark read
    // leaves no log to read.
    std::shared_ptr<const RescueMap> map;
};

struct ScanResult {
    DeviceFacts facts;  // the scan ran only when facts.status == Ok
    LogState state = LogState::Open;

    // Slot classification, indexed by slot number, facts.slotsOnDevice long (slots beyond the
    // end of the device are Unreadable without being read). Slots not read because
    // wholeArea was false are left Unreadable and `slots.wasRead` says so.
    SlotTable slots;

    // The current log, oldest first. Includes damaged entries in their places (a damaged
    // entry in the middle, the torn newest entry at the end); exportLog skips all but Sound.
    LogEntries entries() const { return {logRuns, slots, state == LogState::Closed}; }
    // What entries() walks: the log's slots as runs, in writing order, built by the scan.
    std::vector<EntryRun> logRuns;
    // Closed log, or an open log that never wrapped: `entry` is the entry number of the log.
    // An open log that wrapped: its entry count is lost, so `entry` counts from the oldest
    // surviving entry (0) instead.
    bool entryNumbersKnown = true;
    bool wrapped = false;  // the ring wrapped: the oldest entry is not in slot 0

    // Findings about an open log (false for a closed one):
    bool damagedNewest = false;  // the slot right after the sound run is damaged (or reads
                                 // blank): most likely the newest entry, torn by the power loss
                                 // (last in entries)
    bool wrapAmbiguous = false;  // the oldest entry could not be told from the timestamps
    WrapAmbiguity ambiguity;     // why, and what order was chosen instead
    // Entries of the log that may be an earlier log's (see log_end_doubt.h): those from index
    // doubtfulFrom up to doubtfulTo (not included) are in doubt, for the reason in
    // doubtReason. The part mostly ends the log, but an apparently full ring's may open it.
    bool doubtfulEnd = false;
    size_t doubtfulFrom = 0;
    size_t doubtfulTo = 0;
    std::string doubtReason;

    // Findings about a closed log's record:
    CountContradiction countContradiction;  // entries beyond the count that continue the log
    RecordTimes recordTimes;                // also for an open log (its start against the clock)

    // Slots read that are not part of the current log. They cover the whole log area only when
    // `outsideCounted` (an open log, or a scan with wholeArea): otherwise the slots outside the
    // log were not read, and the counts below hold only those read to judge the log.
    bool outsideCounted = true;
    uint64_t olderEntries = 0;    // sound, stamped before the log's start: an earlier log
    uint64_t strayEntries = 0;    // sound, stamped at or after the start, yet outside the log
                                  // (those in countContradiction are not counted here)
    uint64_t damagedOutside = 0;  // damaged or unreadable
    // A closed log whose count exceeds le_total while wrap_around_mode is not 1: entries from
    // le_total on were refused by the writer and cannot be on the device. Counted here (and in
    // `unreadable`), not listed in `entries`.
    uint64_t entriesBeyondArea = 0;
    // Entries of a closed log whose slots lie beyond the end of a device smaller than its
    // geometry: unreadable, counted here (and in `unreadable`), not listed, so that a damaged
    // le_total cannot make the list outgrow the device.
    uint64_t entriesBeyondDevice = 0;
    // The same entries as runs of consecutive entry numbers in consecutive slots, in writing
    // order (at most two: the ring may pass the end of the device before and after its oldest).
    std::vector<EntryRun> beyondDeviceRuns;

    // An image read by its rescue map (ScanOptions::map): the slots not read, which hold
    // nothing anyone can vouch for. They are Unreadable in `slots` without having been read,
    // and counted apart: `notRead` entries of the log (not in `unreadable`), the others in
    // notReadOutside.
    MapHoles holes;
    uint64_t notRead = 0;
    uint64_t notReadOutside = 0;
    // The log may go on in slots not read: an open log with a slot not read after the last of
    // its entries that was read (its end is unknown), or a closed log whose slot after its
    // counted entries was not read (entries continuing the count would not be seen).
    // endHoleSlot: the first of those slots.
    bool endNotRead = false;
    uint32_t endHoleSlot = 0;
    // Some of the log, or of what decides its extent, was not read.
    bool incomplete() const { return notRead > 0 || endNotRead; }

    // Counts over entries().
    uint64_t sound = 0;
    uint64_t soundBytes = 0;      // the sound entries' payloads, what an export writes
    uint64_t checksumErrors = 0;  // state Damaged
    uint64_t neverWritten = 0;    // state Blank: a closed log's counted entries never written
    uint64_t unreadable = 0;
    uint64_t outOfOrder = 0;
    bool haveTimes = false;  // at least one sound entry
    myTime_t firstTime = 0;  // earliest and latest timestamp of the sound entries
    myTime_t lastTime = 0;
    // lastTime - firstTime, exact for any two times (the difference of two 64-bit times needs
    // the unsigned range).
    uint64_t timeSpan() const;

    // True when the log is sound: not incomplete(), no damaged, never-written, unreadable or
    // out-of-order entry,
    // no damaged newest entry, no ambiguity, no torn closing, a stored geometry that is the
    // derived one, a count no entry contradicts, record times that fit the entries, and for an
    // open log no stray entry (one stamped after the start that the scan could not place in the
    // log), no doubtful part and a device not smaller than its geometry (slots cut off may hold
    // entries of the log). Only meaningful for facts.status == Ok.
    bool isSound() const;
    // The same without the ambiguity: true when only the order of a full ring is undecided.
    bool isSoundApartFromOrder() const;
    // True when something is wrong beyond a full ring's undecided order and a doubtful end:
    // damage, or a record the entries contradict.
    bool hasDamage() const;
    // hasDamage() split in two: the entries, the record's closing or the geometry; and the
    // record contradicted by the entries (a count they continue, times that do not fit them).
    bool hasDamageApartFromRecord() const;
    bool recordContradicted() const;
    // The record's times contradict the entries: a start after the first entry, an end before
    // the last, a start before 1970, or a start later than the clock while entries stamped
    // before it lie on the card (they may be this log's, under a start that cannot have
    // happened yet).
    bool recordTimesContradicted() const;
};

// Classifies the slots and determines the current log.
//
// Closed log (count c, le_total L): entries max(0, c-L) .. c-1, entry n in slot n mod L (with
// wrap_around_mode other than 1, entries from L on are Unreadable). Timestamps before the start
// or before the previous sound entry are marked outOfOrder; nothing is skipped for that. When
// c < L, the slots after the counted run (c, c+1, ... up to L-1) are read for as long as they
// hold sound entries stamped inside the record's own span (start_time .. end_time) in
// non-decreasing time: such entries were written by this log after the count says it ended, so
// they contradict the count (countContradiction). Entries older than the start there are an
// earlier log's.
//
// Open log: a slot is a candidate when it is Sound and stamped at or after start_time. A Blank
// slot with a candidate after it in slot order is a torn entry (erased, not yet programmed when
// the power went) and counts as damaged below; a Blank slot with none after it is never-written.
//  - Some slot is never-written, holds an older entry or lies beyond the end of the device (or
//    wrap_around_mode is not 1): the ring never wrapped. The log starts in slot
//    0 and runs while slots are candidates in non-decreasing time, or damaged slots followed by
//    such candidates (damage in the middle). A damaged slot right after that run is the torn
//    newest entry. Slot 0 not a candidate (and not damaged): no entry since the opening.
//  - Every slot is a candidate or damaged: the ring wrapped (or was filled exactly). The oldest
//    entry follows the point where the times drop. No drop (all times equal) or several drops:
//    wrapAmbiguous, the order chosen is explained in `ambiguity` (after a damaged slot if there
//    is one, else from slot 0; with several drops, after the largest). Entries that go
//    back in time within the chosen order are marked outOfOrder. Of the damaged slots between
//    the newest and the oldest entry, the first is the torn newest entry; the others are counted
//    in damagedOutside.
ScanResult scanLog(const std::string &device, const ScanOptions &options = {});

// An export of the entries in a time window alone: the Sound entries whose time t lies in
// from <= t < until (an end not set is open), in export order.
struct ExportWindow {
    std::optional<myTime_t> from, until;
    bool holds(myTime_t t) const { return (!from || t >= *from) && (!until || t < *until); }
    bool exports(SlotState state, myTime_t t) const {
        return state == SlotState::Sound && holds(t);
    }
};

class EntryDigests;

struct ExportResult {
    ScanResult scan;
    ExportWindow window;
    ReadStatus status = ReadStatus::Ok;  // Ok, a scan status, or OutputFailed
    std::string problem;                 // for status != Ok
    uint64_t entriesWritten = 0;  // whole entries in the output
    uint64_t bytesWritten = 0;    // their bytes
    // OutputFailed after the output was created: it holds the entriesWritten whole entries and
    // `partialBytes` bytes of the next one, and is incomplete.
    bool outputIncomplete = false;
    uint64_t partialBytes = 0;
    std::string partialPath;
    // scan.doubtfulEnd: the output holds the doubtful entries from this byte up to
    // doubtfulToByte (not included).
    uint64_t doubtfulFromByte = 0;
    uint64_t doubtfulToByte = 0;
    // Entries that were Sound in the scan but failed or changed when read again for copying
    // (they are skipped); their entry numbers.
    std::vector<uint64_t> changedSinceScan;
    // With digestEntries: the SHA-256 of each payload written, by slot (entry_digests.h).
    std::shared_ptr<EntryDigests> entryDigests;
};

// Scans (wholeArea false) and writes the payloads of the Sound entries, oldest first and back
// to back, to `output`, and commits it when every write succeeded. The output is opened only
// when the scan succeeded. Each block is read once: the payloads are written in the scan's
// pass, and an open log's, read in slot order, is put in its order on the output side
// afterwards. Only an open log to an output that cannot be written again (standard output, a
// pipe) has its sound entries read a second time, in order, once the scan has found them.
// After a failed write `partialPath` names what holds the partial output (the temporary file
// of a staged output), which holds the export's first entriesWritten whole entries and
// partialBytes of the next.
// With a window, only its entries are written (and counted as written), in the same pass.
// With `digestEntries`, each payload written is hashed as it is written (entryDigests).
ExportResult exportLog(const std::string &device, OutputFile &output,
                       const ScanOptions &options = {}, const ExportWindow &window = {},
                       bool digestEntries = false);
// The same into `outfile` created or truncated in place (mode 0666 less the umask).
ExportResult exportLog(const std::string &device, const std::string &outfile,
                       const ScanOptions &options = {});

// A compact map of the log area, one character per group of `slotsPerChar` slots (the group's
// worst state wins): '!' damaged or unreadable, '#' an entry of the current log, 'o' another
// sound entry (an older log, or a stray one), '.' never written, '?' not read (outside the
// slots read, or beyond the end of the device).
std::string slotMap(const ScanResult &scan, uint32_t slotsPerChar);

// Smallest group size for which the map of the scan fits in `maxChars` characters (at least 1).
uint32_t slotsPerCharFor(const ScanResult &scan, uint32_t maxChars);

// Calls `take` with the entry number of every entry that is not sound or is out of order, in
// increasing order, those counted but not listed (beyond the device or the log area) included,
// until it returns false. Walked, not collected: a damaged card may name millions.
void forEachBadEntry(const ScanResult &scan, const std::function<bool(uint64_t)> &take);

// The first `limit` of them.
std::vector<uint64_t> firstBadEntries(const ScanResult &scan, size_t limit);

}  // namespace flashlog

#endif  // FLASHLOG_LOG_SCAN_H
