// The chain of custody of a read-out: export --manifest and its digests, check-manifest finding
// one changed byte in any file it is given, Ed25519 signing with keygen's keys, and the time
// windows of export and list. The executable runs on a small crafted card: a ring of 10 slots of
// 4096 bytes.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

#include "card_test.h"

namespace {

using fltest::Bytes;
using fltest::shellQuote;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSlots = 10;
constexpr uint64_t kCardSize = (512 + kSlots) * uint64_t{kBlockSize};

class Manifest : public fltest::CardTest {
protected:
    Manifest() : CardTest(kCardSize, kBlockSize, kSlots) {}

    myTime_t start() const { return lh.start_time; }
    // Entries 0 .. count-1, entry n stamped start + n, in the slots the ring gives them.
    void craftLog(uint64_t count, bool closed) {
        for (uint64_t n = 0; n < count; ++n) craft(0, n, start() + myTime_t(n));
        if (closed) closeLog(int(count));
    }
    std::string path(const char *name) const { return tmp.path(name); }
    std::string manifest() const { return path("manifest.json"); }
    std::string index() const { return path("index.jsonl"); }
    // Exports with --index and --manifest (and `extra`), and returns the manifest.
    json exportWithManifest(const std::string &extra = "", int status = 0) {
        const auto r = run("export " + img() + " " + shellQuote(out()) + " --index " +
                           shellQuote(index()) + " --manifest " + shellQuote(manifest()) + extra);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        std::ifstream in(manifest());
        return json::parse(in);
    }
    static std::string sha256sum(const std::string &file) {
        const auto r = fltest::runCommand("sha256sum " + shellQuote(file));
        EXPECT_EQ(r.status, 0);
        return r.out.substr(0, 64);
    }
    // "2026-12-21T10:00:00Z"
    static std::string iso(myTime_t t) {
        const std::string printed = fltest::isoTime(t);
        return printed.substr(0, printed.find(' '));
    }
    static std::string text(const std::string &file) {
        const Bytes b = fltest::readFile(file);
        return std::string(b.begin(), b.end());
    }
    fltest::CommandResult check(const std::string &args) {
        return run("check-manifest " + shellQuote(manifest()) + " " + args);
    }
};

// The manifest's digests are those sha256sum gives: of OUTFILE, of the index, and of the log
// area as the export read it (a closed log's slots and the one after them, in slot order). The
// record, the verdict and the counts are the export's, and check-manifest says each matches.
TEST_F(Manifest, DigestsEqualSha256sumOfTheFilesAndTheSlotsRead) {
    craftLog(6, true);
    const json m = exportWithManifest();
    EXPECT_EQ(m["schema_version"], 1);
    EXPECT_EQ(m["outfile"]["sha256"], sha256sum(out()));
    EXPECT_EQ(m["outfile"]["bytes"], payloads(0, 0, 5).size());
    EXPECT_EQ(m["index"]["sha256"], sha256sum(index()));
    const Bytes area = fltest::readBytes(image, fltest::slotOffset(ldi, 0), 7 * kBlockSize);
    fltest::writeFile(path("area.bin"), area);
    EXPECT_EQ(m["log_area"]["sha256"], sha256sum(path("area.bin")));
    EXPECT_EQ(m["log_area"]["slots_read"], 7);
    EXPECT_EQ(m["verdict"], "sound");
    EXPECT_EQ(m["record"]["closed"], 1);
    EXPECT_EQ(m["record"]["nr_entries"], 6);
    EXPECT_EQ(m["log"]["sound_entries"], 6);
    EXPECT_EQ(m["export"]["entries_written"], 6);
    EXPECT_EQ(m["device"]["path"], image);
    EXPECT_EQ(m["device"]["kind"], "image file");
    EXPECT_EQ(m["geometry"]["slots"], kSlots);
    EXPECT_EQ(m["window"], nullptr);
    EXPECT_EQ(m["findings"], json::array());

    const auto r = check("--outfile " + shellQuote(out()) + " --index " + shellQuote(index()) +
                         " --device " + img());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("outfile " + out() + ": matches (sha256 " + sha256sum(out())));
    EXPECT_THAT(r.out, HasSubstr("index " + index() + ": matches"));
    EXPECT_THAT(r.out, HasSubstr("log area of " + image + ": matches"));
    EXPECT_THAT(r.out, HasSubstr("\nresult: all match\n"));
}

