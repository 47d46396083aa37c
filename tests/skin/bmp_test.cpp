// Bitmap file decoding: pictures written by ImageMagick at every depth we read,
// compared pixel for pixel with ImageMagick's own reading; hand-made files for
// the run-length escapes and the refusals; cut and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "skin/bitmap.h"
#include "tests/skin/image_tools.h"
#include "tests/support/log_capture.h"

using namespace imagetest;

namespace {

void putLe(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int size) {
    for (int i = 0; i < size; i++)
        bytes[at + i] = (uint8_t)(value >> (8 * i));
}

struct BmpSpec {
    int32_t Width = 1, Height = 1;
    int BitsPerPixel = 8;
    int Compression = 0;
    int Planes = 1;
    uint32_t HeaderSize = 40;
    std::vector<uint32_t> Palette; // 0xRRGGBB
    std::vector<uint8_t> Pixels;
};

// A bitmap file: file header, information header, palette, pixel data.
std::vector<uint8_t> makeBmp(const BmpSpec& spec) {
    size_t offset = 14 + spec.HeaderSize + 4 * spec.Palette.size();
    std::vector<uint8_t> bytes(std::max<size_t>(offset, 54)); // a shorter header is cut below
    bytes[0] = 'B';
    bytes[1] = 'M';
    putLe(bytes, 2, (uint32_t)(offset + spec.Pixels.size()), 4);
    putLe(bytes, 10, (uint32_t)offset, 4);
    putLe(bytes, 14, spec.HeaderSize, 4);
    putLe(bytes, 18, (uint32_t)spec.Width, 4);
    putLe(bytes, 22, (uint32_t)spec.Height, 4);
    putLe(bytes, 26, spec.Planes, 2);
    putLe(bytes, 28, spec.BitsPerPixel, 2);
    putLe(bytes, 30, spec.Compression, 4);
    putLe(bytes, 46, (uint32_t)spec.Palette.size(), 4);
    bytes.resize(offset);
    for (size_t i = 0; i < spec.Palette.size(); i++)
        putLe(bytes, 14 + spec.HeaderSize + 4 * i, spec.Palette[i], 4);
    bytes.insert(bytes.end(), spec.Pixels.begin(), spec.Pixels.end());
    return bytes;
}

// 4-bit indexes as RLE4: runs of one index where they repeat, absolute runs
// elsewhere, an end of line after each row and an end of picture.
std::vector<uint8_t> encodeRle4(const std::vector<std::vector<int>>& rowsBottomUp) {
    std::vector<uint8_t> out;
    for (const std::vector<int>& row : rowsBottomUp) {
        size_t x = 0;
        while (x < row.size()) {
            size_t same = 1;
            while (x + same < row.size() && row[x + same] == row[x] && same < 255)
                same++;
            if (same >= 3 || row.size() - x < 3) {
                size_t count = same >= 3 ? same : 1;
                out.insert(out.end(), {(uint8_t)count, (uint8_t)(row[x] << 4 | row[x])});
                x += count;
                continue;
            }
            size_t count = std::min<size_t>(row.size() - x, 7);
            out.insert(out.end(), {0, (uint8_t)count});
            size_t bytes = (count + 1) / 2;
            for (size_t i = 0; i < bytes; i++) {
                int high = row[x + 2 * i];
                int low = 2 * i + 1 < count ? row[x + 2 * i + 1] : 0;
                out.push_back((uint8_t)(high << 4 | low));
            }
            if (bytes & 1) out.push_back(0);
            x += count;
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 1});
    return out;
}

struct BmpDecodeTest : testing::Test {
    Bitmap* Decoded = nullptr;
    void SetUp() override { Bitmap_Create(&Decoded); }
    void TearDown() override { Bitmap_Destroy(&Decoded); }

