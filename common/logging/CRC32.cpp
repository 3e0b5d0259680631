// CRC-32 (IEEE 802.3): the table, the byte-at-a-time definition, the run-time choice of the
// fastest path this machine can run, and the public entry points.
#include "CRC32.h"

#include <atomic>
#include <mutex>

#include "crc32_paths.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Written only inside buildTable, which CRC32Table runs once; readers go through CRC32Table so
// that they find it filled.
uint32_t gTable[256];
int table_generated = 0;
std::once_flag gTableOnce;

// Entry 128 shows the rule: seven shifts bring 0x80 down to 1, and the eighth drops that 1 and
// leaves 0xEDB88320.
void buildTable() {
    for (uint32_t i = 0; i < 256; ++i) gTable[i] = fl::crc32::tableEntry(i);
    table_generated = 1;
}

struct Features {
    bool pclmul = false;
    bool vpclmul256 = false;
    bool vpclmul512 = false;
    bool armcrc32 = false;
    bool pmull = false;
};

#if defined(__x86_64__)
// CPUID leaf 1, ECX.
constexpr unsigned kCpuidSse41 = 1u << 19;
constexpr unsigned kCpuidPclmul = 1u << 1;
constexpr unsigned kCpuidOsxsave = 1u << 27;
constexpr unsigned kCpuidAvx = 1u << 28;
// CPUID leaf 7 sub-leaf 0, EBX and ECX.
constexpr unsigned kCpuidAvx2 = 1u << 5;
constexpr unsigned kCpuidAvx512f = 1u << 16;
constexpr unsigned kCpuidAvx512vl = 1u << 31;
constexpr unsigned kCpuidVpclmulqdq = 1u << 10;
// XCR0: the OS saves SSE (bit 1) and the upper halves of the YMM registers (2); for AVX-512 also
// the opmask registers (5) and both halves of the ZMM state (6, 7). Without them a wide
// instruction faults or loses state on a context switch, whatever CPUID says the core can do.
constexpr uint64_t kXcr0YmmState = 0x06;
// 0xE6 is bits 1, 2, 5, 6 and 7: 2 + 4 + 32 + 64 + 128 = 230.
constexpr uint64_t kXcr0Avx512State = 0xE6;

// ECX = 0 selects XCR0, returned in EDX:EAX. The instruction faults unless the OS has set OSXSAVE,
// so detectFeatures tests that bit first.
uint64_t readXcr0() {
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Each early return keeps what is already proven: a CPU without AVX still reports pclmul, with
// both wide paths left false.
Features detectFeatures() {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    f.pclmul = (c & kCpuidSse41) != 0 && (c & kCpuidPclmul) != 0;
    if (!f.pclmul || (c & kCpuidOsxsave) == 0 || (c & kCpuidAvx) == 0) return f;
    const uint64_t xcr0 = readXcr0();
    // This call overwrites a, b, c and d, so the leaf 1 bits have to be tested before it.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
    const bool vpclmulqdq = (c & kCpuidVpclmulqdq) != 0;
    // The whole mask must match, not just one bit: an XCR0 of 0x07 passes here, but masked with
    // 0xE6 it gives 0x06 and so rules out the 512-bit path.
    f.vpclmul256 = vpclmulqdq && (b & kCpuidAvx2) != 0 &&
                   (xcr0 & kXcr0YmmState) == kXcr0YmmState;
    f.vpclmul512 = vpclmulqdq && (b & kCpuidAvx512f) != 0 && (b & kCpuidAvx512vl) != 0 &&
                   (xcr0 & kXcr0Avx512State) == kXcr0Avx512State;
    return f;
}
#elif defined(__aarch64__)
// The kernel reports the CPU's optional instructions in the auxiliary vector.
Features detectFeatures() {
    Features f;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    f.armcrc32 = (hwcap & HWCAP_CRC32) != 0;
    f.pmull = (hwcap & HWCAP_PMULL) != 0;
    return f;
}
#else
Features detectFeatures() { return {}; }
#endif

// The function-local static makes detection run once, even when several threads arrive together.
const Features &features() {
    static const Features f = detectFeatures();
    return f;
}

// A null update marks a path that is not built for this architecture; its name is still available
// to pathName.
struct PathInfo {
    fl::crc32::Path path;
    const char *name;
    fl::crc32::UpdateFn update;
};

using fl::crc32::Path;
// Rows must stay in the order of the Path values: info indexes by them, and choose takes the last
// runnable row as the best.
constexpr PathInfo kPaths[] = {
    {Path::bytewise, "bytewise", fl::crc32::updateBytewise},
    {Path::slicing8, "slicing8", fl::crc32::updateSlicing8},
#if defined(__x86_64__)
    {Path::pclmul, "pclmul", fl::crc32::updatePclmul},
    {Path::vpclmul256, "vpclmul256", fl::crc32::updateVpclmul256},
    {Path::vpclmul512, "vpclmul512", fl::crc32::updateVpclmul512},
#else
    {Path::pclmul, "pclmul", nullptr},
    {Path::vpclmul256, "vpclmul256", nullptr},
    {Path::vpclmul512, "vpclmul512", nullptr},
#endif
#if defined(__aarch64__)
    {Path::armcrc32, "armcrc32", fl::crc32::updateArmCrc32},
    {Path::pmull, "pmull", fl::crc32::updatePmull},
#else
    {Path::armcrc32, "armcrc32", nullptr},
    {Path::pmull, "pmull", nullptr},
#endif
};

const PathInfo &info(Path path) { return kPaths[static_cast<int>(path)]; }

// The last runnable row wins. With pclmul but neither wide path, best moves from bytewise to
// slicing8 to pclmul. It starts at a real row, so the result is never null.
const PathInfo *choose() {
    const PathInfo *best = &kPaths[0];
    for (const PathInfo &p : kPaths)
        if (fl::crc32::canRun(p.path)) best = &p;
    return best;
}

const PathInfo *chosen() {
    static const PathInfo *const c = choose();
    return c;
}

// What calculateCRC32 runs; null until the first checksum or a forced choice.
std::atomic<const PathInfo *> gActive{nullptr};

// Threads racing through the first call store the same pointer, as chosen() is fixed. A forced
// choice made during that race could be overwritten by the late store.
const PathInfo *active() {
    const PathInfo *a = gActive.load(std::memory_order_acquire);
    if (a == nullptr) {
        a = chosen();
        gActive.store(a, std::memory_order_release);
    }
    return a;
}

}  // namespace

