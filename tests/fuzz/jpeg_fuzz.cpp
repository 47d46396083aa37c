// JPEG images: decode straight into a bitmap and touch its last byte.
#include "skin/bitmap.h"
#include "skin/jpeg.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (Jpeg_DecodeToBitmap(bitmap, data, (int64_t)size)) {
        int width = 0, height = 0, stride = 0;
        uint8_t* bits = nullptr;
        Bitmap_GetSize(bitmap, &width, &height, &stride);
        if (Bitmap_GetBits(bitmap, &bits) && bits && height > 0) {
            // A height of 0 would make stride * height - 1 wrap to the largest size_t, hence the
            // check; otherwise this is the final byte a bitmap of that stride and height must own.
            volatile uint8_t last = bits[(size_t)stride * (size_t)height - 1];
            (void)last;
        }
    }
    Bitmap_Destroy(&bitmap);
    return 0;
}