    int decode(const std::vector<uint8_t>& bytes) {
        // An exact-size copy, so a read past the end is caught.
        std::vector<uint8_t> exact(bytes);
        exact.shrink_to_fit();
        return Bitmap_DecodeBMP(Decoded, exact.data(), (int64_t)exact.size());
    }
    // Blue, green, red of a pixel counted from the top left, as 0xRRGGBB.
    uint32_t colourAt(int x, int y) {
        const uint8_t* at = Bitmap_PixelAt(Decoded, x, y);
        return (uint32_t)at[2] << 16 | at[1] << 8 | at[0];
    }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(BmpDecodeTest, MatchesImageMagickAtEveryDepth) {
    expectTools({"convert"});
    Folder folder;
    // Commands in the order they run: SIZE, NOISE (a noisy picture in PPM) and
    // the other kinds' files are filled in. Making a palette is the slow part
    // of each command, so the RLE8 file reuses the 8-bit file's palette.
    const struct {
        const char* name;
        const char* command;
        int bitsPerPixel, compression;
    } kinds[] = {
        {"24-bit", "convert NOISE BMP3:OUT", 24, 0},
        {"8-bit", "convert NOISE -type Palette -compress None BMP3:OUT", 8, 0},
        {"RLE8 noise", "convert 8-bit -compress RLE BMP3:OUT", 8, 1},
        {"4-bit", "convert -size SIZE gradient:green-yellow -colors 16 -compress None BMP3:OUT", 4,
         0},
        {"1-bit", "convert -size SIZE gradient:black-white -type Bilevel -compress None BMP3:OUT",
         1, 0},
        {"RLE8 shapes",
         "convert -size SIZE xc:red -fill blue -draw 'rectangle 1,1 9,4' -fill lime -draw "
         "'circle 12,2 14,5' -type Palette -compress RLE BMP3:OUT",
         8, 1},
    };
    const struct { int width, height; } sizes[] = {{1, 1}, {3, 2}, {17, 5}, {37, 23}, {129, 3}};
    for (const auto& size : sizes) {
        std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
        std::string noise = folder / "noise.ppm";
        ASSERT_TRUE(run("convert -size " + dimensions +
                        " gradient:red-blue -attenuate 0.4 +noise Gaussian " + noise));
        for (const auto& kind : kinds) {
            SCOPED_TRACE(testing::Message() << kind.name << " " << dimensions);
            std::string file = folder / kind.name, reference = folder / "reference.ppm";
            std::string command = replaced(kind.command, "SIZE", dimensions);
            command = replaced(replaced(command, "NOISE", noise), "8-bit", folder / "8-bit");
            ASSERT_TRUE(run(replaced(command, "OUT", "'" + file + "'")));
            ASSERT_TRUE(run("convert '" + file + "' -depth 8 ppm:" + reference));
            std::vector<uint8_t> bytes = bytesOf(file);
            ASSERT_GT(bytes.size(), 34u);
            // The depth and compression asked for, or the case tests nothing
            // (with very few colours ImageMagick picks a smaller depth).
            if (size.width * size.height >= 50) {
                EXPECT_EQ(kind.bitsPerPixel, bytes[28]);
                EXPECT_EQ(kind.compression, bytes[30]);
            }
            ASSERT_TRUE(decode(bytes));
            Picture expected = readPpm(reference);
            Picture ours = pictureOf(Decoded);
            EXPECT_EQ(expected.Width, ours.Width);
            EXPECT_EQ(expected.Height, ours.Height);
            EXPECT_TRUE(expected.Rgb == ours.Rgb);
            EXPECT_STREQ("Buffer", Decoded->Name);
            EXPECT_EQ(24, Decoded->Info[14]); // the header now tells 24 bits
        }
    }
}

TEST_F(BmpDecodeTest, ReadsRle4LikeImageMagick) {
    expectTools({"convert"});
    Folder folder;
    const int width = 29, height = 7;
    std::vector<uint32_t> palette;
    for (int i = 0; i < 16; i++)
        palette.push_back((uint32_t)(i * 16) << 16 | (uint32_t)(255 - i * 15) << 8 | (i * 7));
    std::vector<std::vector<int>> rows(height); // bottom row first
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            rows[y].push_back(x < 10 ? y % 16 : (x * 7 + y * 3) % 16);
    BmpSpec spec{width, height, 4, 2, 1, 40, palette, encodeRle4(rows)};
    std::vector<uint8_t> bytes = makeBmp(spec);
    writeFile(folder / "rle4.bmp", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(run("convert " + (folder / "rle4.bmp") + " -depth 8 ppm:" + (folder / "ref.ppm")));

    ASSERT_TRUE(decode(bytes));
    EXPECT_TRUE(readPpm(folder / "ref.ppm").Rgb == pictureOf(Decoded).Rgb);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            ASSERT_EQ(palette[rows[height - 1 - y][x]], colourAt(x, y)) << x << "," << y;
}

TEST_F(BmpDecodeTest, SmallFilesDecodeAsDescribed) {
    const std::vector<uint32_t> palette = {0x000000, 0x111111, 0x222222, 0x333333,
                                           0x444444, 0x555555, 0x666666, 0x777777};
    // 8 bits, width 3: each row is 3 indexes and one padding byte.
    ASSERT_TRUE(decode(makeBmp({3, 2, 8, 0, 1, 40, palette, {1, 2, 3, 0xEE, 4, 5, 6, 0xEE}})));
    EXPECT_EQ(12, Decoded->Stride);
    EXPECT_EQ(0x444444u, colourAt(0, 0)); // the second row in the file is the top
    EXPECT_EQ(0x666666u, colourAt(2, 0));
    EXPECT_EQ(0x111111u, colourAt(0, 1));
    EXPECT_EQ(0x333333u, colourAt(2, 1));

    // 4 bits, width 2, first byte 0x12: entries 1 then 2.
    ASSERT_TRUE(decode(makeBmp({2, 1, 4, 0, 1, 40, palette, {0x12, 0, 0, 0}})));
    EXPECT_EQ(0x111111u, colourAt(0, 0));
    EXPECT_EQ(0x222222u, colourAt(1, 0));

    // RLE8: three of entry 5 on the bottom row, two of entry 7 above, stop.
    ASSERT_TRUE(decode(makeBmp({4, 3, 8, 1, 1, 40, palette, {3, 5, 0, 0, 2, 7, 0, 1}})));
    EXPECT_EQ(0x555555u, colourAt(2, 2));
    EXPECT_EQ(0u, colourAt(3, 2));
    EXPECT_EQ(0x777777u, colourAt(1, 1));
    EXPECT_EQ(0u, colourAt(2, 1));
    EXPECT_EQ(0u, colourAt(0, 0));

    // RLE8: a move, a run past the row's end (dropped, not wrapped into the
    // row above), an absolute run of three padded to four bytes.
    ASSERT_TRUE(decode(
        makeBmp({4, 2, 8, 1, 1, 40, palette, {0, 2, 1, 0, 9, 6, 0, 0, 0, 3, 2, 3, 4, 0, 0, 1}})));
    EXPECT_EQ(0u, colourAt(0, 1));
    EXPECT_EQ(0x666666u, colourAt(1, 1));
    EXPECT_EQ(0x666666u, colourAt(3, 1));
    EXPECT_EQ(0x222222u, colourAt(0, 0));
    EXPECT_EQ(0x444444u, colourAt(2, 0));
    EXPECT_EQ(0u, colourAt(3, 0));

    // Top-down rows: the first row in the file is the top.
    ASSERT_TRUE(decode(makeBmp({1, -2, 8, 0, 1, 40, palette, {1, 0, 0, 0, 2, 0, 0, 0}})));
    EXPECT_EQ(0x111111u, colourAt(0, 0));
    EXPECT_EQ(0x222222u, colourAt(0, 1));

    // A longer header: the palette follows the header's own size.
    ASSERT_TRUE(decode(makeBmp({1, 1, 8, 0, 1, 108, palette, {3, 0, 0, 0}})));
    EXPECT_EQ(0x333333u, colourAt(0, 0));

    // Indexes past the palette read as black, not as the bytes after it.
    ASSERT_TRUE(decode(makeBmp({2, 1, 8, 0, 1, 40, {0xABCDEF}, {0, 200, 0, 0}})));
    EXPECT_EQ(0xABCDEFu, colourAt(0, 0));
    EXPECT_EQ(0u, colourAt(1, 0));
}

TEST_F(BmpDecodeTest, RefusesWhatItCannotRead) {
    const std::vector<uint32_t> two = {0, 0xFFFFFF};
    const std::vector<uint8_t> row(16, 0);
    std::vector<uint8_t> notBitmap = makeBmp({1, 1, 8, 0, 1, 40, two, row});
    notBitmap[1] = 'A';
    std::vector<uint8_t> offsetPastEnd = makeBmp({1, 1, 8, 0, 1, 40, two, row});
    putLe(offsetPastEnd, 10, 5000, 4);
    std::vector<uint8_t> headerPastPixels = makeBmp({1, 1, 24, 0, 1, 40, {}, row});
    putLe(headerPastPixels, 14, 44, 4);
    std::vector<uint8_t> infoTooLarge =
        makeBmp({1, 1, 8, 0, 1, 40, std::vector<uint32_t>(260), row});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"not BM", notBitmap, "Invalid header for buffer\n"},
        {"too short", {'B', 'M', 0, 0}, "Invalid header for buffer\n"},
        {"pixel offset past the end", offsetPastEnd, "pixel offset is out of bounds"},
        {"header and palette above 1068 bytes", infoTooLarge,
         "header and palette size is invalid (1080 bytes)"},
        {"header size 12", makeBmp({1, 1, 24, 0, 1, 12, {}, row}),
         "header and palette size is invalid (12 bytes)"},
        {"header size past the pixels", headerPastPixels, "header size is invalid (44)"},
        {"16 bits", makeBmp({1, 1, 16, 0, 1, 40, {}, row}), "not supported (16 bits"},
        {"32 bits", makeBmp({1, 1, 32, 0, 1, 40, {}, row}), "not supported (32 bits"},
        {"bit fields", makeBmp({1, 1, 24, 3, 1, 40, {}, row}), "compression 3"},
        {"RLE8 at 4 bits", makeBmp({1, 1, 4, 1, 1, 40, two, row}), "compression 1"},
        {"two planes", makeBmp({1, 1, 24, 0, 2, 40, {}, row}), "2 planes"},
        {"width 0", makeBmp({0, 1, 24, 0, 1, 40, {}, row}), "size or planes are invalid"},
        {"negative width", makeBmp({-4, 1, 24, 0, 1, 40, {}, row}), "size or planes are invalid"},
        {"height 0", makeBmp({1, 0, 24, 0, 1, 40, {}, row}), "size or planes are invalid"},
        {"side past the cap", makeBmp({BITMAP_MAX_SIDE + 1, 1, 24, 0, 1, 40, {}, row}),
         "size refused"},
        {"bytes past the cap", makeBmp({12000, 12000, 24, 0, 1, 40, {}, row}), "size refused"},
        {"most negative height", makeBmp({1, INT32_MIN, 24, 0, 1, 40, {}, row}), "size refused"},
        {"rows short", makeBmp({5, 2, 24, 0, 1, 40, {}, row}), "pixel data is short (16 < 32"},
        {"top-down runs", makeBmp({4, -3, 8, 1, 1, 40, two, row}), "top-down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(decode(c.bytes));
        EXPECT_EQ(1, log.printsWith("")) << log.all();
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

// Cuts and byte flips at many places of real files: a decode either works or
// gives 0 with one logged line; an uncompressed file cut short never decodes;
// a run-length file decodes whatever precedes the cut.
TEST_F(BmpDecodeTest, CutAndDamagedFilesFailCleanly) {
    expectTools({"convert"});
    Folder folder;
    const char* options[] = {"", "-type Palette -compress None", "-colors 16 -compress None",
                             "-type Bilevel -compress None", "-type Palette -compress RLE"};
    for (const char* option : options) {
        SCOPED_TRACE(option);
        std::string file = folder / "damaged.bmp";
        ASSERT_TRUE(run(std::string("convert -size 19x11 gradient:red-blue -attenuate 0.4 +noise "
                                    "Gaussian ") +
                        option + " BMP3:" + file));
        const std::vector<uint8_t> whole = bytesOf(file);
        const bool runs = whole[30] != 0;
        const size_t pixelOffset = whole[10] | whole[11] << 8;
        for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 16) {
            LogCapture log;
            int decoded = decode(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
            EXPECT_EQ(runs && cut >= pixelOffset, decoded == 1) << cut;
            EXPECT_EQ(decoded ? 0 : 1, log.printsWith("")) << cut;
        }
        for (size_t at = 0; at < whole.size(); at += 1 + at / 8)
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                std::vector<uint8_t> bytes = whole;
                bytes[at] ^= flip;
                LogCapture log;
                int decoded = decode(bytes);
                EXPECT_EQ(decoded ? 0 : 1, log.printsWith("")) << at;
            }
    }
}

} // namespace
