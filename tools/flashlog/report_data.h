// What flashlog report shows of a card, gathered from one scan: the slot map aggregated into
// cells, the timeline decimated to a bounded number of points, the entry sizes and the longest
// gaps. A card of 134 million slots still gives a page of a few megabytes.
#ifndef FLASHLOG_REPORT_DATA_H
#define FLASHLOG_REPORT_DATA_H

#include <cstdint>
#include <nlohmann/json.hpp>

#include "readout.h"

namespace flashlog::cli {

// The bounds that keep the page's size independent of the card's.
constexpr uint32_t kReportMaxCells = 4096;         // cells of the slot map
constexpr uint64_t kReportTimelineBuckets = 2000;  // each keeps its earliest and latest entry
constexpr uint64_t kReportMarksKept = 500;         // steps back in time listed
constexpr size_t kReportGapsKept = 10;             // the longest gaps
constexpr uint32_t kReportSizeBins = 40;           // bars of the sizes' histogram

// "slot_map", "timeline", "sizes" and "gaps" of the page's document, from the card's last
// scan (verify's): its cells and a walk over its entries, which read nothing. Throws nothing;
// a part that cannot be had is left out, and "problems" says why.
nlohmann::json lastScanJson(flr_card *card);

// "runs" of the page's document: the runs of the card's last salvage.
nlohmann::json salvageRunsJson(const flr_card *card, uint64_t runs);

}  // namespace flashlog::cli

#endif  // FLASHLOG_REPORT_DATA_H
