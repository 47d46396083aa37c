/*
 * Tests a skin button placed in a dialog. The fixture builds a focused 4 x 4 dialog, adds button
 * number 7 through it, and sends every pointer and key event through BDialog_Input, so the dialog
 * decides which control receives it. Clicks and capture changes come back through the two static
 * handlers, which cast the context pointer back to the fixture and append to Clicks and Captures.
 * Colours are checked by painting the whole dialog and reading the back buffer at the button's top
 * left, so every expectation depends on the test clock's time at that paint.
 */
#include "skin/bbutton.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/skin/pictures.h"
#include "tests/support/log_capture.h"

namespace {

// A 2 x 2 button at (1, 1) of a focused 4 x 4 dialog, drawn into the
// dialog's back buffer.
struct BButtonTest : testing::Test {
    // The clock starts at 100 and tests move it with advance, so switches and pulses are measured
    // from known offsets.
    TestClock Clock{100};
    BDialog* Dialog = nullptr;
    BButton* Button = nullptr;
    // Any dialog pixel the button does not cover reads grey 1, which the scale test uses to tell
    // background from button.
    Picture Background{4, 4, grey(1)};
    std::vector<int> Clicks;   // the numbers reported
    std::vector<int> Captures; // 1 taken, 0 let go
    // The button is made visible explicitly, because a button whose visibility is left unset takes
    // no presses; load then gives the Normal state grey 40, the colour most tests expect at rest.
    void SetUp() override {
        BDialog_Create(&Dialog);
        BDialog_SetImage(Dialog, BDIALOG_MODE_NORMAL, 0, Background);
        BDialog_SetWindowFocus(Dialog, 1);
        BDialog_SetCaptureHandler(Dialog, onCapture, this);
        void* object;
        // AddControl hands the new control back untyped through object, and the cast below holds
        // only because the type asked for is BCONTROL_BUTTON.
        ASSERT_TRUE(BDialog_AddControl(Dialog, 7, BCONTROL_BUTTON, "Start", &object));
        Button = (BButton*)object;
        BButton_SetPosition(Button, 1, 1);
        BButton_SetVisible(Button, 1);
        BButton_SetClickHandler(Button, onClick, this);
        load(BBUTTON_MODE_NORMAL, grey(40));
    }
    void TearDown() override { BDialog_Delete(&Dialog); }

    // Both handlers are static so they can be passed as plain function pointers; the void* context
    // is the fixture given at registration.
    static void onClick(BDialog*, int number, void* context) {
        ((BButtonTest*)context)->Clicks.push_back(number);
    }
    static void onCapture(BDialog*, int capture, void* context) {
        ((BButtonTest*)context)->Captures.push_back(capture);
    }
    // An ASSERT inside a void helper returns only from the helper, so a refused image leaves the
    // test running with the earlier image.
    void load(int mode, Rgb colour) {
        Picture image(2, 2, colour);
        ASSERT_TRUE(BButton_SetImage(Button, mode, 0, image));
    }
    // Pointer events fill the position and leave the last two fields, the key code and shift that
    // key() sets, at zero.
    void pointer(int kind, int x, int y) {
        BInput input = {kind, x, y, 0, 0};
        BDialog_Input(Dialog, &input);
    }
    void key(int kind, int code, int shift = 0) {
        BInput input = {kind, 0, 0, code, shift};
        BDialog_Input(Dialog, &input);
    }
    // The dialog takes capture on the press and lets it go on the release, so each click on the
    // button adds 1 and then 0 to Captures.
    void click(int x, int y) {
        pointer(BINPUT_POINTER_PRESS, x, y);
        pointer(BINPUT_POINTER_RELEASE, x, y);
    }
    // The button's top left pixel after a paint at the clock's time.
    Rgb shown() {
        EXPECT_TRUE(BDialog_Paint(Dialog));
        return pixelOf(BDialog_GetBackBuffer(Dialog), 1, 1);
    }
};

// The 2 x 2 button at (1, 1) covers x and y from 1 to 2, so the click at (2, 2) still lands on it;
// each toggle reports the number 7 the control was added with.
TEST_F(BButtonTest, ACheckboxClickedTwiceIsUncheckedAndReportedTwice) {
    BButton_SetKind(Button, BBUTTON_CHECKBOX);
    click(1, 1);
    EXPECT_TRUE(BButton_GetChecked(Button));
    click(2, 2);
    EXPECT_FALSE(BButton_GetChecked(Button));
    EXPECT_EQ((std::vector<int>{7, 7}), Clicks);
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), Captures);
}

// The pointer leaves the button before release, so the press yields no click, yet the capture
// taken on the press is still released.
TEST_F(BButtonTest, PressMoveOffAndReleaseDiscardsThePress) {
    pointer(BINPUT_POINTER_PRESS, 1, 1);
    pointer(BINPUT_POINTER_MOVE, 3, 3);
    pointer(BINPUT_POINTER_RELEASE, 3, 3);
    EXPECT_TRUE(Clicks.empty());
    EXPECT_EQ((std::vector<int>{1, 0}), Captures); // the capture is still let go
    // A press off the button does nothing at all.
    click(0, 0);
    EXPECT_TRUE(Clicks.empty());
    // Still two entries: a press at (0, 0) misses the button, so no capture is taken.
    EXPECT_EQ(2u, Captures.size());
}

