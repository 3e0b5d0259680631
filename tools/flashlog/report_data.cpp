#include "report_data.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "json_output.h"

namespace flashlog::cli {

namespace {

using nlohmann::json;

// The slot map's statuses, in the order of a cell's counts (flr_cell_status); the page
// colours them.
const char *const kStatusNames[FLR_CELL_STATUSES] = {
    "this log",      "earlier log",  "checksum error", "unreadable",
    "never written", "doubtful",     "out of order",   "not read"};

bool hasTime(const flr_entry &e) {
    return e.has_time != 0 && (e.status == FLR_ENTRY_SOUND || e.status == FLR_ENTRY_OTHER_LOG);
}

// Rows asked of the walk at a time.
constexpr size_t kReportRowsBatch = 1024;

struct WalkCloser {
    void operator()(flr_entries *w) const { flr_entries_close(w); }
};
using Walk = std::unique_ptr<flr_entries, WalkCloser>;

std::string reasonOf(flr_error *error) {
    std::string why = flr_error_message(error);
    flr_error_free(error);
    return why;
}

// Opens a walk over the current log's entries of the card's last scan and hands its facts to
// `begin`. The reason where it failed, else nothing.
template <typename Begin>
std::optional<std::string> openLastScan(flr_card *card, Walk &walk, Begin &&begin) {
    flr_entries *raw = nullptr;
    flr_error *error = nullptr;
    if (flr_entries_open(card, FLR_ENTRIES_LAST_SCAN, &raw, &error) != FLR_OK) return reasonOf(error);
    walk.reset(raw);
    flr_entries_info info{};
    if (flr_entries_get_info(walk.get(), &info, &error) != FLR_OK) return reasonOf(error);
    begin(info);
    return std::nullopt;
}

// Walks the current log's entries of the card's last scan: `begin` gets the walk's facts,
// `each` every row (called inline: a full card has 134 million of them). The reason where it
// failed, else nothing.
template <typename Begin, typename Each>
std::optional<std::string> walkLastScan(flr_card *card, Begin &&begin, Each &&each) {
    Walk walk;
    if (auto problem = openLastScan(card, walk, begin)) return problem;
    // In batches: a call a row would cost a full card's walk a good part of the scan again.
    std::vector<flr_entry> rows(kReportRowsBatch);
    flr_error *error = nullptr;
    for (;;) {
        size_t got = 0;
        const flr_status s = flr_entries_next_batch(walk.get(), rows.data(), rows.size(), &got, &error);
        if (s == FLR_NOT_AVAILABLE) return std::nullopt;
        if (s != FLR_OK) return reasonOf(error);
        for (size_t i = 0; i < got; ++i) each(rows[i]);
    }
}

// `each` (an Each *) for the rows the library hands over in batches.
template <typename Each>
int eachRowOf(void *context, const flr_entry *rows, size_t count) {
    Each &each = *static_cast<Each *>(context);
    for (size_t i = 0; i < count; ++i) each(rows[i]);
    return 0;
}

json orNull(bool known, const json &value) { return known ? value : json(nullptr); }

// The slot map: every slot of the log area in at most kReportMaxCells cells (`count` of the
// whole area's, of `perCell` slots each), each with its worst status, how many of each, its
// entries and times, counted by the library from the scan's slot table (a walk of a row a slot
// would cost a good part of the scan again).
json slotMapJson(std::vector<flr_slot_cell> cells, size_t count, uint32_t perCell) {
    cells.resize(std::min(count, cells.size()));
    // The statuses the document names: "not read" (the last) only where a slot is, so that
    // the document of every card read without a map keeps its columns.
    const bool notRead = std::any_of(cells.begin(), cells.end(), [](const flr_slot_cell &c) {
        return c.count[FLR_CELL_NOT_READ] > 0;
    });
    const unsigned statuses = notRead ? FLR_CELL_STATUSES : FLR_CELL_NOT_READ;
    uint64_t slots = 0;
    json rows = json::array();
    for (const flr_slot_cell &c : cells) {
        slots += c.slots;
        // A compact row: [first slot, worst status, the counts..., first and last entry,
        // earliest and latest time, length]; the page's script names the columns.
        json row = {c.first_slot, static_cast<unsigned>(c.worst)};
        for (unsigned k = 0; k < statuses; ++k) row.push_back(c.count[k]);
        row.push_back(orNull(c.first_entry != FLR_NONE, c.first_entry));
        row.push_back(orNull(c.last_entry != FLR_NONE, c.last_entry));
        row.push_back(orNull(c.has_time != 0, c.first_time));
        row.push_back(orNull(c.has_time != 0, c.last_time));
        row.push_back(orNull(c.has_length != 0 && perCell == 1, c.length));
        rows.push_back(std::move(row));
    }
    return {{"slots", slots},
            {"slots_per_cell", perCell},
            {"statuses", std::vector<std::string>(kStatusNames, kStatusNames + statuses)},
            {"columns",
             {"first_slot", "worst", "counts", "first_entry", "last_entry", "first_time",
              "last_time", "length"}},
            {"cells", std::move(rows)}};
}

struct Point {
    uint64_t entry;
    uint32_t slot;
    int64_t time;
    bool operator<(const Point &o) const { return entry < o.entry; }
};
json pointJson(const Point &p) { return {p.entry, p.slot, p.time}; }

struct Gap {
    Point after, before;
    uint64_t seconds;
    bool operator>(const Gap &o) const { return seconds > o.seconds; }
};

// The log's entries in order: the timeline's points (each bucket's earliest and latest, and
// every mark's), its marks, the sizes' histogram and the longest gaps.
struct Timeline {
    uint64_t rows = 0, index = 0;
    uint32_t capacity = 0;
    std::vector<std::optional<Point>> earliest, latest;
    size_t bucket = 0;          // the bucket of the last row with a time
    uint64_t nextBucketAt = 0;  // the first row of the bucket after it
    std::vector<Point> marked;
    std::priority_queue<Gap, std::vector<Gap>, std::greater<Gap>> gaps;  // the shortest on top
    std::optional<Point> previous;  // the last entry with a time
    std::vector<Point> stepsBack;
    uint64_t stepsBackCount = 0;
    std::optional<Point> firstDoubtful, lastDoubtful, tornNewest;
    std::optional<uint32_t> firstSlot, newestSlot;
    std::vector<uint64_t> sizes;
    uint64_t sizeWidth = 1;
    uint32_t sizeDivisor = 1;  // sizeWidth, which fits
    uint32_t lastLength = 0, lastBar = 0;

