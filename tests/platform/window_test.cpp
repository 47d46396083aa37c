// The window family on its headless backend: what a window keeps (pixels,
// shape, place, state), input injected as a person would give it, timers and
// modal loops, and work handed over from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/dialog.h"
#include "platform/messages.h"
#include "platform/window.h"

namespace {

// Copies every message the window procedure receives, and holds switches that make the procedure
// act on some of them.
struct Seen {
    std::vector<PlatformMessage> messages;
    // What the procedure does on some messages.
    bool moveOnPress = false;
    int endAfterTimers = 0; // ends the modal loop after that many timer messages
    intptr_t endResult = 0;

    // Counts the recorded messages of one kind.
    int count(PlatformMessageKind kind) const {
        int n = 0;
        for (const PlatformMessage& m : messages)
            n += m.kind == kind;
        return n;
    }
};

// Records each message before acting on it, so the message that ends a loop is itself counted. A
// press starts a window-manager move when moveOnPress is set. The timer message whose count equals
// endAfterTimers ends the modal loop with endResult, and a USER message with value1 99 ends it
// with value2 as the result. Returns 1 for every message.
int record(PlatformWindow* window, const PlatformMessage* message, void* context) {
    Seen* seen = (Seen*)context;
    seen->messages.push_back(*message);
    if (message->kind == PLATFORM_MESSAGE_POINTER_PRESS && seen->moveOnPress)
        PlatformWindow_BeginMove(window);
    if (message->kind == PLATFORM_MESSAGE_TIMER && seen->endAfterTimers &&
        seen->count(PLATFORM_MESSAGE_TIMER) == seen->endAfterTimers)
        PlatformWindow_EndModal(window, seen->endResult);
    if (message->kind == PLATFORM_MESSAGE_USER && message->value1 == 99)
        PlatformWindow_EndModal(window, message->value2);
    return 1;
}

// Builds a left-button pointer message at (x, y), in the window's own pixels.
PlatformMessage pointer(PlatformMessageKind kind, int x, int y) {
    PlatformMessage message = {};
    message.kind = kind;
    message.x = x;
    message.y = y;
    message.button = PLATFORM_BUTTON_LEFT;
    return message;
}

// Each test gets a 6-by-4 window at (100, 50) whose messages land in seen.
class HeadlessWindow : public testing::Test {
  protected:
    void SetUp() override {
        PlatformWindowSpec spec = {};
        spec.title = "Main";
        spec.x = 100;
        spec.y = 50;
        spec.width = 6;
        spec.height = 4;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, record, &seen));
        // Checked once the window exists, so the rest of the file runs only on the headless
        // backend.
        ASSERT_EQ(PlatformUI_Backend(), PLATFORM_UI_BACKEND_HEADLESS);
    }
    void TearDown() override {
        PlatformWindow_Delete(&window);
        // The message-box script is backend-wide state, so it is cleared for the next test.
        Platform_BoxReset();
    }
    // Keeps pumping while a call reports a positive count.
    void pump() {
        while (Platform_PumpMessages() > 0) {
        }
    }
    PlatformWindow* window = nullptr;
    Seen seen;
};

// Picture bytes are numbered from 1, so every painted byte is non-zero and differs from the black
// that unpainted pixels keep. The stride of 20 is 3 * 6 = 18 rounded up to a multiple of 4, the
// same padded row the backend hands back, so one index serves both buffers.
TEST_F(HeadlessWindow, KeepsThePaintedRectangleOnly) {
    const int width = 6, height = 4, stride = 20;
    std::vector<uint8_t> picture(stride * height);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = (uint8_t)(i + 1);
    PlatformPixels pixels = {picture.data(), width, height, stride};
    // Columns 2..4 of rows 1..2 from the top; the rest stays black.
    ASSERT_TRUE(PlatformWindow_Paint(window, &pixels, 2, 1, 3, 2));

    std::vector<uint8_t> held(stride * height);
    int heldWidth, heldHeight;
    ASSERT_TRUE(
        PlatformHeadless_GetPixels(window, held.data(), (int)held.size(), &heldWidth, &heldHeight));
    EXPECT_EQ(heldWidth, width);
    EXPECT_EQ(heldHeight, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            bool painted = x >= 2 && x <= 4 && y >= 1 && y <= 2;
            // Pixel (2, 1), for instance, starts at (4 - 1 - 1) * 20 + 3 * 2 = 46.
            size_t at = (size_t)(height - 1 - y) * stride + 3 * x; // rows bottom-up
            for (int b = 0; b < 3; b++)
                EXPECT_EQ(held[at + b], painted ? picture[at + b] : 0) << x << "," << y;
        }
    // A buffer one byte short of 4 rows of 20 bytes is refused.
    EXPECT_FALSE(PlatformHeadless_GetPixels(window, held.data(), stride * height - 1, &heldWidth,
                                            &heldHeight));
}

