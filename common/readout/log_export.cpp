// Copying the current log's payloads out, oldest first, in the pass that reads and checks them.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "entry_digests.h"
#include "payload_writer.h"
#include "scan_internal.h"
#include "scratch_file.h"

namespace flashlog {

namespace {

using namespace detail;

// A scratch file beside the output (on its file system, which has room for the payloads),
// without a name: the payloads an open log's scan meets after its first run, which a full ring
// may export first.
class Spool {
public:
    explicit Spool(const std::string &besidePath) {
        const size_t slash = besidePath.rfind('/');
        file_ = openScratchFile(slash == std::string::npos ? "."
                                : slash == 0                ? "/"
                                                            : besidePath.substr(0, slash));
    }

    bool ok() const { return file_->isOpen() && ok_; }
    // Gathered into pieces of kPiece bytes.
    void append(const unsigned char *p, size_t n) {
        if (!ok()) return;
        if (pending_.capacity() < pending_.size() + n)
            pending_.reserve(std::max(kPiece, pending_.size() + n));
        pending_.insert(pending_.end(), p, p + n);
        if (pending_.size() >= kPiece) flush();
    }
    bool flush() {
        if (ok() && !pending_.empty()) {
            ok_ = file_->writeAt(pending_.data(), pending_.size(), static_cast<int64_t>(size_));
            size_ += pending_.size();
        }
        pending_.clear();
        return ok();
    }
    // Copies the first `n` bytes of the file at `path` to the spool's end.
    bool appendFile(const std::string &path, uint64_t n) {
        fl::DeviceFile src = fl::DeviceFile::open(path.c_str(), O_RDONLY);
        if (!src.isOpen() || !flush()) return false;
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = 0; at < n && ok();) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - at));
            if (!src.readAt(buf.data(), k, static_cast<int64_t>(at))) {
                ok_ = false;
                break;
            }
            append(buf.data(), k);
            at += k;
        }
        return flush();
    }
    // Hands bytes [from, to) of the spool to `out` piece by piece; `held` grows by every byte
    // that reached it, those of a failed write included.
    bool copyTo(OutputFile &out, uint64_t from, uint64_t to, uint64_t &held) {
        if (!flush()) return false;
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = from; at < to;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, to - at));
            if (!file_->readAt(buf.data(), k, static_cast<int64_t>(at))) return false;
            const bool written = out.append(buf.data(), k);
            held += written ? k : out.transferred();
            if (!written) return false;
            at += k;
        }
        return true;
    }

private:
    static constexpr size_t kPiece = size_t{1} << 20;
    std::unique_ptr<fl::DeviceFile> file_;
    bool ok_ = true;
    uint64_t size_ = 0;
    std::vector<unsigned char> pending_;
};

// The threads that hash the payloads for the index: with the export's own and the checking
// threads, two keep up with the pass on any card.
constexpr unsigned kDigestThreads = 2;

// How many payloads, and their bytes.
struct Tally {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    void add(uint32_t nbytes) {
        ++entries;
        bytes += nbytes;
    }
    Tally operator+(const Tally &o) const { return {entries + o.entries, bytes + o.bytes}; }
    bool operator==(const Tally &) const = default;
};

// A write to the output failed: the result says so and names the file that holds what was
// written (the caller says how much of the export that is).
void outputFailed(ExportResult &x, const OutputFile &out) {
    x.status = ReadStatus::OutputFailed;
    x.problem = out.problem().empty() ? "writing " + out.writingPath() + " failed" : out.problem();
    x.outputIncomplete = true;
    x.partialPath = out.writingPath();
}

// Writes the payloads of an export while the scan reads them. A closed log is read in export
// order, so each sound payload goes straight out. An open log is read in slot order before its
// order is known: the run from slot 0 (the whole log unless the ring wrapped) goes straight
// out, every later candidate to the spool. So the output and then the spool hold every
// candidate of the log area in slot order, which for a full ring is its export turned round
// at the oldest entry. Only counts are kept, whatever the number of entries.
class PassWriter {
public:
    PassWriter(ExportResult &x, OutputFile &out, bool open, Spool *spool)
        : x_(x),
          window_(x.window),
          out_(out),
          open_(open),
          spool_(spool),
          digests_(x.entryDigests.get()),
          start_(x.scan.facts.housekeeping.start_time),
          last_(start_),
          writer_(out, {}) {
        // The pieces written go on to the digests whole: their payloads are hashed from the
        // buffer they were written from, not copied again.
        if (digests_ != nullptr)
            writer_.handPiecesTo([d = digests_](std::vector<unsigned char> &piece,
                                                const std::vector<std::pair<size_t, uint32_t>> &entries) {
                d->addPiece(piece, entries);
            });
    }