    void begin(const flr_entries_info &info) {
        rows = info.rows;
        capacity = info.entry_capacity;
        const uint64_t buckets = std::min(rows, kReportTimelineBuckets);
        earliest.assign(buckets, std::nullopt);
        latest.assign(buckets, std::nullopt);
        bucket = 0;
        nextBucketAt = firstRowOf(1);
        sizeWidth = std::max<uint64_t>(1, (uint64_t{capacity} + kReportSizeBins) / kReportSizeBins);
        sizes.assign((uint64_t{capacity} + sizeWidth) / sizeWidth, 0);
        sizeDivisor = static_cast<uint32_t>(sizeWidth);
        lastLength = 0;
        lastBar = 0;
    }

    // The first row r whose bucket r x buckets / rows is `b` or later.
    uint64_t firstRowOf(uint64_t b) const {
        const uint64_t buckets = earliest.size();
        return buckets == 0 ? 0 : (b * rows + buckets - 1) / buckets;
    }

    void add(const flr_entry &e, uint32_t slots) {
        const uint64_t at = index++;
        const Point p{e.number != FLR_NONE ? e.number : at, e.slot, e.time};
        if (e.slot < slots) {
            if (!firstSlot) firstSlot = e.slot;
            newestSlot = e.slot;
        }
        if (e.torn_newest) tornNewest = p;
        if (!hasTime(e)) return;
        if (e.doubtful) {
            if (!firstDoubtful) firstDoubtful = p;
            lastDoubtful = p;
        }
        // The bar of the last length again where it recurs (a recorder's entries mostly have
        // one size), else a 32-bit division: a 64-bit one a row costs a full card's walk more
        // than the rest of the row.
        if (e.length != lastLength) {
            lastLength = e.length;
            lastBar = std::min<uint32_t>(e.length / sizeDivisor, static_cast<uint32_t>(sizes.size() - 1));
        }
        sizes[lastBar]++;
        if (!earliest.empty()) {
            // Row `at` lies in bucket at x buckets / rows, found by moving on from the last
            // row's bucket rather than by a division a row; clamped, so that a walk that gave
            // more rows than it announced still stays in bounds.
            while (bucket + 1 < earliest.size() && at >= nextBucketAt) {
                ++bucket;
                nextBucketAt = firstRowOf(bucket + 1);
            }
            if (!earliest[bucket] || p.time < earliest[bucket]->time) earliest[bucket] = p;
            if (!latest[bucket] || p.time > latest[bucket]->time) latest[bucket] = p;
        }
        if (e.out_of_order) {
            ++stepsBackCount;
            if (stepsBack.size() < kReportMarksKept) stepsBack.push_back(p);
        }
        if (previous && p.time > previous->time) {
            const uint64_t seconds = static_cast<uint64_t>(p.time) - static_cast<uint64_t>(previous->time);
            if (gaps.size() < kReportGapsKept || seconds > gaps.top().seconds) {
                gaps.push(Gap{*previous, p, seconds});
                if (gaps.size() > kReportGapsKept) gaps.pop();
            }
        }
        previous = p;
    }

