/*
 * Gathers the facts of a read-out in one JSON document, doc_, and turns it into a sealed file. The
 * set calls fill its sections, while the callbacks installed by attach() and attachArea() pass the
 * library's bytes to digest threads. write() comes last: it finishes those threads, adds their
 * digests and the end time, and sends the document through manifestBytes() to writeStaged().
 * readSeal() goes the other way, splitting a manifest into its sealed body and trailer with the
 * same member strings the writer uses, so the two must change together.
 */
#include "manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "failure.h"
#include "json_output.h"
#include "manifest_signature.h"

namespace flashlog::cli {

namespace {

std::vector<std::string> &commandLine() {
    static std::vector<std::string> args;
    return args;
}

// The member that seals a manifest, and the signature after it.
const char *const kDigestMember = ",\n  \"manifest_sha256\": \"";
const char *const kSignatureMember = ",\n  \"signature\": ";

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// One line of a sysfs attribute, its spaces trimmed; empty where there is none.
std::string sysfsValue(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first);
}

// What the kernel tells of a block device's hardware: model and serial of the disk (for a
// partition, of the disk that holds it), null where it does not.
void blockDeviceIdentity(const struct stat &st, nlohmann::json &device) {
    const std::string node = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    for (const char *key : {"model", "serial"}) {
        std::string value = sysfsValue(node + "/device/" + key);
        // A partition's directory has no device entry of its own. The ".." is resolved after the
        // link is followed, so it leads to the directory of the disk that holds the partition.
        if (value.empty()) value = sysfsValue(node + "/../device/" + key);
        if (value.empty() && std::string(key) == "serial")
            value = sysfsValue(node + "/device/wwid");
        device[key] = value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
    }
}

}  // namespace

// The copy includes the program name in argv[0]. It must be made before a Manifest is constructed,
// as the constructor puts the stored words into its document.
void rememberCommandLine(int argc, char **argv) {
    commandLine().assign(argv, argv + argc);
}

// CLI11 fills args.path and args.key through references while parsing, so args has to outlive the
// parse.
void addManifestOptions(CLI::App *sub, ManifestArgs &args) {
    CLI::Option *manifest = sub->add_option(
        "--manifest", args.path,
        "write a manifest to FILE: what was read and found, and SHA-256 digests of the files "
        "written and of the log area read (see flashlog check-manifest)");
    sub->add_option("--sign", args.key, "sign the manifest with the Ed25519 private key in KEYFILE")
        ->needs(manifest);
}

bool manifestAllowed(const std::string &device, const std::string &outfile,
                     const std::string &index, const std::string &manifest) {
    if (flr_same_device(device.c_str(), manifest.c_str()) != 0) {
        failure("refusing to write the manifest " + manifest + ": it is the device " + device +
                " itself, which writing would destroy");
        return false;
    }
    for (const std::string *other : {&outfile, &index})
        if (!other->empty() && *other != "-" &&
            flr_same_device(other->c_str(), manifest.c_str()) != 0) {
            failure("refusing to write the manifest " + manifest + ": it is " + *other +
                    ", written by this export");
            return false;
        }
    return true;
}

Manifest::Manifest(const ManifestArgs &args) : args_(args) {
    doc_["schema_version"] = kManifestSchemaVersion;
    doc_["tool"] = {{"name", "flashlog"}, {"version", FLASHLOG_VERSION},
                    {"library_version", flr_version()}, {"module_version", flr_module_version()}};
    doc_["command_line"] = commandLine();
    doc_["host"] = hostName();
    doc_["started"] = timeJson(std::time(nullptr));
}

// The options keep a bare pointer to this object, so it must stay at the same address until the
// library has made its last write. The index gets a digest thread even when no index is written;
// write() then records null for it.
void Manifest::attach(flr_export_options &options) {
    output_ = std::make_unique<DigestThread>();
    index_ = std::make_unique<DigestThread>();
    options.written = onWritten;
    options.written_context = this;
    // Each index line carries its entry's digest, so that one entry cut from OUTFILE can be
    // shown to be the one read (a plain --index, without a manifest, skips the cost).
    options.index_sha256 = 1;
}

