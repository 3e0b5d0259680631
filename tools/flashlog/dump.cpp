// flashlog dump DEVICE OUTFILE [--start N] [--count N] [--max-gap SECONDS]: the module's own
// dump, its console output shown unchanged. Exit 0 when it returned 0, 1 when it returned -1.
#include <cstdint>
#include <memory>

#include "cli_support.h"

namespace flashlog::cli {

namespace {

struct DumpArgs {
    std::string device;
    std::string outfile;
    int32_t start = 0;
    int32_t count = 0;
    int32_t maxGap = 0;
};

int runDump(const DumpArgs &a) {
    if (outputIsTheDevice(a.device, a.outfile)) return kExitCannotRead;
    return dumpLogDeviceToFile(a.device.c_str(), a.outfile.c_str(), a.start, a.count, a.maxGap) == 0
               ? kExitOk
               : kExitDamage;
}

}  // namespace

Command addDumpCommand(CLI::App &parent) {
    auto args = std::make_shared<DumpArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "dump", "Run the module's dump, with its own messages",
        "0 when the dump returned 0, 1 when it returned -1, 2 bad arguments or OUTFILE is "
        "the device.", args->device);
    sub->add_option("OUTFILE", args->outfile, "file to write the payloads to")->required();
    sub->add_option("--start", args->start, "first entry number (default 0)");
    sub->add_option("--count", args->count,
                    "number of entries; 0 takes the stored count of a closed log (default 0)");
    sub->add_option("--max-gap", args->maxGap,
                    "stop where consecutive timestamps lie more than SECONDS apart; 0 or "
                    "negative: no test (default 0)");
    return {sub, [args] { return runDump(*args); }};
}

}  // namespace flashlog::cli
