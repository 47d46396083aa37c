/*
 * Tests the progress bar, which is built from Full, Empty and Flow images of one size, plus
 * optional Edge and Done images. For each pixel, drawing compares the Flow image's grey value
 * against the bar's value scaled to 0..255, then shows the Full image below that front and the
 * Empty image from it. The fixture loads plain colours for Full and Empty and a left-to-right ramp
 * for Flow, so a pixel's x is also its flow value. The tests then check the threshold, the edge
 * band, alpha blending past the front, masks, hiding and refused images.
 */
#include "skin/bprogress.h"

#include <gtest/gtest.h>

#include "tests/skin/pictures.h"
#include "tests/support/log_capture.h"

namespace {

// Four distinct colours, so the target shows which image supplied each pixel.
const Rgb Full = {0, 0, 255}, Empty = {255, 0, 0}, Edge = {0, 255, 0}, Done = {9, 9, 9};

// A one-row bar of 256 pixels at (0, 0) whose Flow image is the ramp 0..255,
// drawn onto a grey target.
struct BProgressTest : testing::Test {
    BProgress* Bar = nullptr;
    // Grey 77 marks pixels the bar leaves untouched, such as those hidden by a mask.
    Picture Target{256, 1, grey(77)};
    void SetUp() override {
        BProgress_Create(&Bar);
        BProgress_SetName(Bar, "Bar");
        load(BPROGRESS_MODE_FULL, Full);
        load(BPROGRESS_MODE_EMPTY, Empty);
        Picture flow;
        flow.ramp(256, 1, 1);
        ASSERT_TRUE(BProgress_SetImage(Bar, BPROGRESS_MODE_FLOW, 0, flow));
    }
    void TearDown() override { BProgress_Delete(&Bar); }
    void load(int mode, Rgb colour) {
        Picture image(256, 1, colour);
        ASSERT_TRUE(BProgress_SetImage(Bar, mode, 0, image));
    }
    void drawAt(double value) {
        BProgress_SetValue(Bar, value);
        ASSERT_TRUE(BProgress_Draw(Bar, Target));
    }
};

TEST_F(BProgressTest, HalfWayFillsTheFlowValuesBelow127) {
    // At 50 the front is 255 * 50 / 100 = 127.5, so flow values 0..126 show Full and 127 onward
    // show Empty.
    drawAt(50);
    EXPECT_EQ(Full, Target.at(0, 0));
    EXPECT_EQ(Full, Target.at(126, 0));
    EXPECT_EQ(Empty, Target.at(127, 0));
    EXPECT_EQ(Empty, Target.at(255, 0));
    // At 0 the front is 0, so even flow 0 shows Empty.
    drawAt(0);
    EXPECT_EQ(Empty, Target.at(0, 0));
    drawAt(-20); // below 0 counts as 0
    EXPECT_EQ(Empty, Target.at(0, 0));
}

TEST_F(BProgressTest, AtOneHundredTheDoneImageShowsOrElseFull) {
    // With no Done image, 100 fills every flow value, including 255.
    drawAt(100);
    EXPECT_EQ(Full, Target.at(255, 0));
    load(BPROGRESS_MODE_DONE, Done);
    // A value above 100 counts as done, and the Done image replaces the whole bar.
    drawAt(250);
    EXPECT_EQ(Done, Target.at(0, 0));
    EXPECT_EQ(Done, Target.at(255, 0));
}

TEST_F(BProgressTest, AnEdgeImageMarksTheLeadingBand) {
    load(BPROGRESS_MODE_EDGE, Edge);
    BProgress_SetEdgeWidth(Bar, 10);
    // (10 + 255) * 50 / 100 = 132.5: filled below 132, the last ten as edge.
    drawAt(50);
    // Full ends at 122 because the ten values just below the front, 123..131, become edge.
    EXPECT_EQ(Full, Target.at(122, 0));
    EXPECT_EQ(Edge, Target.at(123, 0));
    EXPECT_EQ(Edge, Target.at(131, 0));
    EXPECT_EQ(Empty, Target.at(132, 0));
    // A width without an Edge image is no edge.
    BProgress_SetImage(Bar, BPROGRESS_MODE_EDGE, 0, nullptr);
    drawAt(50);
    EXPECT_EQ(Full, Target.at(126, 0));
    EXPECT_EQ(Empty, Target.at(127, 0));
}

TEST_F(BProgressTest, AlphaInterpolationBlendsFullIntoEmptyPastTheFront) {
    BProgress_SetAlphaInterpolate(Bar, 1);
    // At 50 the front is 127 with fraction 127; the Empty weight past it is
    // ((p - 127) * 256 - 127 + 255) / window, each byte
    // (Full * (255 - w) + Empty * w) >> 8.
    struct Case {
        // Window is the interpolation window, and Flow is both the pixel's x and its flow value.
        int Window, Flow;
        Rgb Shown;
    } cases[] = {
        {1, 126, Full},         {1, 127, {127, 0, 126}}, // w = 128
        {1, 128, Empty},                                 // w = 384
        {4, 127, {31, 0, 222}},                          // w = 32
        {4, 128, {95, 0, 158}},                          // w = 96
        {4, 130, {223, 0, 30}},                          // w = 224
        {4, 131, Empty},                                 // w = 288
        {0, 127, Empty},                                 // no window: no blending
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.Window << " at " << test.Flow);
        // Worked case: window 4 at flow 128 gives w = (256 - 127 + 255) / 4 = 96, so red is (255 *
        // 96) >> 8 = 95 and blue is (255 * 159) >> 8 = 158.
        BProgress_SetInterpolateWindow(Bar, test.Window);
        drawAt(50);
        EXPECT_EQ(test.Shown, Target.at(test.Flow, 0));
    }
}