    void see(uint32_t slot, const Slot &s, const unsigned char *block) {
        if (!open_) {
            if (window_.exports(s.state, s.timestamp)) write(slot, s, block);
            return;
        }
        const bool candidate = isCandidate(s, start_);
        if (inRun_) {
            // The same rule as the plan of a ring that never wrapped: candidates in time
            // order, passing over damage and torn (blank) slots.
            if (candidate && s.timestamp >= last_) {
                last_ = s.timestamp;
                if (window_.holds(s.timestamp)) write(slot, s, block);
                return;
            }
            if (isDamage(s) || s.state == SlotState::Blank) return;
            inRun_ = false;
        }
        // Outside the window a candidate is passed over here as in the plan's counts, so
        // the output and the spool still hold the window's export turned round.
        if (candidate && window_.holds(s.timestamp) && spool_ != nullptr && !failed_) {
            spool_->append(block, s.nbytes);
            spooled_.add(s.nbytes);
            if (digests_ != nullptr) digests_->add(slot, block, s.nbytes);
        }
    }

    // After the pass: what is gathered goes to the output, and to the spool.
    void finish() {
        if (!failed_ && !writer_.flush()) fail();
        if (spool_ != nullptr) spool_->flush();
    }

    // The payloads written out whole, and those spooled.
    const Tally &run() const { return run_; }
    const Tally &spooled() const { return spooled_; }
    bool failed() const { return failed_; }
    // The bytes the output holds: the whole payloads and, after a failed write, its part.
    uint64_t held() const { return writer_.held(); }

private:
    void write(uint32_t slot, const Slot &s, const unsigned char *block) {
        if (failed_) return;
        if (!writer_.add(block, s.nbytes, slot)) {
            fail();
            return;
        }
        run_.add(s.nbytes);
    }
    void fail() {
        failed_ = true;
        outputFailed(x_, out_);
    }

    ExportResult &x_;
    const ExportWindow &window_;
    OutputFile &out_;
    bool open_;
    Spool *spool_;
    EntryDigests *digests_;
    myTime_t start_;
    myTime_t last_;
    bool inRun_ = true;
    bool failed_ = false;
    Tally run_;
    Tally spooled_;
    PayloadWriter<uint32_t> writer_;  // tagged with the slot
};

// The entries of the log the export writes before entry `end`, in writing order.
Tally exportedBefore(const ExportResult &x, size_t end) {
    Tally t;
    size_t i = 0;
    for (const LogEntry &e : x.scan.entries()) {
        if (i++ == end) break;
        if (x.window.exports(e.state, e.timestamp)) t.add(e.nbytes);
    }
    return t;
}

// The entries of the log the export writes, as the plan lists them.
Tally exportedEntries(const ExportResult &x) {
    if (!x.window.from && !x.window.until) return {x.scan.sound, x.scan.soundBytes};
    return exportedBefore(x, x.scan.entries().size());
}

// Where a full ring's export begins in the slot order the pass wrote it in: the bytes of the
// candidates in the slots before the oldest entry's.
uint64_t bytesBeforeOldest(const ScanResult &scan, const ExportWindow &window) {
    if (!scan.wrapped || scan.entries().empty()) return 0;
    const uint32_t oldest = scan.entries().front().slot;
    const myTime_t start = scan.facts.housekeeping.start_time;
    uint64_t bytes = 0;
    for (uint32_t s = 0; s < oldest && s < scan.slots.size(); ++s) {
        const Slot slot = scan.slots[s];
        if (isCandidate(slot, start) && window.holds(slot.timestamp)) bytes += slot.nbytes;
    }
    return bytes;
}

// The output holds the first `held` bytes of the export: the whole entries among them are
// counted as written, the rest is the part of the next.
void holdsExportStart(ExportResult &x, uint64_t held) {
    x.entriesWritten = 0;
    x.bytesWritten = 0;
    for (const LogEntry &e : x.scan.entries()) {
        if (!x.window.exports(e.state, e.timestamp)) continue;
        if (x.bytesWritten + e.nbytes > held) break;
        x.bytesWritten += e.nbytes;
        ++x.entriesWritten;
    }
    x.partialBytes = held - x.bytesWritten;
}

enum class Turned { Done, Failed, NotPrepared };

