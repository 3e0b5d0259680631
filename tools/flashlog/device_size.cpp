/*
 * Forwards size and same-file questions to functions in namespace fl; deviceSize() dereferences
 * both pointers unchecked, so neither may be null.
 */
#include "device_size.h"

#include "device_file.h"

namespace flashlog {

bool deviceSize(const std::string &path, uint64_t *size, int *error) {
    return fl::measureFile(path.c_str(), *size, *error);
}

bool sameFile(const std::string &a, const std::string &b) {
    return fl::isSameFile(a.c_str(), b.c_str());
}

bool sameFile(const struct stat &sa, const struct stat &sb) { return fl::isSameFile(sa, sb); }

}  // namespace flashlog
