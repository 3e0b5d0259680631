// Inside the read-out library: what one slot holds and how it is read, the facts of an open
// device, and the scan on it. The files of the library share these; the commands use
// log_scan.h.
#ifndef FLASHLOG_SCAN_INTERNAL_H
#define FLASHLOG_SCAN_INTERNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_file.h"
#include "entry_core.h"
#include "log_scan.h"
#include "slot_pass.h"

namespace flashlog::detail {

// The system's text for a saved errno; 0 means the transfer ended early without an error,
// which for a read is the end of the device.
std::string systemText(int error, const char *early = "short read");

// Opens the device for reading, once per command.
fl::DeviceFile openForReading(const std::string &device);

// The facts of the device `file` holds open (or failed to open). A failed read of the record is
// tried `retries` more times, as a block of the log area is.
DeviceFacts factsOn(const std::string &device, fl::DeviceFile &file,
                    unsigned retries = kDefaultReadRetries);

// The aircraft history header and, for a plausible length, its payload's checksum; failed reads
// tried again as the record's are.
HistoryInfo readHistory(fl::DeviceFile &file, const DeviceFacts &facts,
                        unsigned retries = kDefaultReadRetries);

// Reads one slot on the open device and classifies it (`block` holds the block afterwards), or
// classifies a block already read as part of a larger read.
using fl::readSlot;
using fl::classifySlot;

// An entry of an open log: sound and stamped at or after the log's start.
bool isCandidate(const Slot &s, myTime_t start);
// A slot whose content is lost: damaged or unreadable.
bool isDamage(const Slot &s);

// Reads each slot at most once, and shows every block read to `seen` (an export writes the
// payloads from there, in the same pass). The slots a scan reads in order (the whole area, or
// a closed log's counted entries from the oldest) come from a SlotPass in large reads checked
// on other threads (options.threads); a slot asked for out of that order ends the pass and is
// read on its own, as is every slot after the pass.
class SlotReader {
public:
    using Seen = std::function<void(uint32_t slot, const Slot &s, const unsigned char *block)>;
    SlotReader(fl::DeviceFile &file, ScanResult &r, const ScanOptions &options, uint64_t total,
               Seen seen);
    void read(uint32_t slot);
    // read(slot), and where the pass holds a blank run from it (a piece read blank throughout),
    // the rest of that run too, recorded at once: the slots read, at least one.
    uint32_t readRun(uint32_t slot);
    // Reads a slot only to judge the log (not one of its entries): `seen` is not shown it, and
    // the pass's progress does not count it.
    void look(uint32_t slot);

private:
    fl::DeviceFile &file_;
    ScanResult &r_;
    const ScanOptions &options_;
    uint64_t total_;
    uint64_t done_ = 0;
    Seen seen_;
    // false: already read, or beyond the device. `block` holds its bytes afterwards.
    bool readSlot(uint32_t slot, Slot &s, const unsigned char *&block);
    bool takeFromPass(uint32_t slot, Slot &s, const unsigned char *&block);
    logDevInfo_s ldi_{};
    std::vector<unsigned char> block_;
    std::unique_ptr<SlotPass> pass_;
};

// The slots a scan reads in order, as planClosedLog and planOpenLog ask for them: the whole
// log area on the device, or (a closed log without wholeArea) its counted entries on the
// device from the oldest one's slot, round the ring.
std::vector<SlotSpan> passOrder(const DeviceFacts &f, bool wholeArea);
// The same order without the slots an image's map marks not read.
std::vector<SlotSpan> withoutHoles(const std::vector<SlotSpan> &order, const MapHoles &holes);

// True when slot `slot` of the device holds an entry of the current log (the slot table does
// not mark them). The entries fill one run of consecutive slots in ring order, from the oldest
// entry's slot to the newest's, so this takes no memory; a closed log's run may pass slots
// beyond the end of the device, which are not asked about.
bool inLog(const ScanResult &r, uint64_t slot);

// The same range worked out once, for sweeps that ask about every slot.
class LogSpan {
public:
    explicit LogSpan(const ScanResult &r);
    bool contains(uint64_t slot) const {
        if (empty_ || slot >= total_) return false;
        const uint64_t fromFirst = slot >= first_ ? slot - first_ : slot + total_ - first_;
        return fromFirst <= last_;
    }
    // Calls f(from, to) for each run [from, to) of slots below `slots` outside the range: at
    // most three (the ring's part after the newest entry, the part before the oldest, and the
    // slots past the ring).
    template <typename F>
    void forEachRangeOutside(uint64_t slots, F f) const {
        const auto clipped = [&](uint64_t from, uint64_t to) {
            to = to < slots ? to : slots;
            if (from < to) f(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
        };
        if (empty_) {
            clipped(0, slots);
            return;
        }
        const uint64_t after = first_ + last_ + 1;  // the slot after the newest, unwrapped
        if (after < total_) {
            clipped(after, total_);
            clipped(0, first_);
        } else {
            clipped(after - total_, first_);
        }
        clipped(total_, slots);
    }

private:
    uint64_t total_ = 0;
    uint64_t first_ = 0;  // the oldest entry's slot
    uint64_t last_ = 0;   // the newest entry's ring distance from it
    bool empty_ = true;
};

// A slot table that lost records on its scratch file (in the scan, or read back after it)
// leaves no verdict: the scan fails with the file's problem. True when it has failed.
bool failIfTableLost(ScanResult &r);

// With a rescue map that does not mark the housekeeping record read (options.map), the facts
// become a read failure saying so: the image holds no log. True when it refused.
bool refuseRecordNotRead(DeviceFacts &facts, const ScanOptions &options);

// The facts a scan starts from: factsOn() by the options' retries, refused as above where the
// options' map leaves the record not read.
DeviceFacts scanFactsOn(const std::string &device, fl::DeviceFile &file,
                        const ScanOptions &options);

// The scan on a card already opened and judged formatted; `seen` sees every block read.
void scanOn(ScanResult &r, fl::DeviceFile &file, const ScanOptions &options,
            SlotReader::Seen seen);

// An open log's state from at most three slots (see card_facts.cpp); `seen` tells what they
// showed of earlier logs.
LogState glanceOpenLog(fl::DeviceFile &file, const DeviceFacts &f, bool &needsScan,
                       Glance &seen);

}  // namespace flashlog::detail

#endif  // FLASHLOG_SCAN_INTERNAL_H
