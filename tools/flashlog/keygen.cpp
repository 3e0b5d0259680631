// flashlog keygen KEYFILE: a new Ed25519 key pair for signing read-out manifests (export
// --sign KEYFILE): the private key in KEYFILE, readable by its owner only, the public key in
// KEYFILE.pub for check-manifest --key.
#include <cstdio>
#include <memory>

#include "command_line.h"
#include "failure.h"
#include "manifest_signature.h"

namespace flashlog::cli {

namespace {

int runKeygen(const std::string &keyFile) {
    std::string problem;
    if (!generateKeyPair(keyFile, &problem)) return failure(problem);
    std::printf("private key: %s (readable by its owner only)\npublic key: %s\n",
                keyFile.c_str(), publicKeyPath(keyFile).c_str());
    return kExitOk;
}

}  // namespace

Command addKeygenCommand(CLI::App &parent) {
    auto keyFile = std::make_shared<std::string>();
    CLI::App *sub = parent.add_subcommand(
        "keygen", "Write a new Ed25519 key pair for signing manifests: KEYFILE and KEYFILE.pub");
    sub->footer("Exit status: 0 written, 2 KEYFILE or KEYFILE.pub exists or cannot be written.");
    sub->add_option("KEYFILE", *keyFile,
                    "the private key to create (mode 0600; refused where it exists)")
        ->required();
    return {sub, [keyFile] { return runKeygen(*keyFile); }};
}

}  // namespace flashlog::cli
