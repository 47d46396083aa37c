// The skin dialog bound to a real window on an X server of the test's own,
// with a window manager: the shape the server holds, the pixels it shows
// (against the reference pictures of the headless rendering), and the
// pointer driven by xdotool over the button and the drag area.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/messages.h"
#include "tests/skin/skin_window_scene.h"
#include "tests/support/files.h"
#include "tests/support/xserver.h"

using namespace std::chrono;

namespace {

using gui::pumpUntil;

// Reference pictures are looked up here by scale, as window-scale1.bmp and window-scale2.bmp.
const std::string FixtureDir = std::string(TARN_TEST_SOURCE_DIR) + "/fixtures/skin/";

// The window's message handler: it returns 1 for every message and reads neither the message nor
// its context.
int keepClose(PlatformWindow*, const PlatformMessage*, void*) {
    return 1;
}

// The button's click handler: `context` is the fixture's `clicks`, so each click the dialog
// reports adds one to it.
void countClick(BDialog*, int, void* context) {
    ++*(int*)context;
}

// Reference pictures are 24-bit bottom-up bitmap files.
struct Reference {
    // Created in the constructor and destroyed in the destructor, so a Reference owns its bitmap
    // for its whole life.
    Bitmap* Picture = nullptr;
    explicit Reference(const std::string& path) {
        Bitmap_Create(&Picture);
        std::string file = readFile(path);
        Bitmap_DecodeBMP(Picture, (const uint8_t*)file.data(), (int64_t)file.size());
    }
    ~Reference() { Bitmap_Destroy(&Picture); }
    // The bitmap's pixel bytes run blue, green, red; they are packed as 0xRRGGBB to compare with
    // screenshot rows, e.g. bytes 0x30, 0x20, 0x10 give 0x102030.
    uint32_t rgb(int x, int y) const {
        const uint8_t* p = Bitmap_PixelAt(Picture, x, y);
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }
};

// The largest difference over the three 8-bit channels: 0x102030 against 0x122A30 differs by 0, 10
// and 2, giving 10.
int channelDistance(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8)
        most = std::max(most, std::abs((int)(a >> shift & 255) - (int)(b >> shift & 255)));
    return most;
}

// The parameter is the skin's scale; every test runs once per value instantiated below.
class SkinWindowX11 : public testing::TestWithParam<int> {
  protected:
    // Each step is asserted, and the pumps wait until the window is viewable on the server, holds
    // the focus and has been painted once, so every test starts from a shown, focused, painted
    // window.
    void SetUp() override {
        ASSERT_TRUE(server.start(true)) << server.error();
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
        PlatformWindowSpec spec = {};
        spec.title = "Skin window";
        spec.className = "DroverSkin";
        spec.x = 300;
        spec.y = 200;
        spec.width = 20;
        spec.height = 20;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, keepClose, nullptr));
        BDialog_Create(&dialog);
        ASSERT_TRUE(BDialog_Bind(dialog, window));
        controls = skinscene::build(dialog, scale());
        // Clicks reach `countClick` with the address of `clicks`, which the tests read.
        BButton_SetClickHandler(controls.Button, countClick, &clicks);
        ASSERT_TRUE(BDialog_Shape(dialog));
        handle = PlatformWindow_NativeHandle(window);
        ASSERT_TRUE(PlatformWindow_Show(window));
        ASSERT_TRUE(pumpUntil([&] { return server.viewable(handle); }));
        PlatformWindow_Activate(window);
        ASSERT_TRUE(pumpUntil([&] { return PlatformWindow_HasFocus(window) == 1; }));
        ASSERT_TRUE(pumpUntil([&] { return PlatformHeadless_PaintCount(window) > 0; }));
    }
    // The dialog goes before the window it is bound to, and the platform UI stops before its X
    // server does.
    void TearDown() override {
        BDialog_Delete(&dialog);
        PlatformWindow_Delete(&window);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
        PlatformUI_Stop();
        server.stop();
    }
    int scale() const { return GetParam(); }
    // A skin point on the screen, in the middle of its scaled pixel.
    std::pair<std::string, std::string> onScreen(int skinX, int skinY) {
        int left = 0, top = 0;
        server.windowPosition(handle, &left, &top);
        return {std::to_string(left + skinX * scale() + scale() / 2),
                std::to_string(top + skinY * scale() + scale() / 2)};
    }

    gui::XServer server;
    PlatformWindow* window = nullptr;
    BDialog* dialog = nullptr;
    uintptr_t handle = 0;
    skinscene::Controls controls = {};
    int clicks = 0;
};

