/*
 * Writes the program's JSON documents to a stream. Each passes through jsonText, which adds the
 * schema version and sets the flag that failure() consults before printing a JSON error.
 * printStreamedJson also fills placeholders with arrays produced item by item, so their items need
 * not all be in memory.
 */
#include "json_output.h"


namespace flashlog::cli {

namespace {

bool documentPrinted = false;

}  // namespace

bool jsonDocumentPrinted() {
    return documentPrinted;
}

nlohmann::json timeJson(myTime_t t) {
    return {{"iso", isoTime(t)}, {"seconds", t}};
}

namespace {

std::string jsonText(nlohmann::json &j) {
    j["schema_version"] = kSchemaVersion;
    // Set before any output, so a failure halfway through a streamed document adds no second one.
    documentPrinted = true;
    // Replacement of invalid UTF-8 keeps a damaged path name from aborting the output.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void printJsonOn(std::FILE *stream, nlohmann::json j) {
    std::fprintf(stream, "%s\n", jsonText(j).c_str());
}

void printJson(nlohmann::json j) {
    printJsonOn(stdout, std::move(j));
}

void printStreamedJson(nlohmann::json j, const std::vector<StreamedArray> &arrays) {
    std::string text = jsonText(j);
    // Each placeholder once, in the order it appears in the text.
    for (;;) {
        size_t at = std::string::npos, length = 0;
        const StreamedArray *next = nullptr;
        for (const StreamedArray &a : arrays) {
            // Dumped to include the quotes: the whole JSON string gives way to the array.
            const std::string placeholder = nlohmann::json(a.placeholder).dump();
            const size_t found = text.find(placeholder);
            // npos is the largest size_t, so a placeholder not found never wins.
            if (found < at) {
                at = found;
                length = placeholder.size();
                next = &a;
            }
        }
        if (next == nullptr) break;
        std::printf("%s[", text.substr(0, at).c_str());
        bool first = true;
        next->items([&](const nlohmann::json &item) {
            std::printf("%s%s", first ? "" : ", ",
                        item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            first = false;
        });
        std::printf("]");
        text.erase(0, at + length);
    }
    std::printf("%s\n", text.c_str());
}

}  // namespace flashlog::cli
