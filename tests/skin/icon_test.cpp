/*
 * Tests reading of icon files: hand-built byte images cover each layout rule and each way a file
 * can be damaged, and files made by ImageMagick check the decoded pixels against what ImageMagick
 * reads from the same file. A hand-built file is a 6-byte header and one 16-byte directory entry
 * per image, followed by each image's 40-byte header, palette, colour plane and 1-bit mask. Each
 * test loads bytes into an IconFile, walks its images with First/Next, and turns one image into a
 * PlatformIcon whose pixels are read back as 0xAARRGGBB. Damaged files must fail with exactly one
 * log line and leave the IconFile able to load a good file afterwards.
 */
#include "skin/icon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// ---- Hand-built icon files ----

struct HandImage {
    int width, height, depth;
    // Written as-is to the directory entry's colour-count byte, not derived from the palette, so
    // tests can make the two disagree.
    int colourCount;                  // the directory's
    std::vector<uint32_t> palette;    // 0xRRGGBB
    // Indexed as y * width + x; plane() turns this into the file's bottom-up row order.
    std::vector<uint32_t> pixels;     // top row first: palette indexes, or 0xRRGGBB
    std::vector<uint8_t> transparent; // top row first, 1 where the mask is set
};

// Little-endian: low byte first.
void put16(std::string& out, int value) {
    out += (char)(value & 0xFF);
    out += (char)((value >> 8) & 0xFF);
}

// Low half first, so the whole value is little-endian.
void put32(std::string& out, uint32_t value) {
    put16(out, (int)(value & 0xFFFF));
    put16(out, (int)(value >> 16));
}

// One plane, rows bottom-up and padded to 4 bytes, pixels packed high bits first.
std::string plane(int width, int height, int depth, const std::function<uint32_t(int)>& valueAt) {
    std::string out;
    // Bits per row rounded up to a multiple of 32, in bytes: depth 4 and width 13 give (52 + 31) /
    // 8 = 10, masked down to 8; a 4-wide 1-bit mask row gives 35 / 8 = 4.
    int stride = ((depth * width + 31) / 8) & ~3;
    for (int y = height - 1; y >= 0; y--) {
        std::string row((size_t)stride, '\0');
        for (int x = 0; x < width; x++) {
            uint32_t value = valueAt(y * width + x);
            // Whole-byte depths store the value low byte first, so 0xRRGGBB lands as blue, green,
            // red, and a 32-bit value's top byte lands fourth.
            if (depth >= 24) {
                for (int i = 0; i < depth / 8; i++)
                    row[(size_t)(x * depth / 8 + i)] = (char)((value >> (8 * i)) & 0xFF);
            } else {
                int bit = x * depth;
                // The leftmost pixel takes the highest bits: at depth 4, x = 0 shifts by 4 into
                // the high nibble and x = 1 shifts by 0 into the low one.
                row[(size_t)(bit / 8)] |= (char)(value << (8 - depth - bit % 8));
            }
        }
        out += row;
    }
    return out;
}

// The six zero words fill header offsets 16 to 39; offset 16 is the one the loader reads as
// compression (see Image + 16 below).
std::string imageBytes(const HandImage& image) {
    std::string out;
    put32(out, 40);
    put32(out, (uint32_t)image.width);
    // The stored height covers the colour plane and the mask stacked together, so a 2-row image
    // says 4.
    put32(out, (uint32_t)(2 * image.height));
    put16(out, 1);
    put16(out, image.depth);
    for (int i = 0; i < 6; i++)
        put32(out, 0);
    // Each entry is written as four bytes: blue, green, red, then zero.
    for (uint32_t entry : image.palette) {
        out += (char)(entry & 0xFF);         // blue
        out += (char)((entry >> 8) & 0xFF);  // green
        out += (char)((entry >> 16) & 0xFF); // red
        out += '\0';
    }
    out += plane(image.width, image.height, image.depth,
                 [&](int i) { return image.pixels[(size_t)i]; });
    // The mask always has depth 1, whatever the image's depth.
    out += plane(image.width, image.height, 1, [&](int i) { return image.transparent[(size_t)i]; });
    return out;
}

