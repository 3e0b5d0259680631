// libFuzzer's entry points for one target; FL_FUZZ_TARGET names its harness function.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    flfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return flfuzz::FL_FUZZ_TARGET(data, size);
}
