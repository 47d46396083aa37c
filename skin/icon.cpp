/*
 * Reads an icon file held in memory into a list of images and turns one of them into a platform
 * icon of ARGB pixels. IconFile_Load checks the header and the directory, then gives each entry's
 * bytes to readImage. readImage checks the info header and the room for the palette and both
 * planes before allocating, unpacks the planes top row first and appends the image in directory
 * order. PNG entries are skipped and any other bad entry fails the load. The pickers choose by
 * width, IconImage_MakeIcon maps palette, colours and mask to ARGB, and IconFile_DecodeLargest
 * runs that chain on a temporary IconFile.
 */
#include "skin/icon.h"

#include <cstring>

#include "skin/bitmap.h"

static const char IconFileTag[] = "icon.cpp";
static const char IconImageTag[] = "icon.cpp:image";
CLASS_HANDLE_FIRST(IconFile);
CLASS_HANDLE_FIRST(IconImage);

// Byte sizes of the file header, one directory entry and the only info header accepted.
enum {
    HeaderSize = 6,
    EntrySize = 16,
    InfoHeaderSize = 40,
};

static uint16_t le16(const uint8_t* at) {
    return (uint16_t)(at[0] | at[1] << 8);
}

static uint32_t le32(const uint8_t* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// Bytes of one unpacked colour pixel: depths 1, 4 and 8 keep one palette index per byte, 24 gives
// 3 and 32 gives 4.
static int bytesPerPixel(int depth) {
    if (depth < 16) return 1;
    if (depth > 31) return 4;
    return depth / 8;
}

int IconFile_Create(IconFile** iconFile) {
    CHECK_POINTER(iconFile);
    IconFile* created = MEMORY_NEW(IconFile);
    created->ClassHandle = IconFileTag;
    *iconFile = created;
    return 1;
}

static void destroyImage(IconImage* image) {
    // Mask points into the same block as Colour, so one free of PlanesSize bytes releases both
    // planes.
    if (image->Colour) MEMORY_FREE(image->Colour, image->PlanesSize);
    MEMORY_FREE(image, sizeof(IconImage));
}

void IconFile_Destroy(IconFile** iconFile) {
    CHECK_POINTER(iconFile);
    CHECK_HANDLE(*iconFile, IconFileTag);
    for (IconImage* image = (*iconFile)->First; image;) {
        IconImage* next = image->Next;
        destroyImage(image);
        image = next;
    }
    MEMORY_FREE(*iconFile, sizeof(IconFile));
    *iconFile = nullptr;
}

static void append(IconFile* iconFile, IconImage* image) {
    // Walking to the end keeps images in directory order, so the pickers prefer the earlier of
    // equal widths.
    IconImage** end = &iconFile->First;
    while (*end)
        end = &(*end)->Next;
    *end = image;
    iconFile->Count++;
}

// One directory entry, with 0 sides read as 256.
struct Entry {
    int number;
    int width, height;
    int colourCount;
    int64_t size, offset;
};

static Entry entryAt(const uint8_t* directory, int number) {
    // Entries follow the header at 16 bytes each: width in byte 0, height in byte 1, colour count
    // in byte 2, image size at byte 8 and its offset from the start of the buffer at byte 12.
    const uint8_t* at = directory + (int64_t)EntrySize * number;
    Entry entry;
    entry.number = number;
    entry.width = at[0] ? at[0] : 256;
    entry.height = at[1] ? at[1] : 256;
    entry.colourCount = at[2];
    entry.size = le32(at + 8);
    entry.offset = le32(at + 12);
    return entry;
}

// Unpacks one plane stored bottom-up at `depth` bits per pixel into `out`,
// top row first: one palette index per byte for depths up to 8, else the
// stored bytes of each pixel.
static void unpackPlane(const uint8_t* plane, int width, int height, int depth, uint8_t* out) {
    int64_t stride = Bitmap_StrideOf(width, depth);
    int perPixel = bytesPerPixel(depth);
    for (int y = 0; y < height; y++) {
        // Stored rows are stride bytes apart and read from the last one up, so output row 0 is the
        // top of the picture.
        const uint8_t* row = plane + stride * (height - 1 - y);
        uint8_t* to = out + (int64_t)y * width * perPixel;
        if (depth > 8) {
            memcpy(to, row, (size_t)width * perPixel);
            continue;
        }
        int perByte = 8 / depth, mask = (1 << depth) - 1;
        for (int x = 0; x < width; x++) {
            // The leftmost pixel sits in the high bits. Example at depth 4, x 3: perByte 2 and
            // shift 8 - 4 * 2 = 0, giving the low nibble of row byte 1. At depth 1, x 0 shifts by
            // 7.
            int shift = 8 - depth * (x % perByte + 1);
            to[x] = (uint8_t)((row[x / perByte] >> shift) & mask);
        }
    }
}

enum ReadResult { ReadFailed, ReadSkipped, ReadDone };

static bool isPng(const uint8_t* bytes, int64_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && memcmp(bytes, signature, 8) == 0;
}

// The header's sides, checked; the height there covers both planes.
static bool readSides(const Entry& entry, const uint8_t* header, int* width, int* height) {
    // Read as signed so a negative side fails the check instead of passing as a huge value. The
    // stored height counts the colour plane and the mask together and is halved: 64 gives 32 rows,
    // and the minimum of 2 guarantees at least one row.
    int32_t storedWidth = (int32_t)le32(header + 4), storedHeight = (int32_t)le32(header + 8);
    if (storedWidth < 1 || storedWidth > ICON_MAX_SIDE || storedHeight < 2 ||
        storedHeight > 2 * ICON_MAX_SIDE) {
        Debug_Print("Icon member %d has an invalid size [%d x %d]\n", entry.number, storedWidth,
                    storedHeight);
        return false;
    }
    *width = storedWidth;
    *height = storedHeight / 2;
    return true;
}

static bool checkFormat(const uint8_t* header, int depth) {
    // Only these depths, uncompressed, are accepted; IconImage_MakeIcon checks the same depth list
    // again.
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) {
        Debug_Print("Unsupported depth [%d]\n", depth);
        return false;
    }
    uint32_t compression = le32(header + 16);
    if (compression != 0) {
        Debug_Print("Unsupported icon compression [%d]\n", compression);
        return false;
    }
    return true;
}