// Type 1 is an icon; ACursorFileIsRefused passes 2 to make the same layout a cursor file.
std::string iconFile(const std::vector<HandImage>& images, int type = 1) {
    std::string out, data;
    put16(out, 0);
    put16(out, type);
    put16(out, (int)images.size());
    // Image data starts after the 6-byte header and the 16-byte entries.
    size_t offset = 6 + 16 * images.size();
    for (const HandImage& image : images) {
        std::string bytes = imageBytes(image);
        // (char)(256 & 0xFF) is 0, which the loader must read back as 256.
        out += (char)(image.width & 0xFF); // 256 is stored as 0
        out += (char)(image.height & 0xFF);
        out += (char)image.colourCount;
        out += '\0';
        put16(out, 1);
        put16(out, image.depth);
        put32(out, (uint32_t)bytes.size());
        // Each image's offset is the end of the directory plus the bytes of the images before it.
        put32(out, (uint32_t)(offset + data.size()));
        data += bytes;
    }
    return out + data;
}

// One value everywhere, nothing transparent, no palette and a directory colour count of 0.
HandImage solid(int width, int height, int depth, uint32_t value) {
    HandImage image{width, height, depth, 0, {}, {}, {}};
    image.pixels.assign((size_t)width * height, value);
    image.transparent.assign((size_t)width * height, 0);
    return image;
}

const uint8_t* bytesOf(const std::string& file) {
    return (const uint8_t*)file.data();
}

struct IconTest : testing::Test {
    IconFile* Icons = nullptr;
    void SetUp() override { IconFile_Create(&Icons); }
    void TearDown() override { IconFile_Destroy(&Icons); }
    // Only a return of exactly 1 counts as loaded.
    bool load(const std::string& file) {
        return IconFile_Load(Icons, bytesOf(file), (int64_t)file.size()) == 1;
    }
    // Collects images until First or Next returns 0; an empty file gives an empty list.
    std::vector<IconImage*> images() {
        std::vector<IconImage*> out;
        IconImage* image = nullptr;
        for (int more = IconFile_FirstImage(Icons, &image); more;
             more = IconFile_NextImage(Icons, &image))
            out.push_back(image);
        return out;
    }
};

TEST_F(IconTest, A24BitRedPixelMakesARedIconPixel) {
    HandImage image = solid(3, 2, 24, 0x0000FF); // blue
    image.pixels[1] = 0xFF0000;                  // (1, 0) red
    image.transparent[5] = 1;                    // (2, 1) transparent
    ASSERT_TRUE(load(iconFile({image})));
    ASSERT_EQ(1u, images().size());
    int width, height, depth;
    IconImage_GetSize(Icons, images()[0], &width, &height, &depth);
    EXPECT_EQ(3, width);
    EXPECT_EQ(2, height);
    EXPECT_EQ(24, depth);
    PlatformIcon* icon = nullptr;
    ASSERT_TRUE(IconImage_MakeIcon(Icons, images()[0], &icon));
    EXPECT_EQ(0xFFFF0000u, PlatformIcon_PixelAt(icon, 1, 0));
    EXPECT_EQ(0xFF0000FFu, PlatformIcon_PixelAt(icon, 0, 0));
    EXPECT_EQ(0xFF0000FFu, PlatformIcon_PixelAt(icon, 0, 1));
    // A masked pixel comes out as 0 in all four bytes, alpha included.
    EXPECT_EQ(0x00000000u, PlatformIcon_PixelAt(icon, 2, 1));
    EXPECT_EQ(1, icon->hotX);
    EXPECT_EQ(1, icon->hotY);
    PlatformIcon_Destroy(&icon);
}

