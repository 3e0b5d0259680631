// Ed25519 keys and signatures of read-out manifests, through OpenSSL's EVP interface. Keys are
// PEM files: the private one (PKCS#8) readable by its owner only, the public one beside it.
// The private key is never printed: messages name its file only.
#ifndef FLASHLOG_MANIFEST_SIGNATURE_H
#define FLASHLOG_MANIFEST_SIGNATURE_H

#include <string>

namespace flashlog::cli {

// "<KEYFILE>.pub"
std::string publicKeyPath(const std::string &privateKey);

// Writes a new key pair: `privateKey` created exclusively with mode 0600 (refused where it
// exists), and its public key. False with *problem.
bool generateKeyPair(const std::string &privateKey, std::string *problem);

// Signs `bytes` with the private key in `keyFile`: the signature and the public key in hex.
bool signBytes(const std::string &keyFile, const std::string &bytes, std::string *signature,
               std::string *publicKey, std::string *problem);

enum class Verified { Good, Bad, KeyUnusable };
// Checks `signature` (hex) of `bytes` with the public key in `keyFile`.
Verified verifyBytes(const std::string &keyFile, const std::string &bytes,
                     const std::string &signature, std::string *problem);

}  // namespace flashlog::cli

#endif  // FLASHLOG_MANIFEST_SIGNATURE_H
