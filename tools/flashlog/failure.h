// How a command says it failed: one line on standard error (and a JSON error object under
// --json), the system's reason, a usage error, a card that cannot be held.
#ifndef FLASHLOG_FAILURE_H
#define FLASHLOG_FAILURE_H

#include <optional>
#include <string>

#include "device_claim.h"

namespace flashlog::cli {

// "flashlog: <what>" as one line on standard error; returns kExitCannotRead. Under --json the
// same text also goes to standard output as {"schema_version": 1, "error": <what>}, unless a
// document was printed already.
int failure(const std::string &what);
// A wrong argument found by a command itself: failure() naming "flashlog <command> --help".
int usageError(const std::string &command, const std::string &what);
// ": <the system's reason>" for an errno a failed call left (a module call sets errno = 0 before
// and reads it right after), or nothing when it left none.
std::string systemReason(int error);
// Errors are also given as JSON on standard output (the command line asked for --json).
void reportErrorsAsJson(bool on);

// Holds the card for the command: exclusive for a writer, shared for a reader (see
// device_claim.h). A writer is refused while another writer holds the card, a reader while a
// recording is in progress. Prints the one-line reason and returns nothing when not held.
std::optional<fltool::DeviceClaim> claimDevice(const std::string &device,
                                               fltool::DeviceClaim::Mode mode);

}  // namespace flashlog::cli

#endif  // FLASHLOG_FAILURE_H
