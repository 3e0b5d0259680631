#include "failure.h"

#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "json_output.h"
#include "standard_streams.h"

namespace flashlog::cli {

namespace {

bool jsonErrors = false;

}  // namespace

void reportErrorsAsJson(bool on) {
    jsonErrors = on;
}

std::string systemReason(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

int usageError(const std::string &command, const std::string &what) {
    return failure(what + " (see flashlog " + command + " --help)");
}

int failure(const std::string &what) {
    std::fflush(stdout);
    const bool asJson = jsonErrors && !jsonDocumentPrinted();
    // Where standard output carries the payloads, the JSON error goes to standard error and is
    // all that goes there: a script parses it as the one document.
    const bool onStderr = standardOutputCarriesPayloads();
    if (!(asJson && onStderr)) std::fprintf(stderr, "flashlog: %s\n", what.c_str());
    if (asJson) printJsonOn(onStderr ? stderr : stdout, {{"error", what}});
    return kExitCannotRead;
}

std::optional<fltool::DeviceClaim> claimDevice(const std::string &device,
                                               fltool::DeviceClaim::Mode mode) {
    fltool::DeviceClaim claim = fltool::DeviceClaim::acquire(device, mode);
    if (!claim.held()) {
        failure(claim.problem(device));
        return std::nullopt;
    }
    return claim;
}

}  // namespace flashlog::cli
