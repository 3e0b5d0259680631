// The map of an image copied from a failing card: which areas of it were read from the card and
// which were not (yet), in GNU ddrescue's mapfile format, so that `ddrescuelog` reads the maps
// this tool writes and the read-out accepts the maps ddrescue writes.
//
// The format is text, one item a line:
//   # Mapfile. Created by ...          comments: '#' to the end of the line, anywhere
//   # current_pos  current_status  current_pass
//   0x00120000     ?               1  the status line: the copy's position, its phase, its pass
//   #      pos        size  status
//   0x00000000  0x00117000  +          then the areas, in order, each starting where the last
//   0x00117000  0x00000200  -          ended: a position, a size (never 0) and a status
// Numbers are written as C++ integer constants: decimal, hexadecimal (0x) or octal (a leading
// 0); the pass is decimal. An area's status is one of
//   '?' not tried, '*' failed and not trimmed, '/' failed and not scraped, '-' bad sectors,
//   '+' finished (read from the card);
// the status line's may also be 'F' (filling) or 'G' (generating a map).
// Positions and sizes stay below 2^63, as ddrescue's own do, so every offset fits an off_t.
//
// A RescueMap covers [0, end()) with no gap: bytes a map leaves out before its first area (a
// copy that started past 0) were not read, and are held as not tried. Neighbouring areas of one
// status are held as one.
#ifndef FLASHLOG_RESCUE_MAP_H
#define FLASHLOG_RESCUE_MAP_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flashlog {

// The area statuses of a map.
constexpr char kMapNonTried = '?';
constexpr char kMapNonTrimmed = '*';
constexpr char kMapNonScraped = '/';
constexpr char kMapBadSector = '-';
constexpr char kMapFinished = '+';

// True for the five statuses an area may have.
bool isAreaStatus(char status);
// True for the statuses of the status line (the five, 'F' and 'G').
bool isCopyStatus(char status);

struct RescueMapBlock {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = kMapNonTried;
    uint64_t end() const { return pos + size; }
    bool operator==(const RescueMapBlock &) const = default;
};

// A map that cannot be read: what() says where and why ("line 7: ..."). line() is 0 for a
// failure that is not about one line (the file cannot be opened or is too large; errorNumber()
// then holds the errno, 0 when there is none).
class RescueMapError : public std::runtime_error {
public:
    RescueMapError(const std::string &what, unsigned line, int errorNumber = 0)
        : std::runtime_error(what), line_(line), errno_(errorNumber) {}
    unsigned line() const { return line_; }
    int errorNumber() const { return errno_; }

private:
    unsigned line_;
    int errno_;
};

class RescueMap {
public:
    // An empty map (end() 0).
    RescueMap() = default;
    // A map of `size` bytes, all of one area status (a new image: all not tried).
    explicit RescueMap(uint64_t size, char status = kMapNonTried);

    // The map in `text`; throws RescueMapError on anything the format does not allow (a missing
    // or bad status line, a bad number, an unknown status, a zero size, areas that overlap or
    // leave a gap, an end past 2^63 - 1). Empty text (or comments alone) is an empty map.
    static RescueMap parse(std::string_view text);
    // The map in the file at `path`, read through the device layer; throws RescueMapError, with
    // the errno, where it cannot be read (a FIFO or directory is refused, never waited on), is
    // larger than kMaxFileBytes, or does not parse.
    static RescueMap readFile(const std::string &path);
    // A map that big would hold millions of areas: more likely an image given in its place.
    static constexpr uint64_t kMaxFileBytes = 64u << 20;

    // The map as a mapfile: the `comments` (each line prefixed with "# "), the status line with
    // these values, then the areas; every number in hexadecimal but the pass.
    std::string format(uint64_t currentPos, char currentStatus, int currentPass,
                       const std::vector<std::string> &comments = {}) const;

    // Gives [pos, pos + size) the area status `status`, joining it with neighbours of the same
    // status; an area past end() extends the map (a gap before it is not tried). Throws
    // std::invalid_argument for a status that is not an area's or an end past 2^63 - 1.
    void mark(uint64_t pos, uint64_t size, char status);

    // True when every byte of [pos, pos + size) is in a finished area (never past end()).
    bool finished(uint64_t pos, uint64_t size) const;
    // The first byte of [pos, pos + size) that is not finished, or nothing when all are.
    std::optional<uint64_t> firstUnfinished(uint64_t pos, uint64_t size) const;
    // The status of the byte at `pos` (not tried past end()).
    char statusAt(uint64_t pos) const;

    const std::vector<RescueMapBlock> &blocks() const { return blocks_; }
    uint64_t end() const { return blocks_.empty() ? 0 : blocks_.back().end(); }
    // Bytes in areas of `status`.
    uint64_t bytesWith(char status) const;

    // The status line as parse() read it (0 '?' 1 for a map made here).
    uint64_t currentPos() const { return currentPos_; }
    char currentStatus() const { return currentStatus_; }
    int currentPass() const { return currentPass_; }

    bool operator==(const RescueMap &) const = default;

private:
    // The index of the area holding `pos` (pos < end()).
    size_t indexOf(uint64_t pos) const;
    // Appends an area after the last, joining it with the last where their statuses agree.
    void append(uint64_t size, char status);

    std::vector<RescueMapBlock> blocks_;
    uint64_t currentPos_ = 0;
    char currentStatus_ = kMapNonTried;
    int currentPass_ = 1;
};

}  // namespace flashlog

#endif  // FLASHLOG_RESCUE_MAP_H
