// flashlog verify DEVICE [--json]: reads every slot of the log area, read-only, and says
// whether the current log is sound.
#include <cstdio>
#include <memory>
#include <vector>

#include "command_line.h"
#include "failure.h"
#include "json_output.h"
#include "log_report.h"
#include "progress_bar.h"
#include "readout.h"
#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

struct VerifyArgs {
    std::string device;
    bool json = false;
    unsigned retries = FLR_DEFAULT_READ_RETRIES;
    std::string map;
};

// The map is drawn in at most this many lines of the terminal (80 columns off a terminal).
constexpr unsigned kMapLines = 2;
constexpr unsigned kMinMapColumns = 20;

int runVerify(const VerifyArgs &a) {
    ReadoutCard card(a.device, "verifying",
                     [&](flr_open_options &o) {
                         o.read_retries = a.retries;
                         o.map_path = mapPath(a.map);
                     });
    if (!card) return kExitCannotRead;
    const std::optional<flr_log_summary> s = scanWithProgress(card);
    if (!s) return kExitCannotRead;

    const unsigned columns = terminalColumns() != 0 ? terminalColumns() : 80;
    const bool showMap = columns >= kMinMapColumns;
    const uint32_t perChar = flr_card_slots_per_char(card.get(), columns * kMapLines);
    std::string map;
    if (showMap || a.json) {
        // The group size makes the map fit in the lines given to it.
        std::vector<char> text(size_t{columns} * kMapLines + 1);
        flr_error *error = nullptr;
        // The map reads the slot table again, which may fail on its scratch file.
        if (flr_card_slot_map(card.get(), perChar, text.data(), text.size(), nullptr, &error) !=
            FLR_OK)
            return libraryFailure(error);
        map = text.data();
    }
    const char *legend = flr_slot_map_legend();
    if (a.json) {
        nlohmann::json j = scanJson(card.get(), *s);
        j["device"] = a.device;
        j["slot_map"] = {{"slots_per_char", perChar}, {"map", map}, {"legend", legend}};
        printScanJson(j, card.get());
    } else {
        printScanReport(card.get(), *s);
        if (showMap) {
            std::printf("slot map (1 character = %s; %s):\n",
                        counted(perChar, "slot", "slots").c_str(), legend);
            for (size_t at = 0; at < map.size(); at += columns)
                std::printf("%s\n", map.substr(at, columns).c_str());
        }
        std::printf("result: %s\n", flr_verdict_text(s->verdict));
    }
    return verdictStatus(card.get(), s->sound != 0);
}

}  // namespace

Command addVerifyCommand(CLI::App &parent) {
    auto args = std::make_shared<VerifyArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "verify", "Check every entry of the current log, read-only",
        "0 sound, 1 damage found, a record the entries contradict, a doubtful end or an order "
        "the format cannot decide, 2 the device cannot be "
        "read, a recording is in progress, "
        "or bad arguments. Reports "
        "sound entries, checksum errors, unreadable entries, timestamps out of order, the "
        "time span, the first bad entry numbers and a map of the log area.",
        args->device);
    addJsonFlag(sub, args->json);
    addRetriesOption(sub, args->retries);
    addMapOption(sub, args->map);
    return {sub, [args] { return runVerify(*args); }};
}

}  // namespace flashlog::cli
