// The rescue map's reader on arbitrary text: it either refuses the map, naming a line the text
// has, or returns areas that cover [0, end) in order with no empty area and no two neighbours of
// one status; what it writes reads back as the same map, and marking areas chosen by the input
// keeps all of that and changes exactly the bytes marked.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harness.h"
#include "rescue_map.h"

namespace flfuzz {

namespace {

void checkShape(const flashlog::RescueMap &map) {
    uint64_t at = 0;
    char last = '\0';
    for (const flashlog::RescueMapBlock &b : map.blocks()) {
        FUZZ_CHECK(b.pos == at, "areas not contiguous from 0");
        FUZZ_CHECK(b.size > 0, "an empty area");
        FUZZ_CHECK(flashlog::isAreaStatus(b.status), "an unknown status");
        FUZZ_CHECK(b.status != last, "neighbours of one status not joined");
        FUZZ_CHECK(b.size <= uint64_t{INT64_MAX} - b.pos, "an area past 2^63 - 1");
        at = b.pos + b.size;
        last = b.status;
    }
    FUZZ_CHECK(map.end() == at, "end is not the last area's");
}

// The status of the byte at `pos` from the areas themselves, without the map's search.
char naiveStatus(const flashlog::RescueMap &map, uint64_t pos) {
    for (const flashlog::RescueMapBlock &b : map.blocks())
        if (pos >= b.pos && pos - b.pos < b.size) return b.status;
    return flashlog::kMapNonTried;
}

uint64_t u64At(std::string_view text, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(text[at + i]);
    return v;
}

}  // namespace

int fuzzMap(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    flashlog::RescueMap map;
    try {
        map = flashlog::RescueMap::parse(text);
    } catch (const flashlog::RescueMapError &e) {
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        FUZZ_CHECK(e.line() >= 1 && e.line() <= lines, "a refusal naming no line of the text");
        return 0;
    }
    checkShape(map);
    FUZZ_CHECK(flashlog::isCopyStatus(map.currentStatus()) && map.currentPass() >= 1,
               "a status line the format does not allow");
    const std::string written =
        map.format(map.currentPos(), map.currentStatus(), map.currentPass(), {"fuzz"});
    FUZZ_CHECK(flashlog::RescueMap::parse(written) == map, "the map written reads back otherwise");

    // The text's last bytes choose areas to mark, 17 bytes each: position, size, status.
    static const char kStatuses[] = "?*/-+";
    for (size_t at = 0; at + 17 <= size && at < 17 * 8; at += 17) {
        const uint64_t end = std::max<uint64_t>(map.end(), 1);
        const uint64_t pos = u64At(text, at) % (end + 16);
        const uint64_t count = u64At(text, at + 8) % (end + 16 - pos) + 1;
        const char status = kStatuses[static_cast<uint8_t>(text[at + 16]) % 5];
        const flashlog::RescueMap before = map;
        if (count > uint64_t{INT64_MAX} - pos) {
            bool refused = false;
            try {
                map.mark(pos, count, status);
            } catch (const std::invalid_argument &) {
                refused = true;
            }
            FUZZ_CHECK(refused && map == before, "an area past 2^63 - 1 marked");
            continue;
        }
        map.mark(pos, count, status);
        checkShape(map);
        FUZZ_CHECK(map.end() == std::max(before.end(), pos + count), "marking moved the end");
        for (const uint64_t p : {pos, pos + count / 2, pos + count - 1})
            FUZZ_CHECK(naiveStatus(map, p) == status && map.statusAt(p) == status,
                       "a marked byte has another status");
        if (pos > 0)
            FUZZ_CHECK(naiveStatus(map, pos - 1) == naiveStatus(before, pos - 1),
                       "the byte before the marked area changed");
        FUZZ_CHECK(naiveStatus(map, pos + count) == naiveStatus(before, pos + count),
                   "the byte after the marked area changed");
        const std::optional<uint64_t> first = map.firstUnfinished(0, map.end());
        uint64_t expected = map.end();
        for (const flashlog::RescueMapBlock &b : map.blocks())
            if (b.status != flashlog::kMapFinished) {
                expected = b.pos;
                break;
            }
        FUZZ_CHECK(first.value_or(map.end()) == expected &&
                       first.has_value() == (expected < map.end()),
                   "the first unfinished byte is not the first such area's");
    }
    return 0;
}

}  // namespace flfuzz
