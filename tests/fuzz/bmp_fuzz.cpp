// BMP images: decode, then touch the pixels the bitmap says it holds.
#include "tests/fuzz/fuzz_bitmap.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (Bitmap_DecodeBMP(bitmap, data, (int64_t)size)) fuzz::touchLastPixel(bitmap);
    Bitmap_Destroy(&bitmap);
    return 0;
}
