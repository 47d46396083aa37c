#include "skin/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/log_capture.h"

namespace {

const uint32_t Ink = 0x00336699; // red 0x99, green 0x66, blue 0x33

bool inked(Bitmap* bitmap, int x, int y) {
    const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
    return p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF;
}

// The inked columns of one row as runs: "0-4,6-10".
std::string runs(Bitmap* bitmap, int y) {
    std::string out;
    for (int x = 0; x < bitmap->Width; x++) {
        if (!inked(bitmap, x, y)) continue;
        int first = x;
        while (x + 1 < bitmap->Width && inked(bitmap, x + 1, y))
            x++;
        if (!out.empty()) out += ",";
        out += std::to_string(first) + "-" + std::to_string(x);
    }
    return out;
}

int inkedRows(Bitmap* bitmap) {
    int rows = 0;
    for (int y = 0; y < bitmap->Height; y++)
        rows += !runs(bitmap, y).empty();
    return rows;
}

// The box engine with "Arial" 6 x 14: cell 14, ascent 11, every character
// advances 6; a glyph fills columns pen .. pen + 4 and rows top + 1 .. top + 10.
struct BoxFontTest : testing::Test {
    Font* Subject = nullptr;
    Bitmap* Target = nullptr;
    void SetUp() override {
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
        Font_Create(&Subject);
        ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 14, 0));
        Bitmap_Create(&Target);
        ASSERT_TRUE(Bitmap_Resize(Target, 80, 60));
        memset(Target->Bits, 0xFF, Target->BitsSize);
    }
    void TearDown() override {
        Font_Destroy(&Subject);
        Bitmap_Destroy(&Target);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
    }
    int fit(int available, const char* text, int reserve, int wordBreak) {
        int count = -1;
        EXPECT_TRUE(Font_FitLine(Subject, Target, available, text, reserve, wordBreak, &count));
        return count;
    }
};

TEST_F(BoxFontTest, SetWithTheSameValuesKeepsThePlatformFont) {
    PlatformFont* first = Subject->Platform;
    ASSERT_GE(fit(100, "ab", 0, 0), 0); // measures the widths
    ASSERT_TRUE(Subject->WidthsKnown);
    ASSERT_TRUE(Font_Set(Subject, "ARIAL", 6, 14, 0)); // the face compares without case
    EXPECT_EQ(first, Subject->Platform);
    EXPECT_TRUE(Subject->WidthsKnown);

    ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 14, FONT_BOLD));
    EXPECT_NE(first, Subject->Platform);
    EXPECT_FALSE(Subject->WidthsKnown);
    EXPECT_EQ(2, fit(14, "abc", 0, 0)); // bold advances 7

    char face[8];
    int width, height, style;
    Font_Get(Subject, face, sizeof face, &width, &height, &style);
    EXPECT_STREQ("Arial", face);
    EXPECT_EQ(6, width);
    EXPECT_EQ(14, height);
    EXPECT_EQ(FONT_BOLD, style);
}

TEST_F(BoxFontTest, CharacterHeightFlagAsksForTheEmHeight) {
    // Em height 16: cell 20, advance 10; the width is left to the face.
    ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 16, FONT_CHARACTER_HEIGHT));
    EXPECT_EQ(3, fit(39, "abcd", 0, 0));
    EXPECT_EQ(4, fit(40, "abcd", 0, 0));
}

TEST_F(BoxFontTest, RefusedFontsAreLogged) {
    LogCapture log;
    EXPECT_FALSE(Font_Set(Subject, "Arial", 0, 5000, 0));
    EXPECT_TRUE(log.has("Unable to create font [Arial][4098/00001002]\n")) << log.all();
    EXPECT_EQ(nullptr, Subject->Platform);
    int count = -1;
    EXPECT_FALSE(Font_FitLine(Subject, Target, 100, "ab", 0, 0, &count));
    EXPECT_TRUE(log.has("Unable to get width for [Arial]")) << log.all();
    EXPECT_FALSE(Font_DrawText(Subject, Target, 0, 0, 50, 50, "ab", Ink, 0));
}

TEST_F(BoxFontTest, AnchorFollowsTheAlignmentBits) {
    const struct {
        int align, x, y;
    } cases[] = {
        {0, 0, 0},
        {FONT_ALIGN_RIGHT, 101, 0},
        {FONT_ALIGN_UP, 0, 51},
        {FONT_ALIGN_CENTERX | FONT_ALIGN_CENTERY, 50, 25},
        {FONT_ALIGN_RIGHT | FONT_ALIGN_CENTERX, 50, 0}, // CenterX applies after Right
        {FONT_ALIGN_UP | FONT_ALIGN_CENTERY | FONT_ALIGN_MULTILINE, 0, 25},
    };
    for (const auto& c : cases) {
        int x = -1, y = -1;
        ASSERT_TRUE(Font_Anchor(Subject, &x, &y, 101, 51, c.align));
        EXPECT_EQ(c.x, x) << c.align;
        EXPECT_EQ(c.y, y) << c.align;
    }
}

