/*
 * Tests the dialog that owns the window image and its controls. Painting lays down the Normal
 * image, then each control in the order added, after a prepaint callback that may update controls;
 * an unfocused or disabled window is veiled toward grey, Tab moves focus among buttons, bright
 * pixels of the Move image mark drag areas, and a scale of 2 doubles control positions. The
 * fixture gives a focused 6 x 2 dialog of colour (10, 50, 200), with helpers that add visible 1 x
 * 1 buttons on row 0 and send key input.
 */
#include "skin/bdialog.h"

#include <gtest/gtest.h>

#include <vector>

#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bprogress.h"
#include "tests/skin/pictures.h"
#include "tests/support/log_capture.h"

namespace {

struct BDialogTest : testing::Test {
    TestClock Clock{100};
    BDialog* Dialog = nullptr;
    void SetUp() override {
        BDialog_Create(&Dialog);
        BDialog_SetName(Dialog, "Main");
        // Every later image for this dialog must be 6 x 2, which the refusal test relies on.
        Picture normal(6, 2, {10, 50, 200});
        ASSERT_TRUE(BDialog_SetImage(Dialog, BDIALOG_MODE_NORMAL, 0, normal));
        // Window focus is on so that input is accepted and no veil is painted.
        BDialog_SetWindowFocus(Dialog, 1);
    }
    void TearDown() override { BDialog_Delete(&Dialog); }

