// flashlog info DEVICE [--json]: what is on a card, reading at most three of its slots.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "card_handle.h"
#include "info_json.h"
#include "command_line.h"
#include "json_output.h"
#include "readout.h"

namespace flashlog::cli {

namespace {

struct InfoArgs {
    std::string device;
    bool json = false;
};

// "open", "never_closed" or "closed": the log state in JSON.
const char *stateName(flr_log_state s) {
    switch (s) {
        case FLR_LOG_CLOSED: return "closed";
        case FLR_LOG_NEVER_CLOSED: return "never_closed";
        // FLR_LOG_OPEN and any value not listed above end here, so a card with status FLR_OK gets
        // a string for its state.
        default: return "open";
    }
}

std::string stateText(const flr_card_info &c) {
    // Tested before the state, because a torn closing comes with a state of its own: the switch
    // below would report plain "open" or "never closed" and say nothing of the tear.
    if (c.closing_torn)
        return std::string("closing torn: recovered as a log never closed") +
               (c.state == FLR_LOG_OPEN ? ", no entries since the opening" : "");
    switch (c.state) {
        case FLR_LOG_CLOSED: return "closed properly";
        case FLR_LOG_NEVER_CLOSED:
            return "open and never closed: entries were written since the opening (power loss?)";
        default: {
            // Entries of an earlier log in the slots read: formatted over a log, not fresh.
            const std::string reads = c.earlier_entries_seen > 0
                                          ? "a card formatted over a log reads this way"
                                          : "a freshly formatted card reads this way";
            // With state_needs_scan set, the text claims only what the first and last slots show;
            // without it, it can say outright that there are no entries since the opening.
            if (c.state_needs_scan)
                return "open, no entries in its first and last slots (" + reads +
                       "; only flashlog verify, reading every slot, tells it from a wrapped ring "
                       "whose newest entry was torn)";
            return "open, no entries since the opening (" + reads + ")";
        }
    }
}

// The findings info gives as warnings, in their order. A card not formatted says why in its
// "formatted: no (...)" line instead, so only what follows that finding is a warning.
std::vector<std::string> warnings(const flr_card *card) {
    std::vector<std::string> w;
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        // Wrapping the label in a string_view compares characters; == on two C strings would
        // compare addresses. The text is copied into the vector, so the result doesn't depend on
        // the card staying open.
        if (std::string_view(f->label) == "warning") w.emplace_back(f->text);
    }
    return w;
}

// A run of blocks given by its start and its count, not by its last block. Both are 64 bits wide,
// so the sum in regionText does not wrap at 32 bits.
struct Region {
    uint64_t first;
    uint64_t blocks;
};

// Gives the count as it is, zero included, where regionText turns it into an inclusive range.
nlohmann::json regionJson(Region r) {
    return {{"first_block", r.first}, {"blocks", r.blocks}};
}

std::string regionText(Region r) {
    // An empty region has no last block, and the subtraction below would go wrong: first 0 with 0
    // blocks would wrap to 18446744073709551615. Otherwise first 8 with 4 blocks gives "blocks
    // 8-11".
    if (r.blocks == 0) return "none";
    return "blocks " + std::to_string(r.first) + "-" + std::to_string(r.first + r.blocks - 1);
}

// Prints by status: a card not formatted gets its problem and warnings, FLR_OK gets the full
// listing, and any other status gets "formatted: yes" followed by the warnings alone, with no
// field of the record shown.
void printText(const InfoArgs &a, const flr_card *card, const flr_card_info &c) {
    const auto &lh = c.record;
    const logDevInfo_s &g = lh.ldi;
    std::printf("device: %s (%llu bytes)\n", a.device.c_str(),
                static_cast<unsigned long long>(c.device_size));
    if (c.status == FLR_NOT_FORMATTED) {
        std::printf("formatted: no (%s)\n", c.problem);
        for (const auto &w : warnings(card)) std::printf("warning: %s\n", w.c_str());
        return;
    }
    std::printf("formatted: yes\n");
    if (c.status == FLR_OK) {
        std::printf("state: %s\n", stateText(c).c_str());
        std::printf("start time: %s (%lld)\n", isoTime(lh.start_time).c_str(),
                    static_cast<long long>(lh.start_time));
        // End time and entry count are printed from the record only for a closed log. Otherwise
        // both lines still appear, with the reason in place of the value.
        if (c.state == FLR_LOG_CLOSED) {
            std::printf("end time: %s (%lld)\n", isoTime(lh.end_time).c_str(),
                        static_cast<long long>(lh.end_time));
            std::printf("entries: %u\n", static_cast<unsigned>(lh.nr_entries));
        } else {
            const char *why = c.closing_torn ? "the closing was torn" : "the log is not closed";
            std::printf("end time: none (%s)\n", why);
            std::printf("entries: not stored (%s)\n", why);
        }
        std::printf("geometry:\n");
        std::printf("  block size: %u bytes\n", static_cast<unsigned>(g.bs));
        std::printf("  entry capacity: %u bytes\n", static_cast<unsigned>(g.max_le_size));
        std::printf("  entry slots: %u (%s)\n", static_cast<unsigned>(g.le_total),
                    g.wrap_around_mode == 1 ? "ring buffer" : "no wrap-around");
        std::printf("  housekeeping: %s\n", regionText({g.lh_startblock, g.lh_blocks}).c_str());
        std::printf("  aircraft history: %s\n", regionText({g.ah_startblock, g.ah_blocks}).c_str());
        // The slot count serves as the block count here: a start of 100 with 50 slots prints
        // "blocks 100-149".
        std::printf("  log area: %s\n", regionText({g.log_startblock, g.le_total}).c_str());
        std::printf("  disk size: %llu bytes (%u blocks, %u bytes unused)\n",
                    static_cast<unsigned long long>(g.ds), static_cast<unsigned>(g.blocks_total),
                    static_cast<unsigned>(g.remainder_bytes));
        // The unreadable flag means two things: beside a present history, its payload could not be
        // read; without one, it cannot be said whether there is a history, so "none" is kept for
        // the case where neither flag is set.
        if (c.history_present)
            std::printf("aircraft history: present, written %s (%lld), %d bytes%s\n",
                        isoTime(c.history_time).c_str(), static_cast<long long>(c.history_time),
                        static_cast<int>(c.history_length),
                        c.history_unreadable ? ", its payload unreadable" : "");
        else if (c.history_unreadable)
            std::printf("aircraft history: unreadable\n");
        else
            std::printf("aircraft history: none\n");
    }
    for (const auto &w : warnings(card)) std::printf("warning: %s\n", w.c_str());
}

}  // namespace

