// The seed corpus: compact forms (compact_image.h) of real images that the module itself
// formatted and recorded, in small geometries so that the seeds stay small.
#ifndef FLASH_LOGGER_FUZZ_SEED_CORPUS_H
#define FLASH_LOGGER_FUZZ_SEED_CORPUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace flfuzz {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Builds the images in `workDir` (which must exist; the images are removed again) and returns
// their compact forms. The module's operations print on standard output meanwhile.
std::vector<Seed> makeSeeds(const std::string &workDir);

}  // namespace flfuzz

#endif  // FLASH_LOGGER_FUZZ_SEED_CORPUS_H
