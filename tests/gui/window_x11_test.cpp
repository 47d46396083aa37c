// Windows of the X11 backend on an X server of the test's own: what the
// server holds (shape, pixels, position, properties) and what the window's
// procedure sees when X tools drive the pointer and the keyboard.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/window.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"
#include "tests/support/xserver.h"

using namespace std::chrono;

namespace {

using gui::pumpUntil;

// Keeps a copy of every message the window's procedure received, in arrival order, and two
// switches the tests set or read: beginMoveOnPress makes a pointer press start a move, and
// closeRequests counts close messages.
struct Seen {
    std::vector<PlatformMessage> messages;
    bool beginMoveOnPress = false;
    int closeRequests = 0;

    // Adds one for each recorded message of the kind; gives 0 when none has arrived.
    int count(PlatformMessageKind kind) const {
        int n = 0;
        for (const PlatformMessage& m : messages)
            n += m.kind == kind;
        return n;
    }
    // Points into the vector, so the pointer holds only until the next message is recorded, since
    // push_back may move the storage. Null when no message of the kind has arrived.
    const PlatformMessage* first(PlatformMessageKind kind) const {
        for (const PlatformMessage& m : messages)
            if (m.kind == kind) return &m;
        return nullptr;
    }
};

// Procedure for every window in this file: it stores each message and returns 1 for all of them.
// It never closes or destroys the window.
int record(PlatformWindow* window, const PlatformMessage* message, void* context) {
    Seen* seen = (Seen*)context;
    seen->messages.push_back(*message);
    // Starting the move from inside the press is what lets the drag test move the window by the
    // pointer's later motion.
    if (message->kind == PLATFORM_MESSAGE_POINTER_PRESS && seen->beginMoveOnPress)
        PlatformWindow_BeginMove(window);
    // A close message is only counted, so the window stays on screen after a close request.
    if (message->kind == PLATFORM_MESSAGE_CLOSE) seen->closeRequests++;
    return 1;
}

// A picture whose every pixel differs from its neighbours: blue from x,
// green from y, red from both.
std::vector<uint8_t> pattern(int width, int height, int* stride) {
    *stride = (3 * width + 3) & ~3;
    std::vector<uint8_t> bits((size_t)*stride * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Rows are stored bottom up: picture row y is at byte row height - 1 - y. Each pixel
            // holds blue, green and red in that order.
            uint8_t* p = bits.data() + (size_t)(height - 1 - y) * *stride + 3 * x;
            // The uint8_t cast wraps, so blue only stays unique along a row while 4 * x is below
            // 256, which holds for the widths used here (at most 64).
            p[0] = (uint8_t)(4 * x);
            p[1] = (uint8_t)(5 * y);
            p[2] = (uint8_t)(x + y + 17);
        }
    return bits;
}

// The same colour as the screenshot gives it, 0xRRGGBB with no alpha. For x = 1, y = 2: red 20
// (0x14), green 10 (0x0A), blue 4, so the result is 0x140A04.
uint32_t patternPixel(int x, int y) {
    return (uint32_t)(uint8_t)(x + y + 17) << 16 | (uint32_t)(uint8_t)(5 * y) << 8 |
           (uint8_t)(4 * x);
}

// Corners cut away: a pixel is outside when it lies within `cut` of two edges.
bool insideCutCorners(int x, int y, int width, int height, int cut) {
    // With width 40 and cut 6, x 0 to 5 and 34 to 39 count as near an edge.
    bool nearX = x < cut || x >= width - cut;
    bool nearY = y < cut || y >= height - cut;
    // A pixel is cut only when it is near both a vertical and a horizontal edge. In 40 x 30 with
    // cut 6, (5, 5) and (39, 29) are cut, but (5, 6) is kept.
    return !(nearX && nearY);
}

std::vector<uint8_t> cutCornerMask(int width, int height, int cut, int* stride) {
    *stride = (width + 7) / 8;
    std::vector<uint8_t> bits((size_t)*stride * height, 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (insideCutCorners(x, y, width, height, cut))
                bits[(size_t)y * *stride + x / 8] |= (uint8_t)(0x80 >> (x % 8));
    return bits;
}

// One server setup that every X11Window test runs under. The name serves as the test name's
// suffix, as the printed parameter and in the screenshot file name.
struct Setting {
    bool windowManager;
    bool sharedMemory;
    const char* name;
};

// Lets googletest print the parameter by its name instead of as raw bytes.
void PrintTo(const Setting& setting, std::ostream* out) {
    *out << setting.name;
}

class X11Window : public testing::TestWithParam<Setting> {
  protected:
    // Asserting the backend makes sure a failed connection cannot let the tests pass against the
    // headless backend.
    void SetUp() override {
        ASSERT_TRUE(server.start(GetParam().windowManager, GetParam().sharedMemory))
            << server.error();
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
        ASSERT_EQ(PlatformUI_Backend(), PLATFORM_UI_BACKEND_X11);
    }
    // The window is deleted while the backend and the server are still up, then the backend stops
    // before its server goes away.
    void TearDown() override {
        PlatformWindow_Delete(&window);
        PlatformUI_Stop();
        server.stop();
    }

    void open(int x, int y, int width, int height) {
        PlatformWindowSpec spec = {};
        // The title ends in é as UTF-8. The property test checks both the UTF-8 form and the
        // single-byte form.
        spec.title = "Drover test \xc3\xa9";
        spec.className = "DroverGotClass";
        spec.x = x;
        spec.y = y;
        spec.width = width;
        spec.height = height;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, record, &seen));
        handle = PlatformWindow_NativeHandle(window);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(PlatformWindow_Show(window));
        // Waiting until the server shows the window lets later steps read its position, pixels and
        // properties.
        ASSERT_TRUE(pumpUntil([&] { return server.viewable(handle); }));
    }
    // Converts window coordinates to screen ones. If the server cannot give the position, the
    // offset stays 0, 0.
    std::pair<int, int> onScreen(int x, int y) {
        int left = 0, top = 0;
        server.windowPosition(handle, &left, &top);
        return {left + x, top + y};
    }