TEST_F(IconTest, PalettesAndPackedPixelsOfEveryDepth) {
    // Each depth: a row of distinct indexes (or colours) read back through the icon.
    const uint32_t colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456,
                                0xABCDEF, 0x808080, 0x00FFFF, 0xFF00FF, 0x7F0000, 0x007F00,
                                0x00007F, 0x010203, 0xFEFDFC, 0x555555};
    for (int depth : {1, 4, 8, 24, 32}) {
        IconFile_Destroy(&Icons);
        IconFile_Create(&Icons);
        // A 1-bit image can index only two colours; the other depths get 13 distinct values across
        // the 13-pixel row.
        int width = 13, distinct = depth == 1 ? 2 : 13;
        HandImage image = solid(width, 3, depth, 0);
        if (depth <= 8) {
            image.palette.assign(colours, colours + (depth == 1 ? 2 : 16));
            // An 8-bit palette is padded to 256 entries; its directory count stays 0, as a byte
            // cannot hold 256.
            image.palette.resize(depth == 8 ? 256 : image.palette.size(), 0x999999);
            image.colourCount = depth == 8 ? 0 : (int)image.palette.size();
        }
        for (int x = 0; x < width; x++)
            image.pixels[(size_t)width + x] =
                depth <= 8 ? (uint32_t)(x % distinct) : colours[x % distinct];
        ASSERT_TRUE(load(iconFile({image}))) << depth;
        IconImage* read = images()[0];
        // Palette depths report their palette size (2, 16, 256); 24 and 32 bits report none.
        EXPECT_EQ(depth <= 8 ? (int)image.palette.size() : 0, read->PaletteCount) << depth;
        PlatformIcon* icon = nullptr;
        ASSERT_TRUE(IconImage_MakeIcon(Icons, read, &icon)) << depth;
        for (int x = 0; x < width; x++)
            EXPECT_EQ(0xFF000000u | colours[x % distinct], PlatformIcon_PixelAt(icon, x, 1))
                << depth << " at " << x;
        PlatformIcon_Destroy(&icon);
    }
}

// A directory count of 16 gives 16 entries; the 8-bit image's count of 0 gives 256.
TEST_F(IconTest, PaletteCountsFollowTheDirectory) {
    HandImage four = solid(2, 2, 4, 3);
    four.palette.assign(16, 0x00FF00);
    four.colourCount = 16;
    HandImage eight = solid(2, 2, 8, 200);
    eight.palette.assign(256, 0x0000FF);
    eight.palette[200] = 0xFF8000;
    ASSERT_TRUE(load(iconFile({four, eight})));
    ASSERT_EQ(2u, images().size());
    EXPECT_EQ(16, images()[0]->PaletteCount);
    EXPECT_EQ(256, images()[1]->PaletteCount);
    PlatformIcon* icon = nullptr;
    ASSERT_TRUE(IconImage_MakeIcon(Icons, images()[1], &icon));
    EXPECT_EQ(0xFFFF8000u, PlatformIcon_PixelAt(icon, 1, 1));
    PlatformIcon_Destroy(&icon);
}

TEST_F(IconTest, TheWidestImageIsTheFirstOfEqualWidths) {
    HandImage first = solid(16, 16, 24, 0x111111), wide = solid(32, 32, 24, 0x222222),
              again = solid(32, 16, 24, 0x333333), narrow = solid(8, 8, 24, 0x444444);
    // wide (32 x 32) and again (32 x 16) share the largest width; the earlier one, index 1, must
    // win, and narrow, index 3, is the smallest.
    ASSERT_TRUE(load(iconFile({first, wide, again, narrow})));
    IconImage* image = nullptr;
    ASSERT_TRUE(IconFile_Largest(Icons, &image));
    EXPECT_EQ(images()[1], image);
    ASSERT_TRUE(IconFile_Smallest(Icons, &image));
    EXPECT_EQ(images()[3], image);

    std::string file = iconFile({first, wide, again, narrow});
    PlatformIcon* icon = nullptr;
    // Decodes straight from bytes without an IconFile and picks the same largest image.
    ASSERT_TRUE(IconFile_DecodeLargest(bytesOf(file), (int64_t)file.size(), &icon));
    EXPECT_EQ(32, icon->width);
    EXPECT_EQ(0xFF222222u, PlatformIcon_PixelAt(icon, 31, 31));
    PlatformIcon_Destroy(&icon);
}

