#include "slot_table.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "scan_internal.h"
#include "scratch_file.h"

namespace flashlog {

namespace {

constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
constexpr myTime_t kAllOnesTime = static_cast<myTime_t>(~uint64_t{0});

size_t gMemoryRecords = SlotTable::kMemoryRecords;
size_t gWindowRecords = SlotTable::kWindowRecords;

}  // namespace

void setSlotTableMemoryRecordsForTests(size_t records) {
    gMemoryRecords = records != 0 ? records : SlotTable::kMemoryRecords;
}

void setSlotTableWindowRecordsForTests(size_t records) {
    gWindowRecords = records != 0 ? std::bit_ceil(records) : SlotTable::kWindowRecords;
}

// The scratch file, record `slot` at offset slot x 16, seen through a window of kWindowRecords
// consecutive records (tests may make it smaller). The window is written back (the records changed in it) before it moves,
// and read where the file holds records there; beyond what was ever written every record is a
// hole, so a scan recording in slot order writes each window once and reads none.
class SlotTable::Spill {
public:
    // `records` is a power of two.
    Spill(std::unique_ptr<fl::DeviceFile> file, std::string dir, size_t records)
        : file_(std::move(file)),
          dir_(std::move(dir)),
          records_(records),
          window_(records),
          dirtyFrom_(records) {
        while ((size_t{1} << shift_) < records_) ++shift_;
    }

    // The record of `slot`, with the window moved there first; null when a transfer failed,
    // with `problem` set.
    FileRecord *at(uint32_t slot, std::string &problem) {
        if (loaded_ && slot - first_ < records_) return &window_[slot - first_];
        const uint64_t first = uint64_t{slot} >> shift_ << shift_;
        if (!loaded_ || first != first_) {
            if (!writeBack(problem)) return nullptr;
            loaded_ = false;
            const uint64_t held = fileRecords_ > first ? fileRecords_ - first : 0;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(held, records_));
            // Only the records beyond the file's end are cleared: the read fills the rest.
            std::fill(window_.begin() + static_cast<ptrdiff_t>(n), window_.end(), FileRecord{});
            if (n > 0 && !file_->readAt(window_.data(), n * sizeof(FileRecord), offsetOf(first))) {
                problem = failure("reading", "the file ended early");
                return nullptr;
            }
            first_ = first;
            loaded_ = true;
        }
        return &window_[slot - first_];
    }

    // Writes the records changed in the window to the file; false, with `problem` set, when
    // that fails.
    bool writeBack(std::string &problem) {
        if (dirtyFrom_ >= dirtyTo_) return true;
        if (!file_->writeAt(&window_[dirtyFrom_], (dirtyTo_ - dirtyFrom_) * sizeof(FileRecord),
                            offsetOf(first_ + dirtyFrom_))) {
            problem = failure("writing", "no progress");
            return false;
        }
        fileRecords_ = std::max(fileRecords_, first_ + dirtyTo_);
        dirtyFrom_ = records_;
        dirtyTo_ = 0;
        return true;
    }

    // The record of `slot`, in the window, was changed.
    void changed(uint32_t slot) {
        const auto i = static_cast<size_t>(slot - first_);
        dirtyFrom_ = std::min(dirtyFrom_, i);
        dirtyTo_ = std::max(dirtyTo_, i + 1);
    }

    const FileRecord *window() const { return window_.data(); }
    uint64_t first() const { return first_; }
    // The records the window holds: none before it was first moved.
    uint64_t loaded() const { return loaded_ ? records_ : 0; }

    // A record that cannot be what was recorded (a hole where a record was written).
    std::string lost(uint32_t slot) const {
        return "reading the slot table's scratch file in " + dir_ + " failed: slot " +
               std::to_string(slot) + " has no record";
    }

private:
    static_assert(sizeof(FileRecord) == 16, "one record is 16 bytes in the file");

    static int64_t offsetOf(uint64_t record) {
        return static_cast<int64_t>(record * sizeof(FileRecord));
    }

    std::string failure(const char *doing, const char *early) const {
        return std::string(doing) + " the slot table's scratch file in " + dir_ +
               " failed: " + detail::systemText(file_->error(), early);
    }

    std::unique_ptr<fl::DeviceFile> file_;
    std::string dir_;
    size_t records_;  // the window's records
    unsigned shift_ = 0;  // records_ is 1 << shift_
    std::vector<FileRecord> window_;
    uint64_t first_ = 0;  // the slot of the window's first record
    bool loaded_ = false;
    size_t dirtyFrom_;  // the records changed in the window: [dirtyFrom_, dirtyTo_)
    size_t dirtyTo_ = 0;
    uint64_t fileRecords_ = 0;  // records the file extends over
};

SlotTable::SlotTable(size_t memoryRecords)
    : memoryRecords_(memoryRecords != 0 ? memoryRecords : gMemoryRecords) {}