    gui::XServer server;
    PlatformWindow* window = nullptr;
    uintptr_t handle = 0;
    Seen seen;
};

TEST_P(X11Window, ShapeRectanglesFollowTheMask) {
    const int width = 40, height = 30, cut = 6;
    ASSERT_NO_FATAL_FAILURE(open(100, 80, width, height));
    int stride;
    std::vector<uint8_t> bits = cutCornerMask(width, height, cut, &stride);
    PlatformMask mask = {bits.data(), width, height, stride};
    // Each set bit keeps its pixel in the window's shape.
    ASSERT_TRUE(PlatformWindow_SetShape(window, &mask));

    // The server may merge rows into bands: compare the pixels covered.
    std::set<std::pair<int, int>> covered;
    for (const gui::ShapeRectangle& r : server.shapeRectangles(handle))
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++)
                covered.insert({x, y});
    std::set<std::pair<int, int>> expected;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (insideCutCorners(x, y, width, height, cut)) expected.insert({x, y});
    EXPECT_EQ(covered, expected);

    // Passing no mask removes the shape, leaving one rectangle the size of the window.
    ASSERT_TRUE(PlatformWindow_SetShape(window, nullptr));
    std::vector<gui::ShapeRectangle> whole = server.shapeRectangles(handle);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], (gui::ShapeRectangle{0, 0, width, height}));
}

TEST_P(X11Window, ScreenshotShowsThePaintedPixels) {
    const int width = 64, height = 48, cut = 8;
    ASSERT_NO_FATAL_FAILURE(open(200, 150, width, height));
    int stride, maskStride;
    std::vector<uint8_t> bits = pattern(width, height, &stride);
    std::vector<uint8_t> maskBits = cutCornerMask(width, height, cut, &maskStride);
    PlatformMask mask = {maskBits.data(), width, height, maskStride};
    // The shape is set before painting, so the screenshot shows both the cut corners and the
    // painted pixels.
    ASSERT_TRUE(PlatformWindow_SetShape(window, &mask));
    PlatformPixels picture = {bits.data(), width, height, stride};
    ASSERT_TRUE(PlatformWindow_Paint(window, &picture, 0, 0, width, height));

    std::vector<uint32_t> screen;
    int screenWidth, screenHeight;
    // One file per setting, so the instances do not overwrite each other's screenshot.
    std::string name = std::string("shaped-") + GetParam().name + ".png";
    ASSERT_TRUE(server.screenshot(name, &screen, &screenWidth, &screenHeight));
    auto [left, top] = onScreen(0, 0);
    // wrong counts kept pixels that differ from the pattern. outsideShown counts cut pixels that
    // still show it.
    int wrong = 0, outsideShown = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t shown = screen[(size_t)(top + y) * screenWidth + left + x];
            if (insideCutCorners(x, y, width, height, cut))
                wrong += shown != patternPixel(x, y);
            else
                outsideShown += shown == patternPixel(x, y);
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(outsideShown, 0); // the cut corners show what lies behind
    // When TARN_GUI_KEEP is set, the test prints where the screenshot was written.
    if (getenv("TARN_GUI_KEEP"))
        printf("screenshot: %s\n", (server.folder() / name).string().c_str());
}