TEST_F(BoxFontTest, FitLineCountsWhatFits) {
    const struct {
        int available;
        const char* text;
        int reserve, wordBreak;
        int count;
    } cases[] = {
        {60, "abcdefghijklmnop", 0, 0, 10},
        {59, "abcdefghijklmnop", 0, 0, 9},
        {60, "abcdefghijklmnop", 1, 0, 7}, // three widths of "." kept back
        {45, "ab cd ef", 0, 0, 7},         // "ab cd e"
        {45, "ab cd ef", 0, 1, 5},         // cut back to the last blank: "ab cd"
        {47, "ab cd ef", 1, 1, 2},         // 29 left: "ab c", cut to "ab"
        {100, "ab cd", 0, 1, 5},           // the end of the text cuts nothing
        {100, "ab\ncd", 0, 1, 2},          // a line feed ends the line, uncounted
        {100, "ab\tc\rd", 0, 0, 6},        // tab and return are counted
        {12, "abc", 0, 1, 2},              // no blank to go back to
        {30, "ab\tcd", 0, 1, 5},           // exactly full at the end
        {35, "ab\tcd ef", 0, 1, 2},        // out of room at "e": back to the tab
        {30, "ab\tcd ef", 0, 1, 2},        // a blank without room is no break point
        {0, "a", 0, 0, 0},
        {12, "\xE9\xE9\xE9", 0, 0, 2}, // codes above 127 by their unsigned value
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.count, fit(c.available, c.text, c.reserve, c.wordBreak))
            << c.available << " [" << c.text << "] " << c.reserve << c.wordBreak;
}

TEST_F(BoxFontTest, DrawsOneLineInTheColourClippedToTheBox) {
    ASSERT_TRUE(Font_DrawText(Subject, Target, 2, 3, 22, 14, "abcd", Ink, 0));
    EXPECT_EQ("", runs(Target, 3)); // the line's top row
    for (int y = 4; y <= 13; y++)
        EXPECT_EQ("2-6,8-12,14-18,20-23", runs(Target, y)) << y; // "d" cut at x = 24
    EXPECT_EQ(10, inkedRows(Target));
    const uint8_t* p = Bitmap_PixelAt(Target, 2, 4);
    EXPECT_EQ(0x33, p[0]);
    EXPECT_EQ(0x66, p[1]);
    EXPECT_EQ(0x99, p[2]);
}

TEST_F(BoxFontTest, AlignmentMovesTheTextByItsSize) {
    // "ab" is 12 wide and 14 high; its first glyph starts at the text's left
    // and one row below its top.
    const struct {
        int align, left, top;
    } cases[] = {
        {0, 40, 20},
        {FONT_ALIGN_RIGHT, 28, 20},
        {FONT_ALIGN_CENTERX, 34, 20},
        {FONT_ALIGN_UP, 40, 6},
        {FONT_ALIGN_CENTERY, 40, 13},
        {FONT_ALIGN_RIGHT | FONT_ALIGN_UP, 28, 6},
    };
    for (const auto& c : cases) {
        memset(Target->Bits, 0xFF, Target->BitsSize);
        ASSERT_TRUE(Font_DrawText(Subject, Target, 40, 20, 30, 30, "ab", Ink, c.align));
        std::string expected = std::to_string(c.left) + "-" + std::to_string(c.left + 4) + "," +
                               std::to_string(c.left + 6) + "-" + std::to_string(c.left + 10);
        EXPECT_EQ("", runs(Target, c.top)) << c.align;
        EXPECT_EQ(expected, runs(Target, c.top + 1)) << c.align;
        EXPECT_EQ(expected, runs(Target, c.top + 10)) << c.align;
        EXPECT_EQ("", runs(Target, c.top + 11)) << c.align;
    }
}

TEST_F(BoxFontTest, UnderlineRunsUnderTheWholeLine) {
    ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 14, FONT_UNDERLINE));
    ASSERT_TRUE(Font_DrawText(Subject, Target, 0, 0, 80, 14, "a b", Ink, 0));
    EXPECT_EQ("0-4,12-16", runs(Target, 1));
    EXPECT_EQ("", runs(Target, 11));
    EXPECT_EQ("0-17", runs(Target, 12));
    EXPECT_EQ(11, inkedRows(Target));
}

// The runs of the first glyph row of each of the three lines of a 42-row box.
std::string lines(Bitmap* bitmap) {
    return runs(bitmap, 1) + " | " + runs(bitmap, 15) + " | " + runs(bitmap, 29);
}