TEST_F(HeadlessWindow, ShapeFollowsTheMaskAndSurvivesAResize) {
    // Rows top-down: the first row has only its middle pixels, the others all.
    uint8_t bits[4] = {0x30, 0xFC, 0xFC, 0xFC};
    // One byte per row holds enough bits for 6 columns.
    PlatformMask mask = {bits, 6, 4, 1};
    ASSERT_TRUE(PlatformWindow_SetShape(window, &mask));
    EXPECT_TRUE(PlatformHeadless_HasShape(window));
    for (int x = 0; x < 6; x++)
        EXPECT_EQ(PlatformHeadless_Inside(window, x, 0), x == 2 || x == 3);
    EXPECT_TRUE(PlatformHeadless_Inside(window, 0, 3));
    EXPECT_FALSE(PlatformHeadless_Inside(window, 6, 3));

    // After the resize the mask is kept as it was, neither dropped nor stretched, so row 0 is
    // still cut.
    ASSERT_TRUE(PlatformWindow_Resize(window, 8, 4));
    EXPECT_TRUE(PlatformHeadless_Inside(window, 5, 3));
    EXPECT_FALSE(PlatformHeadless_Inside(window, 7, 3)); // what the window gained lies outside
    EXPECT_FALSE(PlatformHeadless_Inside(window, 0, 0));

    // A null mask removes the shape, and the whole window counts as inside again.
    ASSERT_TRUE(PlatformWindow_SetShape(window, nullptr));
    EXPECT_FALSE(PlatformHeadless_HasShape(window));
    EXPECT_TRUE(PlatformHeadless_Inside(window, 0, 0));

    // 9 columns need 2 bytes a row, more than a stride of 1 gives, so this mask is refused.
    PlatformMask tooNarrow = {bits, 9, 4, 1};
    EXPECT_FALSE(PlatformWindow_SetShape(window, &tooNarrow));
}

// The press at (3, 2) starts a move from inside the procedure. The pointer then shows at (23, 12)
// in the window's original pixels, 20 right and 10 down, so the window goes from (100, 50) to
// (120, 60). The release at (3, 2) is the same grabbed point in the moved window.
TEST_F(HeadlessWindow, DraggingKeepsTheGrabbedPointUnderThePointer) {
    seen.moveOnPress = true;
    PlatformMessage press = pointer(PLATFORM_MESSAGE_POINTER_PRESS, 3, 2);
    PlatformMessage move = pointer(PLATFORM_MESSAGE_POINTER_MOVE, 23, 12);
    PlatformMessage release = pointer(PLATFORM_MESSAGE_POINTER_RELEASE, 3, 2);
    ASSERT_TRUE(PlatformHeadless_Inject(window, &press));
    pump();
    EXPECT_TRUE(PlatformHeadless_IsMoving(window));
    // The move and the release are both queued before a single pump delivers them.
    ASSERT_TRUE(PlatformHeadless_Inject(window, &move));
    ASSERT_TRUE(PlatformHeadless_Inject(window, &release));
    pump();
    EXPECT_FALSE(PlatformHeadless_IsMoving(window));
    int x, y;
    ASSERT_TRUE(PlatformWindow_GetRect(window, &x, &y, nullptr, nullptr));
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 60);
    ASSERT_EQ(seen.count(PLATFORM_MESSAGE_MOVED), 1);
    // The moves of the drag itself belong to the window manager.
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_POINTER_MOVE), 0);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_POINTER_RELEASE), 1);
}

