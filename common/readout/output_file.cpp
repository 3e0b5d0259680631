#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace flashlog {

namespace {

// The staged files being written, for the signal handler: an export may hold two at once
// (OUTFILE and its index). Fixed buffers, since the handler may only make async-signal-safe
// calls; a slot is filled and emptied with signals blocked.
constexpr int kTrackedFiles = 4;
char gPartialPath[kTrackedFiles][PATH_MAX];
volatile sig_atomic_t gPartialSet[kTrackedFiles] = {};

// The slot now holding `path`, or -1 when none is free (the file is then not removed on a
// signal, as before anyone tracked it).
int notePartial(const std::string &path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTrackedFiles; ++i) {
        if (gPartialSet[i] != 0) continue;
        std::memcpy(gPartialPath[i], path.c_str(), path.size() + 1);
        gPartialSet[i] = 1;
        return i;
    }
    return -1;
}

void forgetPartial(int slot) {
    if (slot >= 0) gPartialSet[slot] = 0;
}

extern "C" void removePartialAndDie(int sig) {
    for (int i = 0; i < kTrackedFiles; ++i)
        if (gPartialSet[i] != 0) ::unlink(gPartialPath[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string systemText(int error, const char *early) {
    return error != 0 ? std::strerror(error) : early;
}

}  // namespace

OutputFile OutputFile::staged(const std::string &path) {
    return OutputFile(Kind::Staged, path, -1);
}

OutputFile OutputFile::atPath(const std::string &path, bool inPlace) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return inPlace ? direct(path) : staged(path);
    if (S_ISBLK(st.st_mode) && !inPlace) {
        OutputFile refused(Kind::Direct, path, -1);
        refused.refusal_ = "refusing to write " + path +
                           ": it is a block device, which writing would destroy (write it in place "
                           "only where that is meant)";
        return refused;
    }
    return direct(path);
}

OutputFile OutputFile::direct(const std::string &path) {
    return OutputFile(Kind::Direct, path, -1);
}

OutputFile OutputFile::descriptor(int fd, const std::string &name) {
    return OutputFile(Kind::Descriptor, name, fd);
}

OutputFile::OutputFile(OutputFile &&o) noexcept
    : kind_(o.kind_),
      path_(std::move(o.path_)),
      writing_(std::move(o.writing_)),
      fd_(o.fd_),
      file_(std::move(o.file_)),
      writeback_(std::move(o.writeback_)),
      writebackInline_(o.writebackInline_),
      problem_(std::move(o.problem_)),
      transferred_(o.transferred_),
      appended_(o.appended_),
      writebackFrom_(o.writebackFrom_),
      reserved_(o.reserved_),
      reserveRefused_(o.reserveRefused_),
      committed_(o.committed_),
      tracked_(o.tracked_),
      refusal_(std::move(o.refusal_)),
      appendedHook_(std::move(o.appendedHook_)),
      hooked_(o.hooked_) {
    o.tracked_ = -1;
}

OutputFile &OutputFile::operator=(OutputFile &&o) noexcept {
    kind_ = o.kind_;
    path_ = std::move(o.path_);
    writing_ = std::move(o.writing_);
    fd_ = o.fd_;
    // The writeback thread goes before the file it writes back.
    writeback_ = std::move(o.writeback_);
    writebackInline_ = o.writebackInline_;
    file_ = std::move(o.file_);
    problem_ = std::move(o.problem_);
    transferred_ = o.transferred_;
    appended_ = o.appended_;
    writebackFrom_ = o.writebackFrom_;
    reserved_ = o.reserved_;
    reserveRefused_ = o.reserveRefused_;
    committed_ = o.committed_;
    appendedHook_ = std::move(o.appendedHook_);
    hooked_ = o.hooked_;
    forgetPartial(tracked_);
    tracked_ = o.tracked_;
    o.tracked_ = -1;
    refusal_ = std::move(o.refusal_);
    return *this;
}

OutputFile::~OutputFile() {
    // An uncommitted staged file stays where it is, for the report of what it holds (less the
    // blocks reserved past its end); it is no longer the signal handler's to remove.
    if (!committed_ && file_) releaseReserve();
    forgetPartial(tracked_);
}

bool OutputFile::fail(const std::string &what, int error) {
    problem_ = what + ": " + systemText(error, "no progress");
    return false;
}

bool OutputFile::open() {
    if (!refusal_.empty()) return fail(refusal_, EINVAL);
    switch (kind_) {
        case Kind::Descriptor: return true;
        case Kind::Direct: {
            file_ = std::make_unique<fl::DeviceFile>(fl::DeviceFile::open(
                path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, fl::kOutputFileMode));
            if (!file_->isOpen()) return fail("cannot create " + path_, file_->error());
            return true;
        }
        case Kind::Staged: break;
    }
    // O_EXCL: never write into a file someone else made under that name (or a link planted
    // there); another name is tried instead.
    const std::string base = path_ + ".partial-" + std::to_string(::getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // Signals wait while the file is created and noted, so that none can come between
        // and leave a file behind that the handler does not know of.
        sigset_t all, before;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &before);
        auto f = std::make_unique<fl::DeviceFile>(
            fl::DeviceFile::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, fl::kOutputFileMode));
        if (f->isOpen()) tracked_ = notePartial(name);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (f->isOpen()) {
            writing_ = name;
            file_ = std::move(f);
            return true;
        }
        if (f->error() != EEXIST) return fail("cannot create " + name, f->error());
    }
    return fail("cannot create a temporary file beside " + path_, EEXIST);
}

