// The rule of an open log's end, without a word printed: which slots of the log area hold the
// entries of a log that was never closed, and where its newest entry is. An open log has no
// count; its entries are known only by their content. The read-out tool and resumeFlashLogger
// both decide by these functions, so that a recorder continues exactly after the entry the
// read-out calls the newest.
//
// What the log's writing leaves: entries of one log are written in slot order from slot 0 with
// times that never decrease, and the ring passes from its last slot to slot 0. Writing an entry
// erases its block before programming it, so a power loss in between leaves the newest entry's
// slot blank or damaged.
#ifndef FLASH_LOGGER_OPEN_LOG_CORE_H
#define FLASH_LOGGER_OPEN_LOG_CORE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_file.h"
#include "entry_core.h"
#include "flash_logger.h"
#include "housekeeping_core.h"

namespace fl {

// What one device block holds when read as an entry slot.
enum class SlotState : uint8_t {
    Sound,       // checksum correct and length field within max_le_size
    Damaged,     // checksum wrong (or a length field beyond max_le_size), and not blank
    Blank,       // every byte 0x00 or every byte 0xFF: never written since the card was erased
    Unreadable,  // the read failed, or the slot lies beyond the end of the device
};

struct Slot {
    SlotState state = SlotState::Unreadable;
    uint32_t nbytes = 0;     // length field as stored (Sound: the payload length)
    myTime_t timestamp = 0;  // timestamp as stored (meaningful for Sound and Damaged)
};

// Reads slot `slot` of the log area and classifies it; `block` (bs bytes) holds the block
// afterwards. A geometry whose entry layout is unusable gives Unreadable for every slot.
Slot readSlot(DeviceFile &dev, const logDevInfo_s &ldi, uint32_t slot,
              std::vector<unsigned char> &block);
// True when the `size` bytes at `block` are all 0x00 or all 0xFF: a blank slot's block (or
// several blocks, blank of one fill).
bool isBlankBlock(const unsigned char *block, size_t size);
// What one slot holds, from its bs-byte block already in memory (read as part of a larger
// read): `r` is the block's decode (decodeEntryBlock). readSlot decides by it too.
Slot classifySlot(const logDevInfo_s &ldi, const EntryRead &r, const unsigned char *block);

// An entry of the open log: sound and stamped at or after the log's start.
bool isOpenLogEntry(const Slot &s, myTime_t start);
// A slot whose content is lost: damaged or unreadable.
bool isLostSlot(const Slot &s);

// A slot that shows the ring never wrapped: blank with no entry of the log after it (never
// written), or an entry of an earlier log.
bool showsUnwrappedRing(const Slot &s, myTime_t start, bool entryFollows);

// The log of a ring that never wrapped, slot by slot from slot 0: it runs while the slots hold
// entries of the log in non-decreasing time, or lost slots (or a blank slot that an entry of
// the log follows: a torn write) with such an entry after them, which are damage in the middle.
// Lost slots after the last entry hold the torn newest entry.
class LinearRun {
public:
    enum class Step {
        Joins,    // an entry of the log: it and the lost slots pending before it are the log's
        Pending,  // lost (or torn blank): the log's only if an entry follows
        Ends,     // never written, an earlier log's entry, or the time drops: the log ended
    };
    explicit LinearRun(myTime_t start) : last_(start), start_(start) {}
    // `entryFollows`: an entry of the log lies in a later slot.
    Step next(const Slot &s, bool entryFollows);

private:
    myTime_t last_;
    myTime_t start_;
};

// The oldest entry of a full ring (every slot an entry of the log or lost), from one pass in
// slot order with constant state: it follows the one point where the times drop. Equal times
// throughout, or several drops, leave the order ambiguous; the choice made is then the one
// documented at oldest().
class RingOrder {
public:
    explicit RingOrder(myTime_t start) : start_(start) {}
    void add(uint32_t slot, const Slot &s);
    // After the last slot: closes the ring (its last entry to its first).
    void finish();

    bool anyEntry() const { return any_; }
    uint64_t entries() const { return candidates_; }
    size_t drops() const { return drops_; }
    myTime_t firstTime() const { return first_.time; }
    // One drop: the entry after it. None: the entry after the first lost slot when there is one
    // (the likeliest place of the last, torn write), else the first entry in slot order.
    // Several: the entry after the largest drop.
    uint32_t oldest() const;
    bool ambiguous() const { return drops_ != 1 && candidates_ > 1; }
    bool lostSeen() const { return lostSeen_; }
    uint32_t firstLost() const { return firstLost_; }

private:
    struct Candidate {
        uint32_t slot = 0;
        myTime_t time = 0;
    };
    void step(const Candidate &from, const Candidate &to);