// One byte changed in OUTFILE, the index, the manifest (its body or its seal) or the card is
// found, with exit 1 and the line naming what does not match; the rest still matches.
TEST_F(Manifest, OneChangedByteAnywhereIsFound) {
    craftLog(6, true);
    const json m = exportWithManifest();
    const uint64_t sealAt = fltest::fileSize(manifest()) - 10;  // inside manifest_sha256
    struct Case {
        const char *name;
        std::string file;
        uint64_t offset;
        std::string line;
    } cases[] = {
        {"outfile", out(), 1000, "outfile " + out() + ": MISMATCH"},
        {"index", index(), 3, "index " + index() + ": MISMATCH"},
        {"manifest body", manifest(), 40, "manifest " + manifest() + ": MISMATCH"},
        {"manifest seal", manifest(), sealAt, "manifest " + manifest() + ": MISMATCH"},
        {"card", image, fltest::slotOffset(ldi, 2) + 100, "log area of " + image + ": MISMATCH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::incrementByte(c.file, c.offset);
        const auto r = check("--outfile " + shellQuote(out()) + " --index " +
                             shellQuote(index()) + " --device " + img());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.line));
        EXPECT_THAT(r.out, HasSubstr("\nresult: mismatch\n"));
        fltest::incrementByte(c.file, c.offset, -1);
    }
    EXPECT_EQ(check("--outfile " + shellQuote(out())).status, 0);
    // A file that is not there cannot be checked: 2.
    EXPECT_EQ(check("--outfile " + shellQuote(path("gone.bin"))).status, 2);
    EXPECT_EQ(run("check-manifest " + shellQuote(path("gone.json"))).status, 2);
}