TEST_F(IconTest, A256PixelImageIsListedAsZeroInTheDirectory) {
    LogCapture log;
    ASSERT_TRUE(load(iconFile({solid(256, 256, 24, 0xABCDEF)})));
    EXPECT_EQ(256, images()[0]->Width);
    // The loader must not warn that the directory's 0 disagrees with the header's 256.
    EXPECT_FALSE(log.has("directory entry says")) << log.all();
}

TEST_F(IconTest, ACursorFileIsRefused) {
    LogCapture log;
    EXPECT_FALSE(load(iconFile({solid(2, 2, 24, 0)}, 2)));
    EXPECT_TRUE(log.has("File does not appear to be an icon file [2 != 1]\n")) << log.all();
    EXPECT_TRUE(images().empty());
}

// Offsets into a one-image file of a 4 x 2 4-bit image with 16 colours.
enum {
    CountField = 4,
    ColourCountField = 8,
    SizeField = 14,
    OffsetField = 18,
    Image = 22,
};

void poke32(std::string& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        file[at + i] = (char)((value >> (8 * i)) & 0xFF);
}

// The good image needs 40 header + 64 palette + 8 colour-plane + 8 mask bytes = 120, and the file
// is 22 + 120 = 142 bytes, so 9 entries (6 + 144 = 150 bytes) overrun it.
TEST_F(IconTest, DamagedFilesFailWithOneClearLine) {
    HandImage image = solid(4, 2, 4, 1);
    image.palette.assign(16, 0x102030);
    image.colourCount = 16;
    const std::string good = iconFile({image});
    const struct {
        size_t at;
        int bytes; // 2 or 4
        uint32_t value;
        const char* message;
    } cases[] = {
        {CountField, 2, 0, "Icon file lists 0 images"},
        {CountField, 2, 0xFFFF, "Icon file lists 65535 images"},
        {CountField, 2, 9, "Icon directory past boundary"},
        {OffsetField, 4, 0xFFFFFFF0u, "Icon member past boundary (4294967280 > "},
        {SizeField, 4, 0x7FFFFFFFu, "runs past the end"},
        {SizeField, 4, 20, "too short for its header"},
        {SizeField, 4, 119, "needs 120 bytes, holds 119"}, // one byte short of its mask
        {Image, 4, 41, "File bitmap field appears corrupt [41 != 40]\n"},
        {Image + 4, 4, 0, "has an invalid size [0 x 4]"},
        {Image + 4, 4, 0x80000000u, "has an invalid size"},
        {Image + 8, 4, 0xFFFFFFFEu, "has an invalid size [4 x -2]"},
        {Image + 8, 4, 1000, "has an invalid size [4 x 1000]"},
        {Image + 4, 4, 200, "needs"}, // a header wider than the bytes it brought
        {Image + 14, 2, 16, "Unsupported depth [16]\n"},
        {Image + 14, 2, 2, "Unsupported depth [2]\n"},
        {Image + 16, 4, 1, "Unsupported icon compression [1]"},
        {ColourCountField, 2, 255, "needs"}, // a palette longer than the image
    };
    for (const auto& c : cases) {
        std::string file = good;
        if (c.bytes == 2) {
            file[c.at] = (char)(c.value & 0xFF);
            file[c.at + 1] = (char)((c.value >> 8) & 0xFF);
        } else {
            poke32(file, c.at, c.value);
        }
        LogCapture log;
        EXPECT_FALSE(load(file)) << c.message;
        EXPECT_TRUE(log.has(c.message)) << c.message << " / " << log.all();
        // Each failure must log exactly one line.
        EXPECT_EQ(1, log.count("\n")) << log.all();
    }
    // Failed loads leave no images behind, and the same IconFile still accepts the good file.
    EXPECT_TRUE(images().empty());
    ASSERT_TRUE(load(good));
}