static void readPalette(IconImage* image, const uint8_t* entries) {
    for (int i = 0; i < image->PaletteCount; i++) {
        // Palette entries are stored as four bytes, blue, green, red and one not read, and are
        // kept as red, green, blue.
        image->Palette[i][0] = entries[4 * i + 2];
        image->Palette[i][1] = entries[4 * i + 1];
        image->Palette[i][2] = entries[4 * i];
    }
}

// Reads the image of one directory entry from `bytes` (entry.size of them,
// all inside the buffer) into a new image.
static ReadResult readImage(const Entry& entry, const uint8_t* bytes, IconImage** read) {
    if (isPng(bytes, entry.size)) {
        Debug_Print("Icon member %d (%d x %d) is stored as PNG, skipped\n", entry.number,
                    entry.width, entry.height);
        return ReadSkipped;
    }
    if (entry.size < InfoHeaderSize) {
        Debug_Print("Icon member %d too short for its header [%I64d]\n", entry.number, entry.size);
        return ReadFailed;
    }
    uint32_t headerSize = le32(bytes);
    if (headerSize != InfoHeaderSize) {
        Debug_Print("File bitmap field appears corrupt [%d != %d]\n", headerSize, InfoHeaderSize);
        return ReadFailed;
    }
    int width, height, depth = le16(bytes + 14);
    if (!readSides(entry, bytes, &width, &height) || !checkFormat(bytes, depth)) return ReadFailed;
    // A nonzero colour count from the directory wins; otherwise depths up to 8 take 2^depth
    // entries. Example at depth 4 with count 0: 16 entries, so the colour plane starts at 40 + 64
    // = 104.
    int paletteCount = entry.colourCount ? entry.colourCount : depth <= 8 ? 1 << depth : 0;
    int64_t colourStart = InfoHeaderSize + 4 * (int64_t)paletteCount;
    int64_t maskStart = colourStart + Bitmap_StrideOf(width, depth) * height;
    int64_t end = maskStart + Bitmap_StrideOf(width, 1) * height;
    // The palette and both planes all lie before end, so checking end against the entry's size
    // before allocating keeps every later read inside the entry.
    if (end > entry.size) {
        Debug_Print("Icon member %d needs %I64d bytes, holds %I64d\n", entry.number, end,
                    entry.size);
        return ReadFailed;
    }
    IconImage* image = MEMORY_NEW(IconImage);
    image->ClassHandle = IconImageTag;
    image->Width = width;
    image->Height = height;
    image->Depth = depth;
    image->Offset = entry.offset;
    image->Size = entry.size;
    image->PaletteCount = paletteCount;
    readPalette(image, bytes + InfoHeaderSize);
    int64_t pixels = (int64_t)width * height;
    // One block holds the colour plane followed by a mask of one byte per pixel: 32 x 32 at depth
    // 32 takes 1024 * 5 = 5120 bytes, with Mask at 4096.
    image->PlanesSize = pixels * (bytesPerPixel(depth) + 1);
    image->Colour = (uint8_t*)MEMORY_ALLOC(image->PlanesSize);
    image->Mask = image->Colour + pixels * bytesPerPixel(depth);
    unpackPlane(bytes + colourStart, width, height, depth, image->Colour);
    unpackPlane(bytes + maskStart, width, height, 1, image->Mask);
    // The info header's sides are the ones kept; a directory entry that disagrees is only logged.
    if (width != entry.width || height != entry.height)
        Debug_Print("Icon member %d is %d x %d, its directory entry says %d x %d\n", entry.number,
                    width, height, entry.width, entry.height);
    *read = image;
    return ReadDone;
}