// How much a staged file is written before its writeback is started.
constexpr uint64_t kWritebackPiece = uint64_t{8} << 20;
// How far ahead of the writes a staged file's blocks are allocated: few calls per GiB, and at
// most this much disk held beyond the export until it is committed.
constexpr uint64_t kReservePiece = uint64_t{64} << 20;

bool OutputFile::append(const void *buf, size_t count) {
    if (!write(buf, count)) return false;
    if (appendedHook_) appendedHook_(hooked_, buf, count);
    hooked_ += count;
    return true;
}

bool OutputFile::write(const void *buf, size_t count) {
    transferred_ = 0;
    if (kind_ != Kind::Descriptor) {
        if (kind_ == Kind::Staged) reserveFor(count);
        const bool ok = file_->append(buf, count);
        transferred_ = file_->transferred();
        // A write that failed part-way leaves its first bytes in the file: they count as held.
        appended_ += transferred_;
        if (!ok) return fail("writing " + writingPath() + " failed", file_->error());
        // A staged file is synced before its rename: its pages are sent to the disk while the
        // card is still being read, a piece at a time, so that the sync at the end is short.
        if (kind_ == Kind::Staged && appended_ - writebackFrom_ >= kWritebackPiece) {
            startWriteback();
            writebackFrom_ = appended_;
        }
        return true;
    }
    // Standard output is written where it stands (a file opened for appending, a pipe).
    const auto *p = static_cast<const unsigned char *>(buf);
    while (transferred_ < count) {
        const ssize_t n = fl::sysCalls().write(fd_, p + transferred_, count - transferred_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("writing " + path_ + " failed", n < 0 ? errno : 0);
        transferred_ += static_cast<size_t>(n);
    }
    return true;
}

void OutputFile::startWriteback() {
    if (!writeback_ && !writebackInline_) {
        try {
            writeback_ = std::make_unique<BackgroundWriteback>(*file_);
        } catch (const std::system_error &) {
            writebackInline_ = true;  // no thread to be had: the writer asks for it itself
        }
    }
    if (writeback_)
        writeback_->upTo(appended_);
    else
        file_->startWriteback(static_cast<int64_t>(writebackFrom_), appended_ - writebackFrom_);
}

// A staged file is written a piece at a time with no size known ahead, so on a file system of
// delayed allocation (ext4, XFS) each page written would reserve its block on its own: about
// a quarter of the writer's time. Blocks allocated ahead in large steps let the writes go at
// the speed of the copy.
void OutputFile::reserveFor(size_t count) {
    if (reserveRefused_ || appended_ + count <= reserved_) return;
    const uint64_t to = std::max(appended_ + count, reserved_ + kReservePiece);
    // Refused once (no such call here, or the disk is nearly full): not asked again. What it
    // may have allocated before it failed is released with the rest.
    reserveRefused_ = !file_->reserve(static_cast<int64_t>(reserved_), to - reserved_);
    reserved_ = to;
}

bool OutputFile::releaseReserve() {
    if (reserved_ <= appended_) return true;
    // A truncate to the size the file has frees the blocks allocated beyond it.
    if (::truncate(writing_.c_str(), static_cast<off_t>(appended_)) != 0)
        return fail("truncating " + writing_ + " failed", errno);
    reserved_ = appended_;
    return true;
}

bool OutputFile::commit() {
    if (kind_ != Kind::Staged || committed_) return true;
    writeback_.reset();
    if (!releaseReserve()) return false;
    // Synced before the rename, so that a crash of the workstation cannot leave OUTFILE
    // renamed but empty.
    if (!file_->syncData()) return fail("syncing " + writing_ + " failed", file_->error());
    // Signals wait: between the rename and forgetting it the handler would unlink a name that
    // is no longer this export's file.
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    // Only a regular file (or no file) is replaced: a node that appeared under the name while
    // the export ran (a device, a FIFO) keeps what it is, and the copy its temporary name.
    struct stat st {};
    const bool replaceable = ::lstat(path_.c_str(), &st) != 0 || S_ISREG(st.st_mode) ||
                             S_ISLNK(st.st_mode);
    const bool renamed = replaceable && ::rename(writing_.c_str(), path_.c_str()) == 0;
    const int error = replaceable ? errno : EEXIST;
    if (renamed) {
        forgetPartial(tracked_);
        tracked_ = -1;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!replaceable)
        return fail(path_ + " is no longer a regular file: the export stays in " + writing_, error);
    if (!renamed) return fail("renaming " + writing_ + " to " + path_ + " failed", error);
    committed_ = true;
    writing_.clear();
    return syncDirectory();
}

bool OutputFile::syncDirectory() {
    // The rename is in the directory, not in the file: until the directory is synced a crash
    // of the workstation can bring back the name as it was, the export under its temporary name.
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0              ? "/"
                                                      : path_.substr(0, slash);
    fl::DeviceFile d = fl::DeviceFile::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // A directory that may be written but not read (mode -wx) cannot be opened to sync it; the
    // rename stands, as it did before anyone synced a directory.
    if (!d.isOpen()) return true;
    // EINVAL: a file system that has no sync for directories (some network and FUSE ones).
    if (!d.syncData() && d.error() != EINVAL)
        return fail("syncing the directory of " + path_ + " failed", d.error());
    return true;
}

bool OutputFile::rewindable() const {
    if (kind_ == Kind::Staged) return true;
    struct stat st {};
    return kind_ == Kind::Direct && file_ && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputFile::rewind() {
    if (!rewindable()) return fail("cannot write " + path_ + " again", ESPIPE);
    writeback_.reset();
    const std::string &name = writingPath();
    if (::truncate(name.c_str(), 0) != 0) return fail("truncating " + name + " failed", errno);
    auto f = std::make_unique<fl::DeviceFile>(fl::DeviceFile::open(name.c_str(), O_WRONLY));
    if (!f->isOpen()) return fail("cannot open " + name, f->error());
    file_ = std::move(f);
    appended_ = writebackFrom_ = reserved_ = hooked_ = 0;
    return true;
}

bool OutputFile::dropLast(uint64_t bytes) {
    if (!rewindable() || bytes > appended_) return fail("cannot shorten " + path_, ESPIPE);
    writeback_.reset();
    const std::string &name = writingPath();
    if (::truncate(name.c_str(), static_cast<off_t>(appended_ - bytes)) != 0)
        return fail("truncating " + name + " failed", errno);
    appended_ -= bytes;
    reserved_ = std::min(reserved_, appended_);
    return true;
}

void removePartialOutputOnSignal() {
    struct sigaction sa {};
    sa.sa_handler = removePartialAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace flashlog
