/*
 * Tests the platform font layer under two engines: a box engine whose metrics follow fixed
 * formulas and whose glyphs are solid rectangles, so sizes and drawn pixels can be checked
 * exactly, and a FreeType engine found through fontconfig, which is checked only within ranges.
 * The engine is chosen by a call that takes no font, so it outlives a test: each fixture picks its
 * engine in SetUp and puts the default back in TearDown. Opened wraps opening, closing and
 * measuring, and Surface is a white-filled, bottom-up 24-bit bitmap that drawing writes into.
 */
#include "platform/font.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three bytes a pixel, each row padded to a multiple of four: width 14 gives 42, rounded up to 44.
// Rows are stored bottom-up, so at() maps y = 0 to the last stored row; every byte starts at 0xFF,
// so any colour but pure white counts as ink.
struct Surface {
    int Width, Height, Stride;
    std::vector<uint8_t> Bits;
    Surface(int width, int height)
        : Width(width), Height(height), Stride((3 * width + 3) & ~3),
          Bits((size_t)Stride * height, 0xFF) {}
    // Hands over the vector's own bytes, so the view is valid only while this Surface lives and
    // its Bits are not resized.
    PlatformSurface view() { return {Bits.data(), Width, Height, Stride}; }
    const uint8_t* at(int x, int y) const {
        return &Bits[(size_t)(Height - 1 - y) * Stride + 3 * x];
    }
    bool inked(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF;
    }
};

PlatformFontRequest request(const char* face, int width, int height, int bold = 0) {
    // Zero-initialised so fields not set here, such as underline, start off.
    PlatformFontRequest r{};
    r.face = face;
    r.width = width;
    r.height = height;
    r.bold = bold;
    return r;
}

struct Opened {
    PlatformFont* Font = nullptr;
    explicit Opened(const PlatformFontRequest& r) {
        int error = 0;
        // EXPECT rather than ASSERT because a constructor can't return early; tests that need the
        // font check Font themselves.
        EXPECT_TRUE(PlatformFont_Open(&r, &Font, &error)) << r.face << " error " << error;
    }
    ~Opened() { PlatformFont_Close(&Font); }
    int width(const std::string& text) {
        int width = 0, height = 0;
        // The length is passed, so text need not end in a zero; only the width is kept.
        PlatformFont_Measure(Font, text.data(), (int)text.size(), &width, &height);
        return width;
    }
    int lineHeight() {
        int width = 0, height = 0;
        // An empty string still reports the line height, which is how the tests read it.
        PlatformFont_Measure(Font, "", 0, &width, &height);
        return height;
    }
    std::string family() {
        char name[64] = "";
        PlatformFont_GetFamily(Font, name, sizeof name);
        return name;
    }
};

// Codes below 0x80 and from 0xA0 up map to the same Unicode value; most of 0x80 to 0x9F map
// elsewhere, while an unassigned one such as 0x81 maps to itself.
TEST(PlatformFontTest, HighCodesFollowWindows1252) {
    const struct {
        uint8_t code;
        uint32_t unicode;
    } cases[] = {{'A', 'A'},     {0x80, 0x20AC}, {0x85, 0x2026}, {0x92, 0x2019}, {0x9F, 0x0178},
                 {0x81, 0x0081}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}};
    for (const auto& c : cases)
        EXPECT_EQ(c.unicode, PlatformFont_Unicode(c.code)) << (int)c.code;
}

struct BoxEngineTest : testing::Test {
    void SetUp() override { ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES)); }
    void TearDown() override { PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT); }
};

