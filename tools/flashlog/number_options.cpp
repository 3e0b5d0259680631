/*
 * Builds CLI11 validators that check a numeric option's text and rewrite it in place as decimal
 * digits. An empty returned string accepts the value; any other is the error message.
 */
#include "number_options.h"

#include "number_text.h"

namespace flashlog::cli {

std::string valueText(const std::string &value) {
    return value.empty() ? "an empty value" : value;
}

CLI::Validator wholeNumber(int64_t min, int64_t max, const std::string &what) {
    // Captured by copy, since the validator runs after this call's arguments are gone.
    return CLI::Validator(
        [=](std::string &value) -> std::string {
            const auto n = fltool::wholeNumberIn(value, min, max);
            if (!n)
                return what + valueText(value) + " is not a whole number from " +
                       std::to_string(min) + " to " + std::to_string(max);
            value = std::to_string(*n);
            return {};
        },
        "");
}

CLI::Validator sizeInBytes(uint64_t min, uint64_t max) {
    return CLI::Validator(
        [=](std::string &value) -> std::string {
            const auto n = fltool::sizeIn(value, min, max);
            if (!n)
                return valueText(value) + " is not a size from " + std::to_string(min) + " to " +
                       std::to_string(max) + " bytes";
            // "4K" is handed on as "4096", so later conversion meets no unit.
            value = std::to_string(*n);
            return {};
        },
        "");
}

}  // namespace flashlog::cli