TEST_P(X11Window, ClicksArriveAtWindowCoordinates) {
    ASSERT_NO_FATAL_FAILURE(open(120, 90, 80, 60));
    auto [x, y] = onScreen(13, 21);
    // The drive runs xdotool and pumps messages until the release has been recorded, so both press
    // and release are present afterwards.
    ASSERT_TRUE(
        server.drive({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                     [&] { return seen.count(PLATFORM_MESSAGE_POINTER_RELEASE) == 1; }));
    const PlatformMessage* press = seen.first(PLATFORM_MESSAGE_POINTER_PRESS);
    const PlatformMessage* release = seen.first(PLATFORM_MESSAGE_POINTER_RELEASE);
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->button, PLATFORM_BUTTON_LEFT);
    EXPECT_EQ(press->x, 13);
    EXPECT_EQ(press->y, 21);
    EXPECT_EQ(release->x, 13);
    EXPECT_EQ(release->y, 21);
    int pointerX, pointerY;
    // The pointer has not moved since the click, so its position in window coordinates is still
    // 13, 21.
    ASSERT_TRUE(PlatformWindow_PointerPosition(window, &pointerX, &pointerY));
    EXPECT_EQ(pointerX, 13);
    EXPECT_EQ(pointerY, 21);
}

TEST_P(X11Window, DraggingMovesTheWindow) {
    ASSERT_NO_FATAL_FAILURE(open(150, 120, 80, 60));
    // Set before the drive, so the first press already starts the move.
    seen.beginMoveOnPress = true;
    int startX, startY;
    ASSERT_TRUE(server.windowPosition(handle, &startX, &startY));
    auto [x, y] = onScreen(20, 20);
    // The pauses between steps keep each motion a separate event: first an offset of 20, 10, then
    // 70, 45 from the press.
    ASSERT_TRUE(server.drive({"xdotool",
                              "mousemove",
                              std::to_string(x),
                              std::to_string(y),
                              "mousedown",
                              "1",
                              "sleep",
                              "0.2",
                              "mousemove",
                              std::to_string(x + 20),
                              std::to_string(y + 10),
                              "sleep",
                              "0.2",
                              "mousemove",
                              std::to_string(x + 70),
                              std::to_string(y + 45),
                              "sleep",
                              "0.2",
                              "mouseup",
                              "1"},
                             [&] {
                                 int nowX, nowY;
                                 server.windowPosition(handle, &nowX, &nowY);
                                 // Waits for the full offset, so the test does not stop at the
                                 // intermediate position.
                                 return nowX == startX + 70 && nowY == startY + 45;
                             }));
    int left, top, width, height;
    // The backend's own rectangle must agree with what the server reports.
    ASSERT_TRUE(PlatformWindow_GetRect(window, &left, &top, &width, &height));
    EXPECT_EQ(left, startX + 70);
    EXPECT_EQ(top, startY + 45);
}