// A full ring's export from the pass: the output holds the run (`runBytes`), the spool every
// later candidate; their concatenation is the export turned round at `begin` bytes. With the
// run appended to the spool (D = spool + run) the export is D from (begin - run) mod |D| to its
// end, then D up to there: the output is written again from the spool, on the output side,
// without reading the card again.
Turned writeTurned(ExportResult &x, OutputFile &out, Spool &spool, uint64_t runBytes,
                   uint64_t spooledBytes, uint64_t begin) {
    const uint64_t total = runBytes + spooledBytes;
    uint64_t held = runBytes;
    bool written = true;
    if (begin == 0) {
        // The run is where the export begins: the spool follows it.
        written = spool.copyTo(out, 0, spooledBytes, held);
    } else {
        if (!spool.appendFile(out.writingPath(), runBytes)) return Turned::NotPrepared;
        if (!out.rewind()) {
            outputFailed(x, out);
            return Turned::Failed;
        }
        held = 0;
        const uint64_t from = (begin + total - runBytes) % total;
        written = spool.copyTo(out, from, total, held) && spool.copyTo(out, 0, from, held);
    }
    holdsExportStart(x, held);
    if (written) return Turned::Done;
    outputFailed(x, out);
    return Turned::Failed;
}

// The slots of the log's entries in export order, as consecutive runs (the log is one run
// round the ring, so these are few).
std::vector<SlotSpan> entrySpans(const ScanResult &scan) {
    std::vector<SlotSpan> spans;
    for (const EntryRun &r : scan.logRuns) {
        const auto first = static_cast<uint32_t>(r.firstSlot);
        const auto count = static_cast<uint32_t>(r.count);
        if (!spans.empty() && spans.back().first + spans.back().count == first)
            spans.back().count += count;
        else if (count > 0)
            spans.push_back({first, count});
    }
    return spans;
}

// The old way, for an output that cannot be written again (a pipe) or an order the pass could
// not foresee: every sound entry read again, in export order, in large reads, and checked again.
void copyAgain(ExportResult &x, fl::DeviceFile &file, OutputFile &out,
               const ScanOptions &options) {
    const logDevInfo_s ldi = x.scan.facts.housekeeping.ldi;
    std::vector<unsigned char> block(ldi.bs);
    SlotPass pass(file, ldi, entrySpans(x.scan), checkingThreads(options.threads),
                  options.readRetries);
    // Each entry's slot as the pass hands it out (in the same order), or read alone.
    const auto readAgain = [&](uint32_t slot, const unsigned char *&bytes) {
        uint32_t next = 0;
        Slot s;
        if (pass.peek(next) && next == slot && pass.next(next, s, bytes)) return s;
        s = readSlotRetrying(file, ldi, slot, block, options.readRetries);
        bytes = block.data();
        return s;
    };
    uint64_t done = 0;
    // Counted once in the output.
    PayloadWriter<uint32_t> writer(out, [&x](const uint32_t &nbytes) {
        x.bytesWritten += nbytes;
        ++x.entriesWritten;
        return true;
    });
    uint64_t appended = 0;  // where the next payload goes in the output
    const auto failed = [&] {
        outputFailed(x, out);
        x.partialBytes = writer.held() - x.bytesWritten;
    };
    const LogEntries entries = x.scan.entries();
    size_t i = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it, ++i) {
        const LogEntry e = *it;
        if (x.scan.doubtfulEnd && i == x.scan.doubtfulFrom) x.doubtfulFromByte = appended;
        if (x.scan.doubtfulEnd && i == x.scan.doubtfulTo) x.doubtfulToByte = appended;
        const unsigned char *bytes = nullptr;
        const Slot now = readAgain(e.slot, bytes);
        if (!x.window.exports(e.state, e.timestamp)) continue;
        if (options.progress) options.progress(++done * ldi.bs, x.scan.sound * ldi.bs);
        if (now.state != SlotState::Sound || now.nbytes != e.nbytes ||
            now.timestamp != e.timestamp) {
            x.changedSinceScan.push_back(e.entry);
            continue;
        }
        if (!writer.add(bytes, now.nbytes, now.nbytes)) {
            failed();
            return;
        }
        if (x.entryDigests) x.entryDigests->add(e.slot, bytes, now.nbytes);
        appended += now.nbytes;
    }
    if (!writer.flush()) {
        failed();
        return;
    }
    if (x.scan.doubtfulEnd && x.scan.doubtfulTo == x.scan.entries().size())
        x.doubtfulToByte = x.bytesWritten;
}

