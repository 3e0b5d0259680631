#include "scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace flashlog {

std::string temporaryDirectory() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::unique_ptr<fl::DeviceFile> openScratchFile(const std::string &dir) {
    auto f = std::make_unique<fl::DeviceFile>(
        fl::DeviceFile::open(dir.c_str(), O_RDWR | O_TMPFILE, 0600));
    if (f->isOpen()) return f;
    // No O_TMPFILE there (an older kernel, a file system without it): a name of this process,
    // made exclusively, and removed at once.
    static std::atomic<unsigned> made{0};
    const std::string name = dir + "/.flashlog-scratch-" + std::to_string(::getpid()) + "-" +
                             std::to_string(made++);
    f = std::make_unique<fl::DeviceFile>(
        fl::DeviceFile::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (f->isOpen()) ::unlink(name.c_str());
    return f;
}

}  // namespace flashlog