TEST_P(X11Window, KeysArriveWithCodesAndShift) {
    ASSERT_NO_FATAL_FAILURE(open(100, 100, 50, 40));
    // Keys go to the focused window, so the test waits for focus and for exactly one focus message
    // before typing.
    ASSERT_TRUE(PlatformWindow_Activate(window));
    ASSERT_TRUE(pumpUntil([&] { return PlatformWindow_HasFocus(window) == 1; }));
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_FOCUS_GAINED), 1);
    ASSERT_TRUE(server.drive(
        {"xdotool", "key", "Tab", "shift+Tab", "Return", "Escape", "a", "space", "Left"},
        [&] { return seen.count(PLATFORM_MESSAGE_KEY_UP) >= 7; }));
    struct Expected {
        int key;
        int shift;
        // Letters report their upper-case key code with the typed character: 'a' unshifted is key
        // 'A', character 'a'.
        uint32_t character;
    } expected[] = {
        {PLATFORM_KEY_TAB, 0, 0},
        {PLATFORM_KEY_TAB, 1, 0},
        {PLATFORM_KEY_ENTER, 0, 0},
        {PLATFORM_KEY_ESCAPE, 0, 0},
        {'A', 0, 'a'},
        {PLATFORM_KEY_SPACE, 0, ' '},
        {PLATFORM_KEY_LEFT, 0, 0},
    };
    std::vector<PlatformMessage> downs;
    for (const PlatformMessage& m : seen.messages)
        if (m.kind == PLATFORM_MESSAGE_KEY_DOWN && m.key != PLATFORM_KEY_OTHER) downs.push_back(m);
    ASSERT_EQ(downs.size(), std::size(expected));
    for (size_t i = 0; i < downs.size(); i++) {
        EXPECT_EQ(downs[i].key, expected[i].key) << i;
        EXPECT_EQ(downs[i].shift, expected[i].shift) << i;
        EXPECT_EQ(downs[i].character, expected[i].character) << i;
    }
}

TEST_P(X11Window, CloseRequestAndPropertiesReachTheWindow) {
    ASSERT_NO_FATAL_FAILURE(open(100, 100, 50, 40));
    // Four pixels, each with its own alpha, including fully transparent and half transparent.
    uint32_t pixels[4] = {0xFF0000FF, 0x80FF0000, 0x00000000, 0xFFFFFFFF};
    PlatformWindowIcon icon = {2, 2, pixels};
    ASSERT_TRUE(PlatformWindow_SetIcon(window, &icon, 1));
    // A window manager may put a default icon of its own on a window that
    // has none: wait for ours to replace it.
    const std::vector<unsigned long> ours = {2, 2, 0xFF0000FF, 0x80FF0000, 0, 0xFFFFFFFF};
    std::vector<unsigned long> held;
    // The result is ignored here; the EXPECT_EQ that follows reports what the server last held.
    pumpUntil([&] { return (held = server.icon(handle)) == ours; });
    EXPECT_EQ(held, ours);
    EXPECT_EQ(server.textProperty(handle, "_NET_WM_NAME"), "Drover test \xc3\xa9");
    // The older property holds é as the single byte 0xE9.
    EXPECT_EQ(server.textProperty(handle, "WM_NAME"), "Drover test \xe9");
    // Instance and class, each followed by a NUL: two 15-byte strings, 30 bytes in all.
    EXPECT_EQ(server.textProperty(handle, "WM_CLASS"),
              std::string("DroverGotClass\0DroverGotClass\0", 30));

    // The close request comes from outside the backend, as a window manager would send it.
    server.requestClose(handle);
    ASSERT_TRUE(pumpUntil([&] { return seen.closeRequests == 1; }));
    EXPECT_TRUE(server.viewable(handle)); // closing is the procedure's decision
}

// Bare: the backend moves windows itself; Openbox: the window manager does.
// Without shared memory pictures go over the connection, as to a remote
// display.
INSTANTIATE_TEST_SUITE_P(Server, X11Window,
                         testing::Values(Setting{false, true, "Bare"},
                                         Setting{true, true, "Openbox"},
                                         Setting{false, false, "BareWithoutSharedMemory"}),
                         [](const testing::TestParamInfo<Setting>& info) {
                             // Gives each instance its setting's name as the suffix of its test
                             // names.
                             return std::string(info.param.name);
                         });