// True when the export has failed because its scan has: the slot table lost records on its
// scratch file, in the scan or read back since. The output then holds no export to commit.
bool scanFailedAfterOpening(ExportResult &x, const OutputFile &out) {
    if (x.status != ReadStatus::Ok || !failIfTableLost(x.scan)) return false;
    x.status = x.scan.facts.status;
    x.problem = x.scan.facts.problem + "; " + out.writingPath() + " holds an unfinished export";
    return true;
}

}  // namespace

ExportResult exportLog(const std::string &device, OutputFile &out, const ScanOptions &options,
                       const ExportWindow &window, bool digestEntries) {
    ExportResult x;
    x.window = window;
    fl::DeviceFile file = openForReading(device);
    x.scan.facts = scanFactsOn(device, file, options);
    if (x.scan.facts.status != ReadStatus::Ok) {
        x.status = x.scan.facts.status;
        x.problem = x.scan.facts.problem;
        return x;
    }
    if (!out.open()) {
        x.status = ReadStatus::OutputFailed;
        x.problem = out.problem();
        return x;
    }
    if (digestEntries)
        x.entryDigests = std::make_shared<EntryDigests>(
            uint32_t{x.scan.facts.housekeeping.ldi.le_total},
            std::min(kDigestThreads, checkingThreads(options.threads)));
    ScanOptions scanOptions = options;
    scanOptions.wholeArea = false;
    const bool open = !x.scan.facts.closed;
    bool readAgain = false;
    if (open && !out.rewindable()) {
        // An open log's order is known only after the scan, and a pipe cannot be written again.
        scanOn(x.scan, file, scanOptions, {});
        readAgain = true;
    } else {
        // Only an open log's pass may meet entries that belong before its run.
        std::optional<Spool> spool;
        if (open) spool.emplace(out.writingPath());
        PassWriter pass(x, out, open, spool ? &*spool : nullptr);
        scanOn(x.scan, file, scanOptions,
               [&pass](uint32_t slot, const Slot &s, const unsigned char *block) {
                   pass.see(slot, s, block);
               });
        pass.finish();
        const ScanResult &scan = x.scan;
        // A closed log was read in its order, and a ring that never wrapped is its run; a full
        // ring begins at its oldest entry, which may lie after the run or inside it.
        const uint64_t begin = open ? bytesBeforeOldest(scan, x.window) : 0;
        // The pass's counts must be the plan's, or its output is not the export: then the card
        // is read again rather than trusting it.
        const Tally sound = exportedEntries(x);
        if (pass.failed()) {
            // The output holds the run up to the failed write: whole entries of the export's
            // beginning when the run is where the export begins, otherwise nothing is kept.
            if (begin == 0) {
                holdsExportStart(x, pass.held());
            } else if (out.rewind()) {
                holdsExportStart(x, 0);
            }
        } else if (!open || (!scan.wrapped && pass.run() == sound)) {
            holdsExportStart(x, pass.run().bytes);
        } else if (scan.wrapped && pass.run() + pass.spooled() == sound && spool->ok()) {
            readAgain = writeTurned(x, out, *spool, pass.run().bytes, pass.spooled().bytes,
                                    begin) == Turned::NotPrepared;
        } else {
            readAgain = true;
        }
        if (readAgain && !out.rewind()) {
            readAgain = false;
            outputFailed(x, out);
        }
    }
    // The scan failed after the output was opened (its slot table lost records, also while
    // the walks of the log above read them back): no export.
    if (scanFailedAfterOpening(x, out)) return x;
    if (readAgain) {
        copyAgain(x, file, out, options);
    } else if (x.scan.doubtfulEnd) {
        // Where the doubtful entries lie in the output, as far as the output reaches.
        const Tally from = exportedBefore(x, x.scan.doubtfulFrom);
        const Tally to = exportedBefore(x, x.scan.doubtfulTo);
        if (x.entriesWritten >= from.entries) x.doubtfulFromByte = from.bytes;
        x.doubtfulToByte = x.entriesWritten >= to.entries ? to.bytes : x.bytesWritten;
    }
    // The copy and the count of what was written read the records again.
    if (scanFailedAfterOpening(x, out)) return x;
    if (x.status != ReadStatus::Ok) return x;
    if (!out.commit()) {
        // Every byte is written, but not under OUTFILE: the problem names where it is.
        x.status = ReadStatus::OutputFailed;
        x.problem = out.problem() + "; the complete export is in " + out.writingPath();
    }
    return x;
}

ExportResult exportLog(const std::string &device, const std::string &outfile,
                       const ScanOptions &options) {
    OutputFile out = OutputFile::direct(outfile);
    return exportLog(device, out, options);
}

}  // namespace flashlog
