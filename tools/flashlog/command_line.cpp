/*
 * Builds the parts of the command line that flashlog's subcommands have in common: help layout,
 * DEVICE argument, shared options and the search for a mistyped name. The add functions bind each
 * option to a variable of the caller by reference, so that variable must outlive the parsing and
 * already hold the value wanted when the option is absent. The formatter shows the value names
 * that the options set with option_text(). No state is kept here between calls.
 */
#include "command_line.h"

#include <algorithm>
#include <memory>

#include "number_options.h"
#include "readout.h"

namespace flashlog::cli {

namespace {

// Shows an option's value by the name set with option_text() and nothing else: no type name,
// no check description, no "x 3".
class PlainFormatter : public CLI::Formatter {
public:
    // An option without a text shows its name alone; --retries, which sets one, shows as
    // "--retries N".
    std::string make_option_opts(const CLI::Option *opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
};

// Letters inserted, deleted or changed, and two neighbours swapped, each counting 1.
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of three steps: drop a letter of a, insert one of b, or pair the two
            // last letters, which is free when they are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            // Lets "exprot" reach "export" in one step by swapping r and o.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

void usePlainHelp(CLI::App &app) {
    auto plain = std::make_shared<PlainFormatter>();
    plain->label("SUBCOMMAND", "COMMAND");
    // CLI11 passes the formatter on when a subcommand is created, so commands added earlier would
    // keep the old layout.
    app.formatter(plain);
}

void addJsonFlag(CLI::App *sub, bool &json) {
    sub->add_flag("--json", json,
                  "print the report as one JSON document (an error as a JSON object with an "
                  "\"error\" key)");
}

std::string nearestName(const std::string &word, const std::vector<std::string> &names) {
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const std::string &n : names) {
        const size_t d = editDistance(word, n);
        // Strictly smaller, so the first of several equally near names is kept, and a name beyond
        // the limit leaves best empty.
        if (d < bestDistance) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}


CLI::App *addDeviceCommand(CLI::App &parent, const char *name, const char *description,
                           const char *exitStatus, std::string &device) {
    CLI::App *sub = parent.add_subcommand(name, description);
    sub->footer(std::string("Exit status: ") + exitStatus);
    sub->add_option("DEVICE", device, "log device node or image file")->required();
    // Returned so that the command can add options of its own after the shared ones.
    return sub;
}

void addRetriesOption(CLI::App *sub, unsigned &retries) {
    sub->add_option("--retries", retries,
                    "read a block whose read fails N times more, after a short pause, before "
                    "calling it unreadable (default " +
                        std::to_string(FLR_DEFAULT_READ_RETRIES) + ")")
        ->option_text("N")
        ->transform(wholeNumber(0, 100));
}

void addMapOption(CLI::App *sub, std::string &map) {
    // An unused option leaves map empty, which mapPath() turns into the null pointer the library
    // expects.
    sub->add_option("--map", map,
                    "DEVICE is an image copied from a failing card (by flashlog image or GNU "
                    "ddrescue) and MAPFILE its map: the slots it does not mark as read are "
                    "\"not read\", never blank, damaged or the end of the log")
        ->option_text("MAPFILE");
}

void addForceFlag(CLI::App *sub, bool &force) {
    sub->add_flag("--force", force,
                  "write OUTFILE even when it is a block device, a character device other than "
                  "/dev/null or a terminal, or another card's image");
}

void addVerboseFlag(CLI::App *sub, bool &verbose) {
    sub->add_flag("--verbose", verbose,
                  "also show the library's information and progress lines (\"allocated CRC "
                  "memory\"); its errors and warnings are always shown");
}

}  // namespace flashlog::cli
