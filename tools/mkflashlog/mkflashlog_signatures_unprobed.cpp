// Signatures of other formats, in a build without libblkid (a cross build): nothing is probed,
// and nothing is claimed about the card.
#include "mkflashlog_contents.h"

namespace mkflashlog {

std::vector<std::string> signatureWarnings(const std::string &, int) { return {}; }

}  // namespace mkflashlog