// keygen writes a private key only its owner can read and refuses to replace one; a manifest
// signed with it verifies with its public key, and fails with another pair's key or after a
// one-byte change. Neither command prints the private key.
TEST_F(Manifest, SignedManifestsVerifyOnlyWithTheirKeyAndUnchanged) {
    craftLog(3, true);
    const std::string key = path("key.pem"), other = path("other.pem");
    auto r = run("keygen " + shellQuote(key));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run("keygen " + shellQuote(other)).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((key + ".pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0044u & ~::umask(::umask(0)));
    const Bytes privateKey = fltest::readFile(key);
    const std::string secret(privateKey.begin() + 28, privateKey.begin() + 60);  // inside the PEM
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));
    r = run("keygen " + shellQuote(key));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "flashlog: refusing to overwrite " + key + ": it exists\n");
    EXPECT_EQ(fltest::readFile(key), privateKey);

    const auto exported = run("export " + img() + " " + shellQuote(out()) + " --manifest " +
                              shellQuote(manifest()) + " --sign " + shellQuote(key));
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_THAT(exported.out + exported.err + text(manifest()), ::testing::Not(HasSubstr(secret)));
    r = check("--key " + shellQuote(key + ".pub"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("signature: matches (Ed25519, the key in " + key + ".pub)"));
    r = check("--key " + shellQuote(other + ".pub"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("signature: MISMATCH: it does not verify with the key in " +
                                 other + ".pub"));
    fltest::incrementByte(manifest(), 60);
    r = check("--key " + shellQuote(key + ".pub"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("signature: MISMATCH"));
    // An unsigned manifest does not pass a check of its signature.
    run("export " + img() + " " + shellQuote(out()) + " --manifest " + shellQuote(manifest()));
    EXPECT_THAT(check("--key " + shellQuote(key + ".pub")).out,
                HasSubstr("signature: MISMATCH: the manifest is not signed"));
}

// A window holds the entries of from <= time < until, at the boundary seconds, in export order,
// in a closed log, a wrapped one and one never closed (wrapped or not): OUTFILE holds exactly
// those, the counts before and after are the log's, the verdict the whole log's, and the index
// and the manifest record the window.
TEST_F(Manifest, WindowsHoldFromUpToButNotUntil) {
    struct Case {
        const char *name;
        uint64_t entries;
        bool closed;
        uint64_t first, last;  // the entries in the window
        uint64_t before, after;
    } cases[] = {
        {"closed", 6, true, 2, 3, 2, 2},
        {"closed, wrapped", 13, true, 5, 8, 2, 4},
        {"never closed", 6, false, 2, 3, 2, 2},
        {"never closed, wrapped", 13, false, 5, 8, 2, 4},
        // The whole ring: its newest entries, in slots 0-2, are written again after the rest.
        {"never closed, wrapped, every entry", 13, false, 3, 12, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::makeSparseFile(image, kCardSize);
        format();
        craftLog(c.entries, c.closed);
        const myTime_t from = start() + myTime_t(c.first), until = start() + myTime_t(c.last + 1);
        const json m = exportWithManifest(" --from " + std::to_string(from) + " --until " +
                                          iso(until));
        EXPECT_EQ(fltest::readFile(out()), payloads(0, c.first, c.last));
        EXPECT_EQ(m["outfile"]["sha256"], sha256sum(out()));
        EXPECT_EQ(m["verdict"], "sound");
        EXPECT_EQ(m["window"]["from"]["seconds"], from);
        EXPECT_EQ(m["window"]["until"]["seconds"], until);
        EXPECT_EQ(m["window"]["before"], c.before);
        EXPECT_EQ(m["window"]["after"], c.after);
        EXPECT_EQ(m["log"]["sound_entries"], std::min<uint64_t>(c.entries, kSlots));
        const std::vector<std::string> lines = fltest::splitLines(text(index()));
        ASSERT_EQ(lines.size(), c.last - c.first + 1);
        EXPECT_EQ(json::parse(lines.front())["time"], from);
        EXPECT_EQ(json::parse(lines.front())["window_until"], until);

        // On standard output, which cannot be written again, an open log's window is copied
        // once its order is known.
        const auto piped = run("export " + img() + " - --from " + std::to_string(from) +
                               " --until " + std::to_string(until));
        const Bytes window = payloads(0, c.first, c.last);
        EXPECT_EQ(piped.out, std::string(window.begin(), window.end()));

        const json j = runJson("export " + img() + " " + shellQuote(out()) + " --until " +
                                   std::to_string(until),
                               0);
        EXPECT_EQ(j["entries_written"], c.last + 1 - (c.entries - std::min<uint64_t>(c.entries, kSlots)));
        EXPECT_EQ(j["window"]["before"], 0);
        EXPECT_EQ(j["window"]["after"], c.after);

        const auto listed = run("list " + img() + " --csv --from " + iso(from) +
                                " --until " + std::to_string(until));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(fltest::splitLines(listed.out).size(), 1 + c.last - c.first + 1);
        EXPECT_EQ(listed.err, "flashlog: window " + iso(from) + " to " + iso(until) + ": " + std::to_string(c.before) +
                                  (c.before == 1 ? " entry" : " entries") + " before it, " +
                                  std::to_string(c.after) + " after it\n");
    }
}

// A time that is neither ISO 8601 UTC nor seconds is a usage error naming its argument, as is
// a window that holds no time; a salvage takes no window.
TEST_F(Manifest, MalformedTimesAreUsageErrorsNamingTheArgument) {
    craftLog(3, true);
    struct Case {
        const char *args;
        const char *named;
    } cases[] = {
        {"export DEV OUT --from 2026-02-30T00:00:00Z", "--from: '2026-02-30T00:00:00Z' is no time"},
        {"export DEV OUT --until 2026-12-21T10:00:00", "--until: '2026-12-21T10:00:00' is no time"},
        {"export DEV OUT --from 12x", "--from: '12x' is no time"},
        {"list DEV --until yesterday", "--until: 'yesterday' is no time"},
        {"list DEV --from 100 --until 100", "--from 100 is not before --until 100"},
        {"export DEV OUT --salvage --from 100", "--from and --until take no --salvage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        args.replace(args.find("DEV"), 3, img());
        if (args.find("OUT") != std::string::npos) args.replace(args.find("OUT"), 3, shellQuote(out()));
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(c.named));
        EXPECT_EQ(fltest::splitLines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(fltest::fileExists(out()));
    }
}

// A salvage's manifest holds the digests of its OUTFILE and index, which check-manifest
// confirms; it read no log area a digest could be taken of, and says so for --device.
TEST_F(Manifest, SalvageManifestsHoldTheirFilesDigests) {
    craftLog(4, true);
    const json m = exportWithManifest(" --salvage");
    EXPECT_EQ(m["outfile"]["sha256"], sha256sum(out()));
    EXPECT_EQ(m["index"]["sha256"], sha256sum(index()));
    EXPECT_EQ(m["salvage"]["sound_entries"], 4);
    EXPECT_EQ(m["log_area"], nullptr);
    EXPECT_EQ(check("--outfile " + shellQuote(out()) + " --index " + shellQuote(index())).status, 0);
    const auto r = check("--device " + img());
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.out, HasSubstr("the manifest records no digest of the log area"));
}

}  // namespace

namespace {

// The manifest may not be the card, OUTFILE or the index: refused before anything is written,
// the card unchanged.
TEST_F(Manifest, TheManifestIsNeverTheCardOrAFileOfTheExport) {
    craftLog(3, true);
    const Bytes card = fltest::readFile(image);
    struct Case {
        std::string manifest;
        std::string err;
    } cases[] = {
        {image, "flashlog: refusing to write the manifest " + image + ": it is the device " +
                    image + " itself, which writing would destroy\n"},
        {out(), "flashlog: refusing to write the manifest " + out() + ": it is " + out() +
                    ", written by this export\n"},
        {index(), "flashlog: refusing to write the manifest " + index() + ": it is " + index() +
                      ", written by this export\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manifest);
        const auto r = run("export " + img() + " " + shellQuote(out()) + " --index " +
                           shellQuote(index()) + " --manifest " + shellQuote(c.manifest));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fltest::fileExists(out()));
    }
    EXPECT_EQ(fltest::readFile(image), card);
}

}  // namespace

// ---- Per-entry digests in the index, and the report's manifest and window ------------------

namespace {

class EntryDigests : public Manifest {
protected:
    // The index's lines, parsed.
    std::vector<json> indexLines(const std::string &file) const {
        std::vector<json> lines;
        for (const std::string &line : fltest::splitLines(text(file))) lines.push_back(json::parse(line));
        return lines;
    }
    // sha256sum of the bytes OUTFILE holds for one index line.
    std::string payloadSha256sum(const std::string &outfile, const json &line) {
        const Bytes bytes = fltest::readBytes(outfile, line["offset"].get<uint64_t>(),
                                              line["length"].get<size_t>());
        fltest::writeFile(path("payload.bin"), bytes);
        return sha256sum(path("payload.bin"));
    }
    std::string page() const { return path("card.html"); }
    static json embedded(const std::string &html) {
        const std::string start = "<script type=\"application/json\" id=\"flashlog-report\">";
        const size_t from = html.find(start) + start.size();
        return json::parse(html.substr(from, html.find("</script>", from) - from));
    }
};

// With a manifest, each index line ends with the sha256 of its entry's payload, which is what
// sha256sum gives for the bytes the line names in OUTFILE and for the payload crafted: in a
// closed log, a wrapped one, one never closed whose full ring the export turns round, the same
// written to standard output (read again once its order is known), a window, and a salvage.
TEST_F(EntryDigests, EachIndexLineCarriesTheSha256OfItsPayload) {
    struct Case {
        const char *name;
        uint64_t entries;
        bool closed;
        const char *extra;
        uint64_t first;  // the first entry exported
    } cases[] = {
        {"closed", 6, true, "", 0},
        {"closed, wrapped", 13, true, "", 3},
        {"never closed, wrapped", 13, false, "", 3},
        {"never closed, wrapped, from a time", 13, false, " --from FROM", 5},
        {"salvage", 6, true, " --salvage", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::makeSparseFile(image, kCardSize);
        format();
        craftLog(c.entries, c.closed);
        std::string extra = c.extra;
        if (extra.find("FROM") != std::string::npos)
            extra.replace(extra.find("FROM"), 4, std::to_string(start() + myTime_t(c.first)));
        const json m = exportWithManifest(extra);
        EXPECT_EQ(m["index"]["entry_digests"], "sha256");
        const std::vector<json> lines = indexLines(index());
        ASSERT_EQ(lines.size(), c.entries - c.first);
        for (size_t i = 0; i < lines.size(); ++i) {
            const json &line = lines[i];
            const Bytes crafted = payload(0, c.first + i);
            fltest::writeFile(path("crafted.bin"), crafted);
            EXPECT_EQ(line["sha256"], sha256sum(path("crafted.bin"))) << line;
            EXPECT_EQ(line["sha256"], payloadSha256sum(out(), line));
        }
        // The digest is the line's last member, after the window's.
        const std::string first = fltest::splitLines(text(index())).front();
        EXPECT_EQ(first.substr(first.size() - 76), "\"sha256\":\"" + lines.front()["sha256"].get<std::string>() + "\"}");
        EXPECT_EQ(lines.front().contains("window_from"), extra.find("--from") != std::string::npos);
        EXPECT_EQ(check("--outfile " + shellQuote(out()) + " --index " + shellQuote(index())).status, 0);
    }
    // To standard output, an open log is read again in its order; the digests are the same.
    fltest::makeSparseFile(image, kCardSize);
    format();
    craftLog(13, false);
    const auto piped = run("export " + img() + " - --index " + shellQuote(index()) +
                           " --manifest " + shellQuote(manifest()));
    EXPECT_EQ(piped.status, 0) << piped.err;
    const std::vector<json> lines = indexLines(index());
    ASSERT_EQ(lines.size(), kSlots);
    fltest::writeFile(path("crafted.bin"), payload(0, 3));
    EXPECT_EQ(lines.front()["sha256"], sha256sum(path("crafted.bin")));
    // Without a manifest the index is as it always was.
    run("export " + img() + " " + shellQuote(out()) + " --index " + shellQuote(index()));
    EXPECT_FALSE(indexLines(index()).front().contains("sha256"));
}

// One flipped byte inside one payload of OUTFILE: check-manifest names that entry, and no other,
// beside OUTFILE's own mismatch.
TEST_F(EntryDigests, AFlippedPayloadByteIsFoundAndTheEntryNamed) {
    craftLog(6, true);
    exportWithManifest();
    const std::vector<json> lines = indexLines(index());
    const std::string good = lines[3]["sha256"];
    fltest::incrementByte(out(), lines[3]["offset"].get<uint64_t>() + 17);
    const auto r = check("--outfile " + shellQuote(out()) + " --index " + shellQuote(index()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("outfile " + out() + ": MISMATCH"));
    EXPECT_THAT(r.out, HasSubstr("entry 3 (slot 3, index line 4) in " + out() + ": MISMATCH: sha256 " +
                                 payloadSha256sum(out(), lines[3]) + ", the index records " + good + "\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("entry 2 ")));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("entry 4 ")));
    EXPECT_THAT(r.out, HasSubstr("index " + index() + ": matches"));
    fltest::incrementByte(out(), lines[3]["offset"].get<uint64_t>() + 17, -1);
    const auto fixed = check("--outfile " + shellQuote(out()) + " --index " + shellQuote(index()));
    EXPECT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_THAT(fixed.out, HasSubstr("entries of " + out() + ": matches (6 entries' sha256 as " +
                                     index() + " records them)"));
}

// report --manifest: the digest of REPORT.html and of the log area as verify's scan read it
// (every slot) are sha256sum's, and check-manifest reads the card again by the same scan.
TEST_F(EntryDigests, ReportManifestDigestsEqualSha256sum) {
    craftLog(6, true);
    const auto r = run("report " + img() + " " + shellQuote(page()) + " --manifest " +
                       shellQuote(manifest()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(manifest());
    const json m = json::parse(in);
    EXPECT_EQ(m["outfile"]["sha256"], sha256sum(page()));
    EXPECT_EQ(m["outfile"]["bytes"], fltest::fileSize(page()));
    fltest::writeFile(path("area.bin"),
                      fltest::readBytes(image, fltest::slotOffset(ldi, 0), kSlots * kBlockSize));
    EXPECT_EQ(m["log_area"]["sha256"], sha256sum(path("area.bin")));
    EXPECT_EQ(m["log_area"]["pass"], "verify");
    EXPECT_EQ(m["verdict"], "sound");
    EXPECT_EQ(m["index"], nullptr);
    const auto checked = check("--outfile " + shellQuote(page()) + " --device " + img());
    EXPECT_EQ(checked.status, 0) << checked.out;
    fltest::incrementByte(page(), 100);
    EXPECT_EQ(check("--outfile " + shellQuote(page())).status, 1);
}

// report --from/--until at the boundary seconds: the page counts the entries of
// from <= time < until and names the first and last, the verdict stays the whole log's; in a
// closed log and in a wrapped ring never closed. A malformed time is a usage error.
TEST_F(EntryDigests, ReportWindowsHoldFromUpToButNotUntil) {
    struct Case {
        const char *name;
        uint64_t entries;
        bool closed;
        uint64_t first, last, before, after;
    } cases[] = {
        {"closed", 6, true, 2, 3, 2, 2},
        {"never closed, wrapped", 13, false, 5, 8, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fltest::makeSparseFile(image, kCardSize);
        format();
        craftLog(c.entries, c.closed);
        const myTime_t from = start() + myTime_t(c.first), until = start() + myTime_t(c.last + 1);
        const auto r = run("report " + img() + " " + shellQuote(page()) + " --from " + iso(from) +
                           " --until " + std::to_string(until));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("window " + iso(from) + " to " + iso(until) + ": " +
                                     std::to_string(c.before) + " entries before it, " +
                                     std::to_string(c.after) + " after it\nresult: sound\n"));
        const json doc = embedded(text(page()));
        EXPECT_EQ(doc["verdict"]["result"], "sound");
        EXPECT_EQ(doc["window"]["from"]["seconds"], from);
        EXPECT_EQ(doc["window"]["inside"], c.last - c.first + 1);
        EXPECT_EQ(doc["window"]["before"], c.before);
        EXPECT_EQ(doc["window"]["after"], c.after);
        EXPECT_EQ(doc["window"]["first"]["time"]["seconds"], from);
        EXPECT_EQ(doc["window"]["last"]["time"]["seconds"], until - 1);
        EXPECT_EQ(doc["window"]["last"]["slot"], c.last % kSlots);
    }
    const auto bad = run("report " + img() + " " + shellQuote(page()) + " --until 12x");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("--until: '12x' is no time"));
}

}  // namespace
