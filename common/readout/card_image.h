// Imaging a card: the whole device copied into an image file, the way GNU ddrescue rescues a
// failing disk, with a map of which areas of the image hold the card's bytes.
//
// The passes, each over the areas the map leaves in one state:
//   1. copying: the untried areas in large reads (1 MiB, aligned); a read that fails marks its
//      piece non-scraped and skips ahead, further after each failure in a row, so that a
//      failing area costs a few reads before the good areas after it are copied;
//   2. copying what the first pass skipped, in large reads, without skipping;
//   3. scraping: the non-scraped pieces sector by sector; a sector that fails is bad;
//   4. retrying: the bad sectors, once per pass, `retries` passes, each bad area after a short
//      pause (a card reader's error often clears on a later read).
// The card is opened read-only and each byte is read once unless its read failed. A resumed
// run (a map from an earlier one) reads only what the map does not mark finished.
//
// The image is a sparse file of the card's size: an area never read is a hole. Before each
// save of the map, the image's bytes are synced, so that a map on disk never marks finished an
// area whose bytes a crash of the workstation could lose. The map is staged and renamed over
// MAPFILE (a kill leaves the last whole map), at most every `mapInterval` and at the end.
#ifndef FLASHLOG_CARD_IMAGE_H
#define FLASHLOG_CARD_IMAGE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace flashlog {

// Where a run stands, for a progress display.
struct ImageProgress {
    unsigned pass = 0;           // 1 .. 3 + retries, as above
    uint64_t passDone = 0;       // bytes of this pass's areas gone through
    uint64_t passTotal = 0;      // bytes of the areas this pass covers
    uint64_t cardBytes = 0;      // the card's size
    uint64_t rescued = 0;        // bytes of the card in the image
    uint64_t unreadable = 0;     // bytes whose last read failed (bad sectors)
    uint64_t untried = 0;        // bytes not yet read, or not yet sector by sector
    uint64_t badAreas = 0;       // runs of bytes not rescued that a read failed in
    uint64_t readErrors = 0;     // reads that failed in this run
    uint64_t readThisRun = 0;    // bytes this run read from the card
};

struct ImageOptions {
    std::string device;
    std::string image;
    std::string map;
    bool imageInPlace = false;   // a block device as IMAGE (else refused)
    unsigned retries = 2;
    uint32_t readSize = uint32_t{1} << 20;
    uint32_t sectorSize = 512;
    std::chrono::milliseconds mapInterval{5000};
    std::function<void(const ImageProgress &)> progress;  // may be empty
    std::function<bool()> stop;                           // true: stop now; may be empty
};

struct ImageOutcome {
    enum class Status {
        Ok,            // the passes ran to their end (complete, or bad areas remain)
        Stopped,       // stop() asked for it; the map says where it stands
        CardLost,      // the card went away (reads fail as for a device that is gone)
        CannotOpen,    // the device cannot be opened or measured
        BadMap,        // MAPFILE cannot be read, does not parse or is not this card's
        OutputFailed,  // IMAGE or MAPFILE cannot be created or written
    };
    Status status = Status::Ok;
    int error = 0;             // the failing call's errno
    std::string problem;       // one line, where status is not Ok
    bool resumed = false;      // the run began from an existing map
    bool mapWritten = false;   // MAPFILE holds this run's last state
    ImageProgress totals;      // the last state
    bool complete() const { return totals.rescued == totals.cardBytes && status == Status::Ok; }
};

// Images `options.device` into `options.image`, keeping the map at `options.map`.
ImageOutcome imageCard(const ImageOptions &options);

}  // namespace flashlog

#endif  // FLASHLOG_CARD_IMAGE_H
