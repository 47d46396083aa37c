#include "skin/bobject.h"

#include <gtest/gtest.h>

#include "tests/skin/pictures.h"
#include "runtime/random.h"
#include "tests/support/log_capture.h"

namespace {

// Two one-row sources whose bytes cover the corners of the formulas:
// A = 255 for Color Dodge, 255 + 1 for Exclusion's overflow, equal bytes.
const Rgb FirstLeft = {200, 100, 30}, FirstRight = {255, 0, 128};
const Rgb SecondLeft = {50, 180, 255}, SecondRight = {1, 77, 128};

struct BObjectTest : testing::Test {
    Composite First, Second, Target;
    Picture FirstImage{2, 1, FirstLeft}, SecondImage{2, 1, SecondLeft};
    void SetUp() override {
        FirstImage.set(1, 0, FirstRight);
        SecondImage.set(1, 0, SecondRight);
        BObject_SetImage(First, FirstImage);
        BObject_SetImage(Second, SecondImage);
    }
    void blend(int mode, int transition, double weight) {
        ASSERT_TRUE(BObject_SetBlendMode(Target, mode));
        ASSERT_TRUE(BObject_SetTransitionMode(Target, transition));
        ASSERT_TRUE(BObject_Blend(Target, First, Second, weight));
    }
};

struct BlendCase {
    int Mode;
    // F(A, B) for the left and right pixels, seen at strength 0 (Square, 0.25).
    Rgb MixedLeft, MixedRight;
    // (127 * A + 128 * F) >> 8, seen at Sawtooth 0.5.
    Rgb HalfLeft, HalfRight;
};

const BlendCase BlendCases[] = {
    {BLEND_OPACITY, {50, 180, 255}, {1, 77, 128}, {124, 139, 142}, {127, 38, 127}},
    {BLEND_LIGHTEN, {200, 180, 255}, {255, 77, 128}, {199, 139, 142}, {254, 38, 127}},
    {BLEND_DARKEN, {50, 100, 30}, {1, 0, 128}, {124, 99, 29}, {127, 0, 127}},
    {BLEND_DIFFERENCE, {150, 80, 225}, {254, 77, 0}, {174, 89, 127}, {253, 38, 63}},
    // 255 - (55 * 205 >> 8) = 211
    {BLEND_SCREEN, {211, 210, 255}, {255, 78, 192}, {204, 154, 142}, {254, 39, 159}},
    {BLEND_MULTIPLY, {39, 70, 29}, {0, 0, 64}, {118, 84, 29}, {126, 0, 95}},
    // 255 + 1 - 2 * (255 >> 8) = 256 is held at 255
    {BLEND_EXCLUSION, {172, 140, 227}, {255, 77, 128}, {185, 119, 128}, {254, 38, 127}},
    // 50 * 256 / 55 = 232; 180 * 256 / 155 = 297 is held at 255; A = 255 gives 255
    {BLEND_COLOR_DODGE, {232, 255, 255}, {255, 77, 255}, {215, 177, 142}, {254, 38, 191}},
};

TEST_F(BObjectTest, EachBlendModeMixesByItsFormula) {
    for (const BlendCase& test : BlendCases) {
        SCOPED_TRACE(test.Mode);
        blend(test.Mode, TRANSITION_SQUARE, 0.25);
        EXPECT_EQ(test.MixedLeft, Target.at(0, 0));
        EXPECT_EQ(test.MixedRight, Target.at(1, 0));
        blend(test.Mode, TRANSITION_SAWTOOTH, 0.5);
        EXPECT_EQ(test.HalfLeft, Target.at(0, 0));
        EXPECT_EQ(test.HalfRight, Target.at(1, 0));
        // Sources without masks give an opaque result: no mask at all.
        EXPECT_FALSE(BObject_HasMask(Target));
    }
}

struct CurveCase {
    int Mode, Transition;
    double Weight;
    Rgb Left, Right;
};

const CurveCase CurveCases[] = {
    // Square below 0.5 is the second source, from 0.5 the first.
    {BLEND_OPACITY, TRANSITION_SQUARE, 0.25, SecondLeft, SecondRight},
    {BLEND_OPACITY, TRANSITION_SQUARE, 0.5, FirstLeft, FirstRight},
    // (63 * A + 192 * B) >> 8
    {BLEND_OPACITY, TRANSITION_SAWTOOTH, 0.25, {86, 159, 198}, {63, 57, 127}},
    // The sources swap and the weight becomes 0.5: (127 * B + 128 * A) >> 8.
    {BLEND_OPACITY, TRANSITION_TRIANGLE, 0.25, {124, 139, 141}, {127, 38, 127}},
    {BLEND_OPACITY, TRANSITION_TRIANGLE, 0.75, FirstLeft, FirstRight},
    // None rounds the weight: 0.4 is the second source exactly, 0.6 the first.
    {BLEND_NONE, TRANSITION_SAWTOOTH, 0.4, SecondLeft, SecondRight},
    {BLEND_NONE, TRANSITION_SAWTOOTH, 0.6, FirstLeft, FirstRight},
    // Weights outside 0..1 are limited.
    {BLEND_LIGHTEN, TRANSITION_SAWTOOTH, -3, SecondLeft, SecondRight},
    {BLEND_LIGHTEN, TRANSITION_SAWTOOTH, 7, FirstLeft, FirstRight},
};

TEST_F(BObjectTest, TransitionCurvesBendTheWeight) {
    for (const CurveCase& test : CurveCases) {
        SCOPED_TRACE(testing::Message() << test.Transition << " at " << test.Weight);
        blend(test.Mode, test.Transition, test.Weight);
        EXPECT_EQ(test.Left, Target.at(0, 0));
        EXPECT_EQ(test.Right, Target.at(1, 0));
    }
}

TEST_F(BObjectTest, RandomCurveDrawsThousandthsFromTheTargetsGenerator) {
    Random* twin;
    Random_Create(&twin);
    Random_Seed(twin, 99);
    Random_Seed(Target->Generator, 99);
    for (int round = 0; round < 3; round++) {
        int strength = (int)((double)(Random_Next(twin) % 1000) / 1000 * 255);
        blend(BLEND_OPACITY, TRANSITION_RANDOM, 0.3);
        auto mix = [&](int a, int b) {
            return strength == 0 ? b : (strength * a + (255 - strength) * b) >> 8;
        };
        EXPECT_EQ((Rgb{mix(200, 50), mix(100, 180), mix(30, 255)}), Target.at(0, 0));
    }
    Random_Delete(&twin);
}

TEST_F(BObjectTest, AlphaOverLaysTheFirstThroughItsMaskAndFadesWithTheWeight) {
    Picture mask(2, 1, grey(64));
    mask.set(1, 0, grey(255));
    BObject_SetMask(First, mask, 0);
    Picture secondMask(2, 1, grey(90));
    BObject_SetMask(Second, secondMask, 0);
    // M = (191 * B >> 8) + (A * 64 >> 8): left (37 + 50, 134 + 25, 190 + 7).
    const Rgb over = {87, 159, 197};
    // With a = 255: (0 * B >> 8) + (A * 255 >> 8).
    const Rgb overRight = {254, 0, 127};
    blend(BLEND_ALPHA_OVER, TRANSITION_SAWTOOTH, 0);
    EXPECT_EQ(over, Target.at(0, 0));
    EXPECT_EQ(overRight, Target.at(1, 0));
    EXPECT_EQ(90, Target.opacityAt(0, 0)); // the second source's opacity
    // Weight 1 is the second source unchanged, even for the alpha rule.
    blend(BLEND_ALPHA_OVER, TRANSITION_SAWTOOTH, 1);
    EXPECT_EQ(SecondLeft, Target.at(0, 0));
    // c = 127: (128 * M + 127 * B) >> 8.
    blend(BLEND_ALPHA_OVER, TRANSITION_SAWTOOTH, 0.5);
    EXPECT_EQ((Rgb{68, 168, 225}), Target.at(0, 0));
    EXPECT_EQ(90, Target.opacityAt(1, 0));
}

TEST_F(BObjectTest, WeightsZeroAndOneCopyASourceWithItsMask) {
    Picture mask(2, 1, grey(10));
    BObject_SetMask(First, mask, 0);
    blend(BLEND_DIFFERENCE, TRANSITION_SAWTOOTH, 1);
    EXPECT_EQ(FirstRight, Target.at(1, 0));
    EXPECT_EQ(10, Target.opacityAt(1, 0));
    blend(BLEND_DIFFERENCE, TRANSITION_SAWTOOTH, 0);
    EXPECT_EQ(SecondRight, Target.at(1, 0));
    EXPECT_FALSE(BObject_HasMask(Target));
}

TEST_F(BObjectTest, TheLargerSizeWinsAndPixelsOutsideASourceAreBlackAndClear) {
    // First 2 x 1, second 1 x 2 with a mask: the result is 2 x 2.
    Picture tall(1, 2, grey(100));
    Picture tallMask(1, 2, grey(200));
    BObject_SetImage(Second, tall);
    BObject_SetMask(Second, tallMask, 0);
    blend(BLEND_OPACITY, TRANSITION_SAWTOOTH, 0.25); // c = 63
    EXPECT_EQ(2, Target->Image->Width);
    EXPECT_EQ(2, Target->Image->Height);
    // Both present: (63 * A + 192 * 100) >> 8, opacity (63 * 255 + 192 * 200) >> 8.
    EXPECT_EQ((Rgb{124, 99, 82}), Target.at(0, 0));
    EXPECT_EQ((63 * 255 + 192 * 200) >> 8, Target.opacityAt(0, 0));
    // Only the first: B is black with opacity 0.
    EXPECT_EQ((Rgb{(63 * 255) >> 8, 0, (63 * 128) >> 8}), Target.at(1, 0));
    EXPECT_EQ((63 * 255) >> 8, Target.opacityAt(1, 0));
    // Only the second.
    EXPECT_EQ(grey((192 * 100) >> 8), Target.at(0, 1));
    // Neither.
    EXPECT_EQ(grey(0), Target.at(1, 1));
    EXPECT_EQ(0, Target.opacityAt(1, 1));
}

TEST_F(BObjectTest, TheTargetMayBeOneOfItsSources) {
    Composite expected;
    BObject_SetBlendMode(expected, BLEND_SCREEN);
    BObject_SetTransitionMode(expected, TRANSITION_SAWTOOTH);
    BObject_Blend(expected, First, Second, 0.3);
    // Same size: mixed in place.
    BObject_Copy(Second, Target);
    BObject_SetBlendMode(Target, BLEND_SCREEN);
    BObject_SetTransitionMode(Target, TRANSITION_SAWTOOTH);
    ASSERT_TRUE(BObject_Blend(Target, First, Target, 0.3));
    EXPECT_EQ(expected.at(0, 0), Target.at(0, 0));
    EXPECT_EQ(expected.at(1, 0), Target.at(1, 0));
    // A smaller target that must grow: mixed from a copy of itself.
    Picture small(1, 1, FirstLeft);
    BObject_SetImage(Target, small);
    Picture tall(2, 3, SecondLeft);
    BObject_SetImage(Second, tall);
    ASSERT_TRUE(BObject_Blend(Target, Target, Second, 0.3));
    EXPECT_EQ(3, Target->Image->Height);
    EXPECT_EQ(expected.at(0, 0), Target.at(0, 0));
}

TEST_F(BObjectTest, UnknownModesAreLoggedAndRefused) {
    LogCapture log;
    EXPECT_FALSE(BObject_SetBlendMode(Target, 10));
    EXPECT_FALSE(BObject_SetTransitionMode(Target, 5));
    EXPECT_TRUE(log.has("Unknown blending mode (10)"));
    EXPECT_TRUE(log.has("Unknown transition mode (5)"));
    // A target never given a curve mixes with the weight unchanged, and says so.
    BObject_SetBlendMode(Target, BLEND_OPACITY);
    ASSERT_TRUE(BObject_Blend(Target, First, Second, 0.25));
    EXPECT_TRUE(log.has("Unknown transition mode (0)"));
    EXPECT_EQ((Rgb{86, 159, 198}), Target.at(0, 0));
}

TEST(BObjectMask, GreyingAveragesTheThreeBytes) {
    Composite object;
    Picture mask(1, 1, {30, 60, 91});
    BObject_SetMask(object, mask, 1);
    EXPECT_EQ(grey(60), pixelOf(object->Mask, 0, 0));
    BObject_SetMask(object, nullptr, 0);
    EXPECT_FALSE(BObject_HasMask(object));
}

// ---- Drawing -----------------------------------------------------------------

TEST(BObjectDraw, ThroughAMaskSkipsCopiesAndMixesRunsOfOpacity) {
    Composite object;
    Picture image(7, 1, {200, 0, 50});
    BObject_SetImage(object, image);
    Picture mask(7, 1, grey(0));
    const int opacities[7] = {0, 0, 255, 255, 128, 128, 64};
    for (int x = 0; x < 7; x++)
        mask.set(x, 0, grey(opacities[x]));
    BObject_SetMask(object, mask, 0);
    Picture target(9, 2, grey(100));
    ASSERT_TRUE(BObject_Draw(object, target, 1, 1));
    EXPECT_EQ(grey(100), target.at(1, 1)); // opacity 0: untouched
    EXPECT_EQ((Rgb{200, 0, 50}), target.at(3, 1));
    // (100 * 127 + I * 128) >> 8
    EXPECT_EQ((Rgb{149, 49, 74}), target.at(5, 1));
    EXPECT_EQ((Rgb{149, 49, 74}), target.at(6, 1));
    // (100 * 191 + I * 64) >> 8
    EXPECT_EQ((Rgb{124, 74, 87}), target.at(7, 1));
    EXPECT_EQ(grey(100), target.at(8, 1));
    EXPECT_EQ(grey(100), target.at(3, 0)); // the row above
}

TEST(BObjectDraw, ClipsToTheTargetOnEverySide) {
    Composite object;
    Picture image(3, 3, grey(0));
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            image.set(x, y, {x, y, 9});
    BObject_SetImage(object, image);
    Picture target(2, 2, grey(255));
    ASSERT_TRUE(BObject_Draw(object, target, -1, -2));
    EXPECT_EQ((Rgb{1, 2, 9}), target.at(0, 0));
    EXPECT_EQ((Rgb{2, 2, 9}), target.at(1, 0));
    EXPECT_EQ(grey(255), target.at(0, 1));
    // Entirely outside: nothing drawn, nothing touched.
    EXPECT_TRUE(BObject_Draw(object, target, 5, 0));
    EXPECT_TRUE(BObject_Draw(object, target, -3, -3));
    EXPECT_EQ(grey(255), target.at(1, 1));
    // A mask smaller than its image hides the rest.
    Picture small(1, 1, grey(255));
    BObject_SetMask(object, small, 0);
    Picture fresh(3, 3, grey(7));
    ASSERT_TRUE(BObject_Draw(object, fresh, 0, 0));
    EXPECT_EQ((Rgb{0, 0, 9}), fresh.at(0, 0));
    EXPECT_EQ(grey(7), fresh.at(1, 0));
    EXPECT_EQ(grey(7), fresh.at(0, 1));
}

} // namespace