// Neither space on an unfocused button nor another key on the focused one clicks; only space while
// focused does.
TEST_F(BButtonTest, TheSpaceBarClicksOnlyTheFocusedButton) {
    key(BINPUT_KEY_DOWN, BKEY_SPACE);
    key(BINPUT_KEY_UP, BKEY_SPACE);
    EXPECT_TRUE(Clicks.empty());
    BButton_SetFocused(Button, 1);
    key(BINPUT_KEY_DOWN, 'x');
    key(BINPUT_KEY_UP, 'x');
    EXPECT_TRUE(Clicks.empty());
    key(BINPUT_KEY_DOWN, BKEY_SPACE);
    key(BINPUT_KEY_UP, BKEY_SPACE);
    EXPECT_EQ(1u, Clicks.size());
}

TEST_F(BButtonTest, OnlyAVisibleEnabledButtonTakesPresses) {
    struct Case {
        int SetVisible; // -1 leaves it unset
        int Disabled;
        size_t Clicks;
    } cases[] = {{1, 0, 1}, {0, 0, 0}, {1, 1, 0}, {-1, 0, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.SetVisible << "/" << test.Disabled);
        Clicks.clear();
        // Visible is reset on the field itself each round, bypassing the setter, so the -1 case
        // really tests an unset visibility, which takes no press.
        Button->Control.Visible = BCONTROL_VISIBLE_UNSET;
        if (test.SetVisible >= 0) BButton_SetVisible(Button, test.SetVisible);
        BButton_SetDisabled(Button, test.Disabled);
        click(1, 1);
        EXPECT_EQ(test.Clicks, Clicks.size());
    }
}

// The hit mask is the Alpha image of the Hit mode; mask pixel (x, y) answers for dialog point (x +
// 1, y + 1), and values of 127 or more count as on the button, 126 or less as off.
TEST_F(BButtonTest, TheHitMaskDecidesWhichPixelsAreOnTheButton) {
    Picture hit(2, 2, grey(0));
    hit.set(0, 0, grey(126));
    hit.set(1, 0, grey(127));
    hit.set(1, 1, grey(255));
    ASSERT_TRUE(BButton_SetImage(Button, BBUTTON_MODE_HIT, 1, hit));
    EXPECT_FALSE(BButton_HitTest(Button, 1, 1));
    EXPECT_TRUE(BButton_HitTest(Button, 2, 1));
    EXPECT_FALSE(BButton_HitTest(Button, 1, 2));
    EXPECT_TRUE(BButton_HitTest(Button, 2, 2));
    EXPECT_FALSE(BButton_HitTest(Button, 3, 2)); // outside the button
    click(1, 1);
    EXPECT_TRUE(Clicks.empty());
    click(2, 1);
    EXPECT_EQ(1u, Clicks.size());
}

TEST_F(BButtonTest, HoverSwitchesAlongTheTransitionOverTheSwitchRate) {
    load(BBUTTON_MODE_HOVER, grey(240));
    BButton_SetSwitchRate(Button, 0.5);
    BButton_SetTransition(Button, TRANSITION_SAWTOOTH);
    struct Case {
        int Blend;
        double After;
        Rgb Shown;
    } cases[] = {
        // (127 * 240 + 128 * 40) >> 8: the half-way mix.
        {BLEND_OPACITY, 0.25, grey(139)},
        {BLEND_OPACITY, 0.5, grey(240)},
        // None rounds the weight: Normal below half way, Hover from there on.
        {BLEND_NONE, 0.2, grey(40)},
        {BLEND_NONE, 0.25, grey(240)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.Blend << " after " << test.After);
        BButton_SetSwitchBlend(Button, test.Blend);
        pointer(BINPUT_POINTER_MOVE, 0, 0);
        shown();
        Clock.advance(10);
        EXPECT_EQ(grey(40), shown()); // settled on Normal
        pointer(BINPUT_POINTER_MOVE, 1, 1);
        EXPECT_EQ(grey(40), shown()); // the switch begins
        Clock.advance(test.After);
        EXPECT_EQ(test.Shown, shown());
    }
}

// The Clicked image appears at the first paint after the press even with a switch rate of 5, and
// the release goes straight back to Normal.
TEST_F(BButtonTest, PressingShowsClickedAtOnceWhateverTheRate) {
    load(BBUTTON_MODE_CLICKED, grey(90));
    BButton_SetSwitchRate(Button, 5);
    BButton_SetSwitchBlend(Button, BLEND_OPACITY);
    BButton_SetTransition(Button, TRANSITION_SAWTOOTH);
    EXPECT_EQ(grey(40), shown());
    pointer(BINPUT_POINTER_PRESS, 1, 1);
    EXPECT_EQ(grey(90), shown());
    pointer(BINPUT_POINTER_RELEASE, 1, 1);
    EXPECT_EQ(grey(40), shown());
}

