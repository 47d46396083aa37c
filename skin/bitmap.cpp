/*
 * Holds 24-bit pictures in memory as bottom-up rows of blue, green, red triples padded to a
 * stride, alongside an information block (`Info`) that holds a BMP header and palette describing
 * them. `Bitmap_Resize` is the one place pixel memory is allocated, and it rewrites the header;
 * `Copy`, `ScaleWhole` and `Draw` all size or clip against it before moving any bytes. Decoding a
 * BMP buffer runs in order: `readLayout` checks the file and information headers and gathers the
 * palette, `Resize` allocates, `keepInfo` stores the header rewritten as 24-bit, then `decodeRows`
 * or `decodeRuns` fill the pixels. Public coordinates count rows from the top, while memory counts
 * them from the bottom.
 */
#include "skin/bitmap.h"

#include <algorithm>
#include <cstring>

// Create stores this tag in `ClassHandle`, and every public entry point checks a bitmap against it
// with `CHECK_HANDLE` before touching it.
static const char BitmapTag[] = "bitmap.cpp";
CLASS_HANDLE_FIRST(Bitmap);

// BMP header fields are little-endian; for example, 2880 (0x0B40) is written as the bytes 40 0B 00
// 00.
static void putLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

static void putLe16(uint8_t* at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

// `Info` is allocated once here at full `BITMAP_INFO_SIZE`, so a header plus palette always fits;
// `Clear` and `Resize` reuse it and only `Destroy` frees it.
int Bitmap_Create(Bitmap** bitmap) {
    CHECK_POINTER(bitmap);
    Bitmap* created = MEMORY_NEW(Bitmap);
    created->ClassHandle = BitmapTag;
    created->Info = (uint8_t*)MEMORY_ALLOC(BITMAP_INFO_SIZE);
    *bitmap = created;
    return 1;
}

static void freeBits(Bitmap* bitmap) {
    // `BitsSize` is handed to `MEMORY_FREE`, so it must match the allocation; resetting both
    // fields makes a second call do nothing.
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

// The state `HasImage` reports as 0: no pixels and a zeroed header, while `Info` stays allocated
// and `Name` is kept.
int Bitmap_Clear(Bitmap* bitmap) {
    CHECK_HANDLE(bitmap, BitmapTag);
    freeBits(bitmap);
    memset(bitmap->Info, 0, BITMAP_INFO_SIZE);
    bitmap->Width = bitmap->Height = bitmap->Stride = bitmap->BitsPerPixel = 0;
    return 1;
}

// The information header of a plain 24-bit picture of the bitmap's size.
static void writePlainHeader(Bitmap* bitmap) {
    // The fields are, in order: header size, width, a positive height (so rows are bottom-up), one
    // plane, 24 bits, no compression, image byte size, both resolutions, and zero palette colours
    // used and important.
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
    // An existing 24-bit buffer of the same size is kept with its pixels, so repeated resizes cost
    // nothing.
    if (bitmap->Bits && bitmap->Width == width && bitmap->Height == height &&
        bitmap->BitsPerPixel == 24)
        return 1;
    // The limits are checked before `Clear`, so a refused size leaves the bitmap as it was.
    if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE ||
        Bitmap_StrideOf(width, 24) * height > BITMAP_MAX_BYTES) {
        Debug_Print("Bitmap size refused (%d x %d)\n", width, height);
        return 0;
    }
    // Any other resize discards the old pixels; callers must fill the new rows themselves.
    Bitmap_Clear(bitmap);
    // A zero side succeeds with an empty bitmap (`Bits` null), which is how copying an empty
    // source empties the destination.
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
    // Copying onto itself has nothing to do, so it returns before `Resize` could touch the buffer.
    if (source == destination) return 1;
    if (!Bitmap_Resize(destination, source->Width, source->Height)) return 0;
    Debug_Assert(source->Stride == destination->Stride &&
                     source->BitsPerPixel == destination->BitsPerPixel,
                 "Depth/Scanline mismatch %d != %d / %d != %d\n", source->Stride,
                 destination->Stride, source->BitsPerPixel, destination->BitsPerPixel);
    // An empty source has no bits; its header and name are still copied.
    if (source->Bits)
        memcpy(destination->Bits, source->Bits, std::min(source->BitsSize, destination->BitsSize));
    memcpy(destination->Info, source->Info, BITMAP_INFO_SIZE);
    String_Copy(destination->Name, source->Name, sizeof(destination->Name));
    return 1;
}

// Each source pixel becomes a factor × factor block; for example, a 2 × 1 picture at factor 2
// becomes 4 × 2. Scaling in place is refused because the destination is resized before the source
// is read.
int Bitmap_ScaleWhole(const Bitmap* source, int factor, Bitmap* destination) {
    CHECK_HANDLE(source, BitmapTag);
    CHECK_HANDLE(destination, BitmapTag);
    if (factor < 1 || factor > BITMAP_MAX_FACTOR || source == destination) {
        Debug_Print("Scale refused (%d)\n", factor);
        return 0;
    }
    // `Clear` returns 1, so an empty source yields an empty destination and success.
    if (!Bitmap_HasImage(source)) return Bitmap_Clear(destination);
    if (!Bitmap_Resize(destination, source->Width * factor, source->Height * factor)) return 0;
    // Rows are bottom-up in both, so source row y fills rows y * factor onwards.
    for (int y = 0; y < source->Height; y++) {
        const uint8_t* from = source->Bits + (int64_t)y * source->Stride;
        uint8_t* row = destination->Bits + (int64_t)y * factor * destination->Stride;
        for (int x = 0; x < source->Width; x++)
            for (int copy = 0; copy < factor; copy++)
                memcpy(row + 3 * ((int64_t)x * factor + copy), from + 3 * x, 3);
        // The widened row, padding included, is duplicated into the next factor−1 memory rows; at
        // factor 2, source row 3 fills memory rows 6 and 7.
        for (int copy = 1; copy < factor; copy++)
            memcpy(row + (int64_t)copy * destination->Stride, row, (size_t)destination->Stride);
    }
    return 1;
}

uint8_t* Bitmap_PixelAt(Bitmap* bitmap, int x, int y) {
    CHECK_HANDLE(bitmap, BitmapTag);
    if (!bitmap->Bits || x < 0 || y < 0 || x >= bitmap->Width || y >= bitmap->Height)
        return nullptr;
    // Flips the top-based y into bottom-up memory; with height 10, y 0 is memory row 9.
    return bitmap->Bits + (int64_t)(bitmap->Height - 1 - y) * bitmap->Stride + 3 * x;
}

// Unchecked counterpart of `PixelAt`; callers clip the coordinates first.
static const uint8_t* pixelOf(const Bitmap* bitmap, int x, int y) {
    return bitmap->Bits + (int64_t)(bitmap->Height - 1 - y) * bitmap->Stride + 3 * x;
}

// One target row of a stretch: each target pixel takes the source pixel its
// centre falls on.
static void stretchRow(const Bitmap* bitmap, Bitmap* target, int sourceX, int sourceY,
                       int sourceWidth, int sourceHeight, int targetX, int targetY, int targetWidth,
                       int targetHeight, int y) {
    // Nearest-neighbour mapping: with source height 10 and target height 20, target offset 3 gives
    // (3·10+5)/20 = 1, so source row `sourceY`+1.
    int64_t fromY =
        sourceY + (((int64_t)y - targetY) * sourceHeight + sourceHeight / 2) / targetHeight;
    // A source row outside the picture leaves this target row untouched.
    if (fromY < 0 || fromY >= bitmap->Height) return;
    int first = std::max(targetX, 0);
    int last = (int)std::min((int64_t)targetX + targetWidth, (int64_t)target->Width);
    // `first` < `last` implies a column inside the target, so `PixelAt` returns a pointer whenever
    // the loop runs.
    uint8_t* out = Bitmap_PixelAt(target, first, y);
    for (int x = first; x < last; x++, out += 3) {
        int64_t fromX =
            sourceX + (((int64_t)x - targetX) * sourceWidth + sourceWidth / 2) / targetWidth;
        // Columns that map outside the source keep their old target pixels.
        if (fromX < 0 || fromX >= bitmap->Width) continue;
        memcpy(out, pixelOf(bitmap, (int)fromX, (int)fromY), 3);
    }
}

// Pixels within a row are contiguous, so after clipping each row is a single `memcpy`.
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

// Coordinates count from the top. It fails only when either bitmap has no pixels; an empty
// rectangle succeeds without drawing, equal sizes copy directly, and other sizes stretch row by
// row.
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
    // Target rows are clipped here so that `stretchRow` only ever receives a y inside the target.
    int first = std::max(targetY, 0);
    int last = std::min((int64_t)targetY + targetHeight, (int64_t)target->Height);
    for (int y = first; y < last; y++)
        stretchRow(bitmap, target, sourceX, sourceY, sourceWidth, sourceHeight, targetX, targetY,
                   targetWidth, targetHeight, y);
    return 1;
}

