// The read-out library on arbitrary images, through its public header alone: whatever the
// housekeeping record and the slots hold, the library must open, judge, walk and export the card
// without reading outside its buffers, its counts must agree with each other and with the rows
// its walk gives, and every payload it hands out must be the bytes of a sound entry block.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compact_image.h"
#include "flash_logger.h"
#include "harness.h"
#include "readout.h"

namespace flfuzz {

namespace {

// A walk stops checking after this many rows: a damaged count or geometry can name billions of
// entries beyond the device, which only the counts need to cover.
constexpr uint64_t kMaxRows = uint64_t{1} << 16;

uint32_t u32At(const std::vector<uint8_t> &b, uint32_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

int64_t i64At(const std::vector<uint8_t> &b, uint32_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<uint32_t>(i)];
    return static_cast<int64_t>(v);
}

// A sound entry's row against the device: its block is where the geometry puts the slot, its
// stored length, time and checksum are the ones handed out, and the payload is its first bytes.
void checkPayload(const MemoryDevice &dev, const flr_entries_info &info, const flr_entry &e,
                  const std::vector<unsigned char> &payload) {
    FUZZ_CHECK(e.has_time && e.has_payload, "a sound entry without time or payload");
    FUZZ_CHECK(e.length <= info.entry_capacity, "a payload longer than an entry holds");
    const logDevInfo_s &ldi = info.geometry;
    int64_t offset = -1;
    FUZZ_CHECK(calculateLogEntryOffset(&ldi, e.slot, &offset) == 0, "a sound slot off the map");
    const std::vector<uint8_t> block = dev.bytesAt(static_cast<uint64_t>(offset), ldi.bs);
    FUZZ_CHECK(block.size() == ldi.bs, "a sound entry beyond the device");
    FUZZ_CHECK(u32At(block, ldi.offset_nbytes) == e.length, "length not the stored one");
    FUZZ_CHECK(i64At(block, ldi.offset_timestamp) == e.time, "time not the stored one");
    FUZZ_CHECK(bitwiseCRC32(block.data(), ldi.offset_CRC) == u32At(block, ldi.offset_CRC),
               "a payload whose block fails its checksum");
    FUZZ_CHECK(e.length == 0 || std::memcmp(payload.data(), block.data(), e.length) == 0,
               "payload differs from the device");
}

// What one walk gave.
struct Walked {
    bool complete = false;  // every row was seen (no more than kMaxRows)
    uint64_t rows = 0;
    uint64_t byStatus[FLR_ENTRY_NOT_READ + 1] = {};
    std::vector<unsigned char> soundPayloads;  // the log's sound payloads, back to back
};

Walked walk(flr_card *card, const MemoryDevice &dev, unsigned flags) {
    Walked w;
    flr_entries *entries = nullptr;
    FUZZ_CHECK(flr_entries_open(card, flags | FLR_ENTRIES_PAYLOADS, &entries, nullptr) == FLR_OK,
               "a card verify read cannot be walked");
    flr_entries_info info{};
    FUZZ_CHECK(flr_entries_get_info(entries, &info, nullptr) == FLR_OK, "walk without facts");
    const bool allSlots = (flags & FLR_ENTRIES_ALL_SLOTS) != 0;
    if (allSlots) FUZZ_CHECK(info.rows == info.slots, "not one row per slot");
    std::vector<unsigned char> payload(info.entry_capacity);
    FUZZ_CHECK(flr_entries_next(entries, nullptr, payload.data(), payload.size(), nullptr) ==
                   FLR_INVALID_ARGUMENT,
               "no place for the entry accepted");
    uint64_t lastNumber = 0;
    bool numbered = false, doubtfulEnded = false, inDoubt = false;
    flr_status s = FLR_OK;
    flr_entry e{};
    while (w.rows < kMaxRows &&
           (s = flr_entries_next(entries, &e, payload.data(), payload.size(), nullptr)) == FLR_OK) {
        FUZZ_CHECK(e.status <= FLR_ENTRY_NOT_READ, "status outside its set");
        if (allSlots) FUZZ_CHECK(e.slot == w.rows, "slots not each once in slot order");
        FUZZ_CHECK(e.slot < info.slots, "a row in a slot outside the log area");
        ++w.byStatus[e.status];
        ++w.rows;
        if (e.status == FLR_ENTRY_SOUND || e.status == FLR_ENTRY_OTHER_LOG) {
            checkPayload(dev, info, e, payload);
            if (e.status == FLR_ENTRY_SOUND)
                w.soundPayloads.insert(w.soundPayloads.end(), payload.begin(),
                                       payload.begin() + e.length);
        } else {
            FUZZ_CHECK(!e.has_time && !e.has_payload, "data from an entry that is not sound");
        }
        FUZZ_CHECK(!e.torn_newest || e.status != FLR_ENTRY_SOUND, "a sound torn entry");
        if (allSlots) continue;
        // In log order: numbers rise, the doubtful part is one range, the torn entry is last.
        if (e.number != FLR_NONE) {
            FUZZ_CHECK(!numbered || e.number > lastNumber, "entry numbers do not rise");
            lastNumber = e.number;
            numbered = true;
        }
        FUZZ_CHECK(!(e.doubtful && doubtfulEnded), "the doubtful part is not one range");
        if (inDoubt && !e.doubtful) doubtfulEnded = true;
        inDoubt = e.doubtful;
        if (e.torn_newest) {
            FUZZ_CHECK(flr_entries_next(entries, &e, payload.data(), payload.size(), nullptr) ==
                           FLR_NOT_AVAILABLE,
                       "the torn newest entry is not the last");
            s = FLR_NOT_AVAILABLE;
            break;
        }
    }
    w.complete = s == FLR_NOT_AVAILABLE;
    FUZZ_CHECK(w.complete || s == FLR_OK || s == FLR_SCRATCH_FAILED, "walk ended outside its set");
    if (w.complete) FUZZ_CHECK(w.rows == info.rows, "rows differ from the count announced");
    flr_entries_close(entries);
    return w;
}

// The log's counts against each other.
void checkSummary(const flr_log_summary &m) {
    FUZZ_CHECK(m.sound == (m.verdict == FLR_VERDICT_SOUND), "sound without its verdict");
    FUZZ_CHECK(m.bad_entries == m.checksum_errors + m.never_written + m.unreadable + m.out_of_order,
               "bad entries not the sum of their kinds");
    FUZZ_CHECK(m.entries_in_log == m.entries + m.entries_beyond_area + m.entries_beyond_device,
               "entries of the log not those listed and those beyond");
    FUZZ_CHECK(m.sound_entries + m.checksum_errors + m.never_written + m.unreadable ==
                   m.entries_in_log,
               "every entry of the log not counted once");
    FUZZ_CHECK(m.have_times == (m.sound_entries > 0), "times without sound entries");
    FUZZ_CHECK(!m.have_times || m.first_time <= m.last_time, "first time after the last");
}

// The current log's walk against its summary: each row counted once, the sound payloads those
// the export writes.
void checkLogWalk(flr_card *card, const MemoryDevice &dev, MemoryDevice &out) {
    const Walked w = walk(card, dev, 0);
    flr_log_summary m{};
    FUZZ_CHECK(flr_card_summary(card, &m, nullptr) == FLR_OK, "a walked log without summary");
    checkSummary(m);
    if (!w.complete) return;
    FUZZ_CHECK(w.rows == m.entries + m.entries_beyond_device, "rows not the log's entries");
    FUZZ_CHECK(w.byStatus[FLR_ENTRY_SOUND] == m.sound_entries &&
                   w.byStatus[FLR_ENTRY_CHECKSUM_ERROR] == m.checksum_errors &&
                   w.byStatus[FLR_ENTRY_NEVER_WRITTEN] == m.never_written &&
                   w.byStatus[FLR_ENTRY_UNREADABLE] <= m.unreadable &&
                   w.byStatus[FLR_ENTRY_OTHER_LOG] == 0,
               "rows by status differ from the counts");

    // The export writes the same sound payloads, oldest first and back to back.
    out.clear();
    const int fd = ::open(out.path(), O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "output not opened");
    flr_export_options options;
    flr_export_options_init(&options);
    options.fd = fd;
    flr_export_result x{};
    const flr_status s = flr_card_export(card, &options, &x, nullptr);
    ::close(fd);
    if (s == FLR_NOT_AVAILABLE) return;  // no export in this build of the library
    FUZZ_CHECK(s == FLR_OK || s == FLR_SCRATCH_FAILED, "a log walked cannot be exported");
    if (s != FLR_OK) return;
    FUZZ_CHECK(out.size() == x.bytes_written, "export size differs from the bytes reported");
    FUZZ_CHECK(x.entries_written <= m.sound_entries, "exported more than was sound");
    FUZZ_CHECK(x.doubtful_from_byte <= x.doubtful_to_byte &&
                   x.doubtful_to_byte <= x.bytes_written,
               "doubtful part outside the export");
    if (x.changed_since_scan == 0)
        FUZZ_CHECK(out.bytesAt(0, w.soundPayloads.size() + 1) == w.soundPayloads,
                   "export differs from the walk's payloads");
}

// Every slot once, and the map of the last scan.
void checkSlotWalk(flr_card *card, const MemoryDevice &dev) {
    const Walked w = walk(card, dev, FLR_ENTRIES_ALL_SLOTS);
    flr_log_summary m{};
    FUZZ_CHECK(flr_card_summary(card, &m, nullptr) == FLR_OK, "a walked card without summary");
    checkSummary(m);
    if (w.complete)
        FUZZ_CHECK(w.byStatus[FLR_ENTRY_SOUND] == m.sound_entries,
                   "the log's sound entries not each in its slot");

    const uint32_t perChar = flr_card_slots_per_char(card, 64);
    FUZZ_CHECK(perChar >= 1, "no slot per character");
    char map[65];
    size_t length = 0;
    const flr_status s = flr_card_slot_map(card, perChar, map, sizeof map, &length, nullptr);
    FUZZ_CHECK(s == FLR_OK || s == FLR_NOT_AVAILABLE, "slot map failed");
    if (s == FLR_OK)
        FUZZ_CHECK(length <= 64 && std::strlen(map) == length, "slot map too wide");
}

// The card read again by an image's map that marks the slots [first, first + count) of the log
// area not read, chosen by record bytes no read-out uses (cur_le_pos, log_nr): every slot in
// the hole and only those are "not read", the counts still cover every entry once, and a log
// with such an entry is never sound.
void checkWithMap(const MemoryDevice &dev, const logDevInfo_s &ldi, const uint8_t *data,
                  size_t size) {
    if (size < FL_LH_RECORD_SIZE || ldi.bs == 0) return;
    const uint32_t first = (uint32_t{data[76]} | uint32_t{data[77]} << 8) % 64;
    const uint32_t count = data[20] % 8 + 1;
    const uint64_t start = (uint64_t{ldi.log_startblock} + first) * ldi.bs;
    const uint64_t end = start + uint64_t{count} * ldi.bs;
    const uint64_t deviceSize = dev.size();
    if (start >= deviceSize) return;
    std::string text = "0 + 1\n";
    const auto area = [&text](uint64_t pos, uint64_t n, char status) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%" PRIX64 " 0x%" PRIX64 " %c\n", pos, n, status);
        if (n > 0) text += line;
    };
    area(0, start, '+');
    area(start, end - start, '-');
    area(end, deviceSize > end ? deviceSize - end : 0, '+');
    const int mapFd = ::memfd_create("fuzz-map", MFD_CLOEXEC);
    FUZZ_CHECK(mapFd >= 0 && ::pwrite(mapFd, text.data(), text.size(), 0) == ssize_t(text.size()),
               "map not written");
    const std::string mapPath = "/proc/self/fd/" + std::to_string(mapFd);

