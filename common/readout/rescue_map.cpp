/*
 * Parses, edits and writes the text map of a partly copied image. parse() cuts the text into lines
 * and words, checks each number and status and builds the area list through append(); readFile()
 * loads a file of limited size and hands it to parse(), and format() turns the list back into
 * text. mark() replaces the areas a range touches, and position queries find their area through
 * the binary search in indexOf(). That search rests on what append() and mark() keep true of
 * blocks_: areas in order from 0, without gaps or zero sizes, and no two neighbours of one status.
 */
#include "rescue_map.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "device_file.h"

namespace flashlog {

namespace {

// ddrescue keeps positions in a signed 64-bit integer; so does an off_t.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Pads to eight digits (0x200 gives 0x00000200) and prints larger values in full; the longest,
// "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

// Being noreturn, it lets callers carry on as if their check had passed: numberAt() dereferences
// its optional right after it.
[[noreturn]] void malformed(unsigned line, const std::string &why) {
    throw RescueMapError("line " + std::to_string(line) + ": " + why, line);
}

// The words of one line, its comment cut off. ddrescue's own reader takes a '#' anywhere as the
// start of a comment, not only after a space; so does this one.
std::vector<std::string_view> wordsOf(std::string_view line) {
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // The words are views into the caller's text, not copies, and are valid only while that text
    // lives.
    std::vector<std::string_view> words;
    // With '\r' among the spaces, lines ending in CR LF give the same words as lines ending in LF.
    constexpr std::string_view kSpace = " \t\r\v\f";
    size_t at = line.find_first_not_of(kSpace);
    while (at != std::string_view::npos) {
        // The last word has no space after it: min() turns npos into the line's length, from which
        // the next search finds nothing and ends the loop.
        const size_t stop = std::min(line.find_first_of(kSpace, at), line.size());
        words.push_back(line.substr(at, stop - at));
        at = line.find_first_not_of(kSpace, stop);
    }
    return words;
}

// A non-negative integer written as a C++ constant (decimal, 0x hexadecimal, 0 octal), at most
// kMaxPosition; nothing for anything else (a sign, a suffix, a digit the base lacks).
std::optional<uint64_t> numberOf(std::string_view word, bool decimalOnly = false) {
    unsigned base = 10;
    // The size test keeps a bare "0x" out of this branch; it goes to the octal one, where the 'x'
    // is refused as a digit.
    if (!decimalOnly && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    } else if (!decimalOnly && word.size() > 1 && word[0] == '0') {
        // "010" is 8 and "08" is refused, while a lone "0" stays in base 10.
        base = 8;
        word.remove_prefix(1);
    } else if (decimalOnly && word.size() > 1 && word[0] == '0') {
        return std::nullopt;
    }
    if (word.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : word) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        // Tested before multiplying, so value never overflows. For 9223372036854775807 the last
        // step compares 922337203685477580 with (kMaxPosition - 7) / 10, which is equal, and
        // passes; a last digit of 8 lowers the limit by one and is refused.
        if (value > (kMaxPosition - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

uint64_t numberAt(unsigned line, std::string_view word, const char *what) {
    const std::optional<uint64_t> v = numberOf(word);
    if (!v)
        malformed(line, std::string(what) + " \"" + std::string(word) +
                            "\" is not a number below 2^63 (decimal, 0x hexadecimal or 0 octal)");
    return *v;
}

char statusOf(unsigned line, std::string_view word, bool copyStatus) {
    if (word.size() != 1 || !(copyStatus ? isCopyStatus(word[0]) : isAreaStatus(word[0])))
        malformed(line, "the status \"" + std::string(word) + "\" is not one of " +
                            (copyStatus ? "? * / - F G +" : "? * / - +"));
    return word[0];
}

void checkEnd(uint64_t pos, uint64_t size) {
    if (size > kMaxPosition - pos)
        throw std::invalid_argument("a map's area ends past 2^63 - 1");
}

}  // namespace

// strchr also finds the string's terminator, so '\0' has to be ruled out first.
bool isAreaStatus(char status) { return status != '\0' && std::strchr("?*/-+", status) != nullptr; }

bool isCopyStatus(char status) {
    return isAreaStatus(status) || status == 'F' || status == 'G';
}

// mark() extends the empty map to size and then sets the status; size 0 leaves it empty, though a
// bad status still throws.
RescueMap::RescueMap(uint64_t size, char status) { mark(0, size, status); }

RescueMap RescueMap::parse(std::string_view text) {
    RescueMap map;
    bool statusLineSeen = false;
    unsigned line = 0;
    while (!text.empty()) {
        ++line;
        const size_t newline = text.find('\n');
        // On a last line without a newline, npos makes substr take all that remains.
        const std::string_view current = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        const std::vector<std::string_view> words = wordsOf(current);
        // Blank and comment lines are skipped after being counted, so error messages give the
        // line's number in the file.
        if (words.empty()) continue;
        if (!statusLineSeen) {
            // ddrescue before 1.20 wrote no pass: it is then the first.
            if (words.size() < 2 || words.size() > 3)
                malformed(line, "the status line needs a position, a status and a pass");
            map.currentPos_ = numberAt(line, words[0], "the current position");
            map.currentStatus_ = statusOf(line, words[1], true);
            if (words.size() == 3) {
                const std::optional<uint64_t> pass = numberOf(words[2], true);
                // The upper limit keeps the cast to int below exact.
                if (!pass || *pass == 0 || *pass > static_cast<uint64_t>(std::numeric_limits<int>::max()))
                    malformed(line, "the pass \"" + std::string(words[2]) +
                                        "\" is not a positive decimal number");
                map.currentPass_ = static_cast<int>(*pass);
            }
            statusLineSeen = true;
            continue;
        }
        if (words.size() != 3) malformed(line, "an area needs a position, a size and a status");
        const uint64_t pos = numberAt(line, words[0], "the position");
        const uint64_t size = numberAt(line, words[1], "the size");
        const char status = statusOf(line, words[2], false);
        if (size == 0) malformed(line, "the area at " + hex(pos) + " has size 0");
        // numberOf() holds pos to kMaxPosition, so this subtraction cannot wrap.
        if (size > kMaxPosition - pos)
            malformed(line, "the area at " + hex(pos) + " ends past 2^63 - 1");
        if (map.blocks_.empty() && pos > 0) {
            map.append(pos, kMapNonTried);  // not part of the copy: never read
        } else if (pos != map.end()) {
            malformed(line, "the area starts at " + hex(pos) + ", the one before it ends at " +
                                hex(map.end()) + (pos < map.end() ? " (they overlap)" : " (a gap)"));
        }
        // append() takes no position: the checks above have made sure that pos equals map.end().
        map.append(size, status);
    }
    return map;
}

RescueMap RescueMap::readFile(const std::string &path) {
    // openDevice takes a regular file (or a block device, which the size limit turns away in
    // practice) and refuses a FIFO without waiting on it.
    fl::DeviceFile file = fl::DeviceFile::openDevice(path.c_str(), O_RDONLY);
    if (!file.isOpen()) {
        if (file.refusedType() != nullptr)
            throw RescueMapError(std::string("it is ") + file.refusedType() + ", not a map file", 0,
                                 file.error());
        throw RescueMapError(std::strerror(file.error()), 0, file.error());
    }
    uint64_t bytes = 0;
    if (!file.size(bytes)) throw RescueMapError(std::strerror(file.error()), 0, file.error());
    // Checked before the buffer is allocated, so a huge image given by mistake costs no memory.
    if (bytes > kMaxFileBytes)
        throw RescueMapError("it holds " + std::to_string(bytes) +
                                 " bytes, more than any map file (at most " +
                                 std::to_string(kMaxFileBytes) + ")",
                             0, EFBIG);
    std::string text(static_cast<size_t>(bytes), '\0');
    if (bytes > 0 && !file.readAt(text.data(), text.size(), 0)) {
        // A failed read that left no errno is taken as an early end of the file, and reported with
        // EIO.
        const int e = file.error() != 0 ? file.error() : EIO;
        throw RescueMapError(file.error() != 0 ? std::strerror(e) : "it shrank while read", 0, e);
    }
    return parse(text);
}

// The status line comes from the arguments, not from the values parse() kept, so a caller
// rewriting a map it has read must pass those on.
std::string RescueMap::format(uint64_t currentPos, char currentStatus, int currentPass,
                              const std::vector<std::string> &comments) const {
    std::string out;
    for (const std::string &c : comments) out += "# " + c + "\n";
    out += "# current_pos  current_status  current_pass\n";
    out += hex(currentPos) + "     " + currentStatus + "               " +
           std::to_string(currentPass) + "\n";
    out += "#      pos        size  status\n";
    for (const RescueMapBlock &b : blocks_) out += hex(b.pos) + "  " + hex(b.size) + "  " + b.status + "\n";
    return out;
}

// Checks nothing itself: callers pass a size above 0 whose end stays within kMaxPosition.
void RescueMap::append(uint64_t size, char status) {
    if (!blocks_.empty() && blocks_.back().status == status) blocks_.back().size += size;
    else blocks_.push_back({end(), size, status});
}

// Finds the first area starting after pos and steps back one: with areas at 0, 0x100 and 0x300,
// pos 0x100 gives index 1. On an empty map the step back would wrap, so callers compare pos with
// end() or extend the map first.
size_t RescueMap::indexOf(uint64_t pos) const {
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), pos,
                                        [](uint64_t p, const RescueMapBlock &b) { return p < b.pos; });
    return static_cast<size_t>(after - blocks_.begin()) - 1;
}

void RescueMap::mark(uint64_t pos, uint64_t size, char status) {
    if (!isAreaStatus(status))
        throw std::invalid_argument(std::string("'") + status + "' is not a map area's status");
    // Both checks come before any change, so a throw here leaves the map as it was.
    checkEnd(pos, size);
    if (size == 0) return;
    const uint64_t stop = pos + size;
    // Extending first puts the whole range inside the map, as indexOf() needs; the part to be
    // marked is not tried only until it is replaced below.
    if (stop > end()) append(stop - end(), kMapNonTried);
    // The areas [first, last] hold the marked bytes; they are replaced by what is left of the
    // first before pos, the marked area, and what is left of the last after stop.
    const size_t first = indexOf(pos);
    // Both may be the same area, which then gives a head and a tail: marking 0x100 bytes at 0x100
    // in one area of 0x300 leaves three areas of 0x100.
    const size_t last = indexOf(stop - 1);
    std::vector<RescueMapBlock> middle;
    const RescueMapBlock head = blocks_[first];
    const RescueMapBlock tail = blocks_[last];
    if (head.pos < pos) middle.push_back({head.pos, pos - head.pos, head.status});
    middle.push_back({pos, size, status});
    if (tail.end() > stop) middle.push_back({stop, tail.end() - stop, tail.status});
    // Join the new areas with each other and with the areas on either side.
    size_t from = first;
    size_t to = last + 1;
    std::vector<RescueMapBlock> joined;
    if (from > 0) {
        // One neighbour on each side is enough, as the area beyond it already differs from it in
        // status.
        --from;
        joined.push_back(blocks_[from]);
    }
    for (const RescueMapBlock &b : middle) {
        if (!joined.empty() && joined.back().status == b.status) joined.back().size += b.size;
        else joined.push_back(b);
    }
    if (to < blocks_.size()) {
        const RescueMapBlock &next = blocks_[to++];
        if (joined.back().status == next.status) joined.back().size += next.size;
        else joined.push_back(next);
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(from),
                  blocks_.begin() + static_cast<std::ptrdiff_t>(to));
    // The index from still holds after the erase, but iterators do not, so begin() is taken again.
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(from), joined.begin(), joined.end());
}

std::optional<uint64_t> RescueMap::firstUnfinished(uint64_t pos, uint64_t size) const {
    if (size == 0) return std::nullopt;
    if (pos >= end()) return pos;
    // Here pos is below end(), so the subtraction cannot wrap; a range reaching too far is cut at
    // kMaxPosition.
    const uint64_t stop = size > kMaxPosition - pos ? kMaxPosition : pos + size;
    // The first area may start before pos, hence the max(): with [0, 0x100) finished and [0x100,
    // 0x200) bad, a query at 0x180 gives 0x180, and one of 0x100 bytes at 0x80 gives 0x100.
    for (size_t i = indexOf(pos); i < blocks_.size() && blocks_[i].pos < stop; ++i)
        if (blocks_[i].status != kMapFinished) return std::max(pos, blocks_[i].pos);
    // Every area in the range was finished, so the first byte lacking is the one just past the
    // map.
    if (stop > end()) return end();
    return std::nullopt;
}

// An empty range counts as finished wherever it lies, even past end().
bool RescueMap::finished(uint64_t pos, uint64_t size) const {
    return !firstUnfinished(pos, size).has_value();
}

char RescueMap::statusAt(uint64_t pos) const {
    return pos < end() ? blocks_[indexOf(pos)].status : kMapNonTried;
}

// Counts held areas only: bytes past end() are not in the sum for '?', although statusAt() calls
// them not tried.
uint64_t RescueMap::bytesWith(char status) const {
    uint64_t bytes = 0;
    for (const RescueMapBlock &b : blocks_)
        if (b.status == status) bytes += b.size;
    return bytes;
}

}  // namespace flashlog
