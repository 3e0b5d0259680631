// The numeric values of the flashlog commands, checked as the command line is parsed: each is
// read with the tools' parsers (number_text.h) and, where it cannot be, the usage error names
// the option, the value and the range it accepts in ordinary numbers:
//   --count: -1 is not a whole number from 0 to 2147483647
#ifndef FLASHLOG_NUMBER_OPTIONS_H
#define FLASHLOG_NUMBER_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace flashlog::cli {

// For an option's ->transform(): the value must be a whole number from `min` to `max`, and is
// handed on as plain decimal digits. `what` names the value within the option where it takes
// several ("NUMBER1 "), and goes before it in the message.
CLI::Validator wholeNumber(int64_t min, int64_t max, const std::string &what = "");

// The same for a size in bytes, which may carry a binary unit ("512K", "4KiB").
CLI::Validator sizeInBytes(uint64_t min, uint64_t max);

// "-1", or "an empty value": a value as the messages show it.
std::string valueText(const std::string &value);

}  // namespace flashlog::cli

#endif  // FLASHLOG_NUMBER_OPTIONS_H
