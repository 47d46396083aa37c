// The skin dialog bound to a headless window: what reaches the window is
// compared pixel for pixel with committed reference pictures, and injected
// input drives clicks, drags, hover and the focus veil.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "tests/skin/skin_window_scene.h"
#include "tests/support/files.h"

namespace {

// Reference pictures are read from this folder under the source tree, and written back into it
// when TARN_WRITE_REFERENCES is set.
const std::string FixtureDir = std::string(TARN_TEST_SOURCE_DIR) + "/fixtures/skin/";

// The window's picture as bottom-up rows of 24-bit pixels.
struct Shot {
    int Width = 0, Height = 0;
    std::vector<uint8_t> Rows;
    // Each row is padded up to a multiple of 4 bytes, as in a bitmap file. For example, Width 3
    // gives 9 bytes, and (9 + 3) & ~3 = 12.
    int stride() const { return (3 * Width + 3) & ~3; }
    const uint8_t* at(int x, int y) const {
        // Rows are stored bottom-up, so screen row y lives at row Height - 1 - y. With Height 40,
        // y = 0 reads the last stored row.
        return &Rows[(size_t)(Height - 1 - y) * stride() + 3 * x];
    }
};

// A 24-bit bitmap file around the rows.
std::string bmpOf(const Shot& shot) {
    // The 54 zero bytes are a 14-byte file header followed by a 40-byte info header. Fields not
    // written stay zero, which includes the compression field, so the file is uncompressed.
    std::string file(54, '\0');
    auto put = [&](int offset, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            file[offset + i] = (char)(value >> (8 * i));
    };
    // Written little-endian, so 'B' lands at offset 0 and 'M' at offset 1.
    put(0, 'B' | 'M' << 8, 2);
    // The total file size is the header plus the padded pixel rows.
    put(2, (uint32_t)(54 + shot.Rows.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, (uint32_t)shot.Width, 4);
    // A positive height marks the rows as bottom-up, which matches Shot.
    put(22, (uint32_t)shot.Height, 4);
    // One plane and 24 bits per pixel.
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, (uint32_t)shot.Rows.size(), 4);
    file.append(shot.Rows.begin(), shot.Rows.end());
    return file;
}

// If decoding fails, the result is an empty 0×0 Shot, so the size assertions of the caller fail
// instead of reading past the data.
Shot shotOfBmp(const std::string& file) {
    Shot shot;
    Bitmap* bitmap;
    Bitmap_Create(&bitmap);
    if (Bitmap_DecodeBMP(bitmap, (const uint8_t*)file.data(), (int64_t)file.size())) {
        shot.Width = bitmap->Width;
        shot.Height = bitmap->Height;
        shot.Rows.assign(bitmap->Bits, bitmap->Bits + bitmap->BitsSize);
    }
    Bitmap_Destroy(&bitmap);
    return shot;
}

// Handles queued messages until a pump reports nothing more handled, so each effect of an
// injection has landed before the test looks.
void pump() {
    while (Platform_PumpMessages() > 0) {
    }
}

// Every other field of the message stays zero. The left button is set even for moves.
PlatformMessage pointer(PlatformMessageKind kind, int x, int y) {
    PlatformMessage message = {};
    message.kind = kind;
    message.x = x;
    message.y = y;
    message.button = PLATFORM_BUTTON_LEFT;
    return message;
}

// Counts only clicks on the scene's button. The context is the fixture's Clicks counter.
void countClick(BDialog*, int number, void* context) {
    if (number == skinscene::ButtonNumber) ++*(int*)context;
}

// Scale 1 or 2: the dialog bound to a shown, focused headless window.
class SkinWindow : public testing::TestWithParam<int> {
  protected:
    // The headless UI and the font engine are chosen before any window exists. The 10×10 window at
    // (200, 100) is only a start: BDialog_Shape resizes it to the skin.
    void SetUp() override {
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
        PlatformWindowSpec spec = {};
        spec.title = "Skin";
        spec.x = 200;
        spec.y = 100;
        spec.width = 10;
        spec.height = 10;
        // The fixture passes itself as context, so passOn can count the closes that reach it.
        ASSERT_TRUE(PlatformWindow_Create(&Window, &spec, passOn, this));
        BDialog_Create(&Dialog);
        ASSERT_TRUE(BDialog_Bind(Dialog, Window));
        Controls = skinscene::build(Dialog, scale());
        BButton_SetClickHandler(Controls.Button, countClick, &Clicks);
        // Controls and the click handler are in place before the shape, and the window is shown
        // and activated after it. This leaves it focused for input.
        ASSERT_TRUE(BDialog_Shape(Dialog));
        PlatformWindow_Show(Window);
        PlatformWindow_Activate(Window);
        // Drains the show and activate messages, so every test starts from a painted, focused
        // window.
        pump();
    }
    void TearDown() override {
        BDialog_Delete(&Dialog);
        PlatformWindow_Delete(&Window);
        // Puts back the default font engine, so later tests do not inherit the box engine.
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
        PlatformUI_Stop();
    }
    // What the dialog does not take reaches the procedure it replaced.
    static int passOn(PlatformWindow*, const PlatformMessage* message, void* context) {
        // Returns 1 for every message and counts only close requests.
        auto* test = (SkinWindow*)context;
        if (message->kind == PLATFORM_MESSAGE_CLOSE) test->ClosesPassedOn++;
        return 1;
    }
    int scale() const { return GetParam(); }
    // Sends the dialog's own timer message synchronously. Hover changes, repaints and animation
    // happen on this tick, as the tests below rely on.
    void tick() {
        PlatformMessage timer = {};
        timer.kind = PLATFORM_MESSAGE_TIMER;
        timer.id = BDIALOG_TIMER_ID;
        ASSERT_TRUE(PlatformWindow_Send(Window, &timer, nullptr));
    }
    // Pumps after injecting, so the message has been handled when this returns.
    void inject(PlatformMessage message) {
        ASSERT_TRUE(PlatformHeadless_Inject(Window, &message));
        pump();
    }
    // A skin point to window pixels, in the middle of the scaled pixel.
    int at(int skin) const { return skin * scale() + scale() / 2; }
    Shot shot() {
        Shot taken;
        // The buffer is sized with room to spare. Only stride × Height bytes of what the window
        // reports are kept.
        std::vector<uint8_t> buffer(4 * 128 * 80 * 4);
        EXPECT_TRUE(PlatformHeadless_GetPixels(Window, buffer.data(), (int)buffer.size(),
                                               &taken.Width, &taken.Height));
        taken.Rows.assign(buffer.begin(), buffer.begin() + (size_t)taken.stride() * taken.Height);
        return taken;
    }
    skinscene::Colour pixel(int skinX, int skinY) {
        Shot taken = shot();
        // Samples the middle of the scaled pixel, so scale 1 and scale 2 check the same skin
        // pixel.
        const uint8_t* p = taken.at(at(skinX), at(skinY));
        // The bytes are in bitmap order: blue, green, red.
        return {p[0], p[1], p[2]};
    }