// Minimise, restore and activate each report through the procedure, and activating a second window
// takes focus away from the first.
TEST_F(HeadlessWindow, StateChangesArriveAsMessages) {
    ASSERT_TRUE(PlatformWindow_Show(window));
    ASSERT_TRUE(PlatformWindow_Minimise(window));
    EXPECT_TRUE(PlatformWindow_IsMinimised(window));
    ASSERT_TRUE(PlatformWindow_Restore(window));
    EXPECT_FALSE(PlatformWindow_IsMinimised(window));
    ASSERT_TRUE(PlatformWindow_Activate(window));
    EXPECT_TRUE(PlatformWindow_HasFocus(window));

    PlatformWindow* other = nullptr;
    Seen otherSeen;
    PlatformWindowSpec spec = {};
    spec.width = spec.height = 1;
    spec.x = spec.y = -1; // centred
    ASSERT_TRUE(PlatformWindow_Create(&other, &spec, record, &otherSeen));
    int x, y;
    ASSERT_TRUE(PlatformWindow_GetRect(other, &x, &y, nullptr, nullptr));
    int screenWidth, screenHeight;
    ASSERT_TRUE(PlatformUI_ScreenSize(&screenWidth, &screenHeight));
    // A centred 1-pixel window sits at (screen size - 1) / 2, for example 959 on a screen 1920
    // pixels wide.
    EXPECT_EQ(x, (screenWidth - 1) / 2);
    EXPECT_EQ(y, (screenHeight - 1) / 2);
    ASSERT_TRUE(PlatformWindow_Activate(other));
    EXPECT_FALSE(PlatformWindow_HasFocus(window)); // one focus at a time
    PlatformWindow_Delete(&other);
    EXPECT_EQ(other, nullptr);

    PlatformWindow_Delete(&window);
    // Paint messages are left out of the comparison. The list must end at FOCUS_LOST, so deleting
    // the window adds no other kind.
    std::vector<PlatformMessageKind> kinds;
    for (const PlatformMessage& m : seen.messages)
        if (m.kind != PLATFORM_MESSAGE_PAINT) kinds.push_back(m.kind);
    EXPECT_EQ(kinds, (std::vector<PlatformMessageKind>{
                         PLATFORM_MESSAGE_MINIMISED, PLATFORM_MESSAGE_RESTORED,
                         PLATFORM_MESSAGE_FOCUS_GAINED, PLATFORM_MESSAGE_FOCUS_LOST}));
}

// Timer 664 fires every 5 ms and timer 1 not for 1,000,000 ms, so only 664 reaches the procedure.
// The third of its messages ends the loop with 42.
TEST_F(HeadlessWindow, TimersRunTheModalLoopUntilItEnds) {
    ASSERT_TRUE(PlatformWindow_SetTimer(window, 664, 5));
    ASSERT_TRUE(PlatformWindow_SetTimer(window, 1, 1000000));
    seen.endAfterTimers = 3;
    seen.endResult = 42;
    intptr_t result = 0;
    ASSERT_TRUE(PlatformWindow_RunModal(window, &result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_TIMER), 3);
    for (const PlatformMessage& m : seen.messages)
        if (m.kind == PLATFORM_MESSAGE_TIMER) {
            EXPECT_EQ(m.id, 664);
        }
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_PAINT), 1); // showing asks for one
    // Killing a timer succeeds once; the second kill finds no timer.
    EXPECT_TRUE(PlatformWindow_KillTimer(window, 664));
    EXPECT_FALSE(PlatformWindow_KillTimer(window, 664));
}

// The helper's Send returns only after the window thread, inside RunModal, has delivered the
// message. The procedure's return of 1 comes back as the answer and replaces the -1 the test
// starts from. The later post with 99 ends the loop with 1234, so USER messages count two: the
// sent 7 and the posted 99.
TEST_F(HeadlessWindow, OtherThreadsPostSendAndInvalidate) {
    std::atomic<int> consumed{-1};
    std::thread helper([&] {
        // Sent: the caller waits until the window thread has delivered it.
        PlatformMessage message = {};
        message.kind = PLATFORM_MESSAGE_USER;
        message.value1 = 7;
        int answer = 0;
        PlatformWindow_Send(window, &message, &answer);
        consumed = answer;
        PlatformWindow_Invalidate(window);
        PlatformWindow_PostUser(window, 99, 1234); // ends the loop
    });
    intptr_t result = 0;
    ASSERT_TRUE(PlatformWindow_RunModal(window, &result));
    helper.join();
    EXPECT_EQ(result, 1234);
    EXPECT_EQ(consumed, 1);
    ASSERT_EQ(seen.count(PLATFORM_MESSAGE_USER), 2);
    // The check is at least one rather than exactly one, because the number of paints is not
    // fixed.
    EXPECT_GE(seen.count(PLATFORM_MESSAGE_PAINT), 1);
}

// While the dialog's modal loop runs, a click injected into its owner is never delivered, but the
// owner's posted user message is. The dialog gets its own click, and its post with 99 ends the
// loop with 3.
TEST_F(HeadlessWindow, ModalLoopKeepsInputFromOtherWindows) {
    PlatformWindow* box = nullptr;
    Seen boxSeen;
    PlatformWindowSpec spec = {};
    spec.width = spec.height = 2;
    spec.type = PLATFORM_WINDOW_DIALOG;
    spec.owner = window;
    ASSERT_TRUE(PlatformWindow_Create(&box, &spec, record, &boxSeen));
    PlatformMessage click = pointer(PLATFORM_MESSAGE_POINTER_PRESS, 1, 1);
    PlatformHeadless_Inject(window, &click);
    PlatformHeadless_Inject(box, &click);
    PlatformWindow_PostUser(window, 5, 0); // not input: arrives
    PlatformWindow_PostUser(box, 99, 3);
    intptr_t result = 0;
    ASSERT_TRUE(PlatformWindow_RunModal(box, &result));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(boxSeen.count(PLATFORM_MESSAGE_POINTER_PRESS), 1);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_POINTER_PRESS), 0);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_USER), 1);
    PlatformWindow_Delete(&box);
}

