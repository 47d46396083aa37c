// The one in-memory image of the skin engine: 24 bits per pixel, rows stored
// bottom-up (the first row in memory is the bottom of the picture), each pixel
// blue, green, red, each row padded to a multiple of 4 bytes. Windows, controls
// and alpha masks (a bitmap whose first byte per pixel is the opacity) all
// share this layout, so pixels move between them with plain row copies.
//
// The info block keeps the bitmap file's information header and palette as
// they were read (a 40-byte header, then four-byte blue, green, red, reserved
// entries); after a decode or resize the header describes the 24-bit image.
//
// Sizes are bounded: at most BITMAP_MAX_SIDE pixels a side and
// BITMAP_MAX_BYTES bytes of pixels, so a hostile file cannot ask for more.
#pragma once
#include <cstdint>

#include "runtime/vela-core.h"

enum {
    BITMAP_INFO_SIZE = 1068, // information header and palette
    BITMAP_HEADER_SIZE = 40, // the information header alone
    BITMAP_NAME_SIZE = 241,  // up to 240 characters
    BITMAP_MAX_SIDE = 16384, // pixels a side
    BITMAP_MAX_FACTOR = 4,   // for whole-pixel scaling
};
const int64_t BITMAP_MAX_BYTES = 256ll << 20; // bytes of pixel rows

struct Bitmap {
    const char* ClassHandle;
    char Name[BITMAP_NAME_SIZE]; // "Buffer" after a decode, "Generated.bmp" after a resize
    uint8_t* Info;               // BITMAP_INFO_SIZE bytes
    uint8_t* Bits;               // the pixel rows, bottom-up
    int64_t BitsSize;            // Stride * Height
    int32_t Width, Height;
    int32_t Stride;       // bytes per row, a multiple of 4
    int32_t BitsPerPixel; // 24 with an image, 0 when empty
};

// Create and delete
int Bitmap_Create(Bitmap** bitmap);
void Bitmap_Destroy(Bitmap** bitmap);

// Operate
// Frees the pixels and zeroes the info block and every size.
int Bitmap_Clear(Bitmap* bitmap);
// Makes a 24-bit image of that size (contents undefined); 0 x 0 leaves the
// bitmap empty. 0 for a negative size or one past the bounds (logged).
int Bitmap_Resize(Bitmap* bitmap, int width, int height);
// The destination becomes a copy of the source, info block included.
int Bitmap_Copy(const Bitmap* source, Bitmap* destination);
// Puts a rectangle of the bitmap into a rectangle of the target (the back
// buffer of a window, or any other bitmap): a plain copy when both rectangles
// have the same size, else a nearest-pixel stretch. Coordinates count from
// the top left of each picture; whatever falls outside either is left out.
int Bitmap_Draw(const Bitmap* bitmap, Bitmap* target, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, int targetX, int targetY, int targetWidth, int targetHeight);
// The destination becomes the source with every pixel made a factor x factor
// block (1 to BITMAP_MAX_FACTOR): pictures for a high-density screen stay
// sharp-edged. 0 past the size bounds or for another factor (logged).
int Bitmap_ScaleWhole(const Bitmap* source, int factor, Bitmap* destination);
// Decodes a bitmap file held in memory: 1, 4, 8 and 24 bits per pixel,
// RLE4 and RLE8, rows bottom-up or (uncompressed) top-down. A header longer
// than 40 bytes is kept; its palette follows the header's own size. Every
// read stays inside the buffer: the header and palette must lie before the
// pixels and fit the info block, uncompressed rows must all be there (runs
// stop where the data ends), palette indexes past the palette read as black,
// and run pixels outside the picture are dropped. 16 and 32 bits, other
// compressions, planes other than 1 and sizes past the bounds are refused.
// 0 with one logged reason when the file is not one it reads.
int Bitmap_DecodeBMP(Bitmap* bitmap, const uint8_t* buffer, int64_t length);

// Query
int Bitmap_GetSize(const Bitmap* bitmap, int* width, int* height, int* stride);
int Bitmap_GetBits(Bitmap* bitmap, uint8_t** bits);
int Bitmap_HasImage(const Bitmap* bitmap);
// The first byte of the pixel at (x, y) counted from the top left; null
// outside the picture.
uint8_t* Bitmap_PixelAt(Bitmap* bitmap, int x, int y);

// The stride of a row of `width` pixels at `bitsPerPixel`: whole 32-bit words.
inline int64_t Bitmap_StrideOf(int64_t width, int bitsPerPixel) {
    return ((bitsPerPixel * width + 31) / 8) & ~(int64_t)3;
}
