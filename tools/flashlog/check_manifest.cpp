// flashlog check-manifest MANIFEST [--outfile F] [--index F] [--key PUBKEY]: recomputes what
// it is given and says, line by line, whether it matches what the manifest recorded. The
// manifest itself is always checked: its seal (the digest of its bytes) and, with --key, its
// signature. Exit 0 everything matches, 1 a mismatch (the line names it), 2 a file cannot be
// read or the arguments are wrong.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "command_line.h"
#include "failure.h"
#include "manifest.h"
#include "manifest_digest.h"
#include "manifest_signature.h"
#include "readout.h"
#include "words.h"

namespace flashlog::cli {

namespace {

// Checks a manifest against its own seal and, where asked, against a public key, the two files it
// describes, the entries inside them and the log area of a card. runCheck takes the parsed
// CheckArgs and passes one Outcome through the checks in turn; each prints its lines there, and
// the flags left at the end give the exit status. The manifest is judged first, but a broken seal
// doesn't stop the other checks: they run as long as the bytes parse as JSON, so one run can name
// several mismatches. A check whose option was left empty is skipped without a line.
struct CheckArgs {
    std::string manifest;
    std::string outfile, index, key, device;
};

// Tallies the lines: any mismatch makes the status 1, a file that cannot be read 2.
struct Outcome {
    // Both flags only ever go from false to true, so a match printed later can't hide an earlier
    // mismatch.
    bool mismatch = false;
    bool unreadable = false;
    void match(const std::string &what, const std::string &how) {
        std::printf("%s: matches (%s)\n", what.c_str(), how.c_str());
    }
    void differs(const std::string &what, const std::string &how) {
        std::printf("%s: MISMATCH: %s\n", what.c_str(), how.c_str());
        mismatch = true;
    }
    void cannotRead(const std::string &what, const std::string &how) {
        std::printf("%s: cannot check: %s\n", what.c_str(), how.c_str());
        unreadable = true;
    }
    // An unreadable file outranks a mismatch: a run that met both returns 2, though the MISMATCH
    // line was printed too.
    int status() const { return unreadable ? kExitCannotRead : mismatch ? kExitDamage : kExitOk; }
};

// Gives the section's digest, or an empty string when the section is missing, is no object or
// holds no string under "sha256". The tests must come before the access: operator[] on a const
// document may not be used with an absent key, and get<std::string>() throws on another type.
std::string recorded(const nlohmann::json &doc, const char *section) {
    if (!doc.contains(section) || !doc[section].is_object() ||
        !doc[section].contains("sha256") || !doc[section]["sha256"].is_string())
        return "";
    return doc[section]["sha256"].get<std::string>();
}

void checkFile(Outcome &o, const nlohmann::json &doc, const char *section, const char *label,
               const std::string &path) {
    if (path.empty()) return;
    const std::string what = std::string(label) + " " + path;
    const std::string expected = recorded(doc, section);
    // A file was given but the manifest has no digest for it: this counts as a mismatch (status
    // 1), whereas checkDevice reports a missing digest as something it cannot check (status 2).
    if (expected.empty()) return o.differs(what, std::string("the manifest records no ") + label);
    std::string problem;
    const std::string digest = fileDigest(path, &problem);
    // An empty digest is how a failed read shows here; the reason is then in problem.
    if (digest.empty()) return o.cannotRead(what, problem);
    if (digest == expected) return o.match(what, "sha256 " + digest);
    o.differs(what, "sha256 " + digest + ", the manifest records " + expected);
}

// Mismatching entries named one by one; the count tells the rest.
constexpr uint64_t kEntriesNamed = 10;

// "entry 3 (slot 3, index line 4)", or "the entry in slot 3 (index line 4)" where its number is
// not known.
std::string entryName(const nlohmann::json &line, uint64_t lineNumber) {
    const std::string where = "index line " + std::to_string(lineNumber);
    // dump() prints the slot whatever its JSON type, so an odd value in the index still yields a
    // name instead of an exception.
    const std::string slot = line.contains("slot") ? line["slot"].dump() : "?";
    if (line.contains("entry") && line["entry"].is_number_unsigned())
        return "entry " + line["entry"].dump() + " (slot " + slot + ", " + where + ")";
    return "the entry in slot " + slot + " (" + where + ")";
}

// Each line's "sha256" against the payload it names in OUTFILE (`length` bytes at `offset`),
// where the manifest says the lines carry one.
void checkEntries(Outcome &o, const nlohmann::json &doc, const std::string &index,
                  const std::string &outfile) {
    // Needs both files, since the digests stand in the index and the payloads in OUTFILE. The
    // is_object() test comes before value(), which throws on anything but an object.
    if (index.empty() || outfile.empty() || !doc.contains("index") || !doc["index"].is_object() ||
        doc["index"].value("entry_digests", "") != "sha256")
        return;
    const std::string what = "entries of " + outfile;
    std::ifstream lines(index, std::ios::binary);
    std::ifstream out(outfile, std::ios::binary);
    // Where neither file opens, the index is the one named.
    if (!lines || !out) return o.cannotRead(what, "cannot open " + (lines ? outfile : index));
    std::string text;
    std::vector<char> payload;
    Sha256 sha;
    uint64_t n = 0, differing = 0;
    // Counts each differing entry but prints only the first kEntriesNamed; the total is used again
    // after the loop.
    const auto differs = [&](const std::string &name, const std::string &how) {
        if (++differing <= kEntriesNamed) o.differs(name + " in " + outfile, how);
    };
    while (std::getline(lines, text)) {
        // Counted before any test, so the number is the line's place in the file, from 1, even
        // after lines that were rejected. A blank line counts as well, and is reported as no index
        // line.
        ++n;
        // With false as the last argument, parse() returns a discarded value for bad JSON instead
        // of throwing, so one broken line doesn't end the check.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        // is_number_unsigned() turns away negative numbers, fractions and strings, so the
        // get<uint64_t>() calls below take the values as they were written.
        if (line.is_discarded() || !line.is_object() || !line.contains("sha256") ||
            !line["sha256"].is_string() || !line.contains("offset") ||
            !line["offset"].is_number_unsigned() || !line.contains("length") ||
            !line["length"].is_number_unsigned()) {
            differs("index line " + std::to_string(n),
                    "it is not an index line with an entry's sha256, offset and length");
            continue;
        }
        const uint64_t offset = line["offset"].get<uint64_t>();
        const uint64_t length = line["length"].get<uint64_t>();
        const std::string expected = line["sha256"].get<std::string>();
        payload.resize(static_cast<size_t>(length));
        // A read that ran past the end leaves the stream in a failed state in which seekg() does
        // nothing. Without clear(), one entry beyond the end would make the following ones look
        // missing too.
        out.clear();
        out.seekg(static_cast<std::streamoff>(offset));
        out.read(payload.data(), static_cast<std::streamsize>(length));
        // A short read means the file ends too early: with 1200 bytes in the file, an entry of 512
        // bytes at offset 1000 yields only 200. An entry of length 0 passes and is compared by the
        // digest of no bytes.
        if (static_cast<uint64_t>(out.gcount()) != length) {
            differs(entryName(line, n), "the file holds no " + std::to_string(length) +
                                            " bytes at offset " + std::to_string(offset));
            continue;
        }
        // One Sha256 object serves all the lines, so the loop relies on hex() ending one digest
        // and leaving the object ready for the next.
        sha.add(payload.data(), payload.size());
        const std::string digest = sha.hex();
        if (digest != expected)
            differs(entryName(line, n), "sha256 " + digest + ", the index records " + expected);
    }
    // getline() stops in the same way at the end of the file and on a read error. This test has to
    // come before the summary, or an index read only in part could be reported as matching.
    if (lines.bad()) return o.cannotRead(what, "reading " + index + " failed");
    // With 13 differing entries, ten were named above and this line adds "3 more entries differ".
    if (differing > kEntriesNamed)
        o.differs(what, std::to_string(differing - kEntriesNamed) + " more entries differ");
    if (differing == 0)
        o.match(what, fltool::counted(n, "entry's", "entries'") + " sha256 as " + index +
                          " records them");
}

// Callback for the open card: digest is the pointer set as area_read_context, so it must be a
// DigestThread. Calls with null bytes add nothing.
void addAreaBytes(void *digest, uint32_t, const void *bytes, size_t size) {
    auto *d = static_cast<DigestThread *>(digest);
    if (bytes != nullptr) d->add(d->bytes(), bytes, size);
}

// Reads the log area again as the read-out read it (the same scan: verify's, or an export's
// with its payloads written to /dev/null, which keeps nothing) and compares the digest of the
// slots read.
void checkDevice(Outcome &o, const nlohmann::json &doc, const std::string &device) {
    if (device.empty()) return;
    const std::string what = "log area of " + device;
    const std::string expected = recorded(doc, "log_area");
    if (expected.empty())
        return o.cannotRead(what, "the manifest records no digest of the log area (a salvage "
                                  "reads the card by passes of its own)");
    // Declared before the card and kept to the end of the function, because the open options carry
    // its address to the callback.
    DigestThread digest;
    flr_open_options open;
    flr_open_options_init(&open);
    open.area_read = addAreaBytes;
    open.area_read_context = &digest;
    flr_card *card = nullptr;
    flr_error *error = nullptr;
    // Shared exit of the three calls that can fail. It captures by reference because card and
    // error are still null at this point and are filled in later. The message is printed before
    // the error that owns it is freed.
    const auto failed = [&] {
        o.cannotRead(what, flr_error_message(error));
        flr_error_free(error);
        flr_card_close(card);
    };
    if (flr_card_open(device.c_str(), &open, &card, &error) != FLR_OK) return failed();
    // The pass that read the area: verify's (a report's manifest) reads every slot, an export
    // of a closed log only the log's own.
    if (doc["log_area"].value("pass", "export") == "verify") {
        // The summary is not looked at, nor is the export's result below: what counts is that the
        // pass succeeded and which bytes it sent through addAreaBytes.
        flr_log_summary summary{};
        if (flr_card_verify(card, &summary, &error) != FLR_OK) return failed();
    } else {
        flr_export_options options;
        flr_export_options_init(&options);
        options.path = "/dev/null";
        options.in_place = 1;
        flr_export_result x{};
        if (flr_card_export(card, &options, &x, &error) != FLR_OK) return failed();
    }
    flr_card_close(card);
    const std::string found = digest.finish();
    if (found == expected) return o.match(what, "sha256 " + found);
    o.differs(what, "sha256 " + found + ", the manifest records " + expected);
}

int runCheck(const CheckArgs &a) {
    std::ifstream in(a.manifest, std::ios::binary);
    if (!in) return failure("cannot open " + a.manifest + systemReason(errno));
    // Kept whole and unchanged, since readSeal works on the exact bytes as well as on the parsed
    // document.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failure("reading " + a.manifest + " failed");
    Outcome o;
    const std::string what = "manifest " + a.manifest;
    const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    const ManifestSeal seal = readSeal(bytes, doc);
    // The order matters: the seal's body and digest are compared only once the text has parsed and
    // has the form of a written manifest.
    if (doc.is_discarded()) {
        o.differs(what, "it is no longer a JSON document (changed or cut short)");
    } else if (!seal.wellFormed) {
        o.differs(what, "its bytes are not those a manifest is written as (changed after it "
                        "was written, or no flashlog manifest)");
    } else if (const std::string digest = bytesDigest(seal.body); digest != seal.digest) {
        o.differs(what, "its contents were changed: sha256 " + digest + ", sealed as " +
                            seal.digest);
    } else {
        o.match(what, "sealed as sha256 " + seal.digest);
    }
    // Without --key the signature isn't mentioned at all; with it, an unsigned manifest is a
    // mismatch.
    if (!a.key.empty()) {
        const std::string sig = "signature";
        std::string problem;
        if (doc.is_discarded() || !seal.wellFormed) {
            o.differs(sig, "the manifest cannot be read as written, so its signature cannot hold");
        } else if (seal.signature.empty()) {
            o.differs(sig, "the manifest is not signed");
        } else {
            // Verified over seal.body, the same bytes the sealed digest was computed from above,
            // and judged separately: a wrong seal doesn't skip this step.
            switch (verifyBytes(a.key, seal.body, seal.signature, &problem)) {
                case Verified::Good: o.match(sig, "Ed25519, the key in " + a.key); break;
                case Verified::Bad:
                    o.differs(sig, "it does not verify with the key in " + a.key +
                                       ": the manifest was changed, or signed with another key");
                    break;
                // A key that can't be used says nothing about the signature, so this gives status
                // 2 and no mismatch.
                case Verified::KeyUnusable: o.cannotRead(sig, problem); break;
            }
        }
    }
    // These checks look sections up in doc, so they need a document that parsed. They compare with
    // what the manifest says now, even if its seal didn't match.
    if (!doc.is_discarded()) {
        checkFile(o, doc, "outfile", "outfile", a.outfile);
        checkFile(o, doc, "index", "index", a.index);
        checkEntries(o, doc, a.index, a.outfile);
        checkDevice(o, doc, a.device);
    }
    const int status = o.status();
    std::printf("result: %s\n", status == kExitOk      ? "all match"
                                : status == kExitDamage ? "mismatch"
                                                        : "not everything could be checked");
    return status;
}

}  // namespace

// CLI11 keeps references to the fields of args and fills them during parsing, after this function
// has returned. The lambda's copy of the shared_ptr is then the one that keeps them alive, so the
// returned Command has to be kept through parsing and the run.
Command addCheckManifestCommand(CLI::App &parent) {
    auto args = std::make_shared<CheckArgs>();
    CLI::App *sub = parent.add_subcommand(
        "check-manifest",
        "Check a read-out's manifest, and the files given, against what it recorded");
    sub->footer("Exit status: 0 everything given matches, 1 a mismatch (named on its line), 2 "
                "a file cannot be read, or bad arguments.");
    sub->add_option("MANIFEST", args->manifest, "the manifest written by export --manifest")
        ->required();
    sub->add_option("--outfile", args->outfile, "recompute OUTFILE's digest from file F");
    sub->add_option("--index", args->index,
                    "recompute the index's digest from file F; with --outfile, also each "
                    "entry's digest from the payload the line names");
    sub->add_option("--device", args->device,
                    "read the log area of DEV again and compare its digest");
    sub->add_option("--key", args->key,
                    "verify the manifest's signature with the public key in PUBKEY");
    return {sub, [args] { return runCheck(*args); }};
}

}  // namespace flashlog::cli
