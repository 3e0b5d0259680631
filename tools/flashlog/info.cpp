// flashlog info DEVICE [--json]: what is on a card, reading at most three of its slots.
#include <cstdio>
#include <memory>

#include "cli_support.h"
#include "log_findings.h"
#include "salvage_export.h"

namespace flashlog::cli {

namespace {

struct InfoArgs {
    std::string device;
    bool json = false;
};

std::string stateText(const CardInfo &c) {
    if (c.facts.closingTorn)
        return std::string("closing torn: recovered as a log never closed") +
               (c.state == LogState::Open ? ", no entries since the opening" : "");
    switch (c.state) {
        case LogState::Closed: return "closed properly";
        case LogState::OpenNeverClosed:
            return "open and never closed: entries were written since the opening (power loss?)";
        default: {
            // Entries of an earlier log in the slots read: formatted over a log, not fresh.
            const std::string reads = c.glance.earlierEntries > 0
                                          ? "a card formatted over a log reads this way"
                                          : "a freshly formatted card reads this way";
            if (c.stateNeedsScan)
                return "open, no entries in its first and last slots (" + reads +
                       "; only flashlog verify, reading every slot, tells it from a wrapped ring "
                       "whose newest entry was torn)";
            return "open, no entries since the opening (" + reads + ")";
        }
    }
}

// What the few slots read show of earlier logs; info cannot count them all.
std::string earlierEntriesSeen(const std::string &device, const Glance &g) {
    const std::string where = g.slotsRead == 1 ? "the one slot read"
                                               : std::to_string(g.earlierEntries) + " of the " +
                                                     std::to_string(g.slotsRead) + " slots read";
    return "sound entries of earlier logs remain on the card (seen in " + where +
           "); flashlog verify counts them, " + salvageCommand(device) + " recovers them";
}

std::vector<std::string> warnings(const std::string &device, const CardInfo &c) {
    std::vector<std::string> w;
    const DeviceFacts &f = c.facts;
    if (f.status == ReadStatus::UnusableGeometry) w.push_back(f.problem);
    if (f.status != ReadStatus::Ok) {
        const std::string hint = salvageHint(device, f.status);
        if (!hint.empty()) w.push_back(hint.substr(2));  // without its leading "; "
        return w;
    }
    w = deviceWarnings(f);
    if (c.glance.earlierEntries > 0) w.push_back(earlierEntriesSeen(device, c.glance));
    if (c.history.present && !c.history.lengthPlausible)
        w.push_back("the aircraft history length does not fit its region");
    else if (c.history.present && !c.history.checksumOk)
        w.push_back("the aircraft history checksum differs: the record is damaged");
    return w;
}

struct Region {
    uint64_t first;
    uint64_t blocks;
};

nlohmann::json regionJson(Region r) {
    return {{"first_block", r.first}, {"blocks", r.blocks}};
}

std::string regionText(Region r) {
    if (r.blocks == 0) return "none";
    return "blocks " + std::to_string(r.first) + "-" + std::to_string(r.first + r.blocks - 1);
}

void printText(const InfoArgs &a, const CardInfo &c) {
    const DeviceFacts &f = c.facts;
    const auto &lh = f.housekeeping;
    const logDevInfo_s &g = lh.ldi;
    std::printf("device: %s (%llu bytes)\n", a.device.c_str(),
                static_cast<unsigned long long>(f.deviceSize));
    if (f.status == ReadStatus::NotFormatted) {
        std::printf("formatted: no (%s)\n", f.problem.c_str());
        for (const auto &w : warnings(a.device, c)) std::printf("warning: %s\n", w.c_str());
        return;
    }
    std::printf("formatted: yes\n");
    if (f.status == ReadStatus::Ok) {
        std::printf("state: %s\n", stateText(c).c_str());
        std::printf("start time: %s (%lld)\n", isoTime(lh.start_time).c_str(),
                    static_cast<long long>(lh.start_time));
        if (c.state == LogState::Closed) {
            std::printf("end time: %s (%lld)\n", isoTime(lh.end_time).c_str(),
                        static_cast<long long>(lh.end_time));
            std::printf("entries: %u\n", static_cast<unsigned>(lh.nr_entries));
        } else {
            const char *why = f.closingTorn ? "the closing was torn" : "the log is not closed";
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
        std::printf("  log area: %s\n", regionText({g.log_startblock, g.le_total}).c_str());
        std::printf("  disk size: %llu bytes (%u blocks, %u bytes unused)\n",
                    static_cast<unsigned long long>(g.ds), static_cast<unsigned>(g.blocks_total),
                    static_cast<unsigned>(g.remainder_bytes));
        if (c.history.present)
            std::printf("aircraft history: present, written %s (%lld), %d bytes\n",
                        isoTime(c.history.timestamp).c_str(),
                        static_cast<long long>(c.history.timestamp), c.history.length);
        else
            std::printf("aircraft history: none\n");
    }
    for (const auto &w : warnings(a.device, c)) std::printf("warning: %s\n", w.c_str());
}

// Every key is present in every state; what the card does not hold is null.
void printJsonInfo(const InfoArgs &a, const CardInfo &c) {
    const DeviceFacts &f = c.facts;
    const auto &lh = f.housekeeping;
    const logDevInfo_s &g = lh.ldi;
    const bool ok = f.status == ReadStatus::Ok;
    const bool closed = ok && c.state == LogState::Closed;
    const nlohmann::json none(nullptr);
    nlohmann::json j;
    j["device"] = a.device;
    j["device_size"] = f.deviceSize;
    j["formatted"] = f.status != ReadStatus::NotFormatted;
    j["problem"] = f.status == ReadStatus::NotFormatted ? nlohmann::json(f.problem) : none;
    j["state"] = ok ? nlohmann::json(stateName(c.state)) : none;
    j["closing_torn"] = ok ? nlohmann::json(f.closingTorn) : none;
    j["start_time"] = ok ? timeJson(lh.start_time) : none;
    j["end_time"] = closed ? timeJson(lh.end_time) : none;
    j["entries"] = closed ? nlohmann::json(lh.nr_entries) : none;
    // An open log's few slots read, and the earlier logs' entries among them.
    j["earlier_entries_seen"] =
        ok && !closed ? nlohmann::json({{"slots_read", c.glance.slotsRead},
                                        {"entries", c.glance.earlierEntries}})
                      : none;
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
        const bool present = c.history.present;
        j["aircraft_history"] = {
            {"present", present},
            {"time", present ? timeJson(c.history.timestamp) : none},
            {"length", present ? nlohmann::json(c.history.length) : none},
            {"checksum_ok", present ? nlohmann::json(c.history.checksumOk) : none}};
    }
    j["warnings"] = warnings(a.device, c);
    printJson(j);
}

int runInfo(const InfoArgs &a) {
    const auto claim = claimDevice(a.device, fltool::DeviceClaim::Mode::Read);
    if (!claim) return kExitCannotRead;
    const CardInfo c = inspectCard(a.device);
    if (c.facts.status == ReadStatus::CannotOpen || c.facts.status == ReadStatus::ReadFailed)
        return failure(c.facts.problem);
    if (a.json)
        printJsonInfo(a, c);
    else
        printText(a, c);
    return kExitOk;
}

}  // namespace

Command addInfoCommand(CLI::App &parent) {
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
