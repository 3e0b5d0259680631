// flashlog verify DEVICE [--json]: reads every slot of the log area, read-only, and says
// whether the current log is sound.
#include <cstdio>
#include <memory>

#include "cli_support.h"
#include "salvage_export.h"

namespace flashlog::cli {

namespace {

struct VerifyArgs {
    std::string device;
    bool json = false;
};

// The map is drawn in at most this many lines of the terminal (80 columns off a terminal).
constexpr unsigned kMapLines = 2;
constexpr unsigned kMinMapColumns = 20;

const char *const kMapLegend =
    "# entry of this log, o other sound entry, ! damaged, . never "
    "written, ? not read";

int runVerify(const VerifyArgs &a) {
    const auto claim = claimDevice(a.device, fltool::DeviceClaim::Mode::Read);
    if (!claim) return kExitCannotRead;
    const ScanResult scan = scanWithProgress(a.device, "verifying");
    if (scan.facts.status != ReadStatus::Ok)
        return failure(scan.facts.problem + salvageHint(a.device, scan.facts.status));

    const unsigned columns = terminalColumns() != 0 ? terminalColumns() : 80;
    const bool showMap = columns >= kMinMapColumns;
    const uint32_t perChar = slotsPerCharFor(scan, columns * kMapLines);
    const std::string map = showMap || a.json ? slotMap(scan, perChar) : std::string();
    // The map reads the slot table again, which may fail on its scratch file.
    if (scan.slots.failed()) return failure(scan.slots.problem());
    if (a.json) {
        nlohmann::json j = scanJson(scan);
        j["device"] = a.device;
        j["slot_map"] = {{"slots_per_char", perChar}, {"map", map}, {"legend", kMapLegend}};
        printScanJson(j, scan);
    } else {
        printScanReport(scan, a.device);
        if (showMap) {
            std::printf("slot map (1 character = %s; %s):\n",
                        counted(perChar, "slot", "slots").c_str(), kMapLegend);
            for (size_t at = 0; at < map.size(); at += columns)
                std::printf("%s\n", map.substr(at, columns).c_str());
        }
        std::printf("result: %s\n", verdictText(scan));
    }
    return verdictStatus(scan, scan.isSound());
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
    return {sub, [args] { return runVerify(*args); }};
}

}  // namespace flashlog::cli
