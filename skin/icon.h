// Icon files: read the images of a Windows icon file held in memory, and turn
// one into a platform icon for the window and the tray.
//
// An icon file is a 6-byte header, a directory of 16-byte entries and, per
// entry, an image: a 40-byte bitmap information header (its height counts
// the colour and the mask plane together), a palette for depths up to 8, the
// colour plane and a 1-bit mask plane (1 = transparent), both stored
// bottom-up with rows padded to 4 bytes. Each image is unpacked into a colour
// plane of one palette index or one pixel per entry and a mask plane of one
// byte per pixel, both top row first.
//
// Everything is checked against the buffer and the image's own declared
// size before it is read: an image's planes are sized from the header it
// actually holds, the directory is bounded (ICON_MAX_IMAGES), and a width or
// height of 0 in the directory stands for 256. Images stored as PNG are
// skipped with a logged line; the others stay usable.
#pragma once
#include <cstdint>

#include "platform/icon.h"
#include "runtime/vela-core.h"

enum {
    ICON_MAX_IMAGES = 256, // directory entries in one file
    ICON_MAX_SIDE = 256,   // pixels a side
};

struct IconImage {
    const char* ClassHandle;
    int Width, Height; // from the image's own header
    int Depth;         // bits per pixel: 1, 4, 8, 24 or 32
    int64_t Offset, Size;
    int PaletteCount;
    uint8_t Palette[256][3]; // red, green, blue
    uint8_t* Colour;         // Width * Height entries of BytesPerPixel bytes, top row first
    uint8_t* Mask;           // Width * Height bytes, 1 where transparent, top row first
    int64_t PlanesSize;      // both planes, one allocation starting at Colour
    IconImage* Next;
};

struct IconFile {
    const char* ClassHandle;
    IconImage* First;
    int Count;
};

// Create and delete
int IconFile_Create(IconFile** iconFile);
void IconFile_Destroy(IconFile** iconFile);

// Operate
// Reads an icon file held in memory and appends its images; 0 with a logged
// reason when the file is not one it reads or holds no usable image.
int IconFile_Load(IconFile* iconFile, const uint8_t* buffer, int64_t length);
// Builds a platform icon from an image: transparent where the mask says so,
// elsewhere the palette entry or the pixel's own colour (a fourth byte of
// 32-bit pixels is not used). The caller destroys the icon.
int IconImage_MakeIcon(IconFile* iconFile, IconImage* image, PlatformIcon** icon);
// Reads an icon file from a buffer and makes the platform icon of its widest
// image: the whole path from outside bytes to an icon, in one call.
int IconFile_DecodeLargest(const uint8_t* buffer, int64_t length, PlatformIcon** icon);

// Query
// Walk the images in file order; 0 at the end. NextImage moves *image on.
int IconFile_FirstImage(IconFile* iconFile, IconImage** image);
int IconFile_NextImage(IconFile* iconFile, IconImage** image);
int IconImage_GetSize(IconFile* iconFile, IconImage* image, int* width, int* height, int* depth);
// The widest image (the first of equal widths), for the big and the tray
// icon; the narrowest, for the small icon. 0 when the file has no image.
int IconFile_Largest(IconFile* iconFile, IconImage** image);
int IconFile_Smallest(IconFile* iconFile, IconImage** image);