// A zero width comes from the height, and a negative height is an em height whose cell is 5/4 of
// it: -16 gives cell 20, ascent 16 and advance 10, while zero for both gives the default 8 by 16.
TEST_F(BoxEngineTest, MetricsFollowTheFormulas) {
    const struct {
        int width, height, bold;
        int advance, lineHeight, ascent;
    } cases[] = {
        {6, 14, 0, 6, 14, 11},   // cell height and width as given
        {0, 14, 0, 7, 14, 11},   // width from the height
        {0, -16, 0, 10, 20, 16}, // em height: the cell is 5/4 of it
        {6, 14, 1, 7, 14, 11},   // bold advances one more
        {0, 0, 0, 8, 16, 12},    // the default size
    };
    for (const auto& c : cases) {
        Opened font(request("Any", c.width, c.height, c.bold));
        ASSERT_TRUE(font.Font);
        // Every glyph code, tab and 0xFF included, advances by the same amount, while newline and
        // zero advance nothing.
        int widths[256];
        ASSERT_TRUE(PlatformFont_GetWidths(font.Font, widths, nullptr));
        EXPECT_EQ(c.advance, widths['a']) << c.width << "/" << c.height;
        EXPECT_EQ(c.advance, widths[' ']);
        EXPECT_EQ(c.advance, widths['\t']);
        EXPECT_EQ(c.advance, widths[0xFF]);
        EXPECT_EQ(0, widths['\n']);
        EXPECT_EQ(0, widths[0]);
        EXPECT_EQ(c.lineHeight, font.lineHeight());
        EXPECT_EQ(c.ascent, PlatformFont_GetAscent(font.Font));
        // ab\ncd\r holds four glyphs and two controls, so the measured width is four advances.
        EXPECT_EQ(4 * c.advance, font.width("ab\ncd\r")); // controls advance 0
    }
}

TEST_F(BoxEngineTest, SizesPastTheLimitAreRefused) {
    PlatformFont* font = nullptr;
    int error = 0;
    // One past PLATFORM_FONT_MAX_SIZE fails with BAD_SIZE and leaves the out pointer null.
    PlatformFontRequest huge = request("Any", 0, PLATFORM_FONT_MAX_SIZE + 1);
    EXPECT_FALSE(PlatformFont_Open(&huge, &font, &error));
    EXPECT_EQ(PLATFORM_FONT_ERROR_BAD_SIZE, error);
    EXPECT_EQ(nullptr, font);
}

// Each row of the surface from `top` as text: '#' inked, '.' clean.
std::vector<std::string> picture(const Surface& s, int top, int rows) {
    std::vector<std::string> out;
    // y counts from the top, as at() reads it, so the first string is the top row of the surface.
    for (int y = top; y < top + rows; y++) {
        std::string row;
        for (int x = 0; x < s.Width; x++)
            row += s.inked(x, y) ? '#' : '.';
        out.push_back(row);
    }
    return out;
}

TEST_F(BoxEngineTest, GlyphsAreBoxesOverTheBaselineAndTheUnderlineBelow) {
    PlatformFontRequest r = request("Any", 4, 10); // ascent 8, underline row 9
    r.underline = 1;
    Opened font(r);
    Surface surface(14, 12);
    PlatformSurface view = surface.view();
    PlatformRect clip = {0, 0, 14, 12};
    // With the pen at (1, 1) and advance 4, a fills columns 1 to 3 and b columns 9 to 11; the
    // space draws no box, yet the underline spans all three advances, columns 1 to 12.
    ASSERT_TRUE(PlatformFont_Draw(font.Font, &view, 1, 1, "a b", 3, 0x00332211, &clip));
    // Cell 10, ascent 8, advance 4: glyph rows 2..8 (y + 1 .. y + A - 1), columns
    // pen .. pen + 2; the underline at y + min(A + 1, C - 1) = 10.
    std::vector<std::string> drawn = picture(surface, 0, 12);
    const std::vector<std::string> expected = {
        "..............", "..............",                                     // above
        ".###.....###..", ".###.....###..", ".###.....###..", ".###.....###..", // glyphs
        ".###.....###..", ".###.....###..", ".###.....###..",                   //
        "..............",                                                       // baseline
        ".############.",                                                       // underline
        "..............",
    };
    EXPECT_EQ(expected, drawn);
    // Column 1, row 2 is the top-left pixel of the first glyph.
    const uint8_t* ink = surface.at(1, 2);
    EXPECT_EQ(0x33, ink[0]); // blue
    EXPECT_EQ(0x22, ink[1]);
    EXPECT_EQ(0x11, ink[2]); // red: the colour's low byte
}

