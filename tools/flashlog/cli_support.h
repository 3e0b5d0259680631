// Pieces the flashlog commands share: registration, exit codes, time and JSON formatting, the
// progress bar, and the report of a scan that verify and export both print.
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
#include "words.h"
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

// --verbose of dump and hours: the library's information and progress lines as well as its
// errors and warnings, which are shown in any case.
void addVerboseFlag(CLI::App *sub, bool &verbose);

// "open", "never_closed" or "closed": the log state in JSON.
const char *stateName(LogState s);

// "flashlog: <what>" as one line on standard error; returns kExitCannotRead. Under --json the
// same text also goes to standard output as {"schema_version": 1, "error": <what>}, unless a
// document was printed already.
int failure(const std::string &what);
// The exit status of a command that has printed its report: kExitOk when `sound`, else
// kExitDamage; but no verdict, failure() with the table's problem (and `note` after it), when
// the slot table lost records while the report read it again (the map, the lists, the rows).
int verdictStatus(const ScanResult &scan, bool sound, const std::string &note = {});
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

// Export and dump create OUTFILE truncated before they read the device: an OUTFILE that is the
// device itself (the same file, a link to it, or another node of the same block device) would
// erase the card. Prints the one-line error and returns true in that case; OUTFILE is untouched.
bool outputIsTheDevice(const std::string &device, const std::string &outfile);

using fltool::isoTime;
// {"iso": ..., "seconds": ...}
nlohmann::json timeJson(myTime_t t);
// Version of the JSON documents' layout; a key renamed or removed changes it.
constexpr int kSchemaVersion = 1;
// Pretty-printed JSON, with "schema_version", and a line break on standard output.
void printJson(nlohmann::json j);

// Why a full ring's order is undecided, as verify and export print it.
std::string ambiguityText(const WrapAmbiguity &a);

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

// scanLog with a progress bar labelled `label` (verify, list).
ScanResult scanWithProgress(const std::string &device, const char *label, bool wholeArea = true);

// Warnings about the device that info, verify and export all give: a device smaller than its
// geometry, a torn closing, a stored geometry that is not the derived one.
std::vector<std::string> deviceWarnings(const DeviceFacts &f);

// Every entry of the current log, also those counted without being listed (in slots beyond the
// end of the device, or beyond a log area that is not a ring).
uint64_t entriesInLog(const ScanResult &scan);

// The verdict on a scanned log, as "result:" and the JSON "result" give it: "sound", "order
// undecidable" (the format cannot tell which entry is the oldest, and nothing else is wrong),
// "doubtful end" (entries at the end may be an earlier log's, and nothing is damaged) or
// "damage found". Only a sound log exits 0. `otherDamage`: the caller found more (entries
// that changed while exported).
const char *verdictText(const ScanResult &scan, bool otherDamage = false);

// "closed properly, 40 entries" and the like: the log's state and size in words.
std::string logDescription(const ScanResult &scan);
// "entries 5-9 (slots 5-9)": the doubtful part, scan.doubtfulFrom up to scan.doubtfulTo.
std::string doubtfulEntriesText(const ScanResult &scan);
// The lines about the current log that verify and export share: state, counts, time span,
// bad entries, torn newest entry, wrap ambiguity, a doubtful part, slots outside the log, and
// the record's contradictions (naming the salvage of DEVICE `device`).
void printScanReport(const ScanResult &scan, const std::string &device);
// The same as JSON fields; "bad_entries" holds a placeholder that printScanJson() replaces.
nlohmann::json scanJson(const ScanResult &scan);
// An array of a document printed as it is produced, not collected: `placeholder` stands in
// for it in the document, and `items` calls its argument with each item in turn.
struct StreamedArray {
    const char *placeholder;  // a string no path or reason holds
    std::function<void(const std::function<void(const nlohmann::json &)> &)> items;
};
// Prints a document made from scanJson(), with every bad entry listed in "bad_entries", and the
// `streamed` arrays in their places: they are streamed, not collected, as a damaged count or a
// card of millions of slots may name millions of them.
void printScanJson(nlohmann::json j, const ScanResult &scan,
                   const std::vector<StreamedArray> &streamed = {});

}  // namespace flashlog::cli

#endif  // FLASHLOG_CLI_SUPPORT_H