// With a pulse rate of 1, sampled every 0.25, the weight on Pulse climbs to full at half a period
// and falls back to none at a whole one.
TEST_F(BButtonTest, AButtonAtRestPulsesOncePerPeriod) {
    load(BBUTTON_MODE_NORMAL, grey(0));
    load(BBUTTON_MODE_PULSE, grey(200));
    BButton_SetPulseRate(Button, 1);
    BButton_SetPulseBlend(Button, BLEND_OPACITY);
    const Rgb expected[] = {
        grey(0),   // start: Normal
        grey(100), // a quarter: (128 * 200) >> 8
        grey(200), // half way: Pulse
        grey(99),  // three quarters: (127 * 200) >> 8
        grey(0),   // a full period: Normal again
    };
    for (const Rgb& pixel : expected) {
        EXPECT_EQ(pixel, shown());
        Clock.advance(0.25);
    }
}

// The Focus Alpha image of grey 128 is the mask that lays the Focus image over Normal at about
// half strength.
TEST_F(BButtonTest, TheFocusOverlayFadesInOverTheSwitchRate) {
    load(BBUTTON_MODE_NORMAL, grey(100));
    load(BBUTTON_MODE_FOCUS, grey(250));
    Picture overlayMask(2, 2, grey(128));
    ASSERT_TRUE(BButton_SetImage(Button, BBUTTON_MODE_FOCUS, 1, overlayMask));
    // Over at once: (127 * 100 >> 8) + (250 * 128 >> 8) = 49 + 125.
    BButton_SetFocused(Button, 1);
    EXPECT_EQ(grey(174), shown());
    BButton_SetFocused(Button, 0);
    EXPECT_EQ(grey(100), shown());
    // Fading in over a second: half way is (128 * 174 + 127 * 100) >> 8.
    BButton_SetSwitchRate(Button, 1);
    BButton_SetFocused(Button, 1);
    EXPECT_EQ(grey(100), shown());
    Clock.advance(0.5);
    EXPECT_EQ(grey(136), shown());
    Clock.advance(0.5);
    EXPECT_EQ(grey(174), shown());
    // And out again.
    BButton_SetFocused(Button, 0);
    // Unfocusing starts from the full overlay, so the first paint still shows 174 and the fade out
    // takes the same one unit as the fade in.
    EXPECT_EQ(grey(174), shown());
    Clock.advance(1);
    EXPECT_EQ(grey(100), shown());
}

// State set before its images exist survives the later loads: with focus dropped, the Disabled
// image shows instead of Normal's grey 40.
TEST_F(BButtonTest, LoadingAStateImageKeepsTheStateSetBefore) {
    BButton_SetDisabled(Button, 1);
    BButton_SetFocused(Button, 1);
    load(BBUTTON_MODE_DISABLED, grey(66));
    load(BBUTTON_MODE_FOCUS, grey(77));
    EXPECT_TRUE(BButton_GetFocused(Button));
    EXPECT_TRUE(BButton_GetDisabled(Button));
    BButton_SetFocused(Button, 0);
    EXPECT_EQ(grey(66), shown());
}

// Each refusal is logged with the mode's name and, in brackets, whether image slot 0 (Normal) or 1
// (Alpha) was meant; the Focus mode is logged as Highlight, and mode -1 is refused like 10.
TEST_F(BButtonTest, ImagesOfAnotherSizeAndUnknownModesAreRefused) {
    LogCapture log;
    Picture wide(3, 2, grey(250));
    EXPECT_FALSE(BButton_SetImage(Button, BBUTTON_MODE_HOVER, 0, wide));
    EXPECT_TRUE(log.has("Size mismatch on button mode [Hover (Normal)]"));
    EXPECT_FALSE(BButton_SetImage(Button, BBUTTON_MODE_FOCUS, 1, wide));
    EXPECT_TRUE(log.has("Size mismatch on button mode [Highlight (Alpha)]"));
    EXPECT_FALSE(BButton_SetImage(Button, 10, 0, wide));
    EXPECT_TRUE(log.has("Unknown mode (10) for button [Start]"));
    EXPECT_FALSE(BButton_SetImage(Button, -1, 0, wide));
    // The button goes on without them.
    pointer(BINPUT_POINTER_MOVE, 1, 1);
    EXPECT_EQ(grey(40), shown());
}

// At scale 2, position (1, 0) lands at back buffer pixel (2, 0) and the button becomes 4 x 4; hit
// tests take back buffer coordinates, so (3, 1) is on it and (1, 1) is not.
TEST_F(BButtonTest, AtScaleTwoTheButtonLandsAtTwiceItsPosition) {
    ASSERT_TRUE(BDialog_SetScale(Dialog, 2));
    BButton_SetPosition(Button, 1, 0);
    ASSERT_TRUE(BDialog_Paint(Dialog));
    EXPECT_EQ(grey(40), pixelOf(BDialog_GetBackBuffer(Dialog), 2, 0));
    EXPECT_EQ(grey(1), pixelOf(BDialog_GetBackBuffer(Dialog), 1, 0));
    EXPECT_TRUE(BButton_HitTest(Button, 3, 1));
    EXPECT_FALSE(BButton_HitTest(Button, 1, 1));
}

} // namespace
