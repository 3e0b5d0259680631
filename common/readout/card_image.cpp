// The imaging passes over a card and the map that records them (see card_image.h).
#include "card_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "device_file.h"
#include "output_file.h"
#include "rescue_map.h"
#include "scan_internal.h"
#include "slot_pass.h"

namespace flashlog {

namespace {

using Clock = std::chrono::steady_clock;
using Status = ImageOutcome::Status;

constexpr char kUntried = kMapNonTried;
constexpr char kNonTrimmed = kMapNonTrimmed;
constexpr char kNonScraped = kMapNonScraped;
constexpr char kBad = kMapBadSector;
constexpr char kFinished = kMapFinished;

// The farthest the first pass skips past a failing area in one step.
constexpr uint64_t kMaxSkip = uint64_t{64} << 20;

// Errors after which the card is no longer there to be read: every further read would fail at
// once, and scraping a card's every sector of them would take hours to learn nothing.
bool cardGone(int error) { return error == ENODEV || error == ENXIO || error == ENOMEDIUM; }

bool allZero(const unsigned char *bytes, size_t n);

class Imager {
public:
    // `holesAreZero`: the image is a new sparse file, so that bytes of zeros need not be
    // written (they stay holes, and read as the zeros they are).
    Imager(const ImageOptions &o, fl::DeviceFile &card, fl::DeviceFile &image, RescueMap &map,
           ImageOutcome &out, bool holesAreZero)
        : o_(o), card_(card), image_(image), map_(map), out_(out), t_(out.totals),
          holesAreZero_(holesAreZero) {
        buffer_.resize(std::max(o.readSize, o.sectorSize));
        for (const RescueMapBlock &b : map_.blocks()) count(b.status, int64_t(b.size));
        lastSave_ = Clock::now();
    }

    // Runs the passes from where the map stands; false where one ended the run (out_ says why).
    bool run() {
        if (!copyPass(1, true) || !copyPass(2, false) || !scrapePass(3)) return false;
        for (unsigned r = 0; r < o_.retries; ++r)
            if (!retryPass(4 + r)) return false;
        phase_ = kFinished;
        return true;
    }

    // Writes the map as it stands now; false with out_ set where it cannot be written.
    bool saveMap() {
        // The image's bytes reach the disk before a map that vouches for them.
        if (!image_.syncData()) return fail(Status::OutputFailed, image_.error(),
                                            "syncing " + o_.image + " failed");
        OutputFile file = OutputFile::staged(o_.map);
        const std::string text =
            map_.format(position_, phase_, int(t_.pass), {"Mapfile. Created by flashlog image",
                                                          "of " + o_.device});
        if (!file.open() || !file.append(text.data(), text.size()) || !file.commit())
            return fail(Status::OutputFailed, 0, file.problem());
        out_.mapWritten = true;
        lastSave_ = Clock::now();
        return true;
    }

    // Runs of bytes that a read failed in and that are not rescued yet.
    uint64_t badAreas() const {
        uint64_t n = 0;
        for (const RescueMapBlock &b : map_.blocks())
            n += b.status == kBad || b.status == kNonTrimmed || b.status == kNonScraped;
        return n;
    }

private:
    // Adds `size` bytes (negative: takes them away) of state `status` to the totals.
    void count(char status, int64_t size) {
        const auto add = [size](uint64_t &n) { n = uint64_t(int64_t(n) + size); };
        if (status == kFinished) add(t_.rescued);
        else if (status == kBad) add(t_.unreadable);
        else add(t_.untried);
    }
    void mark(uint64_t pos, uint64_t size, char from, char to) {
        if (size == 0) return;
        map_.mark(pos, size, to);
        count(from, -int64_t(size));
        count(to, int64_t(size));
    }
    bool fail(Status s, int error, const std::string &problem) {
        out_.status = s;
        out_.error = error;
        out_.problem = problem;
        return false;
    }

    // Between reads: the progress, the stop, the map when it is due.
    bool between(uint64_t done) {
        t_.passDone = done;
        if (o_.progress) {
            t_.badAreas = badAreas();
            o_.progress(t_);
        }
        if (o_.stop && o_.stop()) return fail(Status::Stopped, 0, "stopped");
        if (Clock::now() - lastSave_ >= o_.mapInterval) return saveMap();
        return true;
    }

    // The areas in one of `states` as they stand before a pass changes them.
    std::vector<RescueMapBlock> areas(const std::string &states) const {
        std::vector<RescueMapBlock> v;
        for (const RescueMapBlock &b : map_.blocks())
            if (states.find(b.status) != std::string::npos) v.push_back(b);
        return v;
    }
    void beginPass(unsigned pass, char phase, const std::vector<RescueMapBlock> &todo) {
        t_.pass = pass;
        phase_ = phase;
        t_.passTotal = 0;
        for (const RescueMapBlock &b : todo) t_.passTotal += b.size;
        t_.passDone = 0;
    }

