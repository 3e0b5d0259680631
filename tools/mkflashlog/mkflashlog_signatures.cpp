// Signatures of other formats on the card, found by libblkid. Formatting writes only the first 120
// bytes, so a file system superblock or a partition table elsewhere survives it, and a
// workstation may still mount the card or offer to repair it.
#include <blkid/blkid.h>

#include <memory>

#include "mkflashlog_contents.h"

namespace mkflashlog {

namespace {

struct ProbeDeleter {
    void operator()(blkid_probe pr) const { blkid_free_probe(pr); }
};

// The value `name` of the signature found last, or "".
std::string lookup(blkid_probe pr, const char *name) {
    const char *value = nullptr;
    if (blkid_probe_lookup_value(pr, name, &value, nullptr) != 0 || value == nullptr) return "";
    return value;
}

}  // namespace

std::vector<std::string> signatureWarnings(const std::string &path, int fd) {
    std::vector<std::string> warnings;
    std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe());
    blkid_probe pr = probe.get();
    // The probe reads through the descriptor mkflashlog already holds, so it sees the very node
    // that will be formatted; 0, 0: the whole of it.
    if (pr == nullptr || blkid_probe_set_device(pr, fd, 0, 0) != 0) return warnings;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE |
                                              BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_MAGIC);
    // Each call finds the next signature, superblocks first, then partition tables.
    while (blkid_do_probe(pr) == 0) {
        std::string kind;
        std::string type;
        std::string offset;
        if (type = lookup(pr, "TYPE"); !type.empty()) {
            const std::string usage = lookup(pr, "USAGE");
            kind = usage == "filesystem" || usage.empty() ? "file system" : usage;
            offset = lookup(pr, "SBMAGIC_OFFSET");
        } else if (type = lookup(pr, "PTTYPE"); !type.empty()) {
            kind = "partition table";
            offset = lookup(pr, "PTMAGIC_OFFSET");
        } else {
            continue;
        }
        warnings.push_back("warning: " + path + " holds a " + kind + " signature: " + type +
                           (offset.empty() ? "" : " (at byte " + offset + ")") +
                           ", which formatting leaves in place: a workstation may still take "
                           "the card for one");
    }
    return warnings;
}

}  // namespace mkflashlog
