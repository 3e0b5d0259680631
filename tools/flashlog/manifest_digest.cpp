/*
 * Hashes bytes with SHA-256 through OpenSSL, either directly or on a worker thread. In
 * DigestThread, add() copies each piece into a queue, the worker in digestQueue() takes the pieces
 * out in order, and finish() waits for the rest and returns the digest. One mutex guards the queue
 * and the spare buffers, while bytes_ belongs to the calling thread and sha_ to the worker.
 * Nothing may be added after finish(), as no worker is left to take it.
 */
#include "manifest_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace flashlog::cli {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("OpenSSL cannot set up SHA-256");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(const void *bytes, size_t size) {
    if (size > 0 && EVP_DigestUpdate(ctx_, bytes, size) != 1)
        throw std::runtime_error("OpenSSL's SHA-256 failed");
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &n) != 1 ||
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("OpenSSL's SHA-256 failed");
    return toHex(md, n);
}

std::string toHex(const unsigned char *bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string fileDigest(const std::string &path, std::string *problem, uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = "cannot open " + path;
        return "";
    }
    Sha256 sha;
    std::vector<char> buf(1 << 20);
    while (in && limit > 0) {
        // With a limit of 1.5 MiB the reads ask for 1048576 and then 524288 bytes. A file shorter
        // than the limit is no error; its digest covers what is there.
        in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), limit)));
        sha.add(buf.data(), static_cast<size_t>(in.gcount()));
        limit -= static_cast<uint64_t>(in.gcount());
    }
    if (in.bad()) {
        *problem = "reading " + path + " failed";
        return "";
    }
    return sha.hex();
}

std::string bytesDigest(const std::string &bytes) {
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());
    return sha.hex();
}

DigestThread::DigestThread() : thread_([this] { run(); }) {}

DigestThread::~DigestThread() { finish(); }

void DigestThread::add(uint64_t offset, const void *bytes, size_t size) {
    Piece p;
    // Pieces of 100 bytes at offset 0, 50 at 100 and 30 at 0 take bytes_ to 100, 150 and then 30.
    p.restart = offset == 0 && bytes_ > 0;
    bytes_ = p.restart ? size : bytes_ + size;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || queue_.size() < kQueued; });
    if (failed_) return;
    // The buffers go round: a fresh one for each piece would cost the page faults of every
    // byte of the card again.
    if (!spare_.empty()) {
        p.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    // Copying without the lock lets the worker go on taking pieces meanwhile. The queue's bound
    // and order then rest on there being one calling thread.
    lock.unlock();
    const auto *b = static_cast<const unsigned char *>(bytes);
    p.bytes.assign(b, b + size);
    lock.lock();
    queue_.push_back(std::move(p));
    changed_.notify_all();
}

std::string DigestThread::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return hex_;
        done_ = true;
        changed_.notify_all();
    }
    // The lock is released before joining, because the worker needs it to empty the queue.
    thread_.join();
    finished_ = true;
    return hex_;
}

void DigestThread::run() {
    // OpenSSL failing on a digest it set up is not expected; the digest is then empty (the
    // manifest records "", which matches no file) rather than the process ending here.
    try {
        digestQueue();
        hex_ = sha_.hex();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        queue_.clear();
        changed_.notify_all();
    }
}

void DigestThread::digestQueue() {
    for (;;) {
        Piece p;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return done_ || !queue_.empty(); });
            // done_ alone does not end the loop: pieces still queued are hashed first.
            if (queue_.empty()) break;
            p = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
        }
        // Called only to start the digest again; the value of the abandoned bytes is dropped.
        if (p.restart) sha_.hex();
        sha_.add(p.bytes.data(), p.bytes.size());
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(p.bytes));
    }
}

}  // namespace flashlog::cli
