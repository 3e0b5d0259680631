// Small helpers shared by the benchmarks: timing, medians, a scratch directory, fatal errors.
#ifndef FLASH_LOGGER_BENCH_SUPPORT_H
#define FLASH_LOGGER_BENCH_SUPPORT_H

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace flbench {

[[noreturn]] inline void die(const std::string &what) {
    std::perror(what.c_str());
    std::exit(2);
}

template <typename Body>
double seconds(Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A fresh directory named `prefix`-XXXXXX inside `base` (the first argument when given, else
// $TMPDIR, else the current directory); the caller removes it.
inline std::string makeScratchDir(int argc, char **argv, const std::string &prefix) {
    const char *envDir = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (envDir != nullptr && *envDir ? envDir : ".");
    std::string templ = base + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp in " + base);
    return templ;
}

}  // namespace flbench

#endif  // FLASH_LOGGER_BENCH_SUPPORT_H
