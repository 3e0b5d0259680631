// flashlog dump DEVICE OUTFILE [--start N] [--count N] [--max-gap SECONDS] [--force]
// [--verbose]: the module's own dump, its errors and warnings shown as it prints them, and with
// --verbose the rest of its console output too. Exit 0 when it returned 0, 1 when it returned -1.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "card_handle.h"
#include "command_line.h"
#include "destination.h"
#include "failure.h"
#include "module_output.h"
#include "number_options.h"
#include "readout.h"

namespace flashlog::cli {

namespace {

struct DumpArgs {
    std::string device;
    std::string outfile;
    uint32_t start = 0;  // an entry number: the module takes it as unsigned 32-bit
    int32_t count = 0;
    int32_t maxGap = 0;
    bool force = false;
    bool verbose = false;
};

// The dump reads entry n from slot n mod le_total: a run longer than the ring reads slots
// again. A closed log that wrapped stores a count beyond the slots, and so does a damaged
// record; dumping that count would copy old entries twice over, which needs asking for.
bool countFitsTheRing(const DumpArgs &a, flr_card *card) {
    flr_card_info info{};
    // A card that cannot be read as a log: the module's dump says what is wrong.
    if (flr_card_record_read(card, &info, nullptr) != FLR_OK || info.status != FLR_OK)
        return true;
    const uint64_t slots = info.record.ldi.le_total;
    const uint64_t stored = info.state == FLR_LOG_CLOSED ? info.record.nr_entries : 0;
    const uint64_t count = a.count > 0 ? static_cast<uint64_t>(a.count) : stored;
    if (count <= slots) return true;
    if (a.count == 0) {
        failure("refusing to dump the stored count of " + std::to_string(stored) +
                " entries: the ring has " + std::to_string(slots) +
                " slots, so entries would repeat; give --count to dump them anyway, or use "
                "flashlog export to get each surviving entry once");
        return false;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "flashlog: note: %llu entries exceed the ring's %llu slots: entries repeat "
                 "(entry n and n+%llu share a slot); flashlog export gives each surviving entry "
                 "once\n",
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(slots),
                 static_cast<unsigned long long>(slots));
    return true;
}

// The module's dump creates its file truncated: through /dev/fd/N that truncates what standard
// output appends to (>>), a file with other content.
bool appendsToAFile(const Destination &d) {
    if (d.kind != Destination::Kind::StandardOutput) return false;
    struct stat st {};
    const int flags = ::fcntl(d.fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode);
}

int runDump(const DumpArgs &a) {
    // The handle holds the shared lock on the card for the whole dump.
    const CardHandle card = openCard(a.device);
    if (!card) return kExitCannotRead;
    if (!countFitsTheRing(a, card.get())) return kExitCannotRead;
    Destination dest;
    if (!chooseDestination(a.device, a.outfile, a.force, &dest)) return kExitCannotRead;
    if (appendsToAFile(dest))
        return failure("refusing to dump to standard output opened for appending: the dump "
                       "truncates its file (flashlog export appends)");
    // On standard output, where the module prints them (standard error when the payloads go to
    // standard output).
    ModuleOutputGuard shown(ModuleOutputGuard::Mode::Show,
                            a.verbose ? ModuleOutputGuard::Lines::All
                                      : ModuleOutputGuard::Lines::Errors);
    return dumpLogDeviceToFile(a.device.c_str(), dest.path.c_str(),
                               static_cast<int32_t>(a.start), a.count, a.maxGap) == 0
               ? kExitOk
               : kExitDamage;
}

}  // namespace

Command addDumpCommand(CLI::App &parent) {
    auto args = std::make_shared<DumpArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "dump",
        "Run the module's dump, with its errors and warnings (all of its messages with --verbose)",
        "0 when the dump returned 0, 1 when it returned -1, 2 bad arguments, a recording in "
        "progress, a stored count beyond the ring's slots without --count, or OUTFILE "
        "refused.",
        args->device);
    sub->add_option("OUTFILE", args->outfile,
                    "file to write the payloads to; - for standard output (the messages then go "
                    "to standard error)")
        ->required();
    sub->add_option("--start", args->start, "first entry number (default 0)")
        ->option_text("N")
        ->transform(wholeNumber(0, UINT32_MAX));
    sub->add_option("--count", args->count,
                    "number of entries; 0 takes the stored count of a closed log (default 0)")
        ->option_text("N")
        ->transform(wholeNumber(0, INT32_MAX));
    sub->add_option("--max-gap", args->maxGap,
                    "stop where consecutive timestamps lie more than SECONDS apart; 0: no test "
                    "(default 0)")
        ->option_text("SECONDS")
        ->transform(wholeNumber(0, INT32_MAX));
    addForceFlag(sub, args->force);
    addVerboseFlag(sub, args->verbose);
    return {sub, [args] { return runDump(*args); }};
}

}  // namespace flashlog::cli