TEST_F(BoxFontTest, MultilineBreaksLines) {
    const struct {
        int boxWidth, boxHeight;
        const char* text;
        int align;
        const char* expected;
    } cases[] = {
        // Room for "ab cd" and part of "ef": with Wordbreak the third word moves down.
        {45, 42, "ab cd ef", FONT_ALIGN_MULTILINE | FONT_ALIGN_WORDBREAK,
         "0-4,6-10,18-22,24-28 | 0-4,6-10 | "},
        // Without, the line ends at the last character that fits.
        {45, 42, "ab cd ef", FONT_ALIGN_MULTILINE, "0-4,6-10,18-22,24-28,36-40 | 0-4 | "},
        // A line feed starts a new line.
        {80, 42, "ab\ncd", FONT_ALIGN_MULTILINE, "0-4,6-10 | 0-4,6-10 | "},
        // Room for one line: the rest is replaced by "...".
        {45, 14, "ab cd ef", FONT_ALIGN_MULTILINE | FONT_ALIGN_WORDBREAK,
         "0-4,6-10,12-16,18-22,24-28 |  | "},
        {45, 14, "ab cd ef", FONT_ALIGN_MULTILINE, "0-4,6-10,18-22,24-28,30-34,36-40 |  | "},
        // Everything fits the one line: no dots.
        {80, 14, "ab cd ef", FONT_ALIGN_MULTILINE, "0-4,6-10,18-22,24-28,36-40,42-46 |  | "},
        // The second line of three is the last that has a line below it.
        // ("fg..." on the second line of a 42-row box, "kl" on the third of a 56-row one.)
        {30, 42, "abcdefghijkl", FONT_ALIGN_MULTILINE,
         "0-4,6-10,12-16,18-22,24-28 | 0-4,6-10,12-16,18-22,24-28 | "},
        {30, 56, "abcdefghijkl", FONT_ALIGN_MULTILINE,
         "0-4,6-10,12-16,18-22,24-28 | 0-4,6-10,12-16,18-22,24-28 | 0-4,6-10"},
        // The last line that has room below it for another keeps room for the
        // dots: "fg..." rather than "fg hi" cut back to "fg".
        {30, 42, "abcde fg hijk", FONT_ALIGN_MULTILINE | FONT_ALIGN_WORDBREAK,
         "0-4,6-10,12-16,18-22,24-28 | 0-4,6-10,12-16,18-22,24-28 | "},
        // Without Multiline the box only clips.
        {45, 42, "ab cd ef", 0, "0-4,6-10,18-22,24-28,36-40,42-44 |  | "},
    };
    for (const auto& c : cases) {
        memset(Target->Bits, 0xFF, Target->BitsSize);
        ASSERT_TRUE(
            Font_DrawText(Subject, Target, 0, 0, c.boxWidth, c.boxHeight, c.text, Ink, c.align));
        EXPECT_EQ(c.expected, lines(Target))
            << c.text << " in " << c.boxWidth << "x" << c.boxHeight << " align " << c.align;
    }
}

TEST_F(BoxFontTest, MultilineWithAWordWiderThanTheBoxEnds) {
    // Nothing fits: the lines stay empty, the loop ends at the box, and the
    // last line's "..." shows what is missing (clipped to the box).
    ASSERT_TRUE(Font_DrawText(Subject, Target, 0, 0, 4, 60, "abc", Ink,
                              FONT_ALIGN_MULTILINE | FONT_ALIGN_WORDBREAK));
    EXPECT_EQ("0-3", runs(Target, 43));
    EXPECT_EQ(10, inkedRows(Target));
    memset(Target->Bits, 0xFF, Target->BitsSize);
    ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 0, 0)); // height 0: lines step by the cell
    ASSERT_TRUE(
        Font_DrawText(Subject, Target, 0, 0, 80, 60, "ab\ncd\nef", Ink, FONT_ALIGN_MULTILINE));
    EXPECT_EQ("0-4,6-10", runs(Target, 1));
    EXPECT_EQ("0-4,6-10", runs(Target, 17)); // the default cell is 16 rows
}

// FreeType with the fonts the build installs; missing fonts fail here.
struct FreeTypeFontTest : testing::Test {
    Font* Subject = nullptr;
    Bitmap* Target = nullptr;
    void SetUp() override {
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_FREETYPE))
            << "fontconfig finds no fonts: install fonts-dejavu-core and fonts-liberation2";
        Font_Create(&Subject);
        Bitmap_Create(&Target);
        ASSERT_TRUE(Bitmap_Resize(Target, 200, 80));
        memset(Target->Bits, 0xFF, Target->BitsSize);
    }
    void TearDown() override {
        Font_Destroy(&Subject);
        Bitmap_Destroy(&Target);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
    }
    // The sum of the measured widths of a text's characters.
    int widthOf(const char* text) {
        int count = 0, total = 0;
        EXPECT_TRUE(Font_FitLine(Subject, Target, 1 << 20, text, 0, 0, &count)); // measures
        for (const char* c = text; *c; c++)
            total += Subject->Widths[(unsigned char)*c];
        return total;
    }
};

