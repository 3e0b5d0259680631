#include "device_size.h"

#include <climits>
#include <cstdlib>

#include "device_file.h"

namespace flashlog {

namespace {

// `path` with its directory resolved (symbolic links, "." and ".." taken out) and its last
// component joined as it is; the path as given when its directory cannot be resolved (a write
// there fails anyway). A last component "." or ".." is resolved with the rest.
std::string resolvedPath(const std::string &path) {
    std::string dir = ".";
    std::string last = path;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        last = path.substr(slash + 1);
    }
    if (last.empty() || last == "." || last == "..") {
        dir = path;
        last.clear();
    }
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) return path;
    const std::string base = resolved;
    if (last.empty()) return base;
    return base + (base == "/" ? "" : "/") + last;
}

}  // namespace

bool deviceSize(const std::string &path, uint64_t *size, int *error) {
    return fl::measureFile(path.c_str(), *size, *error);
}

bool sameFile(const std::string &a, const std::string &b) {
    return fl::isSameFile(a.c_str(), b.c_str()) || resolvedPath(a) == resolvedPath(b);
}

bool sameFile(const struct stat &sa, const struct stat &sb) { return fl::isSameFile(sa, sb); }

}  // namespace flashlog
