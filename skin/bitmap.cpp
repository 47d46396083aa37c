#include "skin/bitmap.h"

#include <algorithm>
#include <cstring>

static const char BitmapTag[] = "bitmap.cpp";
CLASS_HANDLE_FIRST(Bitmap);

static void putLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

static void putLe16(uint8_t* at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

int Bitmap_Create(Bitmap** bitmap) {
    CHECK_POINTER(bitmap);
    Bitmap* created = MEMORY_NEW(Bitmap);
    created->ClassHandle = BitmapTag;
    created->Info = (uint8_t*)MEMORY_ALLOC(BITMAP_INFO_SIZE);
    *bitmap = created;
    return 1;
}

static void freeBits(Bitmap* bitmap) {
    if (bitmap->Bits) MEMORY_FREE(bitmap->Bits, bitmap->BitsSize);
    bitmap->Bits = nullptr;
    bitmap->BitsSize = 0;
}

void Bitmap_Destroy(Bitmap** bitmap) {
    CHECK_POINTER(bitmap);
    CHECK_HANDLE(*bitmap, BitmapTag);
    freeBits(*bitmap);
    MEMORY_FREE((*bitmap)->Info, BITMAP_INFO_SIZE);
    MEMORY_FREE(*bitmap, sizeof(Bitmap));
    *bitmap = nullptr;
}

int Bitmap_Clear(Bitmap* bitmap) {
    CHECK_HANDLE(bitmap, BitmapTag);
    freeBits(bitmap);
    memset(bitmap->Info, 0, BITMAP_INFO_SIZE);
    bitmap->Width = bitmap->Height = bitmap->Stride = bitmap->BitsPerPixel = 0;
    return 1;
}

// The information header of a plain 24-bit picture of the bitmap's size.
static void writePlainHeader(Bitmap* bitmap) {
    uint8_t* header = bitmap->Info;
    putLe32(header + 0, BITMAP_HEADER_SIZE);
    putLe32(header + 4, (uint32_t)bitmap->Width);
    putLe32(header + 8, (uint32_t)bitmap->Height);
    putLe16(header + 12, 1);
    putLe16(header + 14, 24);
    putLe32(header + 16, 0);
    putLe32(header + 20, (uint32_t)bitmap->BitsSize);
    putLe32(header + 24, 2880);
    putLe32(header + 28, 2880);
    putLe32(header + 32, 0);
    putLe32(header + 36, 0);
}

int Bitmap_Resize(Bitmap* bitmap, int width, int height) {
    CHECK_HANDLE(bitmap, BitmapTag);
    if (bitmap->Bits && bitmap->Width == width && bitmap->Height == height &&
        bitmap->BitsPerPixel == 24)
        return 1;
    if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE ||
        Bitmap_StrideOf(width, 24) * height > BITMAP_MAX_BYTES) {
        Debug_Print("Bitmap size refused (%d x %d)\n", width, height);
        return 0;
    }
    Bitmap_Clear(bitmap);
    if (width == 0 || height == 0) return 1;
    String_Copy(bitmap->Name, "Generated.bmp", sizeof(bitmap->Name));
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->Stride = (int32_t)Bitmap_StrideOf(width, 24);
    bitmap->BitsPerPixel = 24;
    bitmap->BitsSize = (int64_t)bitmap->Stride * height;
    bitmap->Bits = (uint8_t*)MEMORY_ALLOC(bitmap->BitsSize);
    writePlainHeader(bitmap);
    return 1;
}

int Bitmap_Copy(const Bitmap* source, Bitmap* destination) {
    CHECK_HANDLE(source, BitmapTag);
    CHECK_HANDLE(destination, BitmapTag);
    if (source == destination) return 1;
    if (!Bitmap_Resize(destination, source->Width, source->Height)) return 0;
    Debug_Assert(source->Stride == destination->Stride &&
                     source->BitsPerPixel == destination->BitsPerPixel,
                 "Depth/Scanline mismatch %d != %d / %d != %d\n", source->Stride,
                 destination->Stride, source->BitsPerPixel, destination->BitsPerPixel);
    if (source->Bits)
        memcpy(destination->Bits, source->Bits, std::min(source->BitsSize, destination->BitsSize));
    memcpy(destination->Info, source->Info, BITMAP_INFO_SIZE);
    String_Copy(destination->Name, source->Name, sizeof(destination->Name));
    return 1;
}

