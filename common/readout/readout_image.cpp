// flr_card_image: the card copied into an image with its map (card_image.h does the work).
#include <cerrno>
#include <chrono>

#include "card_image.h"
#include "device_file.h"
#include "readout_card.h"

using flashlog::ImageOptions;
using flashlog::ImageOutcome;
using flashlog::ImageProgress;
using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

namespace {

// This is 1048576 bytes, 2048 sectors of 512, so the two defaults together pass the
// multiple-of-a-sector check in flr_card_image.
constexpr uint32_t kDefaultReadSize = uint32_t{1} << 20;
constexpr uint32_t kDefaultSectorSize = 512;
constexpr unsigned kDefaultMapIntervalMs = 5000;

// Serves both the progress calls during a run and the totals at its end, so a caller reads the
// same counters with the same meaning in either place.
flr_image_progress progressOf(const ImageProgress &p) {
    flr_image_progress r{};
    r.pass = p.pass;
    r.pass_done = p.passDone;
    r.pass_total = p.passTotal;
    r.card_bytes = p.cardBytes;
    r.rescued = p.rescued;
    r.unreadable = p.unreadable;
    r.untried = p.untried;
    r.bad_areas = p.badAreas;
    r.read_errors = p.readErrors;
    r.read_this_run = p.readThisRun;
    return r;
}

// A lost card is reported as a failed read, and a map that cannot be used as an invalid argument.
flr_status statusOf(ImageOutcome::Status s) {
    switch (s) {
        case ImageOutcome::Status::Ok: return FLR_OK;
        case ImageOutcome::Status::Stopped: return FLR_STOPPED;
        case ImageOutcome::Status::CardLost: return FLR_READ_FAILED;
        case ImageOutcome::Status::CannotOpen: return FLR_CANNOT_OPEN;
        case ImageOutcome::Status::BadMap: return FLR_INVALID_ARGUMENT;
        case ImageOutcome::Status::OutputFailed: return FLR_OUTPUT_FAILED;
    }
    // Reached only by a value outside the cases above; the switch has no default.
    return FLR_READ_FAILED;
}

}  // namespace

extern "C" {

// Clears every field before setting the defaults, so paths and callbacks set earlier are lost:
// call it first, then fill in at least image_path, which flr_card_image requires.
void flr_image_options_init(flr_image_options *options) {
    if (options == nullptr) return;
    *options = flr_image_options{};
    // flr_card_image compares this with its own sizeof and refuses any difference, so a struct
    // that never went through here, or has another layout, is turned away.
    options->size = sizeof *options;
    options->read_size = kDefaultReadSize;
    options->sector_size = kDefaultSectorSize;
    options->map_interval_ms = kDefaultMapIntervalMs;
}

// Checks the arguments, drops the card's earlier results, settles the two output paths, and only
// then hands the work to imageCard. The C callbacks are wrapped for the engine on the way in, and
// its outcome is copied into the result on the way out.
flr_status flr_card_image(flr_card *card, const flr_image_options *options,
                          flr_image_result *result, flr_error **error) {
    // Cleared ahead of the checks, so a refused call leaves no totals from an earlier run in the
    // result.
    if (result != nullptr) *result = flr_image_result{};
    if (card == nullptr || options == nullptr || result == nullptr ||
        options->image_path == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no card, options, result or image");
    if (options->size != sizeof(flr_image_options))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the options were not set up by flr_image_options_init");
    // The zero tests must come first, as the remainder by a zero sector size is undefined. With
    // 512-byte sectors a read size of 4096 passes, while 1000 leaves 488 and is refused.
    if (options->read_size == 0 || options->sector_size == 0 ||
        options->read_size % options->sector_size != 0)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the read size must be a multiple of the sector size");
    return guarded(error, [&]() -> flr_status {
        // The results of earlier operations go even if the paths are refused below, and the
        // strings and runs handed out from them go too.
        card->info.reset();
        card->scan.reset();
        card->salvage.reset();
        card->findings.clear();
        ImageOptions o;
        o.device = card->device;
        o.image = options->image_path;
        // Without a map path, an image "card.img" gets the map "card.img.map".
        o.map = options->map_path != nullptr ? options->map_path : o.image + ".map";
        card->imageMapPath = o.map;
        // The pointer is into a string the card holds, so it lasts only until the next imaging
        // call on this card or the card's end.
        result->map_path = card->imageMapPath.c_str();
        // Writing the image or the map over the card would destroy what is being rescued.
        for (const std::string *path : {&o.image, &o.map})
            if (fl::isSameFile(o.device.c_str(), path->c_str()))
                return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                            "refusing to write " + *path + ": it is the device " + o.device +
                                " itself, which writing would destroy");
        // Comparing the text catches one path given twice even when no such file exists yet;
        // isSameFile is for two spellings of one file.
        if (o.image == o.map || fl::isSameFile(o.image.c_str(), o.map.c_str()))
            return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                        "the image and the map are the same file: " + o.map);
        o.imageInPlace = options->image_in_place != 0;
        o.retries = card->options.read_retries;
        o.readSize = options->read_size;
        o.sectorSize = options->sector_size;
        o.mapInterval = std::chrono::milliseconds(options->map_interval_ms);
        if (options->progress != nullptr) {
            const flr_image_progress_fn progress = options->progress;
            void *context = options->progress_context;
            // The function and its context are captured by value. The struct passed on is a local,
            // so a callback that wants the counters later must copy them.
            o.progress = [progress, context](const ImageProgress &p) {
                const flr_image_progress r = progressOf(p);
                progress(context, &r);
            };
        }
        if (options->stop != nullptr) {
            const flr_stop_fn stop = options->stop;
            void *context = options->stop_context;
            o.stop = [stop, context] { return stop(context) != 0; };
        }
        const ImageOutcome out = flashlog::imageCard(o);
        // Filled in for every outcome before a failure is returned, so a stopped run or a lost
        // card still tells the caller how much was rescued.
        result->totals = progressOf(out.totals);
        result->complete = out.complete() ? 1 : 0;
        result->resumed = out.resumed ? 1 : 0;
        result->stopped = out.status == ImageOutcome::Status::Stopped ? 1 : 0;
        result->card_lost = out.status == ImageOutcome::Status::CardLost ? 1 : 0;
        result->map_written = out.mapWritten ? 1 : 0;
        // A stop asked for by the caller also leaves through fail, as FLR_STOPPED.
        if (out.status != ImageOutcome::Status::Ok)
            return fail(error, statusOf(out.status), out.error, out.problem);
        return ok(error);
    });
}

}  // extern "C"