    PlatformWindow* Window = nullptr;
    BDialog* Dialog = nullptr;
    skinscene::Controls Controls = {};
    int Clicks = 0, ClosesPassedOn = 0;
};

bool same(skinscene::Colour a, skinscene::Colour b) {
    return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red;
}

TEST_P(SkinWindow, PaintsTheReferencePictureAndTakesTheMasksShape) {
    int x, y, width, height;
    // The window must be the skin size times the scale, centred where the 10×10 window was: 200 +
    // 10 / 2 = 205 and 100 + 10 / 2 = 105.
    ASSERT_TRUE(PlatformWindow_GetRect(Window, &x, &y, &width, &height));
    EXPECT_EQ(skinscene::Width * scale(), width);
    EXPECT_EQ(skinscene::Height * scale(), height);
    // Sized by the first image around its old centre (205, 105).
    EXPECT_EQ(205 - width / 2, x);
    EXPECT_EQ(105 - height / 2, y);

    std::string reference = FixtureDir + "window-scale" + std::to_string(scale()) + ".bmp";
    // With the variable set, the reference is overwritten by the current picture first, so the
    // comparison below then passes by construction.
    if (std::getenv("TARN_WRITE_REFERENCES")) writeFile(reference, bmpOf(shot()));
    Shot expected = shotOfBmp(readFile(reference));
    Shot painted = shot();
    // The sizes are checked first, so a mismatch reports dimensions rather than a long byte
    // difference.
    ASSERT_EQ(expected.Width, painted.Width);
    ASSERT_EQ(expected.Height, painted.Height);
    EXPECT_TRUE(expected.Rows == painted.Rows) << "differs from " << reference;

    // Hand-checked points of the picture.
    EXPECT_TRUE(same(skinscene::Title, pixel(30, 2)));
    EXPECT_TRUE(same(skinscene::Body, pixel(30, 36)));
    EXPECT_TRUE(same(skinscene::ButtonFace, pixel(10, 16)));
    EXPECT_TRUE(same(skinscene::BarFull, pixel(25, 16)));  // 50%: the left half
    EXPECT_TRUE(same(skinscene::BarEmpty, pixel(42, 16))); // the right half empty
    EXPECT_TRUE(same(skinscene::FrameRed, pixel(52, 16)));

    // The corners cut by the mask's black triangles, nothing else.
    const struct {
        int X, Y;
        bool Inside;
    } points[] = {{0, 0, false},  {2, 0, false},   {0, 2, false},  {3, 0, true},  {63, 0, false},
                  {0, 39, false}, {63, 39, false}, {60, 39, true}, {32, 20, true}};
    for (const auto& point : points)
        EXPECT_EQ(point.Inside, PlatformHeadless_Inside(Window, at(point.X), at(point.Y)) != 0)
            << point.X << "," << point.Y;
}

TEST_P(SkinWindow, AClickOnTheButtonRunsItsHandler) {
    // Hover shows only after a tick.
    inject(pointer(PLATFORM_MESSAGE_POINTER_MOVE, at(10), at(16)));
    tick();
    EXPECT_TRUE(same(skinscene::ButtonHover, pixel(10, 16)));
    inject(pointer(PLATFORM_MESSAGE_POINTER_PRESS, at(10), at(16)));
    tick();
    EXPECT_TRUE(same(skinscene::ButtonPressed, pixel(10, 16)));
    // A press alone does not click: the handler runs on release.
    EXPECT_EQ(0, Clicks);
    inject(pointer(PLATFORM_MESSAGE_POINTER_RELEASE, at(10), at(16)));
    EXPECT_EQ(1, Clicks);
    // Released off the button, a press clicks nothing.
    inject(pointer(PLATFORM_MESSAGE_POINTER_PRESS, at(10), at(16)));
    // Releasing at (30, 30), away from the button, cancels the click.
    inject(pointer(PLATFORM_MESSAGE_POINTER_RELEASE, at(30), at(30)));
    EXPECT_EQ(1, Clicks);
    // Leaving the button ends the hover at the next tick.
    inject(pointer(PLATFORM_MESSAGE_POINTER_MOVE, at(30), at(30)));
    tick();
    EXPECT_TRUE(same(skinscene::ButtonFace, pixel(10, 16)));
}

TEST_P(SkinWindow, ThePressOnTheTitleBandDragsTheWindow) {
    int x0, y0, x1, y1;
    ASSERT_TRUE(PlatformWindow_GetRect(Window, &x0, &y0, nullptr, nullptr));
    // A press on the title band starts a move in the headless platform.
    inject(pointer(PLATFORM_MESSAGE_POINTER_PRESS, at(30), at(2)));
    EXPECT_TRUE(PlatformHeadless_IsMoving(Window));
    // The offsets are in window pixels, not skin points, so the window moves by exactly (15, 7) at
    // either scale.
    inject(pointer(PLATFORM_MESSAGE_POINTER_MOVE, at(30) + 15, at(2) + 7));
    inject(pointer(PLATFORM_MESSAGE_POINTER_RELEASE, at(30) + 15, at(2) + 7));
    EXPECT_FALSE(PlatformHeadless_IsMoving(Window));
    ASSERT_TRUE(PlatformWindow_GetRect(Window, &x1, &y1, nullptr, nullptr));
    EXPECT_EQ(x0 + 15, x1);
    EXPECT_EQ(y0 + 7, y1);
    // The body is no drag area: a press there moves nothing.
    inject(pointer(PLATFORM_MESSAGE_POINTER_PRESS, at(30), at(36)));
    EXPECT_FALSE(PlatformHeadless_IsMoving(Window));
    inject(pointer(PLATFORM_MESSAGE_POINTER_RELEASE, at(30), at(36)));
}

TEST_P(SkinWindow, AnUnfocusedWindowIsVeiledAndIgnoresInput) {
    PlatformMessage lost = {};
    lost.kind = PLATFORM_MESSAGE_FOCUS_LOST;
    inject(lost);
    tick();
    // Fully grey at 100%: g = (R + (B + G) / 2) / 2 of the body (120, 80, 40).
    int g = (40 + (120 + 80) / 2) / 2;
    // g = (40 + 100) / 2 = 70. Each channel is then 255 × 70 >> 8 = 17850 >> 8 = 69.
    EXPECT_TRUE(same(skinscene::Colour{(uint8_t)(255 * g >> 8), (uint8_t)(255 * g >> 8),
                                       (uint8_t)(255 * g >> 8)},
                     pixel(30, 36)));
    // While veiled, a full press and release on the button reaches no handler.
    inject(pointer(PLATFORM_MESSAGE_POINTER_PRESS, at(10), at(16)));
    inject(pointer(PLATFORM_MESSAGE_POINTER_RELEASE, at(10), at(16)));
    EXPECT_EQ(0, Clicks);
    PlatformMessage gained = {};
    gained.kind = PLATFORM_MESSAGE_FOCUS_GAINED;
    inject(gained);
    tick();
    // Regaining focus and one tick bring back the unveiled body colour.
    EXPECT_TRUE(same(skinscene::Body, pixel(30, 36)));
}

TEST_P(SkinWindow, AnIdleTickSendsNothingAndAnExposureResendsThePicture) {
    // The first tick settles any pending paint, so `before` is taken at rest.
    tick();
    int before = PlatformHeadless_PaintCount(Window);
    tick();
    tick();
    EXPECT_EQ(before, PlatformHeadless_PaintCount(Window));
    // A value that changes is painted at the next tick, once.
    BProgress_SetValue(Controls.Progress, 100);
    tick();
    EXPECT_EQ(before + 1, PlatformHeadless_PaintCount(Window));
    EXPECT_TRUE(same(skinscene::BarFull, pixel(42, 16)));
    BStatic_SetText(Controls.Text, "Tarn 42"); // the same text again
    tick();
    EXPECT_EQ(before + 1, PlatformHeadless_PaintCount(Window));
    // An invalidation painted at once by Update counts as one paint, with no tick.
    PlatformWindow_Invalidate(Window);
    PlatformWindow_Update(Window);
    EXPECT_EQ(before + 2, PlatformHeadless_PaintCount(Window));
    // A running animation keeps painting.
    BAnim_SetRate(Controls.Anim, 1);
    BAnim_SetMode(Controls.Anim, BANIM_RATE);
    tick();
    tick();
    EXPECT_EQ(before + 4, PlatformHeadless_PaintCount(Window));
}

TEST_P(SkinWindow, ClosingUnbindsAndPassesTheRequestOn) {
    // The close message reaches passOn once, and BDialog_GetWindow reports no window afterwards.
    inject([] {
        PlatformMessage close = {};
        close.kind = PLATFORM_MESSAGE_CLOSE;
        return close;
    }());
    EXPECT_EQ(1, ClosesPassedOn);
    EXPECT_EQ(nullptr, BDialog_GetWindow(Dialog));
    // The window's own procedure has it back: ticks reach the dialog no more.
    int before = PlatformHeadless_PaintCount(Window);
    // A change that would repaint on a bound dialog. Here the tick must not paint.
    BProgress_SetValue(Controls.Progress, 90);
    tick();
    EXPECT_EQ(before, PlatformHeadless_PaintCount(Window));
}

// Every TEST_P above runs twice, at scale 1 and at scale 2.
INSTANTIATE_TEST_SUITE_P(Scales, SkinWindow, testing::Values(1, 2));

TEST(BitmapScaleWhole, EveryPixelBecomesABlock) {
    Bitmap *source, *scaled;
    Bitmap_Create(&source);
    Bitmap_Create(&scaled);
    ASSERT_TRUE(Bitmap_Resize(source, 3, 2));
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            Bitmap_PixelAt(source, x, y)[0] = (uint8_t)(10 * y + x);
    // With factor 3, the 3×2 source becomes 9×6, and each scaled pixel copies source (x / 3, y /
    // 3). For example, (7, 4) reads source (2, 1), whose value is 12.
    ASSERT_TRUE(Bitmap_ScaleWhole(source, 3, scaled));
    ASSERT_EQ(9, scaled->Width);
    ASSERT_EQ(6, scaled->Height);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 9; x++)
            EXPECT_EQ(10 * (y / 3) + x / 3, Bitmap_PixelAt(scaled, x, y)[0]) << x << "," << y;
    // A factor of 0, or one above BITMAP_MAX_FACTOR, is refused.
    EXPECT_FALSE(Bitmap_ScaleWhole(source, 0, scaled));
    EXPECT_FALSE(Bitmap_ScaleWhole(source, BITMAP_MAX_FACTOR + 1, scaled));
    Bitmap_Destroy(&scaled);
    Bitmap_Destroy(&source);
}

TEST(ScreenDpi, TheDefaultScaleIsTwoFrom144DotsPerInch) {
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
    // 0 leaves the DPI unset, which is reported as 96. The scale turns from 1 to 2 between 143 and
    // 144.
    const struct { int Dpi, Scale; } cases[] = {{0, 1}, {96, 1}, {143, 1}, {144, 2}, {192, 2}};
    for (const auto& c : cases) {
        PlatformHeadless_SetScreenDpi(c.Dpi);
        EXPECT_EQ(c.Dpi ? c.Dpi : 96, PlatformUI_ScreenDpi());
        EXPECT_EQ(c.Scale, PlatformUI_DefaultScale()) << c.Dpi;
    }
    // Clears the DPI set here, so later tests see the unset default.
    PlatformHeadless_SetScreenDpi(0);
    PlatformUI_Stop();
}

} // namespace
