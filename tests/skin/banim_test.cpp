#include "skin/banim.h"

#include <gtest/gtest.h>

#include "tests/skin/pictures.h"
#include "tests/support/log_capture.h"

namespace {

// A 1 x 1 animation at (0, 0) whose frames are plain greys, mixed by Opacity.
struct BAnimTest : testing::Test {
    TestClock Clock{100};
    BAnim* Anim = nullptr;
    Picture Target{1, 1, grey(7)};
    void SetUp() override {
        BAnim_Create(&Anim);
        BAnim_SetName(Anim, "Spinner");
        BAnim_SetBlend(Anim, BLEND_OPACITY);
    }
    void TearDown() override { BAnim_Delete(&Anim); }
    void frames(std::initializer_list<int> greys) {
        int number = 1;
        for (int value : greys) {
            Picture image(1, 1, grey(value));
            ASSERT_TRUE(BAnim_SetFrameImage(Anim, number++, 0, image));
        }
    }
    Rgb shown() {
        EXPECT_TRUE(BAnim_Draw(Anim, Target));
        return Target.at(0, 0);
    }
};

TEST_F(BAnimTest, ValueModeMixesTheTwoFramesAroundTheValue) {
    frames({0, 100, 200});
    BAnim_SetFrameStart(Anim, 1, 0);
    BAnim_SetFrameStart(Anim, 2, 50);
    BAnim_SetFrameStart(Anim, 3, 100);
    BAnim_SetMode(Anim, BANIM_VALUE);
    struct Case {
        double Window, Value;
        Rgb Shown;
    } cases[] = {
        {1, -5, grey(0)},
        {1, 0, grey(0)},
        {1, 25, grey(50)}, // (127 * 0 + 128 * 100) >> 8
        {1, 50, grey(100)},
        {1, 75, grey(149)}, // frames 2 and 3 at 0.5: (127 * 100 + 128 * 200) >> 8
        {1, 100, grey(200)},
        {1, 150, grey(200)},
        // A window of 0.5 holds each frame for the first half of its step.
        {0.5, 60, grey(100)},
        {0.5, 87.5, grey(149)},
        {0.5, 99, grey(195)}, // weight 0.04 on frame 2: c = 10, (10 * 100 + 245 * 200) >> 8
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.Window << " at " << test.Value);
        BAnim_SetWindow(Anim, test.Window);
        BAnim_SetValue(Anim, test.Value);
        EXPECT_EQ(test.Shown, shown());
    }
}

TEST_F(BAnimTest, RateModeCyclesFromWhenTheControlWasShown) {
    frames({0, 80, 160, 240});
    BAnim_SetRate(Anim, 2);
    BAnim_SetVisible(Anim, 1); // at 100
    struct Case {
        int Reverse;
        double At;
        Rgb Shown;
    } cases[] = {
        // Phase 0.125: half way from the last frame into the first.
        {0, 100.25, grey(120)}, // (127 * 0 + 128 * 240) >> 8
        {0, 100.5, grey(0)},    // the start of frame 2's step: frame 1
        {0, 100.75, grey(39)},  // (127 * 80 + 128 * 0) >> 8
        {0, 102.75, grey(39)},  // a cycle later
        // Backwards: phase 0.875, half way from the first frame into the last.
        {1, 100.25, grey(119)}, // (127 * 240 + 128 * 0) >> 8
        {1, 100.5, grey(240)},  // the end of the last frame's step
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.Reverse << " at " << test.At);
        BAnim_SetReverse(Anim, test.Reverse);
        Clock.set(test.At);
        EXPECT_EQ(test.Shown, shown());
    }
    // Hiding and showing again restarts the cycle.
    Clock.set(200.25);
    BAnim_SetReverse(Anim, 0);
    BAnim_SetVisible(Anim, 0);
    BAnim_SetVisible(Anim, 1);
    Clock.set(200.5);
    EXPECT_EQ(grey(120), shown());
    // Without a rate the first frame stays.
    BAnim_SetRate(Anim, 0);
    EXPECT_EQ(grey(0), shown());
}

TEST_F(BAnimTest, ManualModeShowsTheFrameTheValueNames) {
    frames({0, 80, 160, 240});
    BAnim_SetMode(Anim, BANIM_MANUAL);
    const struct {
        double Value;
        int Grey;
    } cases[] = {{2.7, 160}, {0, 0}, {-1, 0}, {9, 240}};
    for (const auto& test : cases) {
        BAnim_SetValue(Anim, test.Value);
        EXPECT_EQ(grey(test.Grey), shown()) << test.Value;
    }
}

TEST_F(BAnimTest, FrameNumbersCountFromOneAndGrowTheList) {
    Picture image(1, 1, grey(33));
    EXPECT_FALSE(BAnim_SetFrameImage(Anim, 0, 0, image));
    EXPECT_FALSE(BAnim_SetFrameStart(Anim, -2, 5));
    EXPECT_EQ(0, BAnim_GetFrameCount(Anim));
    EXPECT_TRUE(shown() == grey(7)); // no frames: nothing drawn
    ASSERT_TRUE(BAnim_SetFrameImage(Anim, 3, 0, image));
    EXPECT_EQ(3, BAnim_GetFrameCount(Anim));
    EXPECT_FALSE(BAnim_SetFrameStart(Anim, BANIM_MAX_FRAMES + 1, 0));
    BAnim_SetMode(Anim, BANIM_MANUAL);
    BAnim_SetValue(Anim, 2);
    EXPECT_EQ(grey(33), shown());
    BAnim_SetVisible(Anim, 0);
    Picture fresh(1, 1, grey(1));
    ASSERT_TRUE(BAnim_Draw(Anim, fresh));
    EXPECT_EQ(grey(1), fresh.at(0, 0));
}

TEST_F(BAnimTest, FramesOfAnotherSizeAndUnknownModesAreRefused) {
    frames({10});
    LogCapture log;
    Picture larger(2, 1, grey(0));
    EXPECT_FALSE(BAnim_SetFrameImage(Anim, 2, 0, larger));
    EXPECT_TRUE(log.has("Size mismatch on anim mode [2 (Normal)]"));
    EXPECT_FALSE(BAnim_SetMode(Anim, 4));
    EXPECT_TRUE(log.has("Unknown control mode (4)"));
    EXPECT_FALSE(BAnim_SetBlend(Anim, 12));
    BAnim_SetMode(Anim, BANIM_MANUAL);
    BAnim_SetValue(Anim, 0);
    EXPECT_EQ(grey(10), shown());
}

} // namespace
