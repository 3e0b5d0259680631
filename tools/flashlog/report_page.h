// The page flashlog report writes: its template with the styles, the charting library, the
// page's script and the data put in their places, and how it reaches REPORT.html.
#ifndef FLASHLOG_REPORT_PAGE_H
#define FLASHLOG_REPORT_PAGE_H

#include <nlohmann/json.hpp>
#include <string>

#include "destination.h"

namespace flashlog::cli {

// One self-contained HTML document: everything it needs is inside it, it asks for nothing.
// `data` goes in as <script type="application/json" id="flashlog-report">.
std::string reportPage(const nlohmann::json &data);

// Writes `page` where `d` says: a regular file staged under "<path>.partial-<pid>", synced and
// renamed over it (an interrupted report never looks complete); standard output or another
// file (a pipe, a terminal) written in place. Empty when done, else why not.
std::string writeReport(const Destination &d, const std::string &page);

}  // namespace flashlog::cli

#endif  // FLASHLOG_REPORT_PAGE_H
