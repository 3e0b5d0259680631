// The read-out library's handle and its errors: opening a card under the shared lock, the
// failure every operation can report, the version, and the findings of the last operation.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "device_size.h"
#include "readout_card.h"

using flashlog::api::fail;
using flashlog::api::guarded;
using flashlog::api::ok;

namespace {

// The operand of # is not macro-expanded, so FLR_STRING expands its argument first and FLR_STRING2
// then quotes the result. With one macro alone the version would spell out the names of the
// macros: a major of 2 gives "2" here, not "FLR_VERSION_MAJOR".
#define FLR_STRING2(x) #x
#define FLR_STRING(x) FLR_STRING2(x)
const char kVersion[] =
    FLR_STRING(FLR_VERSION_MAJOR) "." FLR_STRING(FLR_VERSION_MINOR) "." FLR_STRING(FLR_VERSION_PATCH);
const char kModuleVersion[] = FLR_STRING(FLASH_LOGGER_VERSION_MAJOR) "." FLR_STRING(
    FLASH_LOGGER_VERSION_MINOR) "." FLR_STRING(FLASH_LOGGER_VERSION_PATCH);

// Handed out where even an error cannot be allocated; flr_error_free leaves it alone.
flr_error *outOfMemory() {
    // One object for the whole process, so its address is enough for flr_error_free to tell it
    // from errors made with new.
    static flr_error e{FLR_NO_MEMORY, ENOMEM, "out of memory"};
    return &e;
}

}  // namespace

namespace flashlog::api {

// Returns the status it was given even where the error could not be allocated: the caller may then
// get FLR_BUSY back while *error says FLR_NO_MEMORY. An error already in *error is overwritten,
// not freed, so the caller frees it before passing the same place again.
flr_status fail(flr_error **error, flr_status status, int savedErrno, const std::string &message) {
    if (error == nullptr) return status;
    try {
        *error = new flr_error{status, savedErrno, message};
    } catch (...) {
        *error = outOfMemory();
    }
    return status;
}

flr_status statusOf(ReadStatus s) {
    switch (s) {
        case ReadStatus::Ok: return FLR_OK;
        case ReadStatus::CannotOpen: return FLR_CANNOT_OPEN;
        case ReadStatus::ReadFailed: return FLR_READ_FAILED;
        case ReadStatus::NotFormatted: return FLR_NOT_FORMATTED;
        case ReadStatus::UnusableGeometry: return FLR_UNUSABLE_GEOMETRY;
        case ReadStatus::OutputFailed: return FLR_OUTPUT_FAILED;
    }
    // Reached only by a value outside the enumerators; it counts as a failure, never as FLR_OK.
    // Without a default case, compilers can warn when an enumerator is added and not mapped here.
    return FLR_READ_FAILED;
}

flr_log_state stateOf(LogState s) {
    switch (s) {
        case LogState::Open: return FLR_LOG_OPEN;
        case LogState::OpenNeverClosed: return FLR_LOG_NEVER_CLOSED;
        case LogState::Closed: return FLR_LOG_CLOSED;
    }
    return FLR_LOG_OPEN;
}

// Gives the map, or null with the reason in `problem`. Only RescueMapError is turned into a
// reason; other exceptions, such as a failed allocation, pass on to the guarded() call in
// flr_card_open.
std::shared_ptr<const RescueMap> imageMap(const std::string &device, const std::string &path,
                                          std::string &problem) {
    RescueMap map;
    try {
        map = RescueMap::readFile(path);
    } catch (const RescueMapError &e) {
        problem = "the map " + path + ": " + e.what();
        return nullptr;
    }
    // Bytes of the image past the map's end were never copied by it: a map of another image,
    // or of a shorter copy. (A device that cannot be measured fails its scan later.)
    uint64_t size = 0;
    int error = 0;
    // Only a map that ends short is refused: one ending at 1000 fails for an image of 4096 bytes,
    // while one ending at or past 4096 is taken.
    if (deviceSize(device, &size, &error) && map.end() < size) {
        problem = "the map " + path + " covers " + std::to_string(map.end()) +
                  " bytes, fewer than the " + std::to_string(size) + " of " + device;
        return nullptr;
    }
    return std::make_shared<const RescueMap>(std::move(map));
}

// Turns the card's C callbacks into the scan's function objects. A callback the caller did not
// give leaves its hook empty.
ScanOptions scanOptions(const flr_card &card, bool wholeArea) {
    ScanOptions o;
    o.wholeArea = wholeArea;
    o.threads = card.options.threads;
    if (card.options.area_read != nullptr) {
        // Function and context are captured by value, so the options do not refer back to the
        // card's fields: a streamed walk keeps them for as long as it runs. What the context
        // points to must stay valid for that time too.
        const flr_area_read_fn areaRead = card.options.area_read;
        void *context = card.options.area_read_context;
        o.areaRead = [areaRead, context](uint32_t slot, const unsigned char *block, size_t size) {
            areaRead(context, slot, block, size);
        };
    }
    o.readRetries = card.options.read_retries;
    o.map = card.map;
    if (card.options.progress != nullptr) {
        const flr_progress_fn progress = card.options.progress;
        void *context = card.options.progress_context;
        o.progress = [progress, context](uint64_t done, uint64_t total) {
            progress(context, done, total);
        };
    }
    return o;
}

}  // namespace flashlog::api