uint8_t* Bitmap_PixelAt(Bitmap* bitmap, int x, int y) {
    CHECK_HANDLE(bitmap, BitmapTag);
    if (!bitmap->Bits || x < 0 || y < 0 || x >= bitmap->Width || y >= bitmap->Height)
        return nullptr;
    return bitmap->Bits + (int64_t)(bitmap->Height - 1 - y) * bitmap->Stride + 3 * x;
}

static const uint8_t* pixelOf(const Bitmap* bitmap, int x, int y) {
    return bitmap->Bits + (int64_t)(bitmap->Height - 1 - y) * bitmap->Stride + 3 * x;
}

// One target row of a stretch: each target pixel takes the source pixel its
// centre falls on.
static void stretchRow(const Bitmap* bitmap, Bitmap* target, int sourceX, int sourceY,
                       int sourceWidth, int sourceHeight, int targetX, int targetY, int targetWidth,
                       int targetHeight, int y) {
    int64_t fromY =
        sourceY + (((int64_t)y - targetY) * sourceHeight + sourceHeight / 2) / targetHeight;
    if (fromY < 0 || fromY >= bitmap->Height) return;
    int first = std::max(targetX, 0);
    int last = (int)std::min((int64_t)targetX + targetWidth, (int64_t)target->Width);
    uint8_t* out = Bitmap_PixelAt(target, first, y);
    for (int x = first; x < last; x++, out += 3) {
        int64_t fromX =
            sourceX + (((int64_t)x - targetX) * sourceWidth + sourceWidth / 2) / targetWidth;
        if (fromX < 0 || fromX >= bitmap->Width) continue;
        memcpy(out, pixelOf(bitmap, (int)fromX, (int)fromY), 3);
    }
}

static void copyRect(const Bitmap* bitmap, Bitmap* target, int sourceX, int sourceY, int width,
                     int height, int targetX, int targetY) {
    // Clip the rectangle against both pictures, moving both corners alike.
    int64_t left = std::max({(int64_t)0, -(int64_t)sourceX, -(int64_t)targetX});
    int64_t top = std::max({(int64_t)0, -(int64_t)sourceY, -(int64_t)targetY});
    int64_t right = std::min(
        {(int64_t)width, (int64_t)bitmap->Width - sourceX, (int64_t)target->Width - targetX});
    int64_t bottom = std::min(
        {(int64_t)height, (int64_t)bitmap->Height - sourceY, (int64_t)target->Height - targetY});
    if (left >= right || top >= bottom) return;
    for (int64_t y = top; y < bottom; y++)
        memcpy(Bitmap_PixelAt(target, (int)(targetX + left), (int)(targetY + y)),
               pixelOf(bitmap, (int)(sourceX + left), (int)(sourceY + y)),
               3 * (size_t)(right - left));
}

int Bitmap_Draw(const Bitmap* bitmap, Bitmap* target, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, int targetX, int targetY, int targetWidth, int targetHeight) {
    CHECK_HANDLE(bitmap, BitmapTag);
    CHECK_HANDLE(target, BitmapTag);
    if (!bitmap->Bits || !target->Bits) return 0;
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return 1;
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        copyRect(bitmap, target, sourceX, sourceY, sourceWidth, sourceHeight, targetX, targetY);
        return 1;
    }
    int first = std::max(targetY, 0);
    int last = std::min((int64_t)targetY + targetHeight, (int64_t)target->Height);
    for (int y = first; y < last; y++)
        stretchRow(bitmap, target, sourceX, sourceY, sourceWidth, sourceHeight, targetX, targetY,
                   targetWidth, targetHeight, y);
    return 1;
}

int Bitmap_GetSize(const Bitmap* bitmap, int* width, int* height, int* stride) {
    CHECK_HANDLE(bitmap, BitmapTag);
    if (width) *width = bitmap->Width;
    if (height) *height = bitmap->Height;
    if (stride) *stride = bitmap->Stride;
    return 1;
}

int Bitmap_GetBits(Bitmap* bitmap, uint8_t** bits) {
    CHECK_HANDLE(bitmap, BitmapTag);
    CHECK_POINTER(bits);
    *bits = bitmap->Bits;
    return 1;
}

int Bitmap_HasImage(const Bitmap* bitmap) {
    CHECK_HANDLE(bitmap, BitmapTag);
    return bitmap->Bits ? 1 : 0;
}