int Bitmap_GetSize(const Bitmap* bitmap, int* width, int* height, int* stride) {
    CHECK_HANDLE(bitmap, BitmapTag);
    // Null outputs are skipped, so callers can ask for only the fields they need.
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

// ---- Bitmap files ----------------------------------------------------------

static uint32_t getLe32(const uint8_t* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static uint16_t getLe16(const uint8_t* at) {
    return (uint16_t)(at[0] | at[1] << 8);
}

// The file header is 14 bytes; the compression codes are those the BMP format defines for plain
// and run-length data.
enum { BMP_FILE_HEADER = 14, BMP_NO_COMPRESSION = 0, BMP_RLE8 = 1, BMP_RLE4 = 2 };

// What the information header says, checked, plus the palette as blue, green,
// red triples. Entries the file does not hold stay black, so any index reads
// inside the table.
struct BmpLayout {
    int32_t Width, Height; // height > 0 even for top-down files
    bool TopDown;
    int BitsPerPixel, Compression;
    uint8_t Palette[256][3];
    // `PixelsLength` runs to the end of the buffer, so it may exceed what the rows need.
    const uint8_t* Pixels; // the pixel data and its bytes up to the end of the buffer
    int64_t PixelsLength;
};

// Run-length coding is accepted only at its own depth; uncompressed data only at 1, 4, 8 or 24
// bits, so 16- and 32-bit files are refused.
static bool depthAndCompressionFit(int bitsPerPixel, int compression) {
    if (compression == BMP_RLE8) return bitsPerPixel == 8;
    if (compression == BMP_RLE4) return bitsPerPixel == 4;
    return compression == BMP_NO_COMPRESSION &&
           (bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 24);
}

// Reads the palette that follows the header's own size, bounded by both the
// declared count and the bytes the info block holds.
static void readPalette(const uint8_t* info, int64_t infoLength, BmpLayout* layout) {
    memset(layout->Palette, 0, sizeof(layout->Palette));
    if (layout->BitsPerPixel > 8) return;
    uint32_t headerSize = getLe32(info);
    int64_t declared = getLe32(info + 32);
    // A count of 0, or one beyond what the depth can index, means the full table; 8 bits declaring
    // 0 reads 256 entries.
    if (declared == 0 || declared > (1 << layout->BitsPerPixel))
        declared = 1 << layout->BitsPerPixel;
    // Each entry takes 4 bytes with its fourth byte skipped; 64 bytes after the header hold 16
    // entries. `readLayout` guarantees `headerSize` ≤ `infoLength`, so this is never negative.
    int64_t held = (infoLength - headerSize) / 4;
    const uint8_t* entry = info + headerSize;
    for (int64_t i = 0; i < std::min(declared, held); i++, entry += 4)
        memcpy(layout->Palette[i], entry, 3);
}

// The file header and the information header; 0 with a logged reason.
static int readLayout(const uint8_t* buffer, int64_t length, BmpLayout* layout) {
    // Length is checked before the magic bytes and the pixel offset at bytes 10 to 13 are read.
    if (length < BMP_FILE_HEADER || buffer[0] != 'B' || buffer[1] != 'M') {
        Debug_Print("Invalid header for buffer\n");
        return 0;
    }
    int64_t pixelOffset = getLe32(buffer + 10);
    // The information block runs from byte 14 up to the pixel data, so its length covers the
    // header and the palette.
    int64_t infoLength = pixelOffset - BMP_FILE_HEADER;
    if (pixelOffset > length) {
        Debug_Print("Bitmap pixel offset is out of bounds (%I64d of %I64d bytes)\n", pixelOffset,
                    length);
        return 0;
    }
    // This bound also keeps `keepInfo`'s copy inside `Info`.
    if (infoLength < BITMAP_HEADER_SIZE || infoLength > BITMAP_INFO_SIZE) {
        Debug_Print("Bitmap header and palette size is invalid (%I64d bytes)\n", infoLength);
        return 0;
    }
    const uint8_t* info = buffer + BMP_FILE_HEADER;
    uint32_t headerSize = getLe32(info);
    // The header must fit inside the block so that the palette starts within it.
    if (headerSize < BITMAP_HEADER_SIZE || headerSize > infoLength) {
        Debug_Print("Bitmap information header size is invalid (%u)\n", headerSize);
        return 0;
    }
    // Both sides are signed 32-bit values; a negative height marks a file whose rows run top-down.
    int64_t width = (int32_t)getLe32(info + 4);
    int64_t height = (int32_t)getLe32(info + 8);
    int planes = getLe16(info + 12);
    layout->BitsPerPixel = getLe16(info + 14);
    layout->Compression = (int)getLe32(info + 16);
    if (width <= 0 || height == 0 || planes != 1) {
        Debug_Print("Bitmap size or planes are invalid (%I64d x %I64d, %d planes)\n", width, height,
                    planes);
        return 0;
    }
    if (!depthAndCompressionFit(layout->BitsPerPixel, layout->Compression)) {
        Debug_Print("Bitmap depth or compression is not supported (%d bits, compression %d)\n",
                    layout->BitsPerPixel, layout->Compression);
        return 0;
    }
    layout->TopDown = height < 0;
    // Run-length rows always count from the bottom.
    if (layout->TopDown && layout->Compression != BMP_NO_COMPRESSION) {
        Debug_Print("Bitmap top-down rows cannot be run-length coded\n");
        return 0;
    }
    // Height is 64-bit here, so negating the most negative 32-bit value cannot overflow.
    if (height < 0) height = -height;
    if (width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
        Debug_Print("Bitmap size refused (%I64d x %I64d)\n", width, height);
        return 0;
    }
    layout->Width = (int32_t)width;
    layout->Height = (int32_t)height;
    readPalette(info, infoLength, layout);
    layout->Pixels = buffer + pixelOffset;
    layout->PixelsLength = length - pixelOffset;
    return 1;
}

// Keeps the file's header and palette, rewritten to describe the 24-bit image.
static void keepInfo(Bitmap* bitmap, const uint8_t* buffer) {
    // Must run after `Resize`, because it writes the new `Height` and `BitsSize`. `readLayout`
    // already kept `infoLength` within `BITMAP_INFO_SIZE`.
    int64_t infoLength = getLe32(buffer + 10) - BMP_FILE_HEADER;
    memset(bitmap->Info, 0, BITMAP_INFO_SIZE);
    memcpy(bitmap->Info, buffer + BMP_FILE_HEADER, (size_t)infoLength);
    // The rewritten header describes the memory layout: positive height, 24 bits, uncompressed, no
    // palette colours. Width, resolution and the file's header size are kept.
    putLe32(bitmap->Info + 8, (uint32_t)bitmap->Height);
    putLe16(bitmap->Info + 14, 24);
    putLe32(bitmap->Info + 16, BMP_NO_COMPRESSION);
    putLe32(bitmap->Info + 20, (uint32_t)bitmap->BitsSize);
    putLe32(bitmap->Info + 32, 0);
    putLe32(bitmap->Info + 36, 0);
    String_Copy(bitmap->Name, "Buffer", sizeof(bitmap->Name));
}

// The destination of file row `row` (the first row in the file is the bottom
// of the picture unless the file is top-down).
static uint8_t* rowFor(Bitmap* bitmap, const BmpLayout& layout, int row) {
    // In a top-down file of height 4, file row 0 lands in memory row 3.
    int memoryRow = layout.TopDown ? layout.Height - 1 - row : row;
    return bitmap->Bits + (int64_t)memoryRow * bitmap->Stride;
}

// Uncompressed rows at any supported depth; the data must hold every row.
static int decodeRows(Bitmap* bitmap, const BmpLayout& layout) {
    // The source stride is computed at the file's depth; every row must be present, or nothing is
    // decoded.
    int64_t sourceStride = Bitmap_StrideOf(layout.Width, layout.BitsPerPixel);
    if (sourceStride * layout.Height > layout.PixelsLength) {
        Debug_Print("Bitmap pixel data is short (%I64d < %I64d bytes)\n", layout.PixelsLength,
                    (sourceStride * layout.Height));
        return 0;
    }
    const int depth = layout.BitsPerPixel;
    // At 4 bits, `perByte` is 2 and `mask` is 15. At 24 bits `perByte` is 0, but those rows
    // `continue` before any division.
    const int perByte = 8 / std::max(depth, 1);
    const int mask = (1 << std::min(depth, 8)) - 1;
    for (int row = 0; row < layout.Height; row++) {
        const uint8_t* source = layout.Pixels + sourceStride * row;
        uint8_t* out = rowFor(bitmap, layout, row);
        if (depth == 24) {
            memcpy(out, source, 3 * (size_t)layout.Width);
            continue;
        }
        for (int x = 0; x < layout.Width; x++, out += 3) {
            // Pixels sit most significant bits first within each byte.
            int shift = depth * (perByte - 1 - x % perByte);
            int index = (source[x / perByte] >> shift) & mask;
            // `index` never exceeds `mask` (at most 255), so it always reads inside the palette.
            memcpy(out, layout.Palette[index], 3);
        }
    }
    return 1;
}

// Run-length decoding state: pixels outside the picture are dropped.
struct RunWriter {
    Bitmap* Target;
    const BmpLayout* Layout;
    int64_t X, Y;
    // Y counts bottom-up, like memory. X advances even for dropped pixels so later pixels stay
    // aligned.
    void put(int index) {
        if (X >= 0 && X < Layout->Width && Y >= 0 && Y < Layout->Height)
            memcpy(Target->Bits + Y * Target->Stride + 3 * X, Layout->Palette[index], 3);
        X++;
    }
};

// RLE8 and RLE4: (count, value) pairs and escapes; the data may end anywhere.
static int decodeRuns(Bitmap* bitmap, const BmpLayout& layout) {
    // RLE4 packs two indexes per byte, high nibble first.
    const bool halves = layout.Compression == BMP_RLE4;
    const uint8_t* data = layout.Pixels;
    const int64_t length = layout.PixelsLength;
    RunWriter writer{bitmap, &layout, 0, 0};
    int64_t at = 0;
    // Decoding stops when fewer than two bytes remain; no end marker is required.
    while (at + 2 <= length) {
        int count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; i++)
                writer.put(halves ? (i % 2 ? value & 15 : value >> 4) : value);
        } else if (value == 0) {
            // Escape 0 ends the line, escape 1 ends the picture, and escape 2 moves right and up
            // by the next two bytes.
            writer.X = 0;
            writer.Y++;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (at + 2 > length) break;
            writer.X += data[at];
            writer.Y += data[at + 1];
            at += 2;
        } else {
            // An absolute run, padded to an even number of bytes.
            int64_t bytes = halves ? (value + 1) / 2 : value;
            // The reads stop at the end of the buffer even when the run claims more pixels.
            for (int i = 0; i < value && at + (halves ? i / 2 : i) < length; i++) {
                int byte = data[at + (halves ? i / 2 : i)];
                writer.put(halves ? (i % 2 ? byte & 15 : byte >> 4) : byte);
            }
            at += bytes + (bytes & 1);
        }
    }
    // Truncated or early-ending data still succeeds; pixels never written keep whatever `Resize`
    // left in them.
    return 1;
}

int Bitmap_DecodeBMP(Bitmap* bitmap, const uint8_t* buffer, int64_t length) {
    CHECK_HANDLE(bitmap, BitmapTag);
    // A zero length may come with a null buffer; `readLayout` then refuses it because it is
    // shorter than 14 bytes.
    if (length > 0) CHECK_POINTER(buffer);
    // The bitmap is cleared first, so when the layout is refused the bitmap is left empty.
    Bitmap_Clear(bitmap);
    BmpLayout layout;
    if (!readLayout(buffer, length, &layout)) return 0;
    if (!Bitmap_Resize(bitmap, layout.Width, layout.Height)) return 0;
    keepInfo(bitmap, buffer);
    if (layout.Compression == BMP_NO_COMPRESSION) return decodeRows(bitmap, layout);
    return decodeRuns(bitmap, layout);
}
