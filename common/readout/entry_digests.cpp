#include "entry_digests.h"

#include <algorithm>
#include <cstring>

#include "scratch_file.h"

#ifdef FL_WITH_OPENSSL
#include <openssl/evp.h>
#endif

namespace flashlog {

namespace {

// One worker's SHA-256: the context and the algorithm are set up once, not for each of what
// may be millions of small payloads.
class Hasher {
public:
#ifdef FL_WITH_OPENSSL
    Hasher() : ctx_(EVP_MD_CTX_new()), md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~Hasher() {
        EVP_MD_free(md_);
        EVP_MD_CTX_free(ctx_);
    }
    bool digest(const unsigned char *bytes, size_t size, unsigned char *out) {
        unsigned int n = 0;
        return ctx_ != nullptr && md_ != nullptr && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1 &&
               EVP_DigestUpdate(ctx_, bytes, size) == 1 &&
               EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == 32;
    }

private:
    EVP_MD_CTX *ctx_;
    EVP_MD *md_;
#else
    bool digest(const unsigned char *, size_t, unsigned char *) { return false; }
#endif
};

std::string toHex(const unsigned char *bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string EntryDigests::of(const unsigned char *payload, size_t size) {
    thread_local Hasher hasher;
    unsigned char d[32];
    return hasher.digest(payload, size, d) ? toHex(d, sizeof d) : "";
}

bool EntryDigests::available() {
#ifdef FL_WITH_OPENSSL
    return true;
#else
    return false;
#endif
}

EntryDigests::EntryDigests(uint32_t slots, unsigned threads)
    : queuedMax_(2 * std::max(threads, 1u) + 2) {
    if (slots > kInMemorySlots) {
        file_ = openScratchFile(temporaryDirectory());
        // Where no scratch file can be made, the digests stay in memory: correct, only larger.
        if (!file_->isOpen()) file_.reset();
    }
    if (!file_) table_.resize(slots);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) workers_.emplace_back([this] { work(); });
}

EntryDigests::~EntryDigests() { finish(); }

void EntryDigests::add(uint32_t slot, const unsigned char *payload, size_t size) {
    current_.bytes.insert(current_.bytes.end(), payload, payload + size);
    current_.entries.emplace_back(slot, static_cast<uint32_t>(size));
    if (current_.bytes.size() >= kBatchBytes || current_.entries.size() >= kBatchEntries) submit();
}

void EntryDigests::addPiece(std::vector<unsigned char> &piece,
                            const std::vector<std::pair<size_t, uint32_t>> &entries) {
    submit();  // what add() gathered goes first: a slot given again keeps the later digest
    std::swap(current_.bytes, piece);  // the writer goes on with a spare buffer
    for (const auto &[size, slot] : entries)
        current_.entries.emplace_back(slot, static_cast<uint32_t>(size));
    submit();
}

void EntryDigests::submit() {
    if (current_.entries.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < queuedMax_; });
    current_.sequence = submitted_++;
    queue_.push_back(std::move(current_));
    current_ = spareBatch();
    changed_.notify_all();
}

// With the lock held: an emptied batch whose buffer has gone round before (a fresh megabyte
// for each would fault in every page again).
EntryDigests::Batch EntryDigests::spareBatch() {
    Batch b;
    if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
    }
    b.bytes.clear();
    b.entries.clear();
    if (b.bytes.capacity() < kBatchBytes) b.bytes.reserve(kBatchBytes);
    return b;
}

bool EntryDigests::finish() {
    submit();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        done_ = true;
        changed_.notify_all();
    }
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    return problem().empty();
}

void EntryDigests::work() {
    Hasher hasher;
    std::vector<Digest> digests;
    for (;;) {
        Batch b;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            b = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            changed_.notify_all();
        }
        digests.resize(b.entries.size());
        size_t at = 0;
        bool hashed = true;
        for (size_t i = 0; i < b.entries.size(); ++i) {
            hashed = hasher.digest(b.bytes.data() + at, b.entries[i].second, digests[i].data()) &&
                     hashed;
            at += b.entries[i].second;
        }
        {
            // Hashed side by side, kept in turn: a slot given again (read a second time)
            // keeps its later digest whichever worker finishes first.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return kept_ == b.sequence; });
        }
        if (hashed) keep(b, digests);
        else failWith("OpenSSL's SHA-256 of an entry's payload failed");
        std::lock_guard<std::mutex> lock(mutex_);
        ++kept_;
        --busy_;
        spare_.push_back(std::move(b));
        changed_.notify_all();
    }
}

// Each digest at its slot's place; in the scratch file one write for each run of consecutive
// slots, which the entries of a batch almost always are.
void EntryDigests::keep(const Batch &b, const std::vector<Digest> &digests) {
    if (!file_) {
        for (size_t i = 0; i < digests.size(); ++i)
            if (b.entries[i].first < table_.size()) table_[b.entries[i].first] = digests[i];
        return;
    }
    if (!file_->isOpen()) return;
    for (size_t i = 0; i < digests.size();) {
        size_t j = i + 1;
        while (j < digests.size() && b.entries[j].first == b.entries[j - 1].first + 1) ++j;
        const uint64_t offset = uint64_t{b.entries[i].first} * sizeof(Digest);
        if (!file_->writeAt(digests[i].data(), (j - i) * sizeof(Digest),
                            static_cast<int64_t>(offset))) {
            failWith("writing the entries' digests to their scratch file failed: " +
                     std::string(std::strerror(file_->error())));
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fileEnd_ = std::max(fileEnd_, offset + (j - i) * sizeof(Digest));
        i = j;
    }
}

void EntryDigests::failWith(const std::string &problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (problem_.empty()) problem_ = problem;
}

std::string EntryDigests::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

std::string EntryDigests::hex(uint32_t slot) {
    const Digest *d = nullptr;
    if (!file_) {
        if (slot >= table_.size()) return "";
        d = &table_[slot];
    } else {
        if (!file_->isOpen() || uint64_t{slot} * sizeof(Digest) >= fileEnd_) return "";
        if (window_.empty() || slot < windowFirst_ || slot - windowFirst_ >= window_.size()) {
            // The index asks in export order: runs of consecutive slots, so one read serves
            // the next 2048 lines.
            const uint64_t offset = uint64_t{slot} * sizeof(Digest);
            const uint64_t n = std::min<uint64_t>(kWindowSlots, (fileEnd_ - offset) / sizeof(Digest));
            window_.resize(static_cast<size_t>(n));
            windowFirst_ = slot;
            if (!file_->readAt(window_.data(), window_.size() * sizeof(Digest),
                               static_cast<int64_t>(offset))) {
                window_.clear();
                return "";
            }
        }
        d = &window_[slot - windowFirst_];
    }
    return toHex(d->data(), d->size());
}

}  // namespace flashlog
