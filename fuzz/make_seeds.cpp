// Writes the seed corpus into a directory, one file per seed:  fuzz_make_seeds <directory>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "seed_corpus.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    // An existing directory is fine, so mkdir's result is not checked; if none could be made,
    // makeSeeds aborts when it creates its first image there.
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    if (std::getenv("FL_SEEDS_VERBOSE") == nullptr) flfuzz::silenceStdout();
    for (const flfuzz::Seed &seed : flfuzz::makeSeeds(dir)) {
        const std::string path = dir + "/" + seed.name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        // A short write counts as a failure too; seeds written before it stay in the directory,
        // and the exit status is 1.
        if (f == nullptr || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) !=
                                seed.bytes.size()) {
            std::perror(path.c_str());
            return 1;
        }
        std::fclose(f);
        std::fprintf(stderr, "seed %s: %zu bytes\n", seed.name.c_str(), seed.bytes.size());
    }
    return 0;
}