// The offset has to be passed on: a file begun again at offset 0 restarts its digest, so bytes
// since overwritten do not count.
void Manifest::onWritten(void *context, flr_written_file file, uint64_t offset,
                         const void *bytes, size_t size) {
    auto *m = static_cast<Manifest *>(context);
    (file == FLR_WRITTEN_INDEX ? m->index_ : m->output_)->add(offset, bytes, size);
}

void Manifest::attachArea(flr_open_options &options, const char *pass) {
    pass_ = pass;
    area_ = std::make_unique<DigestThread>();
    options.area_read = onAreaRead;
    options.area_read_context = this;
}

// The current byte count serves as the offset, so each piece follows the last and the digest never
// restarts. An unreadable slot arrives as null: both totals count it, but the digest does not.
// With three slots of 512 bytes and the second null, the totals are 3 and 1, the offsets 0 and
// 512, and the digest covers 1024 bytes.
void Manifest::onAreaRead(void *context, uint32_t, const void *bytes, size_t size) {
    auto *m = static_cast<Manifest *>(context);
    ++m->slotsRead_;
    if (bytes == nullptr) ++m->slotsUnreadable_;
    else m->area_->add(m->area_->bytes(), bytes, size);
}

void Manifest::setDevice(const std::string &device, uint64_t size) {
    nlohmann::json d;
    d["path"] = device;
    d["size"] = size;
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        d["kind"] = "block device";
        blockDeviceIdentity(st, d);
    } else if (::stat(device.c_str(), &st) == 0) {
        d["kind"] = "image file";
        d["modified"] = timeJson(st.st_mtime);
        d["inode"] = st.st_ino;
        d["file_size"] = st.st_size;
    }
    doc_["device"] = d;
}

void Manifest::setRecord(const flr_card_info &info) {
    const auto &r = info.record;
    // An unformatted card has no record to describe, so the section is null and
    // flight_hours_record is not set at all.
    if (!info.formatted) {
        doc_["record"] = nullptr;
        return;
    }
    doc_["record"] = {{"magic", r.magic_nr},         {"start_time", timeJson(r.start_time)},
                      {"end_time", timeJson(r.end_time)}, {"log_nr", r.log_nr},
                      {"opened", r.opened},          {"closed", r.closed},
                      {"first_block", r.first_block}, {"nr_entries", r.nr_entries}};
    const bool present = info.history_present != 0;
    const nlohmann::json none(nullptr);
    doc_["flight_hours_record"] = {
        {"present", present},
        {"time", present ? timeJson(info.history_time) : none},
        {"length", present ? nlohmann::json(info.history_length) : none},
        {"checksum_ok", present ? nlohmann::json(info.history_checksum_ok != 0) : none}};
}

void Manifest::setGeometry(const logDevInfo_s &g, const char *source) {
    doc_["geometry"] = {{"source", source},
                        {"disk_size", g.ds},
                        {"block_size", g.bs},
                        {"entry_capacity", g.max_le_size},
                        {"slots", g.le_total},
                        {"wrap_around", g.wrap_around_mode == 1},
                        {"log_start_block", g.log_startblock}};
}

void Manifest::setFindings(const flr_card *card) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < flr_card_finding_count(card); ++i) {
        const flr_finding *f = flr_card_finding(card, i);
        list.push_back({{"name", f->name},
                        {"label", f->label},
                        {"text", f->text},
                        {"subject", f->subject},
                        {"count", f->count},
                        {"entries", {f->first_entry, f->last_entry}},
                        {"slots", {f->first_slot, f->last_slot}},
                        {"values", {f->value[0], f->value[1]}}});
    }
    doc_["findings"] = list;
}

// Meant for a read-out without attach(): where the digest threads exist, write() replaces both
// members set here.
void Manifest::setOutfile(const std::string &path, const std::string &bytes) {
    doc_["outfile"] = {{"path", path}, {"bytes", bytes.size()}, {"sha256", bytesDigest(bytes)}};
    doc_["index"] = nullptr;
}

