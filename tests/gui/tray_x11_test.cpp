// The tray on an X server of the test's own with trayer as the tray host: a
// window minimised to the tray docks an icon there, a click on the icon
// brings the window back, a right click shows the pop-up menu and a click
// on an item reaches the window as its command. Without a host the window
// minimises the ordinary way.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "SHARED/mintray.h"
#include "platform/font.h"
#include "platform/menu.h"
#include "platform/messages.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "tests/support/xserver.h"

using namespace std::chrono;

namespace {

using gui::pumpUntil;

struct Main {
    MinTray* tray = nullptr;
    int hellos = 0;
};

int mainProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    Main* main = (Main*)context;
    if (main->tray && MinTray_HandleMessage(main->tray, message)) return 1;
    if (message->kind == PLATFORM_MESSAGE_SYSTEM_COMMAND &&
        message->value1 == PLATFORM_SYSCOMMAND_MINIMISE)
        PlatformWindow_Minimise(window);
    return 1;
}

void sayHello(MinTray* tray, MinTrayMenuItemStruct*, intptr_t value, int*) {
    ((Main*)MinTray_GetContext(tray))->hellos += (int)value;
}

// A red square with a transparent border: the tray shows red in its middle.
std::vector<uint32_t> iconPixels(int side) {
    std::vector<uint32_t> pixels((size_t)side * side, 0x00000000);
    for (int y = 2; y < side - 2; y++)
        for (int x = 2; x < side - 2; x++)
            pixels[(size_t)y * side + x] = 0xFFE01010;
    return pixels;
}

class X11Tray : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(true)) << server.error();
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
    }
    void TearDown() override {
        PlatformMenu_Close();
        main.tray = nullptr;
        if (tray) MinTray_Delete(&tray);
        PlatformWindow_Delete(&window);
        PlatformUI_Stop();
        server.stop();
    }

    void openMain() {
        PlatformWindowSpec spec = {};
        spec.title = "Tray test";
        spec.x = 200;
        spec.y = 200;
        spec.width = 120;
        spec.height = 80;
        spec.frame = 1;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, mainProcedure, &main));
        ASSERT_TRUE(PlatformWindow_Show(window));
        handle = PlatformWindow_NativeHandle(window);
        ASSERT_TRUE(pumpUntil([&] { return server.viewable(handle); }));

        ASSERT_TRUE(MinTray_Create(&tray));
        main.tray = tray;
        MinTray_SetWindow(tray, window);
        MinTray_SetContext(tray, &main);
        MinTray_SetName(tray, "Tray test download");
        pixels = iconPixels(32);
        PlatformWindowIcon icon = {32, 32, pixels.data()};
        MinTray_SetIcon(tray, &icon);
        MinTrayMenuItemStruct* item;
        MinTray_AddRestoreItem(tray, nullptr, "Restore", &item);
        MinTray_AddSeparator(tray, nullptr, &item);
        MinTray_AddItem(tray, nullptr, "Say hello", 1, sayHello, &item);
        MinTray_AddExitItem(tray, nullptr, "Exit", 0, nullptr, &item);
    }

    void post(PlatformMessageKind kind, intptr_t value1) {
        PlatformMessage message = {};
        message.kind = kind;
        message.value1 = value1;
        PlatformWindow_Post(window, &message);
    }

    bool clickAt(int x, int y, int button, std::function<bool()> condition) {
        return server.drive({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                             std::to_string(button)},
                            condition);
    }

    // The icon's window once trayer has embedded it and shows it.
    uintptr_t dockedIcon() {
        if (!tray->TrayIcon) return 0;
        uintptr_t icon = PlatformTray_NativeHandle(tray->TrayIcon);
        uintptr_t parent = server.parentOf(icon);
        int width, height;
        bool docked =
            icon && parent && server.viewable(icon) && server.windowSize(icon, &width, &height);
        return docked ? icon : 0;
    }

    gui::XServer server;
    PlatformWindow* window = nullptr;
    uintptr_t handle = 0;
    MinTray* tray = nullptr;
    Main main;
    std::vector<uint32_t> pixels;
};