    myTime_t start_;
    bool any_ = false;
    Candidate first_, previous_;
    uint64_t candidates_ = 0;
    size_t drops_ = 0;
    uint64_t largestDrop_ = 0;
    uint32_t afterLargestDrop_ = 0;
    bool lostSeen_ = false;
    uint32_t firstLost_ = 0;
    bool candidateAfterLost_ = false;
    uint32_t afterLost_ = 0;
};

// The start second S of an open log: an earlier log ends at or before the second in which this
// log was opened, so its newest entries may carry S too, and entries carry no log number. A log
// is written from slot 0 in slot order with times that do not decrease, so once it has written
// a slot it has written every slot before it in the same pass: an entry stamped S is proven to
// be this log's only by a sound entry of the log in a later slot stamped after S. Fed the log's
// sound entries (in any order), it tells which entries of S nothing proves.
class StartSecondProof {
public:
    explicit StartSecondProof(myTime_t start) : start_(start) {}
    // A sound entry of the log. `mayProve` false: an entry that proves nothing (one that may be
    // an earlier log's for another reason).
    void add(uint32_t slot, myTime_t timestamp, bool mayProve = true);

    // After the entries: whether an entry of the log stamped `timestamp` in `slot` is in doubt.
    bool inDoubt(uint32_t slot, myTime_t timestamp) const {
        return timestamp == start_ && (!proven_ || slot > lastProver_);
    }
    // Whether some entry added is in doubt; whether every entry of S added is.
    bool anyInDoubt() const { return seen_ && (!proven_ || highestSlot_ > lastProver_); }
    bool allInDoubt() const { return seen_ && (!proven_ || lowestSlot_ > lastProver_); }

private:
    myTime_t start_;
    bool proven_ = false;
    uint32_t lastProver_ = 0;  // the last slot that holds a proving entry
    bool seen_ = false;        // an entry of S was added
    uint32_t lowestSlot_ = 0, highestSlot_ = 0;
};

// Where a recorder resuming an open log continues.
struct OpenLogEnd {
    bool anyEntry = false;     // the log has a sound entry
    uint32_t newestSlot = 0;   // anyEntry: the slot of its newest sound entry
    bool wrapped = false;      // the ring wrapped: entries of an earlier lap follow the newest
    uint32_t nextEntry = 0;    // the entry number to write next
    bool scannedAll = false;   // the quick search was in doubt and every slot was read
    uint64_t slotsRead = 0;
    // The start second's rule (StartSecondProof) at that end. newestInDoubt: the newest entry
    // carries the start second and nothing proves it, so the log's entries may all be an
    // earlier log's; continuing after them would prove them this log's. earlierLapInDoubt: the
    // newest is proven, but entries after it in a ring that looks wrapped are in doubt (an
    // earlier log that filled the ring in that second); nextEntry then does not say the ring
    // wrapped, so that a count closing the log does not take them in.
    bool newestInDoubt = false;
    bool earlierLapInDoubt = false;
};

// Finds the newest sound entry of the open log `lh` (a geometry the read-out trusts: stored
// checks passed and equal to the derived one) on `dev`, which holds `slotsOnDevice` slots of
// the log area. A search of a few dozen slots decides where the card is clean; wherever it
// meets damage, a blank slot inside the log, times out of order, or a ring whose slots it reads
// all carry one second, it reads every slot and decides by the read-out's rule instead. Damage
// the search does not read cannot mislead it: the end it finds lies between a slot of the
// newest lap and one after it, both read. So it never points before a sound entry of the log
// (only a gap of more than 16 slots that read blank or damaged inside the log, followed by
// more of it, could hide the rest from both the search and its check after the end).
//
// A log that resumeFlashLogger opened after entries it could not prove (see OpenLogEnd) begins
// after them: slots 0.. hold sound entries of one second, before the log's start, and an entry
// of the log follows them. Its entries continue there; the read-out counts them as stray, but a
// restart never writes over them from slot 0.
//
// The start second's rule is then applied at the end found: for a ring that never wrapped the
// newest entry alone decides (nothing of the log lies in a later slot, and it carries the
// latest time); for a wrapped one the slots from the last down to the last proving one.
//
// nextEntry is the number after the newest entry. In a ring that wrapped, the laps before are
// not counted anywhere; the smallest number that maps to the next slot and says the ring
// wrapped (le_total + slot) is given, so that closing with nextEntry + entries written gives a
// count the read-out places correctly.
OpenLogEnd findOpenLogEnd(DeviceFile &dev, const logBookHousekeeping_s &lh,
                          uint32_t slotsOnDevice);

// Whether the log on a device can be resumed, and where.
enum class ResumeStatus {
    Resume,            // an open log with a trusted geometry: `end` says where it continues
    Closed,            // the stored log was closed properly
    NotFormatted,      // no housekeeping record (too short, or no magic number)
    UnusableGeometry,  // the stored geometry fails the checks, or is not the derived one
    ReadFailed,        // reading the record failed (read.transfer.error)
};

struct ResumePlan {
    ResumeStatus status = ResumeStatus::ReadFailed;
    HousekeepingRead read;  // the record as read
    OpenLogEnd end;         // Resume only
};

// Reads the housekeeping record on `dev` and, for an open log whose geometry the read-out
// trusts (the stored checks, a block buffer it can hold, and the geometry derived from the
// stored disk and block size), finds its end.
ResumePlan planResume(DeviceFile &dev);

}  // namespace fl

#endif  // FLASH_LOGGER_OPEN_LOG_CORE_H