bool Manifest::write(const std::string &outfile, const std::string &index, std::string *problem) {
    const nlohmann::json none(nullptr);
    // An empty result can only mean a failed digest, as even zero bytes hash to 64 hex digits.
    // Calling finish() again further down is fine, since it returns the stored result.
    for (DigestThread *d : {output_.get(), index_.get(), area_.get()})
        if (d != nullptr && d->finish().empty()) {
            *problem = "OpenSSL's SHA-256 failed; the manifest " + args_.path + " was not written";
            return false;
        }
    if (output_) {
        const std::string digest = output_->finish();
        doc_["outfile"] = {{"path", outfile}, {"bytes", output_->bytes()}, {"sha256", digest}};
        const std::string indexDigest = index_->finish();
        doc_["index"] = index.empty() ? none
                                      : nlohmann::json({{"path", index},
                                                        {"bytes", index_->bytes()},
                                                        {"sha256", indexDigest},
                                                        {"entry_digests", "sha256"}});
    }
    if (area_) {
        const std::string digest = area_->finish();
        doc_["log_area"] = {{"pass", pass_},
                            {"slots_read", slotsRead_},
                            {"slots_unreadable", slotsUnreadable_},
                            {"bytes", area_->bytes()},
                            {"sha256", digest}};
    }
    doc_["finished"] = timeJson(std::time(nullptr));
    std::string bytes;
    // The && keeps a failed signing from reaching the disk: nothing is staged, and a manifest
    // already at the path stays as it was.
    return manifestBytes(doc_, args_.key, &bytes, problem) &&
           writeStaged(args_.path, bytes, problem);
}

// The document must be an object with at least one member, because the trailer goes on with a
// comma. Dropping the last two characters of the dump removes the final newline and brace, so the
// digest member continues the list and the closing brace is put back at the end.
bool manifestBytes(const nlohmann::json &doc, const std::string &keyFile, std::string *bytes,
                   std::string *problem) {
    // Bytes that are not valid UTF-8, as a file name may hold, are replaced; the strict handler
    // would throw and lose the manifest.
    std::string body = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // "{\n  ...\n}": the members, their closing brace taken off.
    body.resize(body.size() - 2);
    const std::string digest = bytesDigest(body);
    *bytes = body + kDigestMember + digest + "\"";
    if (!keyFile.empty()) {
        std::string signature, publicKey;
        if (!signBytes(keyFile, body, &signature, &publicKey, problem)) return false;
        const nlohmann::json sig = {
            {"algorithm", "ed25519"}, {"public_key", publicKey}, {"value", signature}};
        *bytes += kSignatureMember + sig.dump();
    }
    *bytes += "\n}\n";
    return true;
}

// doc must be the parsed form of bytes. Only the layout is judged here: wellFormed does not say
// that the digest or signature matches the body, which the caller has to check. It stays false on
// each early return.
ManifestSeal readSeal(const std::string &bytes, const nlohmann::json &doc) {
    ManifestSeal seal;
    const size_t at = bytes.rfind(kDigestMember);
    if (at == std::string::npos || !doc.is_object() || !doc.contains("manifest_sha256") ||
        !doc["manifest_sha256"].is_string())
        return seal;
    seal.body = bytes.substr(0, at);
    seal.digest = doc["manifest_sha256"].get<std::string>();
    std::string expected = seal.body + kDigestMember + seal.digest + "\"";
    if (doc.contains("signature")) {
        const nlohmann::json &sig = doc["signature"];
        if (!sig.is_object() || !sig.contains("value") || !sig["value"].is_string()) return seal;
        seal.signature = sig["value"].get<std::string>();
        // Dumping the parsed signature gives the writer's compact form with sorted keys, so added
        // spaces or reordered members no longer match.
        expected += kSignatureMember + sig.dump();
    }
    expected += "\n}\n";
    // Every byte after the sealed ones is what the writer puts there: a change in the trailer
    // is found as surely as one in the body.
    seal.wellFormed = expected == bytes;
    return seal;
}

bool writeStaged(const std::string &path, const std::string &bytes, std::string *problem) {
    // The partial file sits in the same directory because rename() works only within one file
    // system. Process 4711 writing m.json uses m.json.partial-4711, and O_EXCL refuses a name that
    // is already there.
    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write() may take fewer bytes than offered, so the loop goes on from done. As main() ignores
    // SIGXFSZ, a write past the size limit returns an error and ends the loop with done short.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int error = errno;
    // Syncing before the rename keeps path from naming contents that have not reached the disk.
    const bool synced = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(partial.c_str(), path.c_str()) != 0) {
        *problem = "writing the manifest " + path + " failed: " +
                   std::strerror(synced ? errno : error);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

}  // namespace flashlog::cli