    json points() const {
        std::vector<Point> all = stepsBack;
        for (size_t b = 0; b < earliest.size(); ++b)
            for (const auto &p : {earliest[b], latest[b]})
                if (p) all.push_back(*p);
        auto heap = gaps;
        for (; !heap.empty(); heap.pop()) {
            all.push_back(heap.top().after);
            all.push_back(heap.top().before);
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end(),
                              [](const Point &a, const Point &b) { return a.entry == b.entry; }),
                  all.end());
        json out = json::array();
        for (const Point &p : all) out.push_back(pointJson(p));
        return out;
    }

    json gapsJson() const {
        std::vector<Gap> longest;
        for (auto heap = gaps; !heap.empty(); heap.pop()) longest.push_back(heap.top());
        std::reverse(longest.begin(), longest.end());
        json out = json::array();
        for (const Gap &g : longest)
            out.push_back({{"after_entry", g.after.entry},
                           {"after_slot", g.after.slot},
                           {"from", timeJson(g.after.time)},
                           {"before_entry", g.before.entry},
                           {"before_slot", g.before.slot},
                           {"to", timeJson(g.before.time)},
                           {"seconds", g.seconds}});
        return out;
    }
};

}  // namespace

nlohmann::json lastScanJson(flr_card *card) {
    std::vector<std::string> problems;
    json j;
    Timeline t;
    uint32_t slots = 0;
    const auto begin = [&](const flr_entries_info &info) {
        slots = info.slots;
        t.begin(info);
    };
    auto each = [&](const flr_entry &e) { t.add(e, slots); };
    // The walk's facts first; then the cells and the timeline's rows in one sweep of the
    // library's slot table, or, where it counts no cells, the rows by a walk of their own.
    const uint32_t perCell = flr_card_slots_per_char(card, kReportMaxCells);
    std::vector<flr_slot_cell> cells(kReportMaxCells);
    size_t count = 0;
    flr_error *error = nullptr;
    std::optional<std::string> problem;
    {
        Walk walk;
        problem = openLastScan(card, walk, begin);
    }
    flr_status counted = FLR_OK;
    if (problem) {
        counted = flr_card_slot_cells(card, perCell, cells.data(), cells.size(), &count, &error);
    } else {
        counted = flr_card_slot_cells_entries(card, perCell, cells.data(), cells.size(), &count,
                                              eachRowOf<decltype(each)>, &each, &error);
    }
    if (counted == FLR_OK) {
        j["slot_map"] = slotMapJson(std::move(cells), count, perCell);
    } else {
        const std::string why = reasonOf(error);
        problems.push_back("slot map: " + why);
        j["slot_map"] = nullptr;
        // No cells, no row handed out; other failures came after the rows, which are then not
        // to be trusted either.
        if (!problem) problem = counted == FLR_NOT_AVAILABLE ? walkLastScan(card, begin, each)
                                                             : std::optional<std::string>(why);
    }
    if (problem) {
        problems.push_back("timeline: " + *problem);
        j["timeline"] = j["sizes"] = j["gaps"] = nullptr;
    } else {
        const auto point = [](const std::optional<Point> &p) {
            return p ? pointJson(*p) : json(nullptr);
        };
        j["timeline"] = {{"entries", t.rows},
                         {"columns", {"entry", "slot", "time"}},
                         {"points", t.points()},
                         {"steps_back", json::array()},
                         {"steps_back_count", t.stepsBackCount},
                         {"doubtful", t.firstDoubtful ? json{{"first", point(t.firstDoubtful)},
                                                             {"last", point(t.lastDoubtful)}}
                                                      : json(nullptr)},
                         {"torn_newest", point(t.tornNewest)}};
        for (const Point &p : t.stepsBack) j["timeline"]["steps_back"].push_back(pointJson(p));
        if (j["slot_map"].is_object()) {
            j["slot_map"]["log_start_slot"] = orNull(t.firstSlot.has_value(), t.firstSlot.value_or(0));
            j["slot_map"]["newest_slot"] = orNull(t.newestSlot.has_value(), t.newestSlot.value_or(0));
        }
        j["sizes"] = {{"bin_bytes", t.sizeWidth}, {"entry_capacity", t.capacity}, {"bins", t.sizes}};
        j["gaps"] = t.gapsJson();
    }
    j["problems"] = problems;
    return j;
}

nlohmann::json salvageRunsJson(const flr_card *card, uint64_t runs) {
    json out = json::array();
    for (uint64_t i = 0; i < runs; ++i) {
        flr_salvage_run r{};
        if (flr_card_salvage_run(card, i, &r, nullptr) != FLR_OK) break;  // none kept beyond
        out.push_back({{"run", i + 1},
                       {"first_slot", r.first_slot},
                       {"last_slot", r.last_slot},
                       {"entries", r.entries},
                       {"bytes", r.bytes},
                       {"first_time", timeJson(r.first_time)},
                       {"last_time", timeJson(r.last_time)},
                       {"current", r.current != 0},
                       {"first_entry", orNull(r.first_entry != FLR_NONE, r.first_entry)}});
    }
    return out;
}

}  // namespace flashlog::cli
