/*
 * Makes Ed25519 key pairs as PEM files, and signs and verifies byte strings with them through
 * OpenSSL. signBytes() and verifyBytes() load their key afresh on each call through readKey(),
 * which turns away other key types. Signatures travel as lower-case hex: signBytes() writes them
 * with toHex(), and verifyBytes() decodes them with unhex(). The smart pointer aliases free the
 * OpenSSL objects on every return path.
 */
#include "manifest_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "manifest_digest.h"

namespace flashlog::cli {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Accepts just what toHex() produces: "3f" gives 3 * 16 + 15 = 63, while "3F" or an odd length is
// refused. Bytes are appended to *out, so it should start empty.
bool unhex(const std::string &text, std::vector<unsigned char> *out) {
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

Key readKey(const std::string &path, bool isPrivate, std::string *problem) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *problem = "cannot open " + path + ": " + std::strerror(errno);
        return Key(nullptr, EVP_PKEY_free);
    }
    // With no callback given, OpenSSL's default one asks for the passphrase of an encrypted
    // private key on the terminal.
    EVP_PKEY *k = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                            : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // The type check also backs the fixed buffer sizes in signBytes(). Freeing a null key does
    // nothing, so both cases share this branch.
    if (k == nullptr || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(k);
        *problem = path + " holds no Ed25519 " + (isPrivate ? "private" : "public") + " key";
        return Key(nullptr, EVP_PKEY_free);
    }
    return Key(k, EVP_PKEY_free);
}

}  // namespace

std::string publicKeyPath(const std::string &privateKey) { return privateKey + ".pub"; }

bool generateKeyPair(const std::string &privateKey, std::string *problem) {
    const std::string pub = publicKeyPath(privateKey);
    EVP_PKEY *raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (raw == nullptr) {
        *problem = "OpenSSL cannot generate an Ed25519 key";
        return false;
    }
    Key key(raw, EVP_PKEY_free);
    // Exclusive and 0600 from the start: the private key is never readable by others, not
    // even for a moment, and an existing key is never overwritten.
    const int fd = ::open(privateKey.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *problem = errno == EEXIST ? "refusing to overwrite " + privateKey + ": it exists"
                                   : "cannot create " + privateKey + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);  // whatever the umask
    bool written = false;
    if (std::FILE *f = ::fdopen(fd, "w")) {
        written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                  std::fflush(f) == 0 && ::fsync(fd) == 0;
        // fclose() stands first so that it runs even after a failed write; it closes fd too, which
        // the stream has owned since fdopen().
        written = std::fclose(f) == 0 && written;
    } else {
        ::close(fd);
    }
    // A half-written key is removed, as O_EXCL would otherwise refuse the next attempt under the
    // same name.
    if (!written) {
        ::unlink(privateKey.c_str());
        *problem = "writing " + privateKey + " failed";
        return false;
    }
    const int pfd = ::open(pub.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Saved at once, before later calls can change errno.
    const int pubError = errno;
    bool pubWritten = false;
    if (pfd >= 0) {
        if (std::FILE *p = ::fdopen(pfd, "w")) {
            pubWritten = PEM_write_PUBKEY(p, key.get()) == 1;
            pubWritten = std::fclose(p) == 0 && pubWritten;
        } else {
            ::close(pfd);
        }
    }
    // The private key stays on disk although the result is false, so a second run with the same
    // name is refused until that file is moved.
    if (!pubWritten) {
        *problem = "cannot write the public key " + pub +
                   (pfd < 0 ? ": " + std::string(std::strerror(pubError)) : std::string()) +
                   "; the private key " + privateKey + " was written";
        return false;
    }
    return true;
}

bool signBytes(const std::string &keyFile, const std::string &bytes, std::string *signature,
               std::string *publicKey, std::string *problem) {
    Key key = readKey(keyFile, true, problem);
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    unsigned char pub[32];
    size_t pn = sizeof pub;
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call. A signature is 64 bytes and a public key 32, giving 128 and 64 hex digits. The outputs
    // are set only when all steps succeed.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size()) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), pub, &pn) != 1) {
        *problem = "signing with the key in " + keyFile + " failed";
        return false;
    }
    *signature = toHex(sig, n);
    *publicKey = toHex(pub, pn);
    return true;
}

Verified verifyBytes(const std::string &keyFile, const std::string &bytes,
                     const std::string &signature, std::string *problem) {
    Key key = readKey(keyFile, false, problem);
    if (!key) return Verified::KeyUnusable;
    std::vector<unsigned char> sig;
    // Text that is not hex counts as a bad signature, not as an unusable key, and *problem is left
    // alone.
    if (!unhex(signature, &sig)) return Verified::Bad;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        *problem = "OpenSSL cannot verify with " + keyFile;
        return Verified::KeyUnusable;
    }
    // Only 1 means a match. A mismatch, a signature of the wrong length and an error inside
    // OpenSSL all end as Bad.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            bytes.size()) == 1
               ? Verified::Good
               : Verified::Bad;
}

}  // namespace flashlog::cli
