// Copying the current log's payloads out, oldest first, in the pass that reads and checks them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "scan_internal.h"

namespace flashlog {

namespace {

using namespace detail;

// A scratch file beside the output, without a name (it vanishes with the process): the
// payloads an open log's scan meets after its first run, which a full ring exports first.
class Spool {
public:
    explicit Spool(const std::string &besidePath) {
        const size_t slash = besidePath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : besidePath.substr(0, slash + 1);
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    bool ok() const { return fd_ >= 0 && ok_; }
    uint64_t size() const { return size_; }
    void append(const unsigned char *p, size_t n) {
        if (!ok()) return;
        ok_ = writeAll(fd_, p, n, size_);
        size_ += n;
    }
    // Copies bytes [from, from + n) of the file at descriptor `src` to the spool's end.
    bool appendFrom(int src, uint64_t n) {
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = 0; at < n && ok();) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - at));
            if (!readAll(src, buf.data(), k, at)) return false;
            append(buf.data(), k);
            at += k;
        }
        return ok();
    }
    // Hands the spool to `out` piece by piece.
    bool copyTo(OutputFile &out) {
        std::vector<unsigned char> buf(kPiece);
        for (uint64_t at = 0; at < size_;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at));
            if (!readAll(fd_, buf.data(), k, at) || !out.append(buf.data(), k)) return false;
            at += k;
        }
        return true;
    }