    // The number is the control number the dialog files the button under; the colour is its only,
    // Normal, image, and the button is made visible so it paints and can take focus.
    BButton* addButton(int number, int x, Rgb colour) {
        void* object = nullptr;
        EXPECT_TRUE(BDialog_AddControl(Dialog, number, BCONTROL_BUTTON, "Button", &object));
        auto* button = (BButton*)object;
        Picture image(1, 1, colour);
        BButton_SetImage(button, BBUTTON_MODE_NORMAL, 0, image);
        BButton_SetPosition(button, x, 0);
        BButton_SetVisible(button, 1);
        return button;
    }
    // Each call repaints, so a clock change or a new value between calls shows up.
    Rgb painted(int x, int y) {
        EXPECT_TRUE(BDialog_Paint(Dialog));
        return pixelOf(BDialog_GetBackBuffer(Dialog), x, y);
    }
    // Key input leaves the pointer coordinates at zero.
    void press(int kind, int key, int shift) {
        BInput input = {kind, 0, 0, key, shift};
        BDialog_Input(Dialog, &input);
    }
};

// Refreshes a progress bar's value before each paint, as the skin does.
void feedValue(BDialog* dialog, void* context) {
    // Control 2 is the progress bar the paint test adds; on a failed ASSERT this void callback
    // just returns and the bar keeps its old value.
    int type = 0;
    void* object = nullptr;
    ASSERT_TRUE(BDialog_GetControl(dialog, 2, &type, &object));
    ASSERT_EQ(BCONTROL_PROGRESS, type);
    // context points at the test's own double, so changing that variable changes the value used at
    // the next paint.
    BProgress_SetValue((BProgress*)object, *(double*)context);
}

// The second button sits at the same x as the first, so the grey 60 seen there shows later
// controls are drawn over earlier ones.
TEST_F(BDialogTest, PaintComposesTheNormalImageThenTheControlsInOrder) {
    addButton(0, 1, grey(30));
    addButton(1, 1, grey(60)); // over the first
    void* object;
    ASSERT_TRUE(BDialog_AddControl(Dialog, 2, BCONTROL_PROGRESS, "Bar", &object));
    auto* bar = (BProgress*)object;
    Picture full(1, 1, grey(255)), empty(1, 1, grey(0)), flow(1, 1, grey(100));
    BProgress_SetImage(bar, BPROGRESS_MODE_FULL, 0, full);
    BProgress_SetImage(bar, BPROGRESS_MODE_EMPTY, 0, empty);
    BProgress_SetImage(bar, BPROGRESS_MODE_FLOW, 0, flow);
    BProgress_SetPosition(bar, 4, 1);
    double value = 80;
    BDialog_SetPrepaint(Dialog, feedValue, &value);

    EXPECT_EQ((Rgb{10, 50, 200}), painted(0, 0));
    EXPECT_EQ(grey(60), painted(1, 0));
    EXPECT_EQ(grey(255), painted(4, 1)); // flow 100 is below 80% of 255
    // The lower value reaches the bar through the shared double at the next paint, turning pixel
    // (4, 1) from Full to Empty.
    value = 20;
    EXPECT_EQ(grey(0), painted(4, 1));
}

TEST_F(BDialogTest, AnUnfocusedWindowFadesTowardGrey) {
    BDialog_SetFocusPercent(Dialog, 50);
    // Grey of (10, 50, 200) is (200 + 30) / 2 = 115; at most 50% is c = 127:
    // (127 * 115 + 128 * byte) >> 8.
    const Rgb veiled = {62, 82, 157};
    EXPECT_EQ((Rgb{10, 50, 200}), painted(0, 0));
    BDialog_SetWindowFocus(Dialog, 0);
    EXPECT_EQ(veiled, painted(0, 0));
    BDialog_SetWindowFocus(Dialog, 1);
    BDialog_SetDisabled(Dialog, 1); // disabled counts as unfocused
    EXPECT_EQ(veiled, painted(0, 0));
    BDialog_SetDisabled(Dialog, 0);

    // Over a rate of 2 s to 100%: half way c = 127, then all grey.
    BDialog_SetFocusPercent(Dialog, 100);
    BDialog_SetFocusRate(Dialog, 2);
    EXPECT_EQ(grey(114), painted(0, 0)); // focus just came back: (255 * 115) >> 8
    Clock.advance(2);
    EXPECT_EQ((Rgb{10, 50, 200}), painted(0, 0));
    // Losing focus starts the veil from nothing; one unit later it is the half mix, and at the
    // full rate of 2 it is all grey.
    BDialog_SetWindowFocus(Dialog, 0);
    EXPECT_EQ((Rgb{10, 50, 200}), painted(0, 0));
    Clock.advance(1);
    EXPECT_EQ(veiled, painted(0, 0));
    Clock.advance(1);
    EXPECT_EQ(grey(114), painted(0, 0));
    // Focus back: the veil lifts over the same rate.
    BDialog_SetWindowFocus(Dialog, 1);
    EXPECT_EQ(grey(114), painted(0, 0));
    Clock.advance(2);
    EXPECT_EQ((Rgb{10, 50, 200}), painted(0, 0));
}

// Tab skips hidden and disabled buttons and the progress bar, while a button whose visibility is
// unset still takes focus. Forward from none the order is first, unset, last and back to first;
// Shift+Tab walks it in reverse.
TEST_F(BDialogTest, TabMovesTheFocusAmongVisibleEnabledButtons) {
    BButton* first = addButton(0, 0, grey(1));
    BButton* hidden = addButton(1, 1, grey(1));
    BButton_SetVisible(hidden, 0);
    BButton* disabled = addButton(2, 2, grey(1));
    BButton_SetDisabled(disabled, 1);
    void* bar;
    BDialog_AddControl(Dialog, 3, BCONTROL_PROGRESS, "Bar", &bar);
    BButton* unset = addButton(4, 3, grey(1));
    unset->Control.Visible = BCONTROL_VISIBLE_UNSET; // still takes the focus
    BButton* last = addButton(5, 4, grey(1));
    BButton* all[] = {first, hidden, disabled, unset, last};
    // Besides finding the focused button, this checks that at most one button holds focus at a
    // time.
    auto focusedOne = [&]() -> BButton* {
        BButton* found = nullptr;
        for (BButton* button : all)
            if (BButton_GetFocused(button)) {
                EXPECT_EQ(nullptr, found) << "two buttons focused";
                found = button;
            }
        return found;
    };
    press(BINPUT_KEY_DOWN, BKEY_TAB, 1);
    EXPECT_EQ(last, focusedOne()); // Shift+Tab with none focused: the last
    // Clearing the focus lets the forward walk start from none, which lands on the first button.
    BButton_SetFocused(last, 0);
    const BButton* forward[] = {first, unset, last, first};
    for (const BButton* expected : forward) {
        press(BINPUT_KEY_DOWN, BKEY_TAB, 0);
        EXPECT_EQ(expected, focusedOne());
    }
    const BButton* backward[] = {last, unset, first};
    for (const BButton* expected : backward) {
        press(BINPUT_KEY_DOWN, BKEY_TAB, 1);
        EXPECT_EQ(expected, focusedOne());
    }
}

// Tab is ignored while the window lacks focus or is disabled; only with both put right does it
// focus the sole button.
TEST_F(BDialogTest, InputWaitsForAFocusedEnabledWindow) {
    BButton* button = addButton(0, 0, grey(1));
    BDialog_SetWindowFocus(Dialog, 0);
    press(BINPUT_KEY_DOWN, BKEY_TAB, 0);
    EXPECT_FALSE(BButton_GetFocused(button));
    BDialog_SetWindowFocus(Dialog, 1);
    BDialog_SetDisabled(Dialog, 1);
    press(BINPUT_KEY_DOWN, BKEY_TAB, 0);
    EXPECT_FALSE(BButton_GetFocused(button));
    BDialog_SetDisabled(Dialog, 0);
    press(BINPUT_KEY_DOWN, BKEY_TAB, 0);
    EXPECT_TRUE(BButton_GetFocused(button));
}

// Move image pixels of 127 or more mark drag areas and 126 does not; a button over a bright pixel
// takes the point away.
TEST_F(BDialogTest, DragAreasAreBrightMovePixelsOffTheButtons) {
    Picture move(6, 2, grey(0));
    move.set(0, 0, grey(127));
    move.set(1, 0, grey(255));
    move.set(2, 0, grey(126));
    ASSERT_TRUE(BDialog_SetImage(Dialog, BDIALOG_MODE_MOVE, 0, move));
    addButton(0, 1, grey(1));
    EXPECT_TRUE(BDialog_IsDragArea(Dialog, 0, 0));
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, 1, 0)); // a button claims it
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, 2, 0));
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, 3, 1));
    // With move-all on, every point inside the window that no button covers is a drag area,
    // whatever the Move image holds.
    BDialog_SetMoveAll(Dialog, 1);
    EXPECT_TRUE(BDialog_IsDragArea(Dialog, 3, 1));
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, 1, 0));
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, 6, 0)); // outside the window
    EXPECT_FALSE(BDialog_IsDragArea(Dialog, -1, 0));
}