TEST_F(IconTest, EveryCutAndFlipIsSurvived) {
    // The big image's 32-bit value puts 0x80 in each pixel's fourth byte.
    HandImage small = solid(5, 3, 8, 7), big = solid(9, 9, 32, 0x80112233);
    small.palette.assign(256, 0x445566);
    const std::string good = iconFile({small, big});
    // Every cut of the file fails: the last image always needs its last byte.
    for (size_t length = 0; length < good.size(); length++) {
        LogCapture log;
        std::vector<uint8_t> cut(good.begin(), good.begin() + (long)length); // exact-size buffer
        // A zero-length vector may have no data pointer, so the empty cut passes the full file's
        // pointer with length 0.
        const uint8_t* bytes = length ? cut.data() : bytesOf(good);
        PlatformIcon* icon = nullptr;
        EXPECT_FALSE(IconFile_DecodeLargest(bytes, (int64_t)length, &icon)) << length;
        // A failed decode must leave the output pointer null.
        EXPECT_EQ(nullptr, icon);
        EXPECT_EQ(1, log.count("\n")) << length << ": " << log.all();
    }
    // Every byte set to 0x00 and to 0xFF: read or refused, never past the buffer.
    for (size_t at = 0; at < good.size(); at++)
        for (char value : {'\0', '\xFF'}) {
            LogCapture log;
            std::string file = good;
            file[at] = value;
            std::vector<uint8_t> bytes(file.begin(), file.end());
            PlatformIcon* icon = nullptr;
            // A flipped byte may still give a readable file; then the largest image must still be
            // the 9-wide one.
            if (IconFile_DecodeLargest(bytes.data(), (int64_t)bytes.size(), &icon)) {
                EXPECT_EQ(9, icon->width) << at;
            }
            PlatformIcon_Destroy(&icon);
        }
}

// ---- Files made by ImageMagick ----

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    EXPECT_EQ(0, pclose(pipe)) << command;
    return out;
}

struct MagickIconTest : IconTest {
    fs::path Folder;
    void SetUp() override {
        IconTest::SetUp();
        // The folder name carries the process id, so parallel test processes do not share files.
        Folder = fs::temp_directory_path() / ("tarn-icon-" + std::to_string(getpid()));
        fs::create_directories(Folder);
    }
    void TearDown() override {
        fs::remove_all(Folder);
        IconTest::TearDown();
    }
    std::string path(const char* name) { return (Folder / name).string(); }
    // Makes an icon file with convert from a picture drawn by `source`. The
    // picture goes through PNG first, which keeps few-colour pictures as
    // palettes, so their icons are palette icons.
    std::string make(const std::string& source, const std::string& options, const char* name) {
        run("convert " + source + " " + path("source.png"));
        run("convert " + path("source.png") + " " + options + " " + path(name));
        std::string file = readFile(path(name));
        EXPECT_FALSE(file.empty()) << "convert made no " << name << ": install imagemagick";
        return file;
    }
    // Compares image `number` with what ImageMagick reads from the same file:
    // opaque pixels to the colour, transparent ones to transparency.
    void expectSameAsMagick(const char* name, int number) {
        IconImage* image = images()[(size_t)number];
        std::string rgba =
            run("convert '" + path(name) + "[" + std::to_string(number) + "]' -depth 8 rgba:-");
        // The byte count confirms ImageMagick read the same size as the loader.
        ASSERT_EQ((size_t)4 * image->Width * image->Height, rgba.size()) << name << number;
        PlatformIcon* icon = nullptr;
        ASSERT_TRUE(IconImage_MakeIcon(Icons, image, &icon));
        int opaque = 0;
        for (int y = 0; y < icon->height; y++)
            for (int x = 0; x < icon->width; x++) {
                const uint8_t* p = (const uint8_t*)rgba.data() + 4 * ((size_t)y * icon->width + x);
                uint32_t ours = PlatformIcon_PixelAt(icon, x, y);
                // Only fully opaque and fully transparent pixels are compared; partly transparent
                // ones are skipped.
                if (p[3] == 255) {
                    opaque++;
                    // ImageMagick's R, G, B become 0xFFRRGGBB.
                    EXPECT_EQ(0xFF000000u | p[0] << 16 | p[1] << 8 | p[2], ours)
                        << name << "[" << number << "] at " << x << "," << y;
                } else if (p[3] == 0) {
                    EXPECT_EQ(0u, ours >> 24) << name << "[" << number << "] at " << x << "," << y;
                }
            }
        // Guards against a pass in which every pixel was skipped.
        EXPECT_GT(opaque, 0) << name << number;
        PlatformIcon_Destroy(&icon);
    }
};

