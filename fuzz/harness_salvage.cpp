// Salvage on arbitrary images, run by the scan target through the read-out library's public
// interface: whatever the record and the slots hold, salvage must choose a geometry or say why
// not, read each slot once without reading outside its buffers, and its runs, counts, output and
// per-entry offsets must agree with each other.
#include "compact_image.h"
#include "harness.h"
#include "readout.h"

namespace flfuzz {

namespace {

struct Offsets {
    uint64_t next = 0;
    uint64_t indexed = 0;
    bool inOrder = true;
};

int exported(void *context, const flr_entry *entry, uint64_t offset, uint64_t run) {
    Offsets &o = *static_cast<Offsets *>(context);
    o.inOrder = o.inOrder && offset == o.next && run >= 1 && entry->status == FLR_ENTRY_SOUND;
    o.next += entry->length;
    ++o.indexed;
    return 0;
}

// The block size a probe may choose at most: 16 MiB.
constexpr uint32_t kLargestProbedBlock = 16u << 20;

void checkResult(const flr_card *card, const flr_salvage_result &r, const MemoryDevice &out,
                 const Offsets &o) {
    FUZZ_CHECK(r.sound_entries + r.blank_slots + r.damaged_slots + r.unreadable_slots ==
                   r.slots_on_device,
               "every slot read is counted once");
    uint64_t entries = 0, bytes = 0;
    for (uint64_t i = 0; i < r.runs; ++i) {
        flr_salvage_run run{};
        FUZZ_CHECK(flr_card_salvage_run(card, i, &run, nullptr) == FLR_OK, "a run counted is there");
        FUZZ_CHECK(run.entries > 0, "a run holds entries");
        FUZZ_CHECK(run.first_time <= run.last_time || r.runs_capped,
                   "a run's times do not decrease");
        entries += run.entries;
        bytes += run.bytes;
    }
    flr_salvage_run beyond{};
    FUZZ_CHECK(flr_card_salvage_run(card, r.runs, &beyond, nullptr) != FLR_OK,
               "no run beyond the count");
    FUZZ_CHECK(entries == r.sound_entries && r.entries_written == r.sound_entries,
               "every sound entry is in one run and exported");
    FUZZ_CHECK(bytes == r.bytes_written && out.size() == r.bytes_written,
               "the output holds the runs' bytes");
    FUZZ_CHECK(o.indexed == r.entries_written && o.inOrder && o.next == r.bytes_written,
               "the index offsets cut the output into the entries");
    FUZZ_CHECK(r.geometry.bs <= kLargestProbedBlock || r.source == FLR_GEOMETRY_STORED,
               "a probed block size beyond the probe's range");
}

}  // namespace

void checkSalvage(const MemoryDevice &dev, MemoryDevice &out) {
    out.clear();
    const int fds = nextFreeDescriptor();
    flr_card *card = nullptr;
    // The scratch files go to $TMPDIR, else /tmp.
    FUZZ_CHECK(flr_card_open(dev.path(), nullptr, &card, nullptr) == FLR_OK,
               "an image file opens");
    flr_export_options options;
    flr_export_options_init(&options);
    options.path = out.path();
    options.in_place = 1;
    Offsets offsets;
    options.exported = exported;
    options.exported_context = &offsets;
    flr_salvage_result r{};
    flr_error *error = nullptr;
    const flr_status status = flr_card_salvage(card, &options, &r, &error);
    FUZZ_CHECK((status == FLR_OK) == (error == nullptr), "an error exactly with a failure");
    if (status == FLR_OK) checkResult(card, r, out, offsets);
    flr_error_free(error);

    // Finding the runs alone finds the same, and writes nothing.
    flr_salvage_result found{};
    const flr_status foundStatus = flr_card_salvage(card, nullptr, &found, nullptr);
    if (status == FLR_OK) {
        FUZZ_CHECK(foundStatus == FLR_OK && found.runs == r.runs &&
                       found.sound_entries == r.sound_entries && found.entries_written == 0,
                   "finding the runs alone finds what the salvage wrote");
    }
    flr_card_close(card);
    FUZZ_CHECK(nextFreeDescriptor() == fds, "descriptor leaked");
}

}  // namespace flfuzz
