// Pieces the flashlog commands share: registration, exit codes, time and JSON formatting, and
// the progress bar. The report on the current log is log_report.h's.
#ifndef FLASHLOG_CLI_SUPPORT_H
#define FLASHLOG_CLI_SUPPORT_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device_claim.h"
#include "flash_logger.h"
#include "words.h"
// The engine's results, which the commands not yet on the read-out interface (dump) find here.
#include "log_scan.h"

namespace flashlog::cli {

// Exit status of every command: 0 sound, 1 damage found (or the operation failed), 2 the
// device could not be read or the arguments are wrong.
constexpr int kExitOk = 0;
constexpr int kExitDamage = 1;
constexpr int kExitCannotRead = 2;

// A subcommand and what runs when it was chosen; each command file provides one.
struct Command {
    CLI::App *app;
    std::function<int()> run;
};
Command addInfoCommand(CLI::App &parent);
Command addVerifyCommand(CLI::App &parent);
Command addExportCommand(CLI::App &parent);
Command addDumpCommand(CLI::App &parent);
Command addHoursCommand(CLI::App &parent);
Command addRecordCommand(CLI::App &parent);
Command addListCommand(CLI::App &parent);

// Adds subcommand `name` with a one-line description, its exit statuses (shown under its
// --help) and the DEVICE argument every command takes.
CLI::App *addDeviceCommand(CLI::App &parent, const char *name, const char *description,
                           const char *exitStatus, std::string &device);

// Help that shows each value by the name its description uses ("--start N"), without the
// parser's type names and range checks; set on the top-level app before commands are added.
void usePlainHelp(CLI::App &app);

// --json of info, verify, export and hours: the report as one JSON document on standard output,
// and an error as one JSON object {"schema_version": 1, "error": ...} there too.
void addJsonFlag(CLI::App *sub, bool &json);

// --force of export and dump: write an OUTFILE that would otherwise be refused.
void addForceFlag(CLI::App *sub, bool &force);
// --retries N: the times more a failing block is read before it is unreadable.
void addRetriesOption(CLI::App *sub, unsigned &retries);

// --verbose of dump and hours: the library's information and progress lines as well as its
// errors and warnings, which are shown in any case.
void addVerboseFlag(CLI::App *sub, bool &verbose);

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

// The known name nearest to `word` when it is a likely typing slip (an edit distance of at most
// a third of the word, at least 1), else empty.
std::string nearestName(const std::string &word, const std::vector<std::string> &names);

using fltool::counted;

// Holds the card for the command: exclusive for a writer, shared for a reader (see
// device_claim.h). A writer is refused while another writer holds the card, a reader while a
// recording is in progress. Prints the one-line reason and returns nothing when not held.
std::optional<fltool::DeviceClaim> claimDevice(const std::string &device,
                                               fltool::DeviceClaim::Mode mode);

using fltool::isoTime;
// {"iso": ..., "seconds": ...}
nlohmann::json timeJson(myTime_t t);
// Version of the JSON documents' layout; a key renamed or removed changes it.
constexpr int kSchemaVersion = 1;
// Pretty-printed JSON, with "schema_version", and a line break on standard output.
void printJson(nlohmann::json j);

// Columns of the terminal on standard output, or 0 when it is not a terminal.
unsigned terminalColumns();

// A bar on standard error while a long pass over the card runs, drawn only when standard error
// is a terminal (scripts and logs get nothing): the bytes read, the rate and the time left, as
// dd status=progress shows them. The callback takes (bytes done, bytes of the pass); a count
// that starts again from the beginning is a new pass, which gets a bar of its own on a new line.
// The line is cleared when the bar goes away.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    std::function<void(uint64_t, uint64_t)> callback();

private:
    void draw(uint64_t done, uint64_t total);
    std::string label_;
    bool active_;
    bool drawn_ = false;
    uint64_t lastDone_ = 0;
    double passStart_ = 0;
    double lastDraw_ = -1;
};

// An array of a document printed as it is produced, not collected: `placeholder` stands in
// for it in the document, and `items` calls its argument with each item in turn.
struct StreamedArray {
    const char *placeholder;  // a string no path or reason holds
    std::function<void(const std::function<void(const nlohmann::json &)> &)> items;
};
// Prints document `j` (as printJson() does) with the `streamed` arrays in their places.
void printStreamedJson(nlohmann::json j, const std::vector<StreamedArray> &streamed);

}  // namespace flashlog::cli

#endif  // FLASHLOG_CLI_SUPPORT_H