TEST_F(MagickIconTest, PaletteIconsMatchImageMagick) {
    const struct {
        const char* source;
        const char* name;
        int depth, paletteCount;
    } cases[] = {
        {"-size 8x8 xc:red", "one.ico", 1, 2},
        {"-size 16x16 xc:red -fill blue -draw 'rectangle 0,0 7,7' -fill lime -draw 'point 9,9'",
         "four.ico", 4, 16},
        {"-size 16x16 gradient:red-blue -colors 100", "eight.ico", 8, 256},
    };
    for (const auto& c : cases) {
        IconFile_Destroy(&Icons);
        IconFile_Create(&Icons);
        ASSERT_TRUE(load(make(c.source, "", c.name))) << c.name;
        ASSERT_EQ(1u, images().size());
        EXPECT_EQ(c.depth, images()[0]->Depth) << c.name;
        EXPECT_EQ(c.paletteCount, images()[0]->PaletteCount) << c.name;
        expectSameAsMagick(c.name, 0);
    }
}

TEST_F(MagickIconTest, ResizedIconsMatchImageMagick) {
    const std::string source = "-size 48x48 xc:none +antialias -fill red -draw 'rectangle 4,4 "
                               "20,20' -fill '#0080ff' -draw 'circle 32,32 40,40'";
    // Three members, 16, 32 and 48 wide, all expected at 32 bits because the source has
    // transparency.
    ASSERT_TRUE(load(make(source, "-define icon:auto-resize=16,32,48", "sizes.ico")));
    ASSERT_EQ(3u, images().size());
    for (int number = 0; number < 3; number++) {
        EXPECT_EQ(32, images()[(size_t)number]->Depth);
        expectSameAsMagick("sizes.ico", number);
    }
    IconImage* largest = nullptr;
    ASSERT_TRUE(IconFile_Largest(Icons, &largest));
    EXPECT_EQ(48, largest->Width);
    PlatformIcon* icon = nullptr;
    ASSERT_TRUE(IconImage_MakeIcon(Icons, largest, &icon));
    // (10, 10) lies in the red rectangle 4..20, (32, 32) is the circle's centre, and (1, 1) is
    // outside both, so it is transparent.
    EXPECT_EQ(0xFFFF0000u, PlatformIcon_PixelAt(icon, 10, 10));
    EXPECT_EQ(0xFF0080FFu, PlatformIcon_PixelAt(icon, 32, 32));
    EXPECT_EQ(0u, PlatformIcon_PixelAt(icon, 1, 1) >> 24);
    PlatformIcon_Destroy(&icon);
}

TEST_F(MagickIconTest, PngMembersAreSkippedAndTheRestStaysUsable) {
    LogCapture log;
    const std::string source = "-size 48x48 xc:none -fill red -draw 'rectangle 4,4 20,20'";
    ASSERT_TRUE(load(make(source, "-define icon:auto-resize=256,48", "png.ico")));
    // The 256-pixel member is logged and skipped, and the 48-pixel member still loads.
    EXPECT_TRUE(log.has("Icon member 0 (256 x 256) is stored as PNG, skipped\n")) << log.all();
    ASSERT_EQ(1u, images().size());
    EXPECT_EQ(48, images()[0]->Width);

    IconFile_Destroy(&Icons);
    IconFile_Create(&Icons);
    log.clear();
    // With only a PNG member nothing is usable, so the load fails.
    EXPECT_FALSE(load(make(source, "-define icon:auto-resize=256", "only-png.ico")));
    EXPECT_TRUE(log.has("Icon file holds no image it can use\n")) << log.all();
}

} // namespace
