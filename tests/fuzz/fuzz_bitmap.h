// What the image targets share: a decoded bitmap's last byte is read, so a
// bitmap that claims more rows than it holds shows under the sanitizers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "skin/bitmap.h"

namespace fuzz {

inline void touchLastPixel(Bitmap* bitmap) {
    int width = 0, height = 0, stride = 0;
    uint8_t* bits = nullptr;
    Bitmap_GetSize(bitmap, &width, &height, &stride);
    if (Bitmap_GetBits(bitmap, &bits) && bits && height > 0) {
        volatile uint8_t last = bits[(size_t)stride * (size_t)height - 1];
        (void)last;
    }
}

} // namespace fuzz