    flr_open_options o;
    flr_open_options_init(&o);
    o.map_path = mapPath.c_str();
    flr_card *card = nullptr;
    FUZZ_CHECK(flr_card_open(dev.path(), &o, &card, nullptr) == FLR_OK, "a map that covers refused");
    flr_log_summary m{};
    if (flr_card_verify(card, &m, nullptr) == FLR_OK) {
        uint64_t notRead = 0;
        const flr_finding *endNotRead = nullptr;
        for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
            const flr_finding *f = flr_card_finding(card, i);
            if (f->code == FLR_FINDING_NOT_READ) notRead = f->count;
            if (f->code == FLR_FINDING_END_NOT_READ) endNotRead = f;
        }
        FUZZ_CHECK(m.sound_entries + m.checksum_errors + m.never_written + m.unreadable +
                           notRead ==
                       m.entries_in_log,
                   "with a map, every entry of the log not counted once");
        FUZZ_CHECK(m.verdict != FLR_VERDICT_SOUND || (notRead == 0 && endNotRead == nullptr),
                   "a log with entries not read called sound");
        if (endNotRead != nullptr)
            FUZZ_CHECK(endNotRead->first_slot >= first && endNotRead->first_slot < first + count,
                       "the log goes on in a slot that was read");
        flr_entries *walk = nullptr;
        if (flr_entries_open(card, FLR_ENTRIES_ALL_SLOTS | FLR_ENTRIES_LAST_SCAN, &walk, nullptr) ==
            FLR_OK) {
            flr_entries_info info{};
            flr_entries_get_info(walk, &info, nullptr);
            const uint64_t areaEnd = uint64_t{ldi.log_startblock} * ldi.bs +
                                     uint64_t{info.slots} * ldi.bs;
            flr_entry e{};
            uint64_t rows = 0;
            while (rows++ < kMaxRows && flr_entries_next(walk, &e, nullptr, 0, nullptr) == FLR_OK) {
                const uint64_t at = (uint64_t{ldi.log_startblock} + e.slot) * ldi.bs;
                const bool onDevice = at + ldi.bs <= deviceSize && at + ldi.bs <= areaEnd;
                const bool inHole = e.slot >= first && e.slot - first < count;
                if (onDevice) FUZZ_CHECK((e.status == FLR_ENTRY_NOT_READ) == inHole,
                                         "a slot not read read, or one read not read");
            }
            flr_entries_close(walk);
        }
    }
    flr_card_close(card);
    ::close(mapFd);
}

}  // namespace

