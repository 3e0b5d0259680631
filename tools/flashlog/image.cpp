// flashlog image DEVICE IMAGE [--map MAPFILE] [--retries N] [--force]: copies the whole card
// into an image file the way GNU ddrescue does, with a map of what the image holds, for an
// analysis that never touches the card again. The read-out library does the copy
// (flr_card_image); this file chooses the destinations, shows the progress, stops on SIGINT or
// SIGTERM, and reports.
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "card_handle.h"
#include "command_line.h"
#include "destination.h"
#include "failure.h"
#include "manifest_digest.h"
#include "progress_bar.h"
#include "readout.h"
#include "record_input.h"
#include "words.h"

namespace flashlog::cli {

using fltool::counted;

namespace {

struct ImageArgs {
    std::string device;
    std::string image;
    std::string map;  // empty: IMAGE.map
    unsigned retries = FLR_DEFAULT_READ_RETRIES;
    bool force = false;
};

std::string bytes(uint64_t n) { return counted(n, "byte", "bytes"); }

// "99.9%", never rounded up to 100% while a byte is missing.
std::string percent(uint64_t part, uint64_t whole) {
    const double p = whole == 0 ? 100.0 : std::floor(double(part) * 1000.0 / double(whole)) / 10.0;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", p);
    return text;
}

// Where IMAGE and MAPFILE may go, checked before the card is opened. A map that exists means a
// run to resume: its IMAGE then begins with the card's record (the copy of the card), which is
// no other card's image being overwritten.
bool chooseImageFiles(const ImageArgs &a, const std::string &map, bool &inPlace) {
    if (a.image == "-") {
        usageError("image", "IMAGE must be a file: the image is written at the card's offsets");
        return false;
    }
    struct stat st {};
    const bool resuming = ::stat(map.c_str(), &st) == 0;
    if (map == "-" || (resuming && !S_ISREG(st.st_mode))) {
        failure("refusing to use " + map + " as the map: it is not a regular file");
        return false;
    }
    struct stat img {};
    const bool imageIsFile = ::stat(a.image.c_str(), &img) == 0 && S_ISREG(img.st_mode);
    Destination dest;
    if (!chooseDestination(a.device, a.image, a.force || (resuming && imageIsFile), &dest))
        return false;
    if (dest.kind == Destination::Kind::StandardOutput) {
        failure("refusing to write " + a.image + ": it is standard output, and an image is "
                "written at the card's offsets");
        return false;
    }
    inPlace = dest.kind == Destination::Kind::Other;
    return true;
}

struct Progress {
    ProgressBar bar{"imaging"};
    std::function<void(uint64_t, uint64_t)> draw = bar.callback();
    static void on(void *context, const flr_image_progress *p) {
        auto *self = static_cast<Progress *>(context);
        self->bar.setNote(", pass " + std::to_string(p->pass) + ", " +
                          counted(p->read_errors, "read error", "read errors"));
        self->draw(p->pass_done, p->pass_total);
    }
};

int stopRequested(void *) { return stopSignal() != 0 ? 1 : 0; }

const char *signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

int runImage(const ImageArgs &a) {
    const std::string map = a.map.empty() ? a.image + ".map" : a.map;
    bool inPlace = false;
    if (!chooseImageFiles(a, map, inPlace)) return kExitCannotRead;
    CardHandle card =
        openCard(a.device, false, [&](flr_open_options &o) { o.read_retries = a.retries; });
    if (!card) return kExitCannotRead;

    flr_image_options options;
    flr_image_options_init(&options);
    options.image_path = a.image.c_str();
    options.map_path = map.c_str();
    options.image_in_place = inPlace ? 1 : 0;
    auto progress = std::make_unique<Progress>();
    if (progress->draw) {
        options.progress = Progress::on;
        options.progress_context = progress.get();
    }
    // SIGINT and SIGTERM end the run between two reads, with the map written.
    stopOnInterrupt();
    options.stop = stopRequested;
    flr_image_result r{};
    flr_error *error = nullptr;
    const flr_status status = flr_card_image(card.get(), &options, &r, &error);
    progress.reset();
    card.reset();
    // The copy is over and its map written: a signal now may end the process, also while the
    // digest reads the image back.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const bool ran = status == FLR_OK || r.stopped != 0 || r.card_lost != 0;
    if (!ran || r.map_written == 0) return libraryFailure(error);
    const std::string lost = flr_error_message(error);
    flr_error_free(error);

    const flr_image_progress &t = r.totals;
    if (r.resumed != 0)
        std::printf("resumed from %s: %s were in the image already\n", map.c_str(),
                    bytes(t.rescued - t.read_this_run).c_str());
    std::printf("read: %s of %s (%s), %s in this run\n", std::to_string(t.rescued).c_str(),
                bytes(t.card_bytes).c_str(), percent(t.rescued, t.card_bytes).c_str(),
                std::to_string(t.read_this_run).c_str());
    std::printf("unreadable: %s in %s\n", bytes(t.unreadable).c_str(),
                counted(t.bad_areas, "area", "areas").c_str());
    std::printf("not read yet: %s\n", bytes(t.untried).c_str());
    std::printf("image: %s, %s\n", a.image.c_str(),
                r.complete != 0 ? "complete"
                                : "partial: the bytes not read are holes, and the map names them");
    // A run stopped by the user is not kept waiting for a digest of what it left.
    std::string problem = "stopped before the image was complete";
    const std::string digest =
        r.stopped != 0 ? std::string() : fileDigest(a.image, &problem, t.card_bytes);
    std::printf("sha256: %s\n", digest.empty() ? ("not taken (" + problem + ")").c_str()
                                                : digest.c_str());
    std::printf("map: %s\n", map.c_str());
    if (r.complete != 0) {
        std::printf("result: image complete\n");
        return kExitOk;
    }
    if (r.stopped != 0) {
        const int sig = stopSignal();
        std::printf("result: image partial (stopped by %s; the same command resumes it)\n",
                    signalName(sig));
        return 128 + sig;
    }
    if (r.card_lost != 0) {
        std::printf("result: image partial (%s; the same command resumes it)\n", lost.c_str());
        return kExitDamage;
    }
    std::printf("result: image partial (%s unreadable)\n", bytes(t.unreadable).c_str());
    return kExitDamage;
}

}  // namespace

Command addImageCommand(CLI::App &parent) {
    auto args = std::make_shared<ImageArgs>();
    CLI::App *sub = addDeviceCommand(
        parent, "image",
        "Copy the whole card into an image file, as GNU ddrescue does, with a map of what it "
        "holds",
        "0 the image is complete, 1 it is partial (bytes that stayed unreadable, or the card "
        "went away), 2 the device cannot be read, IMAGE or MAPFILE is refused or cannot be "
        "written, or bad arguments, 130 or 143 stopped by SIGINT or SIGTERM (the map written: "
        "the same command resumes). The card is read read-only: first in large reads that "
        "skip past a failing area, then what was skipped, then the failed pieces sector by "
        "sector, then the bad sectors again --retries times. The map (GNU ddrescue's mapfile, "
        "default IMAGE.map) is written as the copy goes; a run with an existing map reads only "
        "what it does not mark finished.",
        args->device);
    sub->add_option("IMAGE", args->image, "the image file to write (or to resume)")->required();
    sub->add_option("--map", args->map,
                    "the map of the image, GNU ddrescue's mapfile format (default IMAGE.map); "
                    "when it exists, the copy resumes from it")
        ->option_text("MAPFILE");
    addRetriesOption(sub, args->retries);
    sub->add_flag("--force", args->force,
                  "write IMAGE even when it is a block device or another card's image");
    return {sub, [args] { return runImage(*args); }};
}

}  // namespace flashlog::cli
