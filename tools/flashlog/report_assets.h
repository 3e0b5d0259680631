// The page's assets, embedded into the tool when it is built (report/embed_assets.cmake): the
// report is written offline, and never fetches or refers to anything.
#ifndef FLASHLOG_REPORT_ASSETS_H
#define FLASHLOG_REPORT_ASSETS_H

#include <string_view>

namespace flashlog::cli::assets {

extern const std::string_view kPageTemplate;  // report/page.html
extern const std::string_view kPageStyle;     // report/report.css
extern const std::string_view kPageScript;    // report/report.js
extern const std::string_view kChartLibrary;  // Chart.js, or empty where the build had none

}  // namespace flashlog::cli::assets

#endif  // FLASHLOG_REPORT_ASSETS_H