TEST_F(FreeTypeFontTest, WidthsGrowWithSizeAndWeight) {
    const char* text = "Skin text, 42%";
    ASSERT_TRUE(Font_Set(Subject, "DejaVu Sans", 0, 12, 0));
    int small = widthOf(text);
    ASSERT_TRUE(Font_Set(Subject, "DejaVu Sans", 0, 24, 0));
    int large = widthOf(text);
    ASSERT_TRUE(Font_Set(Subject, "DejaVu Sans", 0, 24, FONT_BOLD));
    int bold = widthOf(text);
    EXPECT_GT(small, 40);
    EXPECT_GT(large, small * 3 / 2);
    EXPECT_GT(bold, large);
    int count = 0;
    ASSERT_TRUE(Font_FitLine(Subject, Target, bold - 1, text, 0, 0, &count));
    EXPECT_EQ((int)strlen(text) - 1, count);
}

TEST_F(FreeTypeFontTest, InkStaysInTheBoxInTheColoursHue) {
    for (int height : {12, 24}) {
        memset(Target->Bits, 0xFF, Target->BitsSize);
        ASSERT_TRUE(Font_Set(Subject, "DejaVu Sans", 0, height, FONT_ANTIALIASED));
        const int left = 20, top = 10, width = 90, boxHeight = 2 * height;
        // Red on white; the text is wider than the box, so the clip shows.
        ASSERT_TRUE(Font_DrawText(Subject, Target, left, top, width, boxHeight,
                                  "Hello, world! Bonjour, Welt.", 0x000000FF, 0));
        int solid = 0, blended = 0;
        for (int y = 0; y < Target->Height; y++)
            for (int x = 0; x < Target->Width; x++) {
                if (!inked(Target, x, y)) continue;
                EXPECT_TRUE(x >= left && x < left + width && y >= top && y < top + boxHeight)
                    << x << "," << y;
                const uint8_t* p = Bitmap_PixelAt(Target, x, y);
                EXPECT_EQ(0xFF, p[2]) << x << "," << y; // red stays full
                EXPECT_EQ(p[0], p[1]) << x << "," << y; // green and blue fade alike
                solid += p[1] < 0x40;
                blended += p[1] >= 0x40;
            }
        EXPECT_GT(solid, 5 * height) << height;
        EXPECT_GT(blended, 0) << height; // antialiased edges
        int rightmost = 0;
        for (int y = top; y < top + boxHeight; y++)
            for (int x = 0; x < Target->Width; x++)
                if (inked(Target, x, y)) rightmost = std::max(rightmost, x);
        EXPECT_GE(rightmost, left + width - 4) << "the text runs on to the clip's edge";
    }
}

TEST_F(FreeTypeFontTest, ArialResolvesToAFaceOfTheSameMetrics) {
    ASSERT_TRUE(Font_Set(Subject, "Arial", 6, 14, 0));
    char family[64] = "";
    PlatformFont_GetFamily(Subject->Platform, family, sizeof family);
    EXPECT_STREQ("Liberation Sans", family);
    int letters = widthOf("abcdefghijklmnopqrstuvwxyz");
    EXPECT_GT(letters, 26 * 4);
    EXPECT_LT(letters, 26 * 8);
    EXPECT_GT(Subject->Widths['W'], Subject->Widths['i']);
    EXPECT_EQ(0, Subject->Widths['\n']);
}

TEST(FontFallbackTest, WithoutFontsTextsAreBoxesAndSaySo) {
    // A child process whose fontconfig knows no font folder at all.
    EXPECT_EXIT(
        {
            std::string config = (std::filesystem::temp_directory_path() /
                                  ("tarn-no-fonts-" + std::to_string(getpid()) + ".conf"))
                                     .string();
            FILE* file = fopen(config.c_str(), "w");
            fputs("<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n", file);
            fclose(file);
            setenv("FONTCONFIG_FILE", config.c_str(), 1);
            PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
            LogCapture log;
            Font* font = nullptr;
            Font_Create(&font);
            bool drawn = Font_Set(font, "Arial", 6, 14, 0) &&
                         PlatformFont_CurrentEngine() == PLATFORM_FONT_BOXES &&
                         log.count("No fonts found, texts are drawn as boxes\n") == 1;
            Font_Set(font, "Arial", 6, 16, 0); // said once only
            drawn = drawn && log.count("No fonts found") == 1;
            Font_Destroy(&font);
            remove(config.c_str());
            exit(drawn ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
