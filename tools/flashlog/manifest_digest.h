// SHA-256 digests for the read-out manifest, through OpenSSL's EVP interface: taken at once
// (Sha256), or on a thread of their own beside the reads and writes of an export
// (DigestThread), so that the export's one pass over the card stays one pass.
#ifndef FLASHLOG_MANIFEST_DIGEST_H
#define FLASHLOG_MANIFEST_DIGEST_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

namespace flashlog::cli {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const void *bytes, size_t size);
    // The digest in lower-case hex; the object starts again empty.
    std::string hex();

private:
    evp_md_ctx_st *ctx_;
};

// Bytes in lower-case hex, as digests, keys and signatures are written.
std::string toHex(const unsigned char *bytes, size_t size);

// The digest of a whole file's bytes, or of its first `limit` ("" with *problem where it cannot
// be read).
std::string fileDigest(const std::string &path, std::string *problem, uint64_t limit = UINT64_MAX);
std::string bytesDigest(const std::string &bytes);

// Bytes given in order are hashed on a thread of its own; a bounded queue of copies keeps the
// caller from waiting on the digest except when the queue is full.
class DigestThread {
public:
    DigestThread();
    ~DigestThread();
    DigestThread(const DigestThread &) = delete;
    DigestThread &operator=(const DigestThread &) = delete;
    // The bytes at `offset`: 0 after earlier bytes begins the digest again (the file was
    // begun again), any other offset follows the bytes before it.
    void add(uint64_t offset, const void *bytes, size_t size);
    // Waits for the bytes given and returns the digest of those since the last beginning.
    std::string finish();
    uint64_t bytes() const { return bytes_; }

private:
    void run();
    void digestQueue();
    static constexpr size_t kQueued = 16;
    struct Piece {
        bool restart = false;
        std::vector<unsigned char> bytes;
    };
    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::vector<std::vector<unsigned char>> spare_;  // hashed pieces' buffers, for reuse
    bool done_ = false;
    bool finished_ = false;
    bool failed_ = false;
    uint64_t bytes_ = 0;
    std::string hex_;
    std::thread thread_;
};

}  // namespace flashlog::cli

#endif  // FLASHLOG_MANIFEST_DIGEST_H
