// "Comp2" streams: the whole decoder on one buffer, and the codec routines
// the container calls (identify, size, decode into a block of that size).
#include <vector>

#include "runtime/vela-core.h"
#include "skin/ffs-cmp2.h"
#include "tests/fuzz/fuzz_support.h"

// A few header bytes may declare up to COMP2_MAX_SIZE; decoding into blocks
// that large would make each run take seconds, so inputs stay below this.
static const int64_t DeclaredLimit = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t declared = 0;
    if (Comp2_GetSize(data, (int64_t)size, &declared) && declared > DeclaredLimit) return 0;
    uint8_t* output = nullptr;
    int64_t decodedSize = 0;
    if (Comp2_DecodeBuffer(data, (int64_t)size, &output, &decodedSize))
        MEMORY_FREE(output, decodedSize);
    if (declared > 0) {
        void* state = nullptr;
        Comp2_Create(&state);
        std::vector<uint8_t> block((size_t)declared + 1);
        Comp2_Decode(state, data, (int64_t)size, block.data(), declared);
        Comp2_Destroy(&state);
    }
    return 0;
}
