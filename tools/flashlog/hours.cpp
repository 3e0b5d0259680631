// flashlog hours DEVICE [--set NUMBER1 NUMBER2 HOURS] [--json] [--verbose]: the flight hours
// record kept in the aircraft history region: two 32-bit whole numbers whose meaning is the
// operator's, and the flight hours as a double. The module's errors and warnings go to standard
// error; its other lines ("allocated CRC memory") only with --verbose.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "card_handle.h"
#include "command_line.h"
#include "failure.h"
#include "json_output.h"
#include "module_output.h"
#include "number_options.h"
#include "number_text.h"
#include "readout.h"

namespace flashlog::cli {

namespace {

struct HoursArgs {
    std::string device;
    std::vector<std::string> set;
    bool json = false;
    bool verbose = false;
};

std::optional<double> parseHours(const std::string &text) {
    double value{};
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// --set's values are checked as the command line is parsed, before the card is touched.
CLI::Validator flightHours() {
    return CLI::Validator(
        [](std::string &value) -> std::string {
            if (parseHours(value)) return {};
            return "HOURS " + valueText(value) + " is not a decimal number of 0 or more";
        },
        "");
}

// The module's lines while it reads or writes the record: on standard error, which leaves
// standard output to the record (or its JSON).
ModuleOutputGuard moduleLinesOnStandardError(const HoursArgs &a) {
    return ModuleOutputGuard(ModuleOutputGuard::Mode::Show,
                             a.verbose ? ModuleOutputGuard::Lines::All
                                       : ModuleOutputGuard::Lines::Errors,
                             stderr);
}

std::string hoursText(double hours) {
    char text[64];
    // Shortest text that reads back as the same double.
    const auto [ptr, ec] = std::to_chars(text, text + sizeof text, hours);
    return ec == std::errc() ? std::string(text, ptr) : std::to_string(hours);
}

// The record as read, or a missing one: the same keys in every case.
void printHoursJson(const HoursArgs &a, int rc, const logFlightHours_s &fh) {
    const bool present = rc != -1;
    const nlohmann::json none(nullptr);
    printJson({{"device", a.device},
               {"written", !a.set.empty()},
               {"present", present},
               {"damaged", rc == 1},
               {"number1", present ? nlohmann::json(static_cast<int32_t>(fh.number1)) : none},
               {"number2", present ? nlohmann::json(static_cast<int32_t>(fh.number2)) : none},
               {"hours",
                present && std::isfinite(fh.number3) ? nlohmann::json(double(fh.number3)) : none}});
}

// The record --set replaces, on one line: on standard output, or beside --json's document on
// standard error. The module's report of a missing or damaged old record is that line's to say;
// --verbose shows the module's lines as they come, all of them.
void printReplaced(const HoursArgs &a, const logDevInfo_s &ldi) {
    logFlightHours_s old{};
    ModuleOutputGuard held = a.verbose ? moduleLinesOnStandardError(a) : ModuleOutputGuard();
    const int rc = logReadFlightHours(a.device.c_str(), &ldi, &old);
    held.finish();
    FILE *to = a.json ? stderr : stdout;
    if (rc == -1) {
        std::fprintf(to, "no flight hours record to replace\n");
        return;
    }
    std::fprintf(to, "replacing number1: %d, number2: %d, hours: %s%s\n",
                 static_cast<int>(old.number1), static_cast<int>(old.number2),
                 hoursText(old.number3).c_str(), rc == 1 ? " (damaged)" : "");
}

int runHours(const HoursArgs &a) {
    const bool writing = !a.set.empty();
    // Reading the record needs no claim; writing it holds the card against other writers.
    const auto claim = writing ? claimDevice(a.device, fltool::DeviceClaim::Mode::Write)
                               : std::optional<fltool::DeviceClaim>();
    if (writing && !claim) return kExitCannotRead;
    // The read-out takes no lock of its own: a writer holds the card already, and reading the
    // record needs none.
    flr_card_info info{};
    flr_write_check check{};
    const CardHandle card = openRecord(a.device, info, check);
    if (!card) return kExitCannotRead;
    const logDevInfo_s ldi = info.record.ldi;
    if (writing) {
        // The values passed the parser's checks: plain decimal numbers in range.
        const auto n1 = fltool::wholeNumberIn(a.set[0], INT32_MIN, INT32_MAX);
        const auto n2 = fltool::wholeNumberIn(a.set[1], INT32_MIN, INT32_MAX);
        const auto hours = parseHours(a.set[2]);
        if (!n1 || !n2 || !hours) return usageError("hours", "--set: the values cannot be read");
        if (!check.writable) return refuseToWrite(a.device, check);
        printReplaced(a, ldi);
        logFlightHours_s fh{};
        fh.number1 = static_cast<int32_t>(*n1);
        fh.number2 = static_cast<int32_t>(*n2);
        fh.number3 = *hours;
        ModuleOutputGuard shown = moduleLinesOnStandardError(a);
        errno = 0;
        const int rc = logWriteFlightHours(a.device.c_str(), &ldi, &fh);
        const int error = errno;
        shown.finish();
        if (rc != 0)
            return failure("writing the flight hours to " + a.device + " failed" +
                           systemReason(error));
    }
    logFlightHours_s fh{};
    ModuleOutputGuard shown = moduleLinesOnStandardError(a);
    const int rc = logReadFlightHours(a.device.c_str(), &ldi, &fh);
    shown.finish();
    if (a.json) printHoursJson(a, rc, fh);
    if (rc == -1) {
        std::fprintf(stderr, "flashlog: no flight hours record on %s\n", a.device.c_str());
        return kExitDamage;
    }
    // Values read from a damaged record are marked on each line, so that a script reading
    // standard output alone cannot take them for good ones.
    const char *mark = rc == 1 ? " (damaged)" : "";
    if (!a.json)
        std::printf("number1: %d%s\nnumber2: %d%s\nhours: %s%s\n", static_cast<int>(fh.number1),
                    mark, static_cast<int>(fh.number2), mark, hoursText(fh.number3).c_str(), mark);
    if (rc == 1) {
        // The module has warned why: the record is longer than 16 bytes or its checksum differs.
        std::fprintf(stderr, "flashlog: the flight hours record is incomplete or damaged\n");
        return kExitDamage;
    }
    return kExitOk;
}

}  // namespace

Command addHoursCommand(CLI::App &parent) {
    auto args = std::make_shared<HoursArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "hours", "Print the flight hours record, or --set a new one and read it back",
        "0 shown, 1 no record or a damaged one, 2 the device cannot be read or written, "
        "another writer holds it, its geometry is in doubt (--set), or bad arguments.",
        args->device);
    sub->add_option("--set", args->set,
                    "write a new record first, then read it back: NUMBER1 and NUMBER2 are two "
                    "whole numbers (32-bit, signed) kept for the operator, HOURS the flight "
                    "hours as a decimal number not below 0 (e.g. --set 12 34 1234.5)")
        ->expected(3)
        ->option_text("NUMBER1 NUMBER2 HOURS")
        ->transform(wholeNumber(INT32_MIN, INT32_MAX, "NUMBER1 ").application_index(0))
        ->transform(wholeNumber(INT32_MIN, INT32_MAX, "NUMBER2 ").application_index(1))
        ->check(flightHours().application_index(2));
    addJsonFlag(sub, args->json);
    addVerboseFlag(sub, args->verbose);
    return {sub, [args] { return runHours(*args); }};
}

}  // namespace flashlog::cli