SlotTable::SlotTable(SlotTable &&other) noexcept : memoryRecords_(other.memoryRecords_) {
    *this = std::move(other);
}

// The moved-from table is an empty one, as after assign(0).
SlotTable &SlotTable::operator=(SlotTable &&other) noexcept {
    if (this == &other) return *this;
    memoryRecords_ = other.memoryRecords_;
    count_ = std::exchange(other.count_, 0);
    codes_ = std::exchange(other.codes_, {});
    listed_ = std::exchange(other.listed_, {});
    sorted_ = std::exchange(other.sorted_, true);
    hint_ = std::exchange(other.hint_, 0);
    windowRecords_ = std::exchange(other.windowRecords_, nullptr);
    windowFirst_ = std::exchange(other.windowFirst_, 0);
    windowSize_ = std::exchange(other.windowSize_, 0);
    spillRefused_ = std::exchange(other.spillRefused_, false);
    spill_ = std::move(other.spill_);
    problem_ = std::exchange(other.problem_, {});
    return *this;
}

SlotTable::~SlotTable() = default;

void SlotTable::assign(uint32_t count) {
    count_ = count;
    codes_.assign((uint64_t{count} + kCodesPerWord - 1) / kCodesPerWord, 0);
    listed_ = {};
    sorted_ = true;
    hint_ = 0;
    spillRefused_ = false;
    spill_.reset();
    windowRecords_ = nullptr;
    windowFirst_ = 0;
    windowSize_ = 0;
    problem_.clear();
}

uint32_t SlotTable::blankRun(uint32_t from, uint32_t end) const {
    // A blank code is 01 or 10: its two bits differ.
    constexpr uint64_t kLowBits = 0x5555555555555555u;
    end = std::min(end, count_);
    uint32_t slot = from;
    while (slot < end) {
        if (slot % kCodesPerWord == 0 && end - slot >= kCodesPerWord) {
            const uint64_t word = codes_[slot / kCodesPerWord];
            if (((word ^ (word >> 1)) & kLowBits) == kLowBits) {
                slot += kCodesPerWord;
                continue;
            }
        }
        const Code c = code(slot);
        if (c != Code::BlankZeros && c != Code::BlankOnes) break;
        ++slot;
    }
    return slot - from;
}

void SlotTable::sortListed() const {
    if (sorted_) return;
    std::sort(listed_.begin(), listed_.end(),
              [](const Listed &a, const Listed &b) { return a.slot < b.slot; });
    sorted_ = true;
}

SlotTable::Listed *SlotTable::find(uint32_t slot) const {
    if (listed_.empty()) return nullptr;
    if (listed_.back().slot == slot) return &listed_.back();  // the slot just read
    sortListed();
    // The plan and the walks ask in slot order: the record after the last one found, or the
    // same one, is the likeliest, and saves the search.
    for (size_t i = hint_; i < listed_.size() && i <= hint_ + 1; ++i) {
        if (listed_[i].slot == slot) {
            hint_ = i;
            return &listed_[i];
        }
        if (listed_[i].slot > slot) break;
    }
    const auto it = std::lower_bound(listed_.begin(), listed_.end(), slot,
                                     [](const Listed &a, uint32_t s) { return a.slot < s; });
    if (it == listed_.end() || it->slot != slot) return nullptr;
    hint_ = static_cast<size_t>(it - listed_.begin());
    return &*it;
}

bool SlotTable::flush() {
    if (spill_ && !failed()) spill_->writeBack(problem_);
    if (failed()) windowSize_ = 0;
    return !failed();
}

SlotTable::FileRecord *SlotTable::record(uint32_t slot) const {
    FileRecord *r = failed() ? nullptr : spill_->at(slot, problem_);
    windowRecords_ = spill_->window();
    windowFirst_ = spill_->first();
    windowSize_ = failed() ? 0 : spill_->loaded();
    return r;
}

Slot SlotTable::lookUp(uint32_t slot, bool &outOfOrder) const {
    Slot s;
    outOfOrder = false;
    switch (code(slot)) {
        case Code::NotRead: return s;  // Unreadable
        case Code::BlankZeros: s.state = SlotState::Blank; return s;
        case Code::BlankOnes:
            s.state = SlotState::Blank;
            s.nbytes = kAllOnes32;
            s.timestamp = kAllOnesTime;
            return s;
        case Code::Listed: break;
    }
    if (spill_) {
        const FileRecord *r = record(slot);
        if (r == nullptr) return s;  // lost with the scratch file: Unreadable
        if (r->state == 0 || r->state > FileRecord::stateOf(SlotState::Unreadable)) {
            problem_ = spill_->lost(slot);
            windowSize_ = 0;
            return s;
        }
        s.state = static_cast<SlotState>(r->state - 1);
        s.nbytes = r->nbytes;
        s.timestamp = r->timestamp;
        outOfOrder = s.state == SlotState::Sound && r->outOfOrder != 0;
        return s;
    }
    if (const Listed *l = find(slot)) {
        s.state = l->state;
        s.nbytes = l->nbytes;
        s.timestamp = l->timestamp;
        outOfOrder = s.state == SlotState::Sound && l->outOfOrder;
    }
    return s;
}

