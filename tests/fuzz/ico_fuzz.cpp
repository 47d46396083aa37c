// Icon files: read every image and make the platform icon of the widest
// (the headless backend keeps its pixels in memory).
#include "platform/icon.h"
#include "skin/icon.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlatformIcon* icon = nullptr;
    if (IconFile_DecodeLargest(data, (int64_t)size, &icon)) PlatformIcon_Destroy(&icon);
    return 0;
}
