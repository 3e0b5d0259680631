// Where an export writes its payloads, and how a partial export is kept from looking complete.
//
// Staged: a regular OUTFILE (or one that does not exist yet) is written under a temporary name
// in its own directory, "<OUTFILE>.partial-<pid>", created exclusively with the mode a new
// OUTFILE would get, and renamed over OUTFILE only once every byte is written and synced. Until
// then OUTFILE keeps what it held. A failed write leaves the partial file under its temporary
// name (the caller reports what it holds); a SIGINT, SIGTERM or SIGHUP removes it, and every
// other staged file the process holds, when removePartialOutputOnSignal() was called; a SIGKILL
// leaves it, its name saying it is partial.
// Direct: created or truncated in place (a pipe, a FIFO, a character device, a block device the
// user insisted on; also what the library's path-based export does).
// Descriptor: an open descriptor such as standard output, written at its current position.
#ifndef FLASHLOG_OUTPUT_FILE_H
#define FLASHLOG_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "background_writeback.h"
#include "device_file.h"

namespace flashlog {

class OutputFile {
public:
    static OutputFile staged(const std::string &path);
    // What a caller that names only a path gets: staged where `path` is a regular file or does
    // not exist yet (and `inPlace` is false); written in place where it is a FIFO, a character
    // device or the like, which cannot be replaced by a staged copy, or where `inPlace` asks
    // for it; refused where it is a block device and `inPlace` is false (open() fails), as
    // writing one destroys what is on it.
    static OutputFile atPath(const std::string &path, bool inPlace);
    static OutputFile direct(const std::string &path);
    // `fd` stays open and owned by the caller; `name` names it in messages.
    static OutputFile descriptor(int fd, const std::string &name);

    OutputFile(OutputFile &&) noexcept;
    OutputFile &operator=(OutputFile &&) noexcept;
    ~OutputFile();

    // Creates the file to write (the temporary one when staged). False: problem() says why.
    bool open();
    // Writes `count` bytes after the previous ones; false on any failure (problem(), and
    // transferred() for the bytes of this call that were written).
    bool append(const void *buf, size_t count);
    // Staged: syncs the temporary file, renames it into place and syncs the directory, so that
    // a committed export survives a crash. The others: nothing to do.
    bool commit();

    // Called with each piece once it is written, at its offset in the file; a rewind starts the
    // offsets again at 0 (what came before is gone). For a digest taken as the file is written.
    using Appended = std::function<void(uint64_t offset, const void *bytes, size_t count)>;
    void onAppended(Appended f) { appendedHook_ = std::move(f); }

    // True when what was written can be undone: a staged file, or a direct one that is a
    // regular file. An export writes such an output while it reads the card, before the order
    // of an open log is known, and writes it again in the rare case that order differs.
    bool rewindable() const;
    // Empties the file written so far and starts again at its beginning (rewindable only).
    bool rewind();
    // Takes the last `bytes` written off the end of the file, when what was written is to end
    // before them (rewindable only; nothing may be appended after it).
    bool dropLast(uint64_t bytes);

    // The path asked for, and the one the bytes are under until commit() (the same unless
    // staged).
    const std::string &path() const { return path_; }
    const std::string &writingPath() const { return writing_.empty() ? path_ : writing_; }
    bool isStaged() const { return kind_ == Kind::Staged; }
    const std::string &problem() const { return problem_; }
    size_t transferred() const { return transferred_; }

private:
    enum class Kind { Staged, Direct, Descriptor };
    OutputFile(Kind kind, std::string path, int fd) : kind_(kind), path_(std::move(path)), fd_(fd) {}
    bool fail(const std::string &what, int error);
    bool write(const void *buf, size_t count);
    // Staged: starts the writeback of what was appended since the last time.
    void startWriteback();
    // Staged: has the blocks for the next `count` bytes allocated ahead of the writes.
    void reserveFor(size_t count);
    // Staged: gives back the blocks reserved past what was written. False: problem() says why.
    bool releaseReserve();
    // Staged, once renamed: syncs the directory that holds the new name. False: problem().
    bool syncDirectory();

    Kind kind_;
    std::string path_;
    std::string writing_;  // the temporary name while staged
    int fd_ = -1;          // Descriptor only
    std::unique_ptr<fl::DeviceFile> file_;
    // Staged: starts the writeback of file_ (after it, so that it ends first).
    std::unique_ptr<BackgroundWriteback> writeback_;
    bool writebackInline_ = false;  // no thread could be started for it
    std::string problem_;
    size_t transferred_ = 0;
    // Staged: bytes appended, and where the writeback already asked for ends.
    uint64_t appended_ = 0;
    uint64_t writebackFrom_ = 0;
    uint64_t reserved_ = 0;  // Staged: the bytes from 0 whose blocks are allocated
    bool reserveRefused_ = false;
    bool committed_ = false;
    int tracked_ = -1;  // the signal handler's slot for the staged file, -1 for none
    std::string refusal_;  // atPath() refused the path: open() fails with this
    Appended appendedHook_;
    uint64_t hooked_ = 0;  // bytes given to the hook since the file was begun
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every staged partial file being
// written (OUTFILE and an export's index), then end the process by the same signal.
void removePartialOutputOnSignal();

}  // namespace flashlog

#endif  // FLASHLOG_OUTPUT_FILE_H