void SlotTable::store(uint32_t slot, SlotState state, uint32_t nbytes, myTime_t timestamp,
                      bool outOfOrder) {
    FileRecord *r = record(slot);
    if (r == nullptr) return;  // failed: the record is lost, and the slot reads as Unreadable
    r->state = FileRecord::stateOf(state);
    r->nbytes = nbytes;
    r->timestamp = timestamp;
    r->outOfOrder = outOfOrder ? 1 : 0;
    spill_->changed(slot);
}

bool SlotTable::spill() {
    const std::string dir = temporaryDirectory();
    std::unique_ptr<fl::DeviceFile> file = openScratchFile(dir);
    if (!file->isOpen()) return false;
    spill_ = std::make_unique<Spill>(std::move(file), dir, gWindowRecords);
    // In slot order the records pass through the window once.
    sortListed();
    for (const Listed &l : listed_) store(l.slot, l.state, l.nbytes, l.timestamp, l.outOfOrder);
    listed_ = {};
    return true;
}

SlotTable::Code SlotTable::codeOf(const Slot &s) {
    if (s.state == SlotState::Blank && s.nbytes == 0 && s.timestamp == 0) return Code::BlankZeros;
    if (s.state == SlotState::Blank && s.nbytes == kAllOnes32 && s.timestamp == kAllOnesTime)
        return Code::BlankOnes;
    return Code::Listed;
}

bool SlotTable::setBlankRun(uint32_t first, uint32_t count, const Slot &s) {
    const Code c = codeOf(s);
    if (c == Code::Listed || first >= count_ || count > count_ - first) return false;
    const uint64_t end = uint64_t{first} + count;
    // The bits of the run's codes in word w: its slots [lo, hi) of the word's 32.
    const auto mask = [&](uint64_t w) {
        const uint64_t lo = std::max<uint64_t>(first, w * kCodesPerWord) - w * kCodesPerWord;
        const uint64_t hi = std::min<uint64_t>(end, (w + 1) * kCodesPerWord) - w * kCodesPerWord;
        const uint64_t bits = hi - lo == kCodesPerWord ? ~uint64_t{0}
                                                       : ((uint64_t{1} << (2 * (hi - lo))) - 1);
        return bits << (2 * lo);
    };
    const uint64_t firstWord = first / kCodesPerWord;
    const uint64_t endWord = (end + kCodesPerWord - 1) / kCodesPerWord;
    for (uint64_t w = firstWord; w < endWord; ++w)
        if ((codes_[w] & mask(w)) != 0) return false;  // a slot read before
    // The code repeated in every 2-bit field of a word.
    const uint64_t codes = uint64_t{static_cast<uint8_t>(c)} * 0x5555555555555555u;
    for (uint64_t w = firstWord; w < endWord; ++w) codes_[w] |= codes & mask(w);
    return true;
}

void SlotTable::set(uint32_t slot, const Slot &s) {
    if (slot >= count_ || wasRead(slot)) return;
    const Code c = codeOf(s);
    if (c == Code::Listed) {
        if (!spill_ && !spillRefused_ && listed_.size() >= memoryRecords_)
            spillRefused_ = !spill();
        if (spill_) {
            store(slot, s.state, s.nbytes, s.timestamp, false);
        } else {
            if (listed_.empty()) listed_.reserve(std::min<size_t>(memoryRecords_, count_));
            if (!listed_.empty() && listed_.back().slot > slot) sorted_ = false;
            listed_.push_back({slot, s.nbytes, s.timestamp, s.state, false});
        }
    }
    codes_[slot / kCodesPerWord] |= uint64_t{static_cast<uint8_t>(c)}
                                    << (2 * (slot % kCodesPerWord));
}

void SlotTable::markOutOfOrder(uint32_t slot) {
    if (code(slot) != Code::Listed) return;
    if (!spill_) {
        Listed *l = find(slot);
        if (l != nullptr && l->state == SlotState::Sound) l->outOfOrder = true;
        return;
    }
    FileRecord *r = record(slot);
    if (r == nullptr || r->state != FileRecord::stateOf(SlotState::Sound)) return;
    r->outOfOrder = 1;
    spill_->changed(slot);
}

bool SlotTable::outOfOrder(uint32_t slot) const {
    bool outOfOrder = false;
    at(slot, outOfOrder);
    return outOfOrder;
}

}  // namespace flashlog
