// The per-entry index of an export: JSON Lines, one object per exported entry in the order of
// the output, so that a data store or a script can cut the output back into its entries:
//   {"entry":3,"slot":3,"time":1766364513,"time_utc":"2025-12-22T00:48:33Z","length":4064,
//    "offset":12192,"run":1,"doubtful":false}
// `entry` is null where the entry's number in its log is not known (an older log's entry in a
// salvage, an open log whose ring wrapped), `run` null outside salvage, `doubtful` (the entry
// is in the export's doubtful part: it may be an earlier log's) null in salvage.
// An export of a time window gives every line the window too, after `doubtful`:
//   ...,"window_from":1766361600,"window_until":null}
// (an open end null), so that each line says which part of the log the file holds. Where the
// export takes the entries' digests, each line ends with the SHA-256 of the entry's payload:
//   ...,"sha256":"9f86d081884c7d65..."}
// The file goes through an OutputFile, so it is staged and committed like the output.
#ifndef FLASHLOG_EXPORT_INDEX_H
#define FLASHLOG_EXPORT_INDEX_H

#include <cstdint>
#include <optional>
#include <string>

#include "flash_logger.h"
#include "output_file.h"

namespace flashlog {

struct IndexEntry {
    std::optional<uint64_t> entry;
    uint32_t slot = 0;
    myTime_t time = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    std::optional<uint64_t> run;
    std::optional<bool> doubtful;
    std::string sha256;  // the payload's digest in hex; "" where the export takes none
};

// One line of the index without its line break, with the members of `window` (",..." or "")
// after those of the entry.
std::string indexLine(const IndexEntry &e, const std::string &window = "");

class EntryIndex {
public:
    explicit EntryIndex(OutputFile file) : file_(std::move(file)) {}
    // Creates the file (the temporary one when staged); false: problem() says why.
    bool open() { return file_.open(); }
    // The export's time window, given on every line from then on (nothing where both are open).
    void setWindow(std::optional<int64_t> from, std::optional<int64_t> until);
    // Adds one line; lines are written in pieces of kPiece bytes.
    bool add(const IndexEntry &e);
    // Writes what is pending and puts the file in place.
    bool commit();
    uint64_t lines() const { return lines_; }
    std::string problem() const { return file_.problem(); }
    const std::string &writingPath() const { return file_.writingPath(); }

private:
    bool flush();
    static constexpr size_t kPiece = 64 * 1024;
    OutputFile file_;
    std::string pending_;
    std::string window_;  // the members the window adds to each line, or ""
    uint64_t lines_ = 0;
};

}  // namespace flashlog

#endif  // FLASHLOG_EXPORT_INDEX_H
