// flashlog's JSON documents: the layout version, times, pretty printing, arrays streamed as
// they are produced.
#ifndef FLASHLOG_JSON_OUTPUT_H
#define FLASHLOG_JSON_OUTPUT_H

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash_logger.h"
#include "words.h"

namespace flashlog::cli {

using fltool::isoTime;
// {"iso": ..., "seconds": ...}
nlohmann::json timeJson(myTime_t t);
// Version of the JSON documents' layout; a key renamed or removed changes it.
constexpr int kSchemaVersion = 1;
// Pretty-printed JSON, with "schema_version", and a line break on standard output.
void printJson(nlohmann::json j);

// Prints `j` on `stream`; after it, failure() gives no JSON error of its own.
void printJsonOn(std::FILE *stream, nlohmann::json j);
// A document was printed already.
bool jsonDocumentPrinted();

// An array of a document printed as it is produced, not collected: `placeholder` stands in
// for it in the document, and `items` calls its argument with each item in turn.
struct StreamedArray {
    const char *placeholder;  // a string no path or reason holds
    std::function<void(const std::function<void(const nlohmann::json &)> &)> items;
};
// Prints document `j` (as printJson() does) with the `streamed` arrays in their places.
void printStreamedJson(nlohmann::json j, const std::vector<StreamedArray> &streamed);

}  // namespace flashlog::cli

#endif  // FLASHLOG_JSON_OUTPUT_H
