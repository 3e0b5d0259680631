// flashlog hours DEVICE [--set NUMBER1 NUMBER2 HOURS] [--json]: the flight hours record kept in
// the aircraft history region: two 32-bit whole numbers whose meaning is the operator's, and the
// flight hours as a double. The module's messages are held back and shown on standard error
// only when an operation fails.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "cli_support.h"
#include "module_output.h"
#include "write_guard.h"

namespace flashlog::cli {

namespace {

struct HoursArgs {
    std::string device;
    std::vector<std::string> set;
    bool json = false;
};

template <typename T>
std::optional<T> parseNumber(const std::string &text) {
    T value{};
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

void showModuleWords(const std::string &words) {
    if (!words.empty()) std::fprintf(stderr, "%s", words.c_str());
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
// standard error.
void printReplaced(const HoursArgs &a, const logDevInfo_s &ldi) {
    logFlightHours_s old{};
    ModuleOutputGuard held;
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
    const DeviceFacts facts = readDeviceFacts(a.device);
    if (facts.status != ReadStatus::Ok) return failure(facts.problem);
    const logDevInfo_s ldi = facts.housekeeping.ldi;
    if (writing) {
        const auto n1 = parseNumber<int32_t>(a.set[0]);
        const auto n2 = parseNumber<int32_t>(a.set[1]);
        const auto hours = parseNumber<double>(a.set[2]);
        if (!n1)
            return usageError(
                "hours", "hours --set: NUMBER1 '" + a.set[0] + "' is not a 32-bit whole number");
        if (!n2)
            return usageError(
                "hours", "hours --set: NUMBER2 '" + a.set[1] + "' is not a 32-bit whole number");
        if (!hours || !std::isfinite(*hours))
            return usageError("hours",
                              "hours --set: HOURS '" + a.set[2] + "' is not a finite number");
        if (*hours < 0)
            return usageError("hours", "hours --set: HOURS '" + a.set[2] + "' is negative");
        if (const std::string why = writableGeometryProblem(facts); !why.empty())
            return failure("refusing to write to " + a.device + ": " + why + "; it is unchanged");
        printReplaced(a, ldi);
        logFlightHours_s fh{};
        fh.number1 = *n1;
        fh.number2 = *n2;
        fh.number3 = *hours;
        ModuleOutputGuard held(ModuleOutputGuard::Mode::Keep);
        errno = 0;
        const int rc = logWriteFlightHours(a.device.c_str(), &ldi, &fh);
        const int error = errno;
        const std::string words = held.finish();
        if (rc != 0) {
            showModuleWords(words);
            return failure("writing the flight hours to " + a.device + " failed" +
                           systemReason(error));
        }
    }
    logFlightHours_s fh{};
    ModuleOutputGuard held(ModuleOutputGuard::Mode::Keep);
    const int rc = logReadFlightHours(a.device.c_str(), &ldi, &fh);
    const std::string words = held.finish();
    if (a.json) printHoursJson(a, rc, fh);
    if (rc == -1) {
        showModuleWords(words);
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
        // The module warns when the record is longer than 16 bytes or its checksum differs.
        showModuleWords(words);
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
        ->option_text("NUMBER1 NUMBER2 HOURS");
    addJsonFlag(sub, args->json);
    return {sub, [args] { return runHours(*args); }};
}

}  // namespace flashlog::cli