// Refusals leave the dialog as it was: a 5 x 2 image, mode 4, control type 9 and scale 3 are all
// rejected.
TEST_F(BDialogTest, ImagesOfAnotherSizeAndUnknownModesAreRefused) {
    LogCapture log;
    Picture other(5, 2, grey(0));
    EXPECT_FALSE(BDialog_SetImage(Dialog, BDIALOG_MODE_MOVE, 0, other));
    EXPECT_TRUE(log.has("Size mismatch on dialog mode [Move (Normal)]"));
    EXPECT_FALSE(BDialog_SetImage(Dialog, BDIALOG_MODE_NORMAL, 1, other));
    EXPECT_TRUE(log.has("Size mismatch on dialog mode [Normal (Alpha)]"));
    EXPECT_FALSE(BDialog_SetImage(Dialog, 4, 0, other));
    EXPECT_TRUE(log.has("Unknown mode (4) for dialog"));
    EXPECT_FALSE(BDialog_AddControl(Dialog, 0, 9, "Odd", nullptr));
    EXPECT_TRUE(log.has("Unknown control type (9)"));
    EXPECT_FALSE(BDialog_SetScale(Dialog, 3));
    // The dialog keeps its size and picture.
    EXPECT_EQ(6, BDialog_GetBackBuffer(Dialog)->Width);
    EXPECT_EQ((Rgb{10, 50, 200}), painted(5, 1));
}

// Controls are looked up by the number given when they were added; the lookup returns the same
// pointer and its type, and the control records its name and owning dialog.
TEST_F(BDialogTest, ControlsAreFoundByNumberAndCarryTheirIdAsName) {
    void* object;
    ASSERT_TRUE(BDialog_AddControl(Dialog, 12, BCONTROL_ANIM, "Spinner", &object));
    int type = 0;
    void* found = nullptr;
    ASSERT_TRUE(BDialog_GetControl(Dialog, 12, &type, &found));
    EXPECT_EQ(BCONTROL_ANIM, type);
    EXPECT_EQ(object, found);
    EXPECT_STREQ("Spinner", ((BAnim*)found)->Control.Name);
    EXPECT_EQ(Dialog, ((BAnim*)found)->Control.Dialog);
    EXPECT_FALSE(BDialog_GetControl(Dialog, 13, &type, &found));
}

// At scale 2, positions 0, 1 and 2 land at x 0, 2 and 4, so each 2 x 2 image fills two columns of
// both rows; the button paints though it was never made visible, and the bar at 100 shows its Full
// image.
TEST_F(BDialogTest, AtScaleTwoEveryControlLandsAtTwiceItsPosition) {
    ASSERT_TRUE(BDialog_SetScale(Dialog, 2));
    Picture red(2, 2, {0, 0, 255}), green(2, 2, {0, 255, 0}), blue(2, 2, {255, 0, 0});
    void *button, *bar, *anim;
    BDialog_AddControl(Dialog, 0, BCONTROL_BUTTON, "Button", &button);
    BButton_SetImage((BButton*)button, BBUTTON_MODE_NORMAL, 0, red);
    BDialog_AddControl(Dialog, 1, BCONTROL_PROGRESS, "Bar", &bar);
    BProgress_SetImage((BProgress*)bar, BPROGRESS_MODE_FULL, 0, green);
    BProgress_SetValue((BProgress*)bar, 100);
    BProgress_SetPosition((BProgress*)bar, 1, 0);
    BDialog_AddControl(Dialog, 2, BCONTROL_ANIM, "Anim", &anim);
    BAnim_SetFrameImage((BAnim*)anim, 1, 0, blue);
    BAnim_SetPosition((BAnim*)anim, 2, 0);
    const Rgb expected[6] = {{0, 0, 255}, {0, 0, 255}, {0, 255, 0},
                             {0, 255, 0}, {255, 0, 0}, {255, 0, 0}};
    for (int x = 0; x < 6; x++) {
        EXPECT_EQ(expected[x], painted(x, 0)) << x;
        EXPECT_EQ(expected[x], painted(x, 1)) << x;
    }
}

// Without a Normal image Paint fails, while a new dialog already reports BDIALOG_REFRESH_MS as its
// refresh.
TEST(BDialogEmpty, PaintsNothingBeforeItHasAnImage) {
    BDialog* dialog;
    BDialog_Create(&dialog);
    EXPECT_EQ(BDIALOG_REFRESH_MS, BDialog_GetRefresh(dialog));
    EXPECT_FALSE(BDialog_Paint(dialog));
    BDialog_Delete(&dialog);
}

} // namespace