TEST_F(X11Tray, MinimisedWindowDocksInTrayerAndComesBackOnAClick) {
    ASSERT_TRUE(server.startTrayHost()) << server.error();
    ASSERT_NO_FATAL_FAILURE(openMain());
    EXPECT_EQ(PlatformTray_HostPresent(), 1);

    post(PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_MINIMISE);
    uintptr_t icon = 0;
    ASSERT_TRUE(pumpUntil([&] { return (icon = dockedIcon()) != 0 && !server.viewable(handle); }));
    EXPECT_NE(server.parentOf(icon), 0u);
    EXPECT_EQ(server.textProperty(icon, "_NET_WM_NAME"), "Tray test download");

    // The icon sits inside trayer's strip at the top right of the 800 x 600
    // screen, drawn red in its middle.
    int left, top, width, height;
    ASSERT_TRUE(server.windowPosition(icon, &left, &top));
    ASSERT_TRUE(server.windowSize(icon, &width, &height));
    EXPECT_GE(left, 700);
    EXPECT_LT(top, 32);
    EXPECT_GE(width, 16); // the host gave a size an icon can be seen at
    EXPECT_GE(height, 16);
    std::vector<uint32_t> screen;
    int screenWidth, screenHeight;
    ASSERT_TRUE(pumpUntil([&] {
        return server.screenshot("docked.png", &screen, &screenWidth, &screenHeight) &&
               screen[(size_t)(top + height / 2) * screenWidth + left + width / 2] == 0xE01010;
    })) << "centre pixel "
        << std::hex << screen[(size_t)(top + height / 2) * screenWidth + left + width / 2];
    // The transparent corner shows the strip's own background.
    EXPECT_EQ(screen[(size_t)top * screenWidth + left],
              screen[(size_t)top * screenWidth + left - 4]);

    // A left click restores the window and takes the icon out.
    ASSERT_TRUE(clickAt(left + width / 2, top + height / 2, 1,
                        [&] { return server.viewable(handle) && !MinTray_IsIconShown(tray); }));
    EXPECT_EQ(server.parentOf(icon), 0u); // the icon's window is gone
}

TEST_F(X11Tray, RightClickShowsTheMenuAndAnItemReachesTheWindow) {
    ASSERT_TRUE(server.startTrayHost()) << server.error();
    ASSERT_NO_FATAL_FAILURE(openMain());
    post(PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_MINIMISE);
    uintptr_t icon = 0;
    ASSERT_TRUE(pumpUntil([&] { return (icon = dockedIcon()) != 0; }));
    int left, top, width, height;
    ASSERT_TRUE(server.windowPosition(icon, &left, &top));
    ASSERT_TRUE(server.windowSize(icon, &width, &height));

    ASSERT_TRUE(
        clickAt(left + width / 2, top + height / 2, 3, [] { return PlatformMenu_IsOpen(); }));
    PlatformWindow* menu = nullptr;
    ASSERT_EQ(PlatformHeadless_MenuWindows(&menu, 1), 1);
    uintptr_t menuHandle = PlatformWindow_NativeHandle(menu);
    ASSERT_TRUE(pumpUntil([&] { return server.viewable(menuHandle); }));
    int menuLeft, menuTop, menuWidth, menuHeight;
    ASSERT_TRUE(server.windowPosition(menuHandle, &menuLeft, &menuTop));
    ASSERT_TRUE(server.windowSize(menuHandle, &menuWidth, &menuHeight));
    // Kept on the screen: the click was at its top right corner.
    EXPECT_GE(menuLeft, 0);
    EXPECT_LE(menuLeft + menuWidth, 800);
    EXPECT_EQ(menuTop, 0);
    std::vector<uint32_t> screen;
    int screenWidth, screenHeight;
    ASSERT_TRUE(server.screenshot("menu.png", &screen, &screenWidth, &screenHeight));
    EXPECT_EQ(screen[(size_t)(menuTop + 3) * screenWidth + menuLeft + 3], 0xF2F2F2u);

    // Rows: Restore, a separator of 9 pixels, Say hello, Exit; each item is
    // the menu font's line and 4 pixels above and below.
    PlatformFontRequest request = {};
    request.face = "DejaVu Sans";
    request.height = 16;
    PlatformFont* font = nullptr;
    ASSERT_TRUE(PlatformFont_Open(&request, &font, nullptr));
    int textWidth, lineHeight;
    PlatformFont_Measure(font, "Ag", 2, &textWidth, &lineHeight);
    PlatformFont_Close(&font);
    int itemHeight = lineHeight + 8;
    int helloMiddle = menuTop + 1 + itemHeight + 9 + itemHeight / 2;
    ASSERT_TRUE(clickAt(menuLeft + menuWidth / 2, helloMiddle, 1,
                        [&] { return main.hellos == 1 && !PlatformMenu_IsOpen(); }));
    EXPECT_TRUE(MinTray_IsIconShown(tray)); // still in the tray
}

TEST_F(X11Tray, WithoutTrayHostTheWindowMinimisesNormally) {
    ASSERT_NO_FATAL_FAILURE(openMain());
    EXPECT_EQ(PlatformTray_HostPresent(), 0);
    PlatformTrayIcon* icon = nullptr;
    PlatformWindowIcon picture = {32, 32, pixels.data()};
    EXPECT_FALSE(PlatformTray_Add(window, &picture, "tip", &icon));

    post(PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_MINIMISE);
    ASSERT_TRUE(pumpUntil([&] { return PlatformWindow_IsMinimised(window) == 1; }));
    EXPECT_FALSE(MinTray_IsIconShown(tray));
}

} // namespace