extern "C" {

flr_status flr_error_status(const flr_error *error) {
    return error != nullptr ? error->status : FLR_OK;
}

int flr_error_errno(const flr_error *error) {
    return error != nullptr ? error->savedErrno : 0;
}

// The text belongs to the error and is gone once flr_error_free has deleted it.
const char *flr_error_message(const flr_error *error) {
    return error != nullptr ? error->message.c_str() : "";
}

void flr_error_free(flr_error *error) {
    if (error != outOfMemory()) delete error;
}

const char *flr_status_name(flr_status status) {
    switch (status) {
        case FLR_OK: return "ok";
        case FLR_INVALID_ARGUMENT: return "invalid argument";
        case FLR_NO_MEMORY: return "out of memory";
        case FLR_CANNOT_OPEN: return "cannot open";
        case FLR_BUSY: return "busy";
        case FLR_READ_FAILED: return "read failed";
        case FLR_NOT_FORMATTED: return "not formatted";
        case FLR_UNUSABLE_GEOMETRY: return "unusable geometry";
        case FLR_NO_GEOMETRY: return "no geometry";
        case FLR_SCRATCH_FAILED: return "scratch file failed";
        case FLR_OUTPUT_FAILED: return "output failed";
        case FLR_STOPPED: return "stopped";
        case FLR_NOT_AVAILABLE: return "not available";
    }
    // C callers can pass any integer as a status, so an unlisted value still gets a printable
    // name.
    return "unknown status";
}

const char *flr_version(void) { return kVersion; }

const char *flr_module_version(void) { return kModuleVersion; }

void flr_open_options_init(flr_open_options *options) {
    if (options == nullptr) return;
    *options = flr_open_options{};
    options->size = sizeof *options;
    // The public header repeats the scanner's default; the build stops if the two drift apart.
    static_assert(FLR_DEFAULT_READ_RETRIES == flashlog::kDefaultReadRetries);
    options->read_retries = FLR_DEFAULT_READ_RETRIES;
}

// On success the caller owns *card and gives it back to flr_card_close; on failure *card is null.
// Null options mean the defaults.
flr_status flr_card_open(const char *device, const flr_open_options *options, flr_card **card,
                         flr_error **error) {
    if (card != nullptr) *card = nullptr;
    if (device == nullptr || card == nullptr)
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL, "no device or no place for the card");
    // A program built before the options grew passes a smaller size: its fields are taken,
    // the later ones keep their defaults.
    constexpr size_t kFirstSize = offsetof(flr_open_options, map_path);
    // The smallest accepted size ends just before map_path. A size above this library's own is
    // refused, since the copy below would run past the end of `given`.
    if (options != nullptr &&
        (options->size < kFirstSize || options->size > sizeof(flr_open_options)))
        return fail(error, FLR_INVALID_ARGUMENT, EINVAL,
                    "the options were not set up by flr_open_options_init");
    return guarded(error, [&]() -> flr_status {
        flr_open_options given;
        flr_open_options_init(&given);
        // Copies only as many bytes as the caller's structure has, over the defaults: one of the
        // first size leaves map_path null. The copy also brings in the caller's size, which the
        // next line replaces.
        if (options != nullptr) std::memcpy(&given, options, options->size);
        given.size = sizeof given;
        std::shared_ptr<const flashlog::RescueMap> map;
        if (given.map_path != nullptr) {
            std::string problem;
            map = flashlog::api::imageMap(device, given.map_path, problem);
            if (!map) return fail(error, FLR_INVALID_ARGUMENT, EINVAL, problem);
        }
        std::optional<fltool::DeviceClaim> claim;
        // A caller that already holds the lock gets a card without a claim, and must keep its own
        // lock while the card is in use.
        if (given.lock_held_by_caller == 0) {
            claim.emplace(fltool::DeviceClaim::acquire(device, fltool::DeviceClaim::Mode::Read));
            if (!claim->held()) {
                const flr_status s = claim->status() == fltool::ClaimStatus::Locked
                                         ? FLR_BUSY
                                         : FLR_CANNOT_OPEN;
                return fail(error, s, claim->error(), claim->problem(device));
            }
        }
        // The claim moves into the card and lives as long as it does. Until release() the
        // unique_ptr owns both, so an exception from the string copies below leaks neither.
        auto c = std::make_unique<flr_card>(std::move(claim));
        c->device = device;
        // The callbacks and their contexts are kept as plain pointers, so they must outlive the
        // card's operations.
        c->options = given;
        if (c->options.scratch_directory != nullptr)
            c->scratchDirectory = c->options.scratch_directory;
        c->options.scratch_directory = nullptr;  // the caller's strings are not kept
        c->options.map_path = nullptr;
        c->map = std::move(map);
        *card = c.release();
        return ok(error);
    });
}

// Frees the findings and strings handed out by pointer as well. A walk from flr_entries_open holds
// a reference to the card, so it must not be stepped after this.
void flr_card_close(flr_card *card) { delete card; }

const char *flr_card_device(const flr_card *card) {
    return card != nullptr ? card->device.c_str() : "";
}

size_t flr_card_finding_count(const flr_card *card) {
    return card != nullptr ? card->findings.size() : 0;
}

// Points into the card's own list, so it holds only until the next operation that replaces the
// findings; an export, for one, clears them as it starts.
const flr_finding *flr_card_finding(const flr_card *card, size_t index) {
    if (card == nullptr || index >= card->findings.size()) return nullptr;
    return &card->findings[index];
}

const char *flr_finding_name(flr_finding_code code) { return flashlog::findingName(code); }

}  // extern "C"
