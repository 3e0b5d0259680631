// Keeping the module's console output out of a tool's own output, and out of the read-out
// library's silence.
//
// The module reports every failure, and prints progress lines, on standard output. While a guard
// lives, those reports go to it through the module's public report sink (setFlashLoggerOutput,
// in flash_logger.h) instead:
// dropped (Discard), kept to be shown afterwards when an operation failed (Keep), or shown at once
// on a stream of the tool's choosing (Show). No descriptor is touched. The module's standard
// error still reaches standard error. Guards nest; the destructor hands the sink back to the
// enclosing guard, or to the module's default.
//
// Keep and Show can let through only the module's errors (Lines::Errors): its error and warning
// reports, each with the line of figures the module prints right after one ("affected logentry
// nr ..."); its information ("[readLogEntry] allocated CRC memory") and progress lines ("bytes
// written 500") are dropped. Every report reaches the sink as one piece (the sink's
// contract for texts under 1024 bytes, which all of the module's own are), so each piece is told
// by how it begins.
#ifndef FLASHLOG_MODULE_OUTPUT_H
#define FLASHLOG_MODULE_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace flashlog {

class ModuleOutputGuard {
public:
    enum class Mode { Discard, Keep, Show };
    enum class Lines { All, Errors };
    explicit ModuleOutputGuard(Mode mode = Mode::Discard, Lines lines = Lines::All,
                               std::FILE *shownOn = stdout);
    ~ModuleOutputGuard();
    ModuleOutputGuard(const ModuleOutputGuard &) = delete;
    ModuleOutputGuard &operator=(const ModuleOutputGuard &) = delete;

    // Hands the sink back now; in Keep mode returns what the module printed meanwhile.
    std::string finish();

    // The sink's entry: one report of the module, `stream` 1 or 2.
    void take(int stream, const char *text, size_t length);

private:
    bool passes(const char *text, size_t length);

    Mode mode_;
    Lines lines_;
    std::FILE *shownOn_;
    bool active_ = false;
    // Lines::Errors: the previous piece was an error or warning report; the pieces still to come
    // of one too long for a single piece.
    bool afterReport_ = false;
    int longReportPieces_ = 0;
    ModuleOutputGuard *outer_ = nullptr;
    std::string text_;
};

}  // namespace flashlog

#endif  // FLASHLOG_MODULE_OUTPUT_H