namespace fl::crc32 {

uint32_t updateBytewise(uint32_t crc, const unsigned char *data, size_t len) {
    const uint32_t *table = CRC32Table();
    // The register's low byte meets the data byte to pick the entry: from 0xFFFFFFFF, a zero byte
    // selects entry 255, which is xor-ed with 0x00FFFFFF.
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
    return crc;
}

const char *pathName(Path path) { return info(path).name; }

bool canRun(Path path) {
    switch (path) {
    case Path::bytewise:
    case Path::slicing8: return true;
    case Path::pclmul: return features().pclmul;
    case Path::vpclmul256: return features().vpclmul256;
    case Path::vpclmul512: return features().vpclmul512;
    case Path::armcrc32: return features().armcrc32;
    case Path::pmull: return features().pmull;
    }
    // Reached only for a value that is none of the enumerators.
    return false;
}

// Keeps the order of preference, so the last element equals chosenPath().
std::vector<Path> runnablePaths() {
    std::vector<Path> paths;
    for (Path p : kAllPaths)
        if (canRun(p)) paths.push_back(p);
    return paths;
}

Path chosenPath() { return chosen()->path; }
Path activePath() { return active()->path; }

// The canRun test also keeps a row with a null update from becoming active.
bool forcePath(Path path) {
    if (!canRun(path)) return false;
    gActive.store(&info(path), std::memory_order_release);
    return true;
}

void unforcePath() { gActive.store(chosen(), std::memory_order_release); }

uint32_t updateActive(uint32_t crc, const unsigned char *data, size_t len) {
    return active()->update(crc, data, len);
}

uint32_t update(Path path, uint32_t crc, const unsigned char *data, size_t len) {
    // For a path not built here this would call a null pointer, hence the need for a runnable
    // path.
    return info(path).update(crc, data, len);
}

}  // namespace fl::crc32

extern "C" const uint32_t *CRC32Table(void) {
    std::call_once(gTableOnce, buildTable);
    return gTable;
}

extern "C" void calculateCRC32(const char *input_buffer, uint32_t buffer_len,
                               unsigned char *CRC_buf) {
    const auto *p = reinterpret_cast<const unsigned char *>(input_buffer);
    // With no bytes the register stays 0xFFFFFFFF and its complement is 0.
    const uint32_t crc = ~fl::crc32::updateActive(0xFFFFFFFFu, p, buffer_len);
    // Shifting makes the byte order independent of the host: 0xCBF43926, the checksum of
    // "123456789", is stored as 26 39 F4 CB.
    CRC_buf[0] = static_cast<unsigned char>(crc);
    CRC_buf[1] = static_cast<unsigned char>(crc >> 8);
    CRC_buf[2] = static_cast<unsigned char>(crc >> 16);
    CRC_buf[3] = static_cast<unsigned char>(crc >> 24);
}

// Tests equality only; -1 says nothing about which value is larger.
extern "C" int compare32bit(const unsigned char *buf1, const unsigned char *buf2) {
    for (int i = 0; i < 4; ++i)
        if (buf1[i] != buf2[i]) return -1;
    return 0;
}
