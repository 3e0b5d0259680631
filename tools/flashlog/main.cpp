// flashlog: reads out a flash logger card on a workstation (info, verify, list, export, dump, hours),
// checks a read-out's manifest (check-manifest, keygen) and records trial data onto one (record). One source file per command; this file only parses
// the command line and maps the outcome to the exit status:
//   0 sound / done, 1 damage found or the operation failed, 2 unreadable device or bad arguments.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "failure.h"
#include "manifest.h"
#include "standard_streams.h"

namespace {

// CLI11's messages can span lines; a usage error is reported as one line naming the problem.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

namespace {

// The report of a command that ran is part of its result: a report that could not be written
// (a full disk, a closed pipe) is a failure, whatever the command found.
int withReportChecked(int status) {
    std::string why;
    if (flashlog::cli::reportWritten(&why)) return status;
    std::fprintf(stderr, "flashlog: writing the report to standard output failed: %s\n",
                 why.c_str());
    return flashlog::cli::kExitCannotRead;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace flashlog::cli;
    occupyClosedStandardDescriptors();
    rememberCommandLine(argc, argv);
    // A write beyond the file size limit (ulimit -f) then fails with EFBIG, which export and
    // dump report, instead of killing the process with OUTFILE half-written and nothing said.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"flashlog: read out a flash logger card, or record trial data onto one",
                 "flashlog"};
    usePlainHelp(app);
    app.set_version_flag("--version", "flashlog " FLASHLOG_VERSION);
    app.require_subcommand(1);
    const std::vector<Command> commands = {addInfoCommand(app),   addVerifyCommand(app),
                                           addListCommand(app),   addExportCommand(app),
                                           addDumpCommand(app),   addHoursCommand(app),
                                           addRecordCommand(app), addReportCommand(app),
                                           addCheckManifestCommand(app), addKeygenCommand(app),
                                           addImageCommand(app)};
    std::vector<std::string> names;
    std::string nameList;
    for (const Command &c : commands) {
        names.push_back(c.app->get_name());
        nameList += (nameList.empty() ? "" : ", ") + c.app->get_name();
    }
    // An error under --json is a JSON object too, the command line's own errors included.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "--json") reportErrorsAsJson(true);
    // CLI11 would only say that a command is required; name the option before the command,
    // or the word in its place, that is wrong.
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            if (arg == "-h" || arg == "--help" || arg == "--version") continue;
            return failure("unknown option '" + arg +
                           "' (before the command only --help and --version; see flashlog "
                           "--help)");
        }
        if (std::find(names.begin(), names.end(), arg) == names.end()) {
            const std::string near = nearestName(arg, names);
            return failure("unknown command '" + arg + "' (" +
                           (near.empty() ? "commands: " + nameList : "did you mean " + near + "?") +
                           ")");
        }
        command = arg;
        break;
    }
    // For export and dump "-" names standard output for the payloads (OUTFILE) or the index:
    // from the start, no error may be written there.
    if (command == "export" || command == "dump" || command == "report")
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "-") markStandardOutputForPayloads();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (command.empty()) return failure(oneLine(e.what()) + " (see flashlog --help)");
        return usageError(command, oneLine(e.what()));
    }
    try {
        for (const Command &c : commands)
            if (c.app->parsed()) return withReportChecked(c.run());
    } catch (const std::exception &e) {
        return failure(std::string("internal error: ") + e.what());
    }
    return failure("no command given");
}