private:
    static constexpr size_t kPiece = size_t{1} << 20;
    static bool writeAll(int fd, const unsigned char *p, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t k = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    static bool readAll(int fd, unsigned char *p, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t k = ::pread(fd, p + done, n - done, static_cast<off_t>(at + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = true;
    uint64_t size_ = 0;
};

// Writes the payloads of an export while the scan reads them. A closed log is read in export
// order, so each sound payload goes straight out. An open log is read in slot order before its
// order is known: the run from slot 0 (the whole log unless the ring wrapped) goes straight
// out, what follows it to the spool; a full ring's order is then the spool, then the run.
class PassWriter {
public:
    PassWriter(ExportResult &x, OutputFile &out, bool open, Spool *spool)
        : x_(x),
          out_(out),
          open_(open),
          spool_(spool),
          start_(x.scan.facts.housekeeping.start_time) {}

    void see(uint32_t slot, const Slot &s, const unsigned char *block) {
        const bool candidate = isCandidate(s, start_);
        if (!open_) {
            if (s.state == SlotState::Sound) write(slot, s, block);
            return;
        }
        if (inRun_) {
            if (candidate && s.timestamp >= last_) {
                last_ = s.timestamp;
                write(slot, s, block);
                return;
            }
            if (isDamage(s) || s.state == SlotState::Blank) return;  // damage inside the run
            inRun_ = false;
        }
        if (candidate && spool_ != nullptr) {
            spool_->append(block, s.nbytes);
            spooled_.push_back({slot, s.nbytes});
        }
    }

    struct Written {
        uint32_t slot;
        uint32_t nbytes;
    };
    const std::vector<Written> &written() const { return written_; }
    const std::vector<Written> &spooled() const { return spooled_; }
    bool failed() const { return failed_; }

private:
    void write(uint32_t slot, const Slot &s, const unsigned char *block) {
        if (failed_) return;
        if (!out_.append(block, s.nbytes)) {
            failed_ = true;
            x_.status = ReadStatus::OutputFailed;
            x_.problem = out_.problem();
            x_.outputIncomplete = true;
            x_.partialBytes = out_.transferred();
            x_.partialPath = out_.writingPath();
            return;
        }
        written_.push_back({slot, s.nbytes});
    }

    ExportResult &x_;
    OutputFile &out_;
    bool open_;
    Spool *spool_;
    myTime_t start_;
    myTime_t last_ = 0;
    bool inRun_ = true;
    bool failed_ = false;
    std::vector<Written> written_;
    std::vector<Written> spooled_;
};

// True when `got` lists exactly the slots of `want`, in order.
bool sameSlots(const std::vector<PassWriter::Written> &got, const std::vector<uint32_t> &want,
               size_t from = 0) {
    if (from + got.size() > want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].slot != want[from + i]) return false;
    return true;
}

// The old way, for an output that cannot be written again (a pipe) or an order the pass could
// not foresee: every sound entry read again, in export order, and checked again.
void copyAgain(ExportResult &x, fl::DeviceFile &file, OutputFile &out,
               const ScanOptions &options) {
    const logDevInfo_s ldi = x.scan.facts.housekeeping.ldi;
    std::vector<unsigned char> block(ldi.bs);
    uint64_t done = 0;
    for (size_t i = 0; i < x.scan.entries.size(); ++i) {
        const LogEntry &e = x.scan.entries[i];
        if (x.scan.doubtfulEnd && i == x.scan.doubtfulFrom) x.doubtfulFromByte = x.bytesWritten;
        if (e.state != SlotState::Sound) continue;
        const Slot now = readSlot(file, ldi, e.slot, block);
        if (options.progress) options.progress(++done * ldi.bs, x.scan.sound * ldi.bs);
        if (now.state != SlotState::Sound || now.nbytes != e.nbytes ||
            now.timestamp != e.timestamp) {
            x.changedSinceScan.push_back(e.entry);
            continue;
        }
        if (!out.append(block.data(), now.nbytes)) {
            x.status = ReadStatus::OutputFailed;
            x.problem = out.problem();
            x.outputIncomplete = true;
            x.partialBytes = out.transferred();
            x.partialPath = out.writingPath();
            return;
        }
        x.bytesWritten += now.nbytes;
        ++x.entriesWritten;
    }
}

}  // namespace

ExportResult exportLog(const std::string &device, OutputFile &out, const ScanOptions &options) {
    ExportResult x;
    fl::DeviceFile file = openForReading(device);
    x.scan.facts = factsOn(device, file);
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
    ScanOptions scanOptions = options;
    scanOptions.wholeArea = false;
    const bool open = !x.scan.facts.closed;
    bool doubtPlaced = false;  // doubtfulFromByte set while copying again
    if (open && !out.rewindable()) {
        // An open log's order is known only after the scan, and a pipe cannot be written again.
        scanOn(x.scan, file, scanOptions, {});
        copyAgain(x, file, out, options);
        doubtPlaced = true;
    } else {
        // Only an open log's pass may meet entries that belong before its run.
        std::optional<Spool> spool;
        if (open) spool.emplace(out.writingPath());
        PassWriter pass(x, out, open, spool ? &*spool : nullptr);
        scanOn(x.scan, file, scanOptions,
               [&pass](uint32_t slot, const Slot &s, const unsigned char *block) {
                   pass.see(slot, s, block);
               });
        std::vector<uint32_t> order;  // the slots of the sound entries, in export order
        for (const LogEntry &e : x.scan.entries)
            if (e.state == SlotState::Sound) order.push_back(e.slot);
        const auto &run = pass.written();
        const auto &later = pass.spooled();
        auto count = [&](const std::vector<PassWriter::Written> &w) {
            for (const auto &e : w) {
                x.bytesWritten += e.nbytes;
                ++x.entriesWritten;
            }
        };
        if (pass.failed()) {
            // The output holds the run up to the failed write: whole entries of the export's
            // beginning when the run is where the export begins, otherwise nothing is kept.
            if (sameSlots(run, order)) {
                count(run);
            } else if (out.rewind()) {
                x.partialBytes = 0;
            }
        } else if (run.size() == order.size() && sameSlots(run, order)) {
            count(run);
        } else if (!later.empty() && run.size() + later.size() == order.size() &&
                   sameSlots(later, order) && sameSlots(run, order, later.size()) && spool && spool->ok()) {
            // A full ring: the spooled entries come first. The run is copied back from the
            // output behind them, and the whole is written again in that order.
            uint64_t runBytes = 0;
            for (const auto &e : run) runBytes += e.nbytes;
            const int fd = ::open(out.writingPath().c_str(), O_RDONLY | O_CLOEXEC);
            const bool copied = fd >= 0 && spool->appendFrom(fd, runBytes);
            if (fd >= 0) ::close(fd);
            if (copied && out.rewind() && spool->copyTo(out)) {
                count(later);
                count(run);
            } else if (x.status == ReadStatus::Ok) {
                x.status = ReadStatus::OutputFailed;
                x.problem = out.problem().empty() ? "writing " + out.writingPath() + " failed"
                                                  : out.problem();
                x.outputIncomplete = true;
                x.partialPath = out.writingPath();
            }
        } else if (out.rewind()) {
            copyAgain(x, file, out, options);
            doubtPlaced = true;
        } else {
            x.status = ReadStatus::OutputFailed;
            x.problem = out.problem();
            x.outputIncomplete = true;
            x.partialPath = out.writingPath();
        }
    }
    // The scan failed after the output was opened (its slot table lost records): no export.
    if (x.status == ReadStatus::Ok && x.scan.facts.status != ReadStatus::Ok) {
        x.status = x.scan.facts.status;
        x.problem = x.scan.facts.problem + "; " + out.writingPath() + " holds an unfinished export";
        return x;
    }
    // Where the doubtful entries begin in the output, once the output reaches them.
    if (x.scan.doubtfulEnd && !doubtPlaced) {
        uint64_t at = 0, before = 0;
        for (size_t i = 0; i < x.scan.entries.size() && i < x.scan.doubtfulFrom; ++i)
            if (x.scan.entries[i].state == SlotState::Sound) {
                at += x.scan.entries[i].nbytes;
                ++before;
            }
        if (x.entriesWritten >= before) x.doubtfulFromByte = at;
    }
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