    // Reads `size` bytes at `pos` into the buffer and the image; the whole sectors read before
    // a read that failed part-way are kept. Returns the bytes copied; `failed` where the read
    // failed (`error` its errno); writeFailed_ (and out_) where the image could not take them.
    uint64_t copy(uint64_t pos, uint64_t size, bool &failed, int &error) {
        position_ = pos;
        failed = !card_.readAt(buffer_.data(), size, int64_t(pos));
        uint64_t got = size;
        if (failed) {
            ++t_.readErrors;
            error = card_.error();
            // A read that stopped part-way delivered whole sectors before the failing one.
            got = card_.transferred() / o_.sectorSize * o_.sectorSize;
            got = std::min<uint64_t>(got, size);
        }
        t_.readThisRun += got;
        if (got > 0 && !(holesAreZero_ && allZero(buffer_.data(), got)) &&
            !image_.writeAt(buffer_.data(), got, int64_t(pos))) {
            writeFailed_ = true;
            fail(Status::OutputFailed, image_.error(), "writing " + o_.image + " failed");
        }
        return got;
    }

    bool lost(int error) {
        return fail(Status::CardLost, error,
                    "reading " + o_.device + " failed: " + detail::systemText(error) +
                        " (the card is gone?)");
    }

    // Passes 1 and 2: the untried areas in large reads aligned to the read size.
    bool copyPass(unsigned pass, bool skipping) {
        const std::vector<RescueMapBlock> todo = areas(std::string(1, kUntried));
        beginPass(pass, kUntried, todo);
        uint64_t done = 0;
        for (const RescueMapBlock &area : todo) {
            const uint64_t end = area.pos + area.size;
            uint64_t skip = 0;
            for (uint64_t at = area.pos; at < end;) {
                const uint64_t n = std::min<uint64_t>(o_.readSize - at % o_.readSize, end - at);
                bool failed = false;
                int error = 0;
                const uint64_t got = copy(at, n, failed, error);
                if (writeFailed_) return false;
                mark(at, got, kUntried, kFinished);
                if (failed && cardGone(error)) return lost(error);
                if (failed) mark(at + got, n - got, kUntried, kNonScraped);
                uint64_t next = at + n;
                if (failed && skipping) {
                    // Skipped bytes stay untried for the second pass.
                    skip = std::min(kMaxSkip, skip == 0 ? uint64_t{o_.readSize} : skip * 2);
                    next = std::min(end, next + skip);
                } else if (!failed) {
                    skip = 0;
                }
                done += next - at;
                at = next;
                if (!between(done)) return false;
            }
        }
        return true;
    }

    // Sector by sector over the areas in `states`, each sector read once: finished where it
    // reads, else bad. With `pause`, each area waits the pause first: the reader gets its time
    // to recover once per area, not per sector, since a card whose every read fails (a reader
    // gone bad) would otherwise spend hours in pauses alone.
    bool sectorPass(unsigned pass, char phase, const std::string &states, bool pause) {
        const std::vector<RescueMapBlock> todo = areas(states);
        beginPass(pass, phase, todo);
        uint64_t done = 0;
        for (const RescueMapBlock &area : todo) {
            const uint64_t end = area.pos + area.size;
            if (pause) std::this_thread::sleep_for(detail::kRetryPause);
            for (uint64_t at = area.pos; at < end;) {
                const uint64_t n =
                    std::min<uint64_t>(o_.sectorSize - at % o_.sectorSize, end - at);
                bool failed = false;
                int error = 0;
                copy(at, n, failed, error);
                if (writeFailed_) return false;
                // A sector is read whole or not at all.
                mark(at, n, area.status, failed ? kBad : kFinished);
                if (failed && cardGone(error)) return lost(error);
                at += n;
                done += n;
                if (!between(done)) return false;
            }
        }
        return true;
    }
    bool scrapePass(unsigned pass) {
        return sectorPass(pass, kNonScraped, {kNonTrimmed, kNonScraped}, false);
    }
    bool retryPass(unsigned pass) { return sectorPass(pass, kBad, std::string(1, kBad), true); }