TEST_F(BProgressTest, AnyGreyPatternFillsInItsOwnOrder) {
    // Right to left: flow 255 - x.
    Picture flow(256, 1, grey(0));
    // Reversing the ramp makes the bar fill from the right under the same threshold.
    for (int x = 0; x < 256; x++)
        flow.set(x, 0, grey(255 - x));
    BProgress_SetImage(Bar, BPROGRESS_MODE_FLOW, 0, flow);
    drawAt(50);
    EXPECT_EQ(Empty, Target.at(0, 0));
    EXPECT_EQ(Empty, Target.at(128, 0)); // flow 127
    EXPECT_EQ(Full, Target.at(129, 0));  // flow 126
    EXPECT_EQ(Full, Target.at(255, 0));
}

TEST_F(BProgressTest, TheBarIsDrawnThroughTheFullMask) {
    Picture mask(256, 1, grey(255));
    mask.set(0, 0, grey(0));
    mask.set(200, 0, grey(0));
    // Setting the Full mask hides Empty pixels as well, as at x = 200, so the mask covers the
    // whole bar.
    ASSERT_TRUE(BProgress_SetImage(Bar, BPROGRESS_MODE_FULL, 1, mask));
    drawAt(50);
    EXPECT_EQ(grey(77), Target.at(0, 0));
    EXPECT_EQ(Full, Target.at(1, 0));
    EXPECT_EQ(grey(77), Target.at(200, 0));
    EXPECT_EQ(Empty, Target.at(201, 0));
    // Hidden: nothing drawn.
    Picture fresh(256, 1, grey(5));
    BProgress_SetVisible(Bar, 0);
    ASSERT_TRUE(BProgress_Draw(Bar, fresh));
    EXPECT_EQ(grey(5), fresh.at(1, 0));
}

TEST_F(BProgressTest, ImagesOfAnotherSizeAndUnknownModesAreRefused) {
    LogCapture log;
    Picture shorter(255, 1, grey(0));
    // An image whose size differs from the bar's 256 x 1 is refused, and the log names the mode
    // together with Normal or Alpha for the mask flag.
    EXPECT_FALSE(BProgress_SetImage(Bar, BPROGRESS_MODE_FLOW, 0, shorter));
    EXPECT_TRUE(log.has("Size mismatch on progress mode [Flow (Normal)]"));
    EXPECT_FALSE(BProgress_SetImage(Bar, BPROGRESS_MODE_DONE, 1, shorter));
    EXPECT_TRUE(log.has("Size mismatch on progress mode [Complete (Alpha)]"));
    EXPECT_FALSE(BProgress_SetImage(Bar, 7, 0, shorter));
    EXPECT_TRUE(log.has("Unknown mode (7) for progress [Bar]"));
    // The ramp stays in use.
    drawAt(50);
    EXPECT_EQ(Full, Target.at(126, 0));
    EXPECT_EQ(Empty, Target.at(127, 0));
}

// Without a Flow image, nothing reaches Full below 100, and at 100 Full covers every pixel.
TEST(BProgressAlone, WithoutAFlowImageNothingFillsBeforeDone) {
    BProgress* bar;
    BProgress_Create(&bar);
    Picture full(2, 1, Full), empty(2, 1, Empty), target(2, 1, grey(0));
    BProgress_SetImage(bar, BPROGRESS_MODE_FULL, 0, full);
    BProgress_SetImage(bar, BPROGRESS_MODE_EMPTY, 0, empty);
    BProgress_SetValue(bar, 99);
    ASSERT_TRUE(BProgress_Draw(bar, target));
    EXPECT_EQ(Empty, target.at(0, 0));
    BProgress_SetValue(bar, 100);
    ASSERT_TRUE(BProgress_Draw(bar, target));
    EXPECT_EQ(Full, target.at(1, 0));
    BProgress_Delete(&bar);
}

} // namespace
