#include "skin/bstatic.h"

#include <gtest/gtest.h>

#include "platform/font.h"
#include "skin/bbutton.h"
#include "skin/font.h"
#include "tests/skin/pictures.h"
#include "tests/support/log_capture.h"

namespace {

const uint32_t Ink = 0x00336699; // red 0x99, green 0x66, blue 0x33
const Rgb InkPixel = {0x33, 0x66, 0x99};
const Rgb Paper = {200, 210, 220};

// A static text in a 100 x 70 dialog, drawn with the box font engine: with a
// font of W x C, characters advance W and a glyph fills columns pen .. pen +
// W - 2 and rows top + 1 .. top + 4C/5 - 1; a line is C high.
struct BStaticTest : testing::Test {
    BDialog* Dialog = nullptr;
    BStatic* Text = nullptr;
    void SetUp() override {
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
        BDialog_Create(&Dialog);
        Picture paper(100, 70, Paper);
        BDialog_SetImage(Dialog, BDIALOG_MODE_NORMAL, 0, paper);
        void* object;
        ASSERT_TRUE(BDialog_AddControl(Dialog, 0, BCONTROL_STATIC, "Status", &object));
        Text = (BStatic*)object;
        BStatic_SetPosition(Text, 5, 3);
        BStatic_SetSize(Text, 40, 30);
        BStatic_SetColour(Text, Ink);
    }
    void TearDown() override {
        BDialog_Delete(&Dialog);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
    }
    Rgb at(int x, int y) { return pixelOf(BDialog_GetBackBuffer(Dialog), x, y); }
    int inkedPixels() {
        int count = 0;
        for (int y = 0; y < 70; y++)
            for (int x = 0; x < 100; x++)
                count += at(x, y) == InkPixel;
        return count;
    }
};

TEST_F(BStaticTest, RightAndCenterYAnchorTheTextAtTheBoxesRightMiddle) {
    BStatic_SetText(Text, "ab");
    BStatic_SetAlign(Text, FONT_ALIGN_RIGHT | FONT_ALIGN_CENTERY);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    // "ab" in 6 x 14 is 12 wide and 14 high: left 40 - 12 = 28, top 15 - 7 = 8
    // in the box, which sits at (5, 3). Glyphs: columns 33-37 and 39-43, rows 12-21.
    EXPECT_EQ(InkPixel, at(33, 12));
    EXPECT_EQ(InkPixel, at(37, 21));
    EXPECT_EQ(InkPixel, at(39, 12));
    EXPECT_EQ(InkPixel, at(43, 21));
    EXPECT_EQ(Paper, at(32, 12));
    EXPECT_EQ(Paper, at(38, 12)); // between the glyphs
    EXPECT_EQ(Paper, at(44, 12));
    EXPECT_EQ(Paper, at(33, 11));
    EXPECT_EQ(Paper, at(33, 22));
    EXPECT_EQ(2 * 5 * 10, inkedPixels());
}

TEST_F(BStaticTest, TheTextLiesOverWhatTheDialogPaintedBefore) {
    void* object;
    BDialog_AddControl(Dialog, 1, BCONTROL_BUTTON, "Under", &object);
    BDialog_AddControl(Dialog, 2, BCONTROL_STATIC, "Over", nullptr);
    // The dialog draws in creation order: a button, then a second text over it.
    int type;
    void* over;
    ASSERT_TRUE(BDialog_GetControl(Dialog, 2, &type, &over));
    Picture dark(20, 20, grey(30));
    BButton_SetImage((BButton*)object, BBUTTON_MODE_NORMAL, 0, dark);
    BStatic_SetSize((BStatic*)over, 20, 20);
    BStatic_SetColour((BStatic*)over, 0x00FFFFFF);
    BStatic_SetText((BStatic*)over, "x");
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(grey(255), at(0, 1)); // the glyph
    EXPECT_EQ(grey(30), at(5, 1));  // the button around it
    EXPECT_EQ(grey(30), at(0, 0));
}

TEST_F(BStaticTest, NothingIsDrawnWithoutTextOrBoxOrWhenHidden) {
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(0, inkedPixels()); // no text ever set
    BStatic_SetText(Text, "a");
    BStatic_SetVisible(Text, 0);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(0, inkedPixels());
    BStatic_SetVisible(Text, 1);
    BStatic_SetSize(Text, 0, 0);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(0, inkedPixels());
    BStatic_SetSize(Text, 40, 30);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(5 * 10, inkedPixels());
    // An empty text shows nothing, and a longer one reuses the buffer or grows it.
    BStatic_SetText(Text, "");
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(0, inkedPixels());
    BStatic_SetText(Text, "abcd");
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(4 * 5 * 10, inkedPixels());
}

TEST_F(BStaticTest, AtScaleTwoTheBoxAndTheFontDouble) {
    ASSERT_TRUE(BDialog_SetScale(Dialog, 2));
    BStatic_SetText(Text, "ab");
    BStatic_SetAlign(Text, FONT_ALIGN_RIGHT | FONT_ALIGN_CENTERY);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    // 12 x 28: "ab" is 24 wide and 28 high, glyphs 11 x 21. In the 80 x 60 box
    // at (10, 6): left 80 - 24 = 56, top 30 - 14 = 16; glyph rows 23-43.
    EXPECT_EQ(InkPixel, at(66, 23));
    EXPECT_EQ(InkPixel, at(76, 43));
    EXPECT_EQ(InkPixel, at(78, 23));
    EXPECT_EQ(Paper, at(77, 23));
    EXPECT_EQ(Paper, at(66, 22));
    EXPECT_EQ(2 * 11 * 21, inkedPixels());
    // The font keeps its skin size.
    int width, height;
    BStatic_GetFont(Text, nullptr, 0, &width, &height, nullptr);
    EXPECT_EQ(6, width);
    EXPECT_EQ(14, height);
}

TEST_F(BStaticTest, OversizedTextsAndBoxesAreRefused) {
    LogCapture log;
    std::string huge(BSTATIC_MAX_TEXT + 1, 'a');
    EXPECT_FALSE(BStatic_SetText(Text, huge.c_str()));
    EXPECT_FALSE(BStatic_SetSize(Text, -1, 5));
    EXPECT_TRUE(log.has("Text too long for static [Status]"));
    int width, height;
    BStatic_GetSize(Text, &width, &height);
    EXPECT_EQ(40, width);
    EXPECT_EQ(30, height);
}

} // namespace