// Minimising is the window manager's business: it keeps the window's state.
TEST(X11WindowManager, MinimiseAndRestoreArriveAsMessages) {
    gui::XServer server;
    // Started with the window manager, which handles minimising here.
    ASSERT_TRUE(server.start(true)) << server.error();
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
    Seen seen;
    PlatformWindow* window = nullptr;
    PlatformWindowSpec spec = {};
    spec.width = 40;
    spec.height = 30;
    spec.x = spec.y = 50;
    ASSERT_TRUE(PlatformWindow_Create(&window, &spec, record, &seen));
    uintptr_t handle = PlatformWindow_NativeHandle(window);
    ASSERT_TRUE(PlatformWindow_Show(window));
    ASSERT_TRUE(pumpUntil([&] { return server.viewable(handle); }));
    ASSERT_TRUE(PlatformWindow_Minimise(window));
    // The state is read through the backend and waited for, since the window manager applies it
    // asynchronously.
    ASSERT_TRUE(pumpUntil([&] { return PlatformWindow_IsMinimised(window) == 1; }));
    EXPECT_FALSE(server.viewable(handle));
    ASSERT_TRUE(PlatformWindow_Restore(window));
    ASSERT_TRUE(pumpUntil([&] { return PlatformWindow_IsMinimised(window) == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return server.viewable(handle); }));
    // Exactly one message each way: a state that repeats must not be reported twice.
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_MINIMISED), 1);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_RESTORED), 1);
    PlatformWindow_Delete(&window);
    PlatformUI_Stop();
}

// A display that goes away does not end the program: its windows go on
// headless, with their timers and state.
TEST(X11Lost, WindowsGoOnHeadlessWhenTheDisplayGoesAway) {
    LogCapture log;
    // Routes the backend's log through Debug_Write, whose lines the log.has checks below look for.
    PlatformUI_SetLogHook(Debug_Write);
    gui::XServer server;
    ASSERT_TRUE(server.start(false)) << server.error();
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
    Seen seen;
    PlatformWindow* window = nullptr;
    PlatformWindowSpec spec = {};
    spec.width = 4;
    spec.height = 2;
    spec.x = spec.y = 20;
    ASSERT_TRUE(PlatformWindow_Create(&window, &spec, record, &seen));
    ASSERT_TRUE(PlatformWindow_Show(window));
    // A running timer lets the test show that timers survive the loss of the display.
    ASSERT_TRUE(PlatformWindow_SetTimer(window, 7, 5));
    ASSERT_TRUE(pumpUntil([&] { return seen.count(PLATFORM_MESSAGE_TIMER) > 0; }));

    // The server goes away while the window is open; the backend must notice it while pumping.
    server.stop();
    ASSERT_TRUE(pumpUntil([] { return PlatformUI_Backend() == PLATFORM_UI_BACKEND_HEADLESS; }));
    EXPECT_TRUE(log.has("Display connection lost: user interface runs headless\n")) << log.all();
    int timers = seen.count(PLATFORM_MESSAGE_TIMER);
    // Timer messages keep arriving after the switch to headless.
    EXPECT_TRUE(pumpUntil([&] { return seen.count(PLATFORM_MESSAGE_TIMER) > timers; }));
    // Two rows of 4 pixels at 3 bytes each, so a stride of 12 needs no padding.
    uint8_t bits[2 * 12] = {};
    bits[0] = 0x5A; // bottom row, first pixel, blue
    PlatformPixels picture = {bits, 4, 2, 12};
    ASSERT_TRUE(PlatformWindow_Paint(window, &picture, 0, 0, 4, 2));
    uint8_t held[24];
    int width, height;
    // The headless backend keeps the painted bytes as they were given, so byte 0 reads back as the
    // blue value 0x5A.
    ASSERT_TRUE(PlatformHeadless_GetPixels(window, held, sizeof held, &width, &height));
    EXPECT_EQ(held[0], 0x5A);
    int x, y;
    ASSERT_TRUE(PlatformWindow_GetRect(window, &x, &y, &width, &height));
    EXPECT_EQ(width, 4);
    PlatformWindow_Delete(&window);
    PlatformUI_Stop();
    // Removing the hook keeps later tests from writing through it.
    PlatformUI_SetLogHook(nullptr);
}

TEST(X11Start, WithoutADisplayTheInterfaceRunsHeadless) {
    LogCapture log;
    PlatformUI_SetLogHook(Debug_Write);
    // A display number no server listens on.
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_AUTO, ":4999"));
    EXPECT_EQ(PlatformUI_Backend(), PLATFORM_UI_BACKEND_HEADLESS);
    EXPECT_TRUE(log.has("No display: user interface runs headless\n")) << log.all();
    PlatformUI_Stop();
    // Asking for X11 explicitly fails instead of falling back, and leaves no backend selected.
    EXPECT_FALSE(PlatformUI_Start(PLATFORM_UI_X11, ":4999"));
    EXPECT_EQ(PlatformUI_Backend(), PLATFORM_UI_NONE);
    PlatformUI_SetLogHook(nullptr);
}

} // namespace
