// The read-out manifest (--manifest FILE): one JSON document saying what a read-out read, from
// which device, when and by what, what it found, and the SHA-256 digests of what it wrote, so
// that the files can later be shown to be what came off the card (check-manifest). The digests
// are taken as the library writes the files (OUTFILE, the index), on threads beside the export.
//
// The file is the document's pretty-printed members, then "manifest_sha256", the digest of
// every byte before that member, and with --sign a "signature": Ed25519 over the same bytes.
// So one changed byte anywhere is found, and the file is staged and renamed like OUTFILE.
#ifndef FLASHLOG_MANIFEST_H
#define FLASHLOG_MANIFEST_H

#include <CLI/CLI.hpp>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "manifest_digest.h"
#include "readout.h"
#include "time_window.h"

namespace flashlog::cli {

// Version of the manifest's layout.
constexpr int kManifestSchemaVersion = 1;

// The command line as given, for the manifest; set once by main().
void rememberCommandLine(int argc, char **argv);

struct ManifestArgs {
    std::string path;  // --manifest FILE; empty: none
    std::string key;   // --sign KEYFILE
};
// Adds --manifest FILE and --sign KEYFILE (which needs --manifest).
void addManifestOptions(CLI::App *sub, ManifestArgs &args);

// Refuses a manifest FILE that is the device, OUTFILE or the index (printing why).
bool manifestAllowed(const std::string &device, const std::string &outfile,
                     const std::string &index, const std::string &manifest);

// A read-out being recorded: created before the card is read, it takes the digests of what the
// export writes (attach()), then writes the manifest.
class Manifest {
public:
    explicit Manifest(const ManifestArgs &args);
    // Gives the export's written callback to this manifest's digests.
    void attach(flr_export_options &options);
    // Gives the card's reads of the log area to the manifest's digest of them; `pass` names
    // the operation whose scan reads them ("export" or "verify"), which reads the same slots
    // again for check-manifest --device.
    void attachArea(flr_open_options &options, const char *pass = "export");
    // The device's identity, its path and what its node tells.
    void setDevice(const std::string &device, uint64_t size);
    // The record as read before the export, and the geometry read by.
    void setRecord(const flr_card_info &info);
    void setGeometry(const logDevInfo_s &g, const char *source);
    // Any other section ("log", "window", "outfile" ...).
    nlohmann::json &operator[](const char *key) { return doc_[key]; }
    // The findings of the card's last operation.
    void setFindings(const flr_card *card);
    // A file the read-out wrote from memory (report's page): its digest taken from `bytes`, as
    // the section check-manifest --outfile reads.
    void setOutfile(const std::string &path, const std::string &bytes);
    // OUTFILE's and the index's digests, then the file, staged, signed where asked. False with
    // *problem where it could not be written (or signed).
    bool write(const std::string &outfile, const std::string &index, std::string *problem);

private:
    static void onWritten(void *context, flr_written_file file, uint64_t offset,
                          const void *bytes, size_t size);
    static void onAreaRead(void *context, uint32_t slot, const void *bytes, size_t size);
    ManifestArgs args_;
    nlohmann::json doc_;
    std::unique_ptr<DigestThread> output_, index_, area_;
    uint64_t slotsRead_ = 0, slotsUnreadable_ = 0;
    std::string pass_ = "export";  // the pass that read the log area (verify's for report)
};

// The bytes of a manifest for `doc`: its members, the digest of them and, with a private key
// (PEM), the signature. False with *problem where the key cannot be used.
bool manifestBytes(const nlohmann::json &doc, const std::string &keyFile, std::string *bytes,
                   std::string *problem);

// What a manifest file's trailer says of the bytes before it.
struct ManifestSeal {
    std::string body;        // the bytes the digest and signature cover
    std::string digest;      // "manifest_sha256" as written
    std::string signature;   // hex, empty where unsigned
    bool wellFormed = false; // the file is a manifest's bytes, trailer and all
};
ManifestSeal readSeal(const std::string &bytes, const nlohmann::json &doc);

// Writes `bytes` to `path` under a temporary name beside it, synced, then renamed over it.
bool writeStaged(const std::string &path, const std::string &bytes, std::string *problem);

}  // namespace flashlog::cli

#endif  // FLASHLOG_MANIFEST_H
