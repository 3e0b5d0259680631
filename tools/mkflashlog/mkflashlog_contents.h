// What a card holds before mkflashlog formats it, told on standard error when it matters:
// formatting writes only the 120-byte housekeeping record, so it hides a log that is there and
// leaves any other signature in place.
#ifndef FL_TOOLS_MKFLASHLOG_CONTENTS_H
#define FL_TOOLS_MKFLASHLOG_CONTENTS_H

#include <optional>
#include <string>
#include <vector>

namespace mkflashlog {

// A warning when `path` holds a log with entries: a closed log with its count, or a log never
// closed whose first slot holds an entry of it. Its state and start time are named. Empty for
// an unformatted card, a freshly formatted one and a closed log of no entries.
std::optional<std::string> existingLogWarning(const std::string &path);

// One warning for every file system or partition table signature that libblkid finds on the
// node open on `fd` (ext2/3/4, FAT, exFAT, NTFS, ISO 9660, a DOS or GPT table, ...).
std::vector<std::string> signatureWarnings(const std::string &path, int fd);

}  // namespace mkflashlog

#endif  // FL_TOOLS_MKFLASHLOG_CONTENTS_H
