// The checks each fuzz target runs on one input. They live in a library so that the libFuzzer
// targets and the regression test (which replays the seed corpus and every saved crash input in
// an ordinary build) run the very same code.
//
// Each function loads the input as a device image (compact_image.h), calls the operation, and
// aborts with a message on standard error when the outcome breaks what the operation promises:
// a result code outside its set, out-parameters written on a failure, data that does not match
// the image bytes, or a descriptor left open. The sanitizers catch the rest (memory outside a
// buffer, leaks, undefined behaviour).
#ifndef FLASH_LOGGER_FUZZ_HARNESS_H
#define FLASH_LOGGER_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace flfuzz {

using Target = int (*)(const uint8_t *data, size_t size);

// The module prints reports and progress on standard output: point descriptor 1 at /dev/null.
void silenceStdout();

int fuzzHousekeeping(const uint8_t *data, size_t size);  // readLogHousekeepingData + print-out
int fuzzEntry(const uint8_t *data, size_t size);         // readLogEntry, a few entry numbers
int fuzzDump(const uint8_t *data, size_t size);          // dumpLogDeviceToFile
int fuzzHistory(const uint8_t *data, size_t size);       // logReadAircraftHistory, flight hours
int fuzzBlock(const uint8_t *data, size_t size);         // the decode of an entry block in memory
#ifdef FL_FUZZ_HAVE_SCAN
int fuzzScan(const uint8_t *data, size_t size);          // the flashlog scans and export
int fuzzMap(const uint8_t *data, size_t size);           // the rescue map's reader (text input)
class MemoryDevice;
// Salvage of `dev` into `out`, which the scan target runs too.
void checkSalvage(const MemoryDevice &dev, MemoryDevice &out);
#endif

// Internal to the harness files.
[[noreturn]] void fail(const char *target, const char *what);
int nextFreeDescriptor();
uint32_t bitwiseCRC32(const uint8_t *data, size_t size);

}  // namespace flfuzz

#define FUZZ_CHECK(cond, what)                                          \
    do {                                                                \
        if (!(cond)) ::flfuzz::fail(__func__, what " (" #cond ")");     \
    } while (0)

#endif  // FLASH_LOGGER_FUZZ_HARNESS_H
