// mkflashlog: formats a log device.
//   mkflashlog <log device node> <partition size in bytes> <physical block size in bytes>
// Exit status: 0 formatted, 1 formatting failed (the reason is printed), 255 wrong arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "flash_logger.h"

namespace {

void printUsage() {
    std::printf("Incorrect parameters\n");
    std::printf("Usage:\n");
    std::printf("<command> <log device node> <partition size in bytes> "
                "<physical block size in bytes>\n\n");
    std::printf("partition size: blockdev --getsize64 <log device node>\n");
    std::printf("physical block size: from manufacturer (use 524288 if unknown)\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        printUsage();
        return -1;
    }
    // Both sizes read as signed decimal numbers (strtoll: leading blanks and a sign accepted,
    // stops at the first non-digit, saturates on overflow). A minus sign therefore wraps to a
    // huge size, which the geometry checks then refuse or warn about.
    const auto ds = static_cast<uint64_t>(std::strtoll(argv[2], nullptr, 10));
    const auto bs = static_cast<uint32_t>(std::strtoll(argv[3], nullptr, 10));
    return formatFlashLogger(argv[1], ds, bs) == 0 ? 0 : 1;
}
