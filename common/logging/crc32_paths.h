// Internal: the ways this module can compute the CRC-32, and the run-time choice among them.
//
// Every path works on the raw CRC register, as the byte-at-a-time definition does: the caller
// starts it at 0xFFFFFFFF and complements it at the end (calculateCRC32 does both). A path
// continues from whatever register it is given, so paths can hand work to one another (a short
// buffer goes from the 512-bit fold to the 128-bit one, slicing-by-8's tail to the table loop)
// and a buffer may be checksummed in pieces (updateActive).
#ifndef FLASH_LOGGER_CRC32_PATHS_H
#define FLASH_LOGGER_CRC32_PATHS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fl::crc32 {

// Reflected IEEE 802.3 polynomial: bit i holds the coefficient of x^(31-i), x^32 implied.
inline constexpr uint32_t kPolynomial = 0xEDB88320u;

// Entry i of the 256-entry table: i shifted right eight times, each shift followed by an
// exclusive-or with the polynomial when the bit shifted out was 1.
constexpr uint32_t tableEntry(uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    return c;
}

using UpdateFn = uint32_t (*)(uint32_t crc, const unsigned char *data, size_t len);

// In order of preference: a later path is faster where it can run.
enum class Path : int {
    bytewise = 0,  // the table, one byte at a time: the definition and the reference
    slicing8,      // eight tables, eight bytes a step: every host
    pclmul,        // 4 x 128-bit carry-less-multiply fold: x86-64 with SSE4.1 and PCLMULQDQ
    vpclmul256,    // 4 x 256-bit fold: x86-64 with AVX2, VPCLMULQDQ and the OS saving YMM
    vpclmul512,    // 4 x 512-bit fold: x86-64 with AVX-512F/VL, VPCLMULQDQ and the OS saving ZMM
    armcrc32,      // the ARMv8 CRC32 instructions, eight bytes each: AArch64 with HWCAP_CRC32
    pmull,         // 4 x 128-bit fold by PMULL: AArch64 with HWCAP_PMULL
};
inline constexpr Path kAllPaths[] = {Path::bytewise,   Path::slicing8,   Path::pclmul,
                                     Path::vpclmul256, Path::vpclmul512, Path::armcrc32,
                                     Path::pmull};

uint32_t updateBytewise(uint32_t crc, const unsigned char *data, size_t len);
uint32_t updateSlicing8(uint32_t crc, const unsigned char *data, size_t len);
// Only to be called where canRun says the path runs.
#if defined(__x86_64__)
uint32_t updatePclmul(uint32_t crc, const unsigned char *data, size_t len);
uint32_t updateVpclmul256(uint32_t crc, const unsigned char *data, size_t len);
uint32_t updateVpclmul512(uint32_t crc, const unsigned char *data, size_t len);
#endif
#if defined(__aarch64__)
uint32_t updateArmCrc32(uint32_t crc, const unsigned char *data, size_t len);
uint32_t updatePmull(uint32_t crc, const unsigned char *data, size_t len);
#endif

// "bytewise", "slicing8", "pclmul", "vpclmul256", "vpclmul512", "armcrc32", "pmull".
const char *pathName(Path path);
// Whether this CPU and OS can run the path (detected once).
bool canRun(Path path);
std::vector<Path> runnablePaths();
// The path the dispatcher chose for this machine: the most preferred runnable one.
Path chosenPath();
// The path calculateCRC32 uses now: the chosen one unless another is forced.
Path activePath();
// Makes calculateCRC32 use `path` (for tests and benchmarks); false, and nothing changed, when
// the path cannot run here. Not to be called while other threads checksum.
bool forcePath(Path path);
// Back to the chosen path.
void unforcePath();
// Continues the register over `len` bytes with the path calculateCRC32 uses now (for a checksum
// of bytes that lie in several buffers).
uint32_t updateActive(uint32_t crc, const unsigned char *data, size_t len);
// Runs one path directly; the path must be runnable.
uint32_t update(Path path, uint32_t crc, const unsigned char *data, size_t len);

}  // namespace fl::crc32

#endif  // FLASH_LOGGER_CRC32_PATHS_H