static bool readDirectory(const uint8_t* buffer, int64_t length, int* count) {
    if (length < HeaderSize) {
        Debug_Print("Icon file too short for its header [%I64d]\n", length);
        return false;
    }
    // The type at byte 2 must be 1 and the count at byte 4 must be in range; bytes 0 and 1 are not
    // read.
    int type = le16(buffer + 2);
    if (type != 1) {
        Debug_Print("File does not appear to be an icon file [%d != 1]\n", type);
        return false;
    }
    *count = le16(buffer + 4);
    if (*count < 1 || *count > ICON_MAX_IMAGES) {
        Debug_Print("Icon file lists %d images\n", *count);
        return false;
    }
    // The whole directory must fit inside the buffer before any entry is read.
    if (HeaderSize + (int64_t)EntrySize * *count > length) {
        Debug_Print("Icon directory past boundary (%d entries, %I64d bytes)\n", *count, length);
        return false;
    }
    return true;
}

int IconFile_Load(IconFile* iconFile, const uint8_t* buffer, int64_t length) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_POINTER(buffer);
    int count, added = 0;
    if (!readDirectory(buffer, length, &count)) return 0;
    for (int number = 0; number < count; number++) {
        Entry entry = entryAt(buffer + HeaderSize, number);
        // After this test offset is below length, so length - offset is positive and the size test
        // below cannot overflow.
        if (entry.offset >= length) {
            Debug_Print("Icon member past boundary (%d > %d)\n", entry.offset, length);
            return 0;
        }
        if (entry.size > length - entry.offset) {
            Debug_Print("Icon member %d runs past the end (%I64d + %I64d > %I64d)\n", number,
                        entry.offset, entry.size, length);
            return 0;
        }
        IconImage* image = nullptr;
        ReadResult result = readImage(entry, buffer + entry.offset, &image);
        // A failed entry ends the load at once, and images already appended stay in the list until
        // IconFile_Destroy. A skipped PNG entry neither fails nor counts.
        if (result == ReadFailed) return 0;
        if (result == ReadDone) {
            append(iconFile, image);
            added++;
        }
    }
    if (!added) {
        Debug_Print("Icon file holds no image it can use\n");
        return 0;
    }
    return 1;
}