    const ImageOptions &o_;
    fl::DeviceFile &card_;
    fl::DeviceFile &image_;
    RescueMap &map_;
    ImageOutcome &out_;
    ImageProgress &t_;
    std::vector<unsigned char> buffer_;
    Clock::time_point lastSave_;
    uint64_t position_ = 0;
    char phase_ = kUntried;
    bool writeFailed_ = false;
    bool holesAreZero_;
};

bool allZero(const unsigned char *bytes, size_t n) {
    return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

// The map to begin from: MAPFILE where it exists (it must be this card's), else every byte
// untried. False with `out` set where it cannot be used.
bool startingMap(const ImageOptions &o, uint64_t size, RescueMap &map, ImageOutcome &out) {
    const auto bad = [&out](int error, const std::string &problem) {
        out.status = Status::BadMap;
        out.error = error;
        out.problem = problem;
        return false;
    };
    struct stat st {};
    if (::stat(o.map.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return bad(errno, "cannot read " + o.map + ": " + detail::systemText(errno));
        }
        map = RescueMap(size);
        return true;
    }
    try {
        map = RescueMap::readFile(o.map);
    } catch (const RescueMapError &e) {
        return bad(0, "cannot use " + o.map + " as the map: " + e.what());
    }
    if (map.end() != size) {
        return bad(0, o.map + " maps " + std::to_string(map.end()) + " bytes, but " + o.device +
                          " holds " + std::to_string(size) + ": it is not this card's map");
    }
    out.resumed = true;
    return true;
}

}  // namespace

ImageOutcome imageCard(const ImageOptions &o) {
    ImageOutcome out;
    fl::DeviceFile card = fl::DeviceFile::openDevice(o.device.c_str(), O_RDONLY);
    uint64_t size = 0;
    if (!card.isOpen() || !card.size(size)) {
        out.status = Status::CannotOpen;
        out.error = card.error();
        out.problem = "cannot open " + o.device + ": " + detail::systemText(card.error());
        return out;
    }
    out.totals.cardBytes = size;
    RescueMap map;
    if (!startingMap(o, size, map, out)) return out;

    // An image begun afresh starts as holes; a resumed one keeps the bytes its map vouches for.
    struct stat st {};
    const bool exists = ::stat(o.image.c_str(), &st) == 0;
    const bool regular = !exists || S_ISREG(st.st_mode);
    const auto failOutput = [&](int error, const std::string &what) {
        out.status = Status::OutputFailed;
        out.error = error;
        out.problem = what + ": " + detail::systemText(error);
        return out;
    };
    // A destination that is there but may not be written: the words say why.
    const auto refuse = [&](const std::string &why) {
        out.status = Status::OutputFailed;
        out.error = EINVAL;
        out.problem = why;
        return out;
    };
    if (exists && S_ISBLK(st.st_mode) && !o.imageInPlace)
        return refuse("refusing to write " + o.image + ": it is a block device");
    if (!regular && !S_ISBLK(st.st_mode))
        return refuse("refusing to write " + o.image +
                      ": an image is written at the card's offsets, so it must be a regular "
                      "file or a block device");
    if (out.resumed && !exists &&
        std::any_of(map.blocks().begin(), map.blocks().end(),
                    [](const RescueMapBlock &b) { return b.status == kFinished; }))
        return refuse(o.map + " says " + o.image + " holds bytes of the card, but " + o.image +
                      " cannot be found");
    // A resumed image cut short has lost bytes its map vouches for: extending it with holes
    // would make zeros of them.
    if (out.resumed && exists && regular) {
        uint64_t lastFinished = 0;
        for (const RescueMapBlock &b : map.blocks())
            if (b.status == kFinished) lastFinished = b.end();
        if (uint64_t(st.st_size) < lastFinished)
            return refuse(o.image + " holds " + std::to_string(st.st_size) + " bytes, but " +
                          o.map + " says it holds the card's bytes up to " +
                          std::to_string(lastFinished));
    }
    fl::DeviceFile image =
        fl::DeviceFile::open(o.image.c_str(), O_WRONLY | O_CREAT, fl::kOutputFileMode);
    if (!image.isOpen()) return failOutput(image.error(), "cannot create " + o.image);
    if (regular) {
        if (!out.resumed && ::truncate(o.image.c_str(), 0) != 0)
            return failOutput(errno, "truncating " + o.image + " failed");
        if (::truncate(o.image.c_str(), off_t(size)) != 0)
            return failOutput(errno, "making " + o.image + " the card's size failed");
    } else {
        uint64_t room = 0;
        if (!image.size(room) || room < size)
            return refuse("refusing to write " + o.image + ": it is smaller than " + o.device);
    }

    // A resumed image may hold older bytes where its map is not finished (an earlier tool's
    // fill): every byte read is written there.
    Imager imager(o, card, image, map, out, regular && !out.resumed);
    const bool ran = imager.run();
    // The map is written at the end on every path, also after a stop, a card gone or an image
    // that could not be written: it says what the image holds. The run's own failure is the
    // one reported; the map's only where the run had none.
    const ImageOutcome ranTo = out;
    const bool saved = imager.saveMap();
    if (!ran) {
        out.status = ranTo.status;
        out.error = ranTo.error;
        out.problem = ranTo.problem;
    }
    out.mapWritten = saved;
    out.totals.badAreas = imager.badAreas();
    return out;
}

}  // namespace flashlog