// Deleting a window from another thread ends a modal loop on it: RunModal returns false and sets
// the result to 0, replacing the 5 it started with.
TEST_F(HeadlessWindow, DeletingTheWindowEndsItsLoop) {
    PlatformWindowSpec spec = {};
    spec.width = spec.height = 2;
    PlatformWindow* doomed = nullptr;
    Seen doomedSeen;
    ASSERT_TRUE(PlatformWindow_Create(&doomed, &spec, record, &doomedSeen));
    PlatformWindow* handle = doomed; // each thread its own copy of the handle
    // Delete sets only handle to null, so doomed still names the window for RunModal.
    std::thread helper([&] { PlatformWindow_Delete(&handle); });
    intptr_t result = 5;
    EXPECT_FALSE(PlatformWindow_RunModal(doomed, &result));
    helper.join();
    EXPECT_EQ(result, 0);
}

// A title with non-ASCII bytes comes back byte for byte. The icon set keeps both sizes and reports
// the width of the first.
TEST_F(HeadlessWindow, TitleAndIconAreKept) {
    ASSERT_TRUE(PlatformWindow_SetTitle(window, "Drover \xc3\xa9"));
    char title[32];
    ASSERT_TRUE(PlatformHeadless_GetTitle(window, title, sizeof title));
    EXPECT_STREQ(title, "Drover \xc3\xa9");
    uint32_t big[32 * 32] = {}, small[16 * 16] = {};
    PlatformWindowIcon icons[2] = {{32, 32, big}, {16, 16, small}};
    ASSERT_TRUE(PlatformWindow_SetIcon(window, icons, 2));
    int count, width, height;
    ASSERT_TRUE(PlatformHeadless_GetIcon(window, &count, &width, &height));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(width, 32);
    // An icon with zero width is refused.
    PlatformWindowIcon empty = {0, 16, small};
    EXPECT_FALSE(PlatformWindow_SetIcon(window, &empty, 1));
}

// A zero width, a negative height and a width of 20000 are each refused and leave the handle null.
// Show refuses both a null window and a pointer the backend never created.
TEST(HeadlessWindowCreate, RefusesBadSizesAndHandles) {
    PlatformWindowSpec spec = {};
    PlatformWindow* window = nullptr;
    struct {
        int width, height;
    } sizes[] = {{0, 10}, {10, -1}, {20000, 10}};
    for (auto size : sizes) {
        spec.width = size.width;
        spec.height = size.height;
        EXPECT_FALSE(PlatformWindow_Create(&window, &spec, record, nullptr));
        EXPECT_EQ(window, nullptr);
    }
    int bogus[16] = {};
    EXPECT_FALSE(PlatformWindow_Show((PlatformWindow*)bogus));
    EXPECT_FALSE(PlatformWindow_Show(nullptr));
}

// One answer is queued: the first box takes it, and the second falls back to its default, No.
TEST(HeadlessBox, AnswersFromTheScriptThenTheDefault) {
    Platform_BoxReset();
    Platform_BoxQueueAnswer(PLATFORM_ANSWER_YES);
    std::atomic<int> first{0}, second{0};
    // From another thread, as the set-up thread asks; scripted answers need
    // no window loop.
    std::thread asker([&] {
        first = Platform_AskBox(nullptr, "Are you sure?", "Drover", PLATFORM_BOX_WARNING,
                                PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_NO);
        second = Platform_AskBox(nullptr, "Again?", "Drover", PLATFORM_BOX_WARNING,
                                 PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_NO);
    });
    asker.join();
    EXPECT_EQ(first, PLATFORM_ANSWER_YES);
    EXPECT_EQ(second, PLATFORM_ANSWER_NO);
    // The backend keeps the last request, so the second box's text and buttons are read back.
    PlatformBoxRecord last;
    Platform_BoxLastRequest(&last);
    EXPECT_TRUE(last.shown);
    EXPECT_STREQ(last.text, "Again?");
    EXPECT_EQ(last.buttons, PLATFORM_BUTTONS_YES_NO);
    // A default that is not among the buttons gives the first.
    EXPECT_EQ(Platform_AskBox(nullptr, "x", "y", PLATFORM_BOX_INFO, PLATFORM_BUTTONS_OK_CANCEL,
                              PLATFORM_ANSWER_NO),
              PLATFORM_ANSWER_OK);
    // Clears the script so the tests after this one start with none queued.
    Platform_BoxReset();
}

} // namespace