TEST_P(SkinWindowX11, ShapeAndScreenMatchTheHeadlessRendering) {
    // `covered` holds every pixel of every shape rectangle the server keeps, so overlapping
    // rectangles count once; `expected` holds every window pixel outside the cut corners, checked
    // per skin pixel by dividing by the scale.
    int width = skinscene::Width * scale(), height = skinscene::Height * scale();
    std::set<std::pair<int, int>> covered;
    for (const gui::ShapeRectangle& r : server.shapeRectangles(handle))
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++)
                covered.insert({x, y});
    std::set<std::pair<int, int>> expected;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (!skinscene::inCutCorner(x / scale(), y / scale())) expected.insert({x, y});
    EXPECT_EQ(covered, expected);

    Reference reference(FixtureDir + "window-scale" + std::to_string(scale()) + ".bmp");
    // The widths must agree before reference pixels are read by window coordinates.
    ASSERT_EQ(width, reference.Picture->Width);
    std::vector<uint32_t> screen;
    int screenWidth, screenHeight;
    std::string name = "skin-window-" + std::to_string(scale()) + ".png";
    ASSERT_TRUE(server.screenshot(name, &screen, &screenWidth, &screenHeight));
    int left, top;
    ASSERT_TRUE(server.windowPosition(handle, &left, &top));
    // Only pixels inside the expected shape are compared; any channel more than 2 away from the
    // headless reference counts as one far pixel.
    int far = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (expected.count({x, y}))
                far += channelDistance(screen[(size_t)(top + y) * screenWidth + left + x],
                                       reference.rgb(x, y)) > 2;
    EXPECT_EQ(0, far) << "pixels unlike the headless rendering";
    // The server's folder goes with it: keep a copy in the working folder.
    if (std::getenv("TARN_GUI_KEEP"))
        interop::fs::copy_file(server.folder() / name, name,
                               interop::fs::copy_options::overwrite_existing);
}

TEST_P(SkinWindowX11, ThePointerHoversAndClicksTheButton) {
    // Each `drive` runs one xdotool command and passes once its condition holds: hovering sets the
    // button's Hover, the click counts once, and moving off to (40, 34) clears Hover.
    auto [x, y] = onScreen(10, 16);
    ASSERT_TRUE(
        server.drive({"xdotool", "mousemove", x, y}, [&] { return controls.Button->Hover == 1; }));
    ASSERT_TRUE(server.drive({"xdotool", "click", "1"}, [&] { return clicks == 1; }));
    auto [awayX, awayY] = onScreen(40, 34);
    ASSERT_TRUE(server.drive({"xdotool", "mousemove", awayX, awayY},
                             [&] { return controls.Button->Hover == 0; }));
    EXPECT_EQ(1, clicks);
}

TEST_P(SkinWindowX11, TheTitleBandDragsTheWindow) {
    int startX, startY;
    ASSERT_TRUE(server.windowPosition(handle, &startX, &startY));
    // The press lands in the title band at skin (30, 3); the pointer then moves in two paused
    // steps to 60 right and 40 down before release, and the window must end moved by exactly that,
    // with no click counted.
    auto [x, y] = onScreen(30, 3);
    int toX = std::stoi(x) + 60, toY = std::stoi(y) + 40;
    ASSERT_TRUE(server.drive({"xdotool",
                              "mousemove",
                              x,
                              y,
                              "mousedown",
                              "1",
                              "sleep",
                              "0.2",
                              "mousemove",
                              std::to_string(toX - 30),
                              std::to_string(toY - 20),
                              "sleep",
                              "0.2",
                              "mousemove",
                              std::to_string(toX),
                              std::to_string(toY),
                              "sleep",
                              "0.2",
                              "mouseup",
                              "1"},
                             [&] {
                                 int nowX, nowY;
                                 server.windowPosition(handle, &nowX, &nowY);
                                 return nowX == startX + 60 && nowY == startY + 40;
                             }));
    EXPECT_EQ(0, clicks);
}

INSTANTIATE_TEST_SUITE_P(Scales, SkinWindowX11, testing::Values(1, 2));

} // namespace
