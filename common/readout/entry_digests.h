// The SHA-256 of each exported entry's payload, for the export's index ("sha256" on each line),
// so that one entry cut from the output can be shown to be the one read off the card.
//
// The payloads are hashed where the export has them in memory anyway: the pass hands each one
// over as it writes it, gathered into batches of about 1 MiB that worker threads hash, so the
// pass waits for the digests only when the batches in flight are all taken. The index is
// written after the pass, in export order, which for an open log is not the order the pass
// met the entries in: each digest is kept at its slot's place, in memory up to
// kInMemorySlots slots (32 bytes each, 16 MiB), beyond that in a scratch file in $TMPDIR,
// 32 bytes at slot * 32 of a sparse file, read back in windows of 64 KiB (where no scratch file
// can be made, in memory: correct, only larger). The file holds nothing for a slot that is not
// exported.
//
// The digests go through OpenSSL's EVP interface; a build without OpenSSL (a cross build, which
// has no OpenSSL for its target) has none: available() is false there.
#ifndef FLASHLOG_ENTRY_DIGESTS_H
#define FLASHLOG_ENTRY_DIGESTS_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_file.h"

namespace flashlog {

class EntryDigests {
public:
    static constexpr uint32_t kInMemorySlots = uint32_t{1} << 19;

    // Whether this build can take digests.
    static bool available();
    // One payload's digest at once, on the calling thread ("" where it cannot be taken).
    static std::string of(const unsigned char *payload, size_t size);

    // For a log area of `slots` slots, hashed on `threads` threads (at least one).
    EntryDigests(uint32_t slots, unsigned threads);
    ~EntryDigests();
    EntryDigests(const EntryDigests &) = delete;
    EntryDigests &operator=(const EntryDigests &) = delete;

    // The payload of the entry in `slot`, copied: the caller's buffer may be reused at once. A
    // slot given again (an export that read it a second time) keeps the later digest.
    void add(uint32_t slot, const unsigned char *payload, size_t size);
    // A piece of payloads back to back, `entries` their slots and sizes in order: its buffer
    // is taken (swapped for a spare one of this object's), not copied.
    void addPiece(std::vector<unsigned char> &piece,
                  const std::vector<std::pair<size_t, uint32_t>> &entries);
    // Waits until every payload given is hashed and kept. False where the scratch file failed
    // or the digest could not be taken (problem() says why).
    bool finish();
    // The digest of the payload given for `slot`, in lower-case hex (after finish()); "" where
    // it cannot be read back.
    std::string hex(uint32_t slot);
    std::string problem() const;

private:
    using Digest = std::array<unsigned char, 32>;
    struct Batch {
        uint64_t sequence = 0;  // batches are kept in the order they were given
        std::vector<unsigned char> bytes;
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // slot, payload size
    };
    static constexpr size_t kBatchBytes = size_t{1} << 20;
    static constexpr size_t kBatchEntries = size_t{1} << 14;
    static constexpr uint32_t kWindowSlots = 2048;  // 64 KiB of digests

    void submit();
    Batch spareBatch();
    void work();
    void keep(const Batch &b, const std::vector<Digest> &digests);
    void failWith(const std::string &problem);

    std::vector<Digest> table_;              // in memory: one per slot
    std::unique_ptr<fl::DeviceFile> file_;   // else the scratch file
    uint64_t fileEnd_ = 0;
    std::vector<Digest> window_;
    uint32_t windowFirst_ = 0;

    Batch current_;
    size_t queuedMax_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    std::vector<Batch> spare_;
    size_t busy_ = 0;
    uint64_t submitted_ = 0, kept_ = 0;
    bool done_ = false;
    std::string problem_;
    std::vector<std::thread> workers_;
};

}  // namespace flashlog

#endif  // FLASHLOG_ENTRY_DIGESTS_H