TEST_F(BoxEngineTest, DrawingStaysInsideTheClipAndTheSurface) {
    Opened font(request("Any", 4, 10));
    Surface surface(10, 10);
    PlatformSurface view = surface.view();
    PlatformRect clip = {2, 3, 7, 6};
    // With the pen at x = -3 each glyph fills columns -3 + 4k to -1 + 4k, so (x + 3) % 4 == 3
    // marks the gaps; only pixels inside the clip, x 2 to 6 and y 3 to 5, may take ink, and glyphs
    // starting left of the edge are cut, not shifted.
    ASSERT_TRUE(PlatformFont_Draw(font.Font, &view, -3, 0, "abcdef", 6, 0, &clip));
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++) {
            bool inside = x >= 2 && x < 7 && y >= 3 && y < 6;
            bool glyphColumn = (x + 3) % 4 != 3;
            EXPECT_EQ(inside && glyphColumn, surface.inked(x, y)) << x << "," << y;
        }
}

TEST(PlatformFontEngineTest, TheDefaultIsFreeTypeWhenFontsExist) {
    // The default must pick FreeType without falling back to boxes; an explicit choice then still
    // switches engines, and the test ends with the default selected.
    ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT));
    EXPECT_EQ(PLATFORM_FONT_FREETYPE, PlatformFont_CurrentEngine())
        << "fontconfig finds no fonts: install fonts-dejavu-core and fonts-liberation2";
    EXPECT_FALSE(PlatformFont_FellBack());
    ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
    EXPECT_EQ(PLATFORM_FONT_BOXES, PlatformFont_CurrentEngine());
    ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT));
}

struct FreeTypeTest : testing::Test {
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so these tests fail outright instead of
        // running on another engine.
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_FREETYPE))
            << "fontconfig finds no fonts: install fonts-dejavu-core and fonts-liberation2";
    }
    void TearDown() override { PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT); }
};

TEST_F(FreeTypeTest, FaceNamesResolveThroughFontconfig) {
    Opened dejavu(request("DejaVu Sans", 0, 14));
    EXPECT_EQ("DejaVu Sans", dejavu.family());
    // No font named Arial need be installed: fontconfig substitutes Liberation Sans, which the
    // family reports.
    Opened arial(request("Arial", 0, 14));
    EXPECT_EQ("Liberation Sans", arial.family());
}

TEST_F(FreeTypeTest, CellHeightsAndWidthsFollowTheRequest) {
    for (const char* face : {"DejaVu Sans", "Arial"}) {
        Opened small(request(face, 0, 14));
        Opened large(request(face, 0, 28));
        // The line height must equal the requested cell exactly, while ascent and widths are held
        // only to ranges, since they depend on each face's outlines.
        EXPECT_EQ(14, small.lineHeight()) << face;
        EXPECT_EQ(28, large.lineHeight()) << face;
        int ascent = PlatformFont_GetAscent(small.Font);
        EXPECT_GT(ascent, 8) << face;
        EXPECT_LT(ascent, 14) << face;
        const std::string text = "Hello, world";
        EXPECT_GT(small.width(text), 40) << face;
        EXPECT_LT(small.width(text), 100) << face;
        // Doubling the height must grow the width by more than half, and bold must widen the same
        // text.
        EXPECT_GT(large.width(text), small.width(text) * 3 / 2) << face;
        EXPECT_GT(small.width("W"), small.width("i")) << face;
        Opened bold(request(face, 0, 14, 1));
        EXPECT_GT(bold.width(text), small.width(text)) << face;
    }
}

TEST_F(FreeTypeTest, AWidthStretchesTheFaceToThatAverage) {
    // A nonzero width scales the face so the a to z average lands near it, 4 giving 2.5 to 5.5 and
    // 9 giving 7 to 11, while the line height stays 14.
    Opened narrow(request("Arial", 4, 14));
    Opened wide(request("Arial", 9, 14));
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    double narrowAverage = narrow.width(letters) / 26.0, wideAverage = wide.width(letters) / 26.0;
    EXPECT_GT(narrowAverage, 2.5);
    EXPECT_LT(narrowAverage, 5.5);
    EXPECT_GT(wideAverage, 7.0);
    EXPECT_LT(wideAverage, 11.0);
    EXPECT_EQ(14, wide.lineHeight());
}

} // namespace