// Outside the unnamed namespace because info_json.h offers it to other callers. The two flags
// below decide which keys get values and which get null.
nlohmann::json infoJson(const std::string &device, const flr_card *card, const flr_card_info &c) {
    const auto &lh = c.record;
    const logDevInfo_s &g = lh.ldi;
    const bool ok = c.status == FLR_OK;
    // Includes ok, so the state counts for nothing unless the status is FLR_OK.
    const bool closed = ok && c.state == FLR_LOG_CLOSED;
    // Parentheses matter: with braces the library may take nullptr as a list element and build
    // [null] instead of null.
    const nlohmann::json none(nullptr);
    nlohmann::json j;
    j["device"] = device;
    j["device_size"] = c.device_size;
    // Any status but FLR_NOT_FORMATTED counts as formatted. With one that is not FLR_OK either,
    // this is true while problem, state and geometry are all null, and the warnings are left to
    // explain it.
    j["formatted"] = c.status != FLR_NOT_FORMATTED;
    j["problem"] = c.status == FLR_NOT_FORMATTED ? nlohmann::json(c.problem) : none;
    j["state"] = ok ? nlohmann::json(stateName(c.state)) : none;
    j["closing_torn"] = ok ? nlohmann::json(c.closing_torn != 0) : none;
    j["start_time"] = ok ? timeJson(lh.start_time) : none;
    j["end_time"] = closed ? timeJson(lh.end_time) : none;
    j["entries"] = closed ? nlohmann::json(lh.nr_entries) : none;
    // An open log's few slots read, and the earlier logs' entries among them.
    j["earlier_entries_seen"] =
        ok && !closed ? nlohmann::json({{"slots_read", c.slots_read},
                                        {"entries", c.earlier_entries_seen}})
                      : none;
    // Set to null first, so that both keys exist when the block below is skipped.
    j["geometry"] = none;
    j["aircraft_history"] = none;
    if (ok) {
        j["geometry"] = {{"disk_size", g.ds},
                         {"block_size", g.bs},
                         {"entry_capacity", g.max_le_size},
                         {"slots", g.le_total},
                         {"wrap_around", g.wrap_around_mode == 1},
                         {"blocks_total", g.blocks_total},
                         {"unused_bytes", g.remainder_bytes},
                         {"regions",
                          {{"housekeeping", regionJson({g.lh_startblock, g.lh_blocks})},
                           {"aircraft_history", regionJson({g.ah_startblock, g.ah_blocks})},
                           {"log", regionJson({g.log_startblock, g.le_total})}}}};
        const bool present = c.history_present != 0;
        // The first key has three values: true, false, and null when the history was unreadable
        // and not found present. A reader must not take null for false.
        j["aircraft_history"] = {
            {"present", c.history_unreadable && !present ? none : nlohmann::json(present)},
            {"time", present ? timeJson(c.history_time) : none},
            {"length", present ? nlohmann::json(c.history_length) : none},
            {"checksum_ok", present ? nlohmann::json(c.history_checksum_ok != 0) : none}};
    }
    j["warnings"] = warnings(card);
    return j;
}

namespace {

int runInfo(const InfoArgs &a) {
    const CardHandle card = openCard(a.device);
    if (!card) return kExitCannotRead;
    flr_card_info c{};
    flr_error *error = nullptr;
    // The findings that warnings() lists belong to the card, so this call has to come before
    // either output, and the card has to stay open until the output is done.
    if (flr_card_info_read(card.get(), &c, &error) != FLR_OK) return libraryFailure(error);
    if (a.json)
        printJson(infoJson(a.device, card.get(), c));
    else
        printText(a, card.get(), c);
    return kExitOk;
}

}  // namespace

Command addInfoCommand(CLI::App &parent) {
    // The parser writes into these fields through references after this function has returned. The
    // returned lambda holds a shared_ptr to them, which keeps them alive until the command runs.
    auto args = std::make_shared<InfoArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "info",
        "Show what is on a card: format, log state, times, count, geometry, history",
        "0 shown, 2 the device cannot be read, a recording is in progress, or bad arguments.",
        args->device);
    addJsonFlag(sub, args->json);
    return {sub, [args] { return runInfo(*args); }};
}

}  // namespace flashlog::cli