int fuzzScan(const uint8_t *data, size_t size) {
    static MemoryDevice dev("fuzz-device");
    static MemoryDevice out("fuzz-output");
    // Up to sixteen blank blocks beyond the last chunk: never-written slots after the log, while
    // a scan of every slot stays as cheap as the input is short.
    dev.load(data, size, 16);
    out.clear();
    const bool formatted = size >= FL_LH_RECORD_SIZE && data[0] == (FL_LH_MAGIC & 0xFF) &&
                           data[1] == (FL_LH_MAGIC >> 8) && data[2] == 0 && data[3] == 0;

    const int fds = nextFreeDescriptor();
    flr_card *card = nullptr;
    FUZZ_CHECK(flr_card_open(dev.path(), nullptr, &card, nullptr) == FLR_OK, "image not opened");
    flr_card_info info{};
    const flr_status inspected = flr_card_info_read(card, &info, nullptr);
    FUZZ_CHECK(inspected != FLR_OK || formatted || info.status != FLR_OK,
               "unformatted device read as a log");

    flr_log_summary summary{};
    const flr_status verified = flr_card_verify(card, &summary, nullptr);
    FUZZ_CHECK(verified == FLR_OK || verified == FLR_NOT_FORMATTED ||
                   verified == FLR_UNUSABLE_GEOMETRY || verified == FLR_READ_FAILED ||
                   verified == FLR_SCRATCH_FAILED,
               "verify's status outside its set");
    FUZZ_CHECK(formatted || verified != FLR_OK, "unformatted device judged as a log");
    FUZZ_CHECK(inspected != FLR_OK || verified == FLR_SCRATCH_FAILED ||
                   (verified == FLR_OK) == (info.status == FLR_OK),
               "verify and info disagree");
    if (verified == FLR_OK) {
        checkSummary(summary);
        checkLogWalk(card, dev, out);
        checkSlotWalk(card, dev);
    }
    flr_card_close(card);
    if (verified == FLR_OK) checkWithMap(dev, info.record.ldi, data, size);
    checkSalvage(dev, out);
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
    return 0;
}

}  // namespace flfuzz