int IconFile_FirstImage(IconFile* iconFile, IconImage** image) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_POINTER(image);
    *image = iconFile->First;
    return *image ? 1 : 0;
}

int IconFile_NextImage(IconFile* iconFile, IconImage** image) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_POINTER(image);
    CHECK_HANDLE(*image, IconImageTag);
    *image = (*image)->Next;
    return *image ? 1 : 0;
}

int IconImage_GetSize(IconFile* iconFile, IconImage* image, int* width, int* height, int* depth) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_HANDLE(image, IconImageTag);
    if (width) *width = image->Width;
    if (height) *height = image->Height;
    if (depth) *depth = image->Depth;
    return 1;
}

// The first image whose width beats every earlier one by `better`.
static int pickImage(IconFile* iconFile, IconImage** image, bool (*better)(int, int)) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_POINTER(image);
    *image = iconFile->First;
    // The strict comparison keeps the first of equal widths; height and depth play no part.
    // Example widths 16, 32, 32: Largest gives the first 32. An empty list skips the loop and
    // leaves null.
    for (IconImage* at = iconFile->First; at; at = at->Next)
        if (better(at->Width, (*image)->Width)) *image = at;
    return *image ? 1 : 0;
}

int IconFile_Largest(IconFile* iconFile, IconImage** image) {
    return pickImage(iconFile, image, [](int a, int b) { return a > b; });
}

int IconFile_Smallest(IconFile* iconFile, IconImage** image) {
    return pickImage(iconFile, image, [](int a, int b) { return a < b; });
}

static uint32_t argbOf(const IconImage* image, int64_t pixel) {
    if (image->Mask[pixel]) return 0; // transparent, and black beneath
    // Indexed pixels take their palette entry. Direct ones are stored blue first and are
    // reordered, and the fourth byte of a 32-bit pixel is not read. Every pixel the mask leaves
    // visible gets alpha 0xFF.
    const uint8_t* rgb;
    uint8_t stored[3];
    if (image->Depth <= 8) {
        rgb = image->Palette[image->Colour[pixel]];
    } else {
        const uint8_t* bgr = image->Colour + pixel * bytesPerPixel(image->Depth);
        stored[0] = bgr[2];
        stored[1] = bgr[1];
        stored[2] = bgr[0];
        rgb = stored;
    }
    return 0xFF000000u | (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
}

int IconImage_MakeIcon(IconFile* iconFile, IconImage* image, PlatformIcon** icon) {
    CHECK_HANDLE(iconFile, IconFileTag);
    CHECK_HANDLE(image, IconImageTag);
    CHECK_POINTER(icon);
    *icon = nullptr;
    if (image->Depth != 1 && image->Depth != 4 && image->Depth != 8 && image->Depth != 24 &&
        image->Depth != 32) {
        Debug_Print("Unsupported icon depth (%d)\n", image->Depth);
        return 0;
    }
    if (!PlatformIcon_Create(image->Width, image->Height, icon)) {
        Debug_Print("Unable to create icon (%d x %d)\n", image->Width, image->Height);
        return 0;
    }
    (*icon)->hotX = image->Width / 2;
    (*icon)->hotY = image->Height / 2;
    // Pixels go row by row from the top, the order unpackPlane left both planes in; the hot spot
    // set above is the centre.
    for (int64_t pixel = 0; pixel < (int64_t)image->Width * image->Height; pixel++)
        (*icon)->pixels[pixel] = argbOf(image, pixel);
    return 1;
}

int IconFile_DecodeLargest(const uint8_t* buffer, int64_t length, PlatformIcon** icon) {
    CHECK_POINTER(icon);
    *icon = nullptr;
    IconFile* iconFile = nullptr;
    IconFile_Create(&iconFile);
    IconImage* largest = nullptr;
    int ok = IconFile_Load(iconFile, buffer, length) && IconFile_Largest(iconFile, &largest) &&
             IconImage_MakeIcon(iconFile, largest, icon);
    // The temporary IconFile is destroyed on every path; the caller gets only the icon, which
    // stays null unless every step worked.
    IconFile_Destroy(&iconFile);
    return ok;
}
