// How flashlog's commands are put on its command line: the exit statuses they share, the
// subcommands, their DEVICE argument and common flags, the help's layout, typing slips.
#ifndef FLASHLOG_COMMAND_LINE_H
#define FLASHLOG_COMMAND_LINE_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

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
Command addReportCommand(CLI::App &parent);
Command addCheckManifestCommand(CLI::App &parent);
Command addKeygenCommand(CLI::App &parent);
Command addImageCommand(CLI::App &parent);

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

// --map MAPFILE of the read-outs: an image's rescue map (flr_open_options.map_path); mapPath()
// gives the option's value as the library takes it (NULL where none was given).
void addMapOption(CLI::App *sub, std::string &map);
inline const char *mapPath(const std::string &map) { return map.empty() ? nullptr : map.c_str(); }

// --verbose of dump and hours: the library's information and progress lines as well as its
// errors and warnings, which are shown in any case.
void addVerboseFlag(CLI::App *sub, bool &verbose);

// The known name nearest to `word` when it is a likely typing slip (an edit distance of at most
// a third of the word, at least 1), else empty.
std::string nearestName(const std::string &word, const std::vector<std::string> &names);

}  // namespace flashlog::cli

#endif  // FLASHLOG_COMMAND_LINE_H
