// Tray icons and pop-up menus on the headless backend: the tray host switch,
// icons and their tips, and the pop-up's place, levels, picture and input
// (pointer and keys injected as a person would give them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/menu.h"
#include "platform/messages.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace {

// Collects the command values that reach the owner window. The owner's procedure gets a pointer to
// the fixture's instance as its context.
struct Seen {
    std::vector<intptr_t> commands;
};

// Owner procedure. It keeps value1 of each COMMAND message, which the tests compare with the
// numbers given to PlatformMenu_AddItem, and it returns 1 for every message whatever its kind.
int record(PlatformWindow*, const PlatformMessage* message, void* context) {
    if (message->kind == PLATFORM_MESSAGE_COMMAND)
        ((Seen*)context)->commands.push_back(message->value1);
    return 1;
}

// Four 32-bit pixels for the 2-by-2 Icon below. The tests use them only as a valid icon to hand to
// the tray.
const uint32_t Pixels[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x00000000};
const PlatformWindowIcon Icon = {2, 2, Pixels};

// Each test gets a 10-by-10 owner window whose commands land in seen, the box font, and a tray
// host that is present.
class HeadlessTrayMenu : public testing::Test {
  protected:
    void SetUp() override {
        // The box font's metric makes every size below exact: a 16-pixel
        // line, 8 pixels a character.
        ASSERT_TRUE(PlatformFont_UseEngine(PLATFORM_FONT_BOXES));
        PlatformWindowSpec spec = {};
        spec.title = "Owner";
        spec.width = 10;
        spec.height = 10;
        ASSERT_TRUE(PlatformWindow_Create(&owner, &spec, record, &seen));
        // The tray host switch is backend-wide state. Turning it on here undoes any test that left
        // it off.
        PlatformHeadless_SetTrayHost(1);
    }
    // The pop-up is closed before its owner is deleted, and pumping delivers anything those two
    // calls queued. The host switch and font engine then go back to their usual settings, so later
    // tests in the process see the ordinary backend.
    void TearDown() override {
        PlatformMenu_Close();
        PlatformWindow_Delete(&owner);
        pump();
        PlatformHeadless_SetTrayHost(1);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
    }
    // Keeps pumping while a call reports a positive count, so every effect of the last action has
    // reached its procedure before a check.
    void pump() {
        while (Platform_PumpMessages() > 0) {
        }
    }
    // Injects one left-button pointer or key message at (x, y), in the window's own pixels, then
    // pumps. A failed ASSERT here returns only from this helper, so the calling test goes on and
    // fails at its next check.
    void inject(PlatformWindow* window, PlatformMessageKind kind, int x, int y, int key = 0) {
        PlatformMessage message = {};
        message.kind = kind;
        message.x = x;
        message.y = y;
        message.button = PLATFORM_BUTTON_LEFT;
        message.key = key;
        ASSERT_TRUE(PlatformHeadless_Inject(window, &message));
        pump();
    }
    // Lists the open pop-up windows, top level first and each submenu after its parent. The count
    // that PlatformHeadless_MenuWindows returns trims the vector, so its size is the number of
    // open levels.
    std::vector<PlatformWindow*> levels() {
        std::vector<PlatformWindow*> windows(PLATFORM_MENU_MAX_DEPTH);
        windows.resize(PlatformHeadless_MenuWindows(windows.data(), (int)windows.size()));
        return windows;
    }
    // Open, Save (greyed), separator, Limits > (Unlimited checked, 10), Quit.
    void track(int x, int y) {
        // Pops the menu up for the owner with its bottom at (x, y), then pumps so the pop-up
        // window exists before levels() is asked. A failed ASSERT aborts only this helper, and the
        // caller then finds no level open.
        PlatformMenu *menu = nullptr, *limits = nullptr;
        ASSERT_TRUE(PlatformMenu_Create(&menu));
        ASSERT_TRUE(PlatformMenu_Create(&limits));
        PlatformMenu_AddItem(limits, "Unlimited", 20, PLATFORM_MENU_CHECKED);
        PlatformMenu_AddItem(limits, "10", 21, 0);
        PlatformMenu_AddItem(menu, "Open", 10, 0);
        PlatformMenu_AddItem(menu, "Save", 11, PLATFORM_MENU_GREYED);
        PlatformMenu_AddSeparator(menu);
        ASSERT_TRUE(PlatformMenu_AddSubmenu(menu, "Limits", limits, 0));
        PlatformMenu_AddItem(menu, "Quit", 12, 0);
        ASSERT_TRUE(PlatformMenu_Track(menu, owner, x, y));
        PlatformMenu_Delete(&menu); // the pop-up keeps its own copy
        pump();
    }

    PlatformWindow* owner = nullptr;
    Seen seen;
};

// Rows of the menu above: items 24 pixels high (16 + 2 * 4), the separator 9,
// inside a 1-pixel frame. Widths: 1 + 24 + 6 * 8 ("Limits") + 24 + 1.
const int ItemHeight = 24, Top[] = {1, 25, 49, 58, 82}, MenuHeight = 107, MenuWidth = 98;

// With the host off, adding an icon fails, leaves the handle null and puts nothing in the tray.
// With the host on, an 80-character tip is kept, cut to its start, and SetTip replaces it whole.
TEST_F(HeadlessTrayMenu, IconNeedsAHostAndKeepsACutTip) {
    PlatformTrayIcon* icon = nullptr;
    PlatformHeadless_SetTrayHost(0);
    EXPECT_EQ(PlatformTray_HostPresent(), 0);
    EXPECT_FALSE(PlatformTray_Add(owner, &Icon, "tip", &icon));
    EXPECT_EQ(icon, nullptr);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);

    PlatformHeadless_SetTrayHost(1);
    EXPECT_EQ(PlatformTray_HostPresent(), 1);
    std::string longTip(80, 'a');
    ASSERT_TRUE(PlatformTray_Add(owner, &Icon, longTip.c_str(), &icon));
    EXPECT_EQ(PlatformHeadless_TrayCount(), 1);
    char tip[PLATFORM_TRAY_TIP_SIZE];
    ASSERT_TRUE(PlatformHeadless_TrayTip(owner, tip, sizeof tip));
    // 80 'a' characters go in and 63 come out: the tip is cut, not refused.
    EXPECT_EQ(std::string(tip), longTip.substr(0, 63));
    ASSERT_TRUE(PlatformTray_SetTip(icon, "45% done"));
    ASSERT_TRUE(PlatformHeadless_TrayTip(owner, tip, sizeof tip));
    EXPECT_STREQ(tip, "45% done");
    // Remove takes the handle's address and sets it to null, and the tray count falls back to
    // zero.
    PlatformTray_Remove(&icon);
    EXPECT_EQ(icon, nullptr);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
}

// An icon of zero size, an icon 4096 pixels wide, and a null owner are each refused, and nothing
// reaches the tray.
TEST_F(HeadlessTrayMenu, RefusesBadIcons) {
    PlatformTrayIcon* icon = nullptr;
    PlatformWindowIcon empty = {0, 0, Pixels};
    PlatformWindowIcon huge = {4096, 1, Pixels};
    EXPECT_FALSE(PlatformTray_Add(owner, &empty, "tip", &icon));
    EXPECT_FALSE(PlatformTray_Add(owner, &huge, "tip", &icon));
    EXPECT_FALSE(PlatformTray_Add(nullptr, &Icon, "tip", &icon));
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
}

// Deleting the owner window drops its icon from the tray count at once, yet the icon handle is
// still the caller's to release.
TEST_F(HeadlessTrayMenu, DeletingTheOwnerTakesItsIconOut) {
    PlatformTrayIcon* icon = nullptr;
    ASSERT_TRUE(PlatformTray_Add(owner, &Icon, "tip", &icon));
    PlatformWindow_Delete(&owner);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
    EXPECT_FALSE(PlatformTray_SetTip(icon, "later")); // no icon shows it any more
    PlatformTray_Remove(&icon);                       // the handle is still the caller's
    EXPECT_EQ(icon, nullptr);
}

// The expected top is the point's y less the menu height, so 500 - 107 = 393. At x 1900 the menu
// would end at 1998, so it is pulled left to 1920 - 98 = 1822; the expectations take the screen to
// be 1920 pixels wide. At y 40 the top would be -67, and it is held at 0.
TEST_F(HeadlessTrayMenu, MenuSitsWithItsBottomAtThePointAndStaysOnScreen) {
    struct {
        int x, y;
        int left, top;
    } cases[] = {
        {300, 500, 300, 500 - MenuHeight},               // the usual place
        {1900, 500, 1920 - MenuWidth, 500 - MenuHeight}, // the right edge
        {10, 40, 10, 0},                                 // the top edge
    };
    // Each pass tracks a fresh menu without closing the last one. The check for a single open
    // level expects the new pop-up to have replaced the old.
    for (auto& c : cases) {
        // The x value differs in every case, so it labels a failing pass.
        SCOPED_TRACE(c.x);
        track(c.x, c.y);
        std::vector<PlatformWindow*> open = levels();
        ASSERT_EQ(open.size(), 1u);
        int x, y, width, height;
        ASSERT_TRUE(PlatformWindow_GetRect(open[0], &x, &y, &width, &height));
        EXPECT_EQ(x, c.left);
        EXPECT_EQ(y, c.top);
        EXPECT_EQ(width, MenuWidth);
        EXPECT_EQ(height, MenuHeight);
    }
}

// Moving the pointer onto Limits at y 63 (its row spans 58 to 81) opens the submenu without any
// click.
TEST_F(HeadlessTrayMenu, PointerOpensTheSubmenuAndAReleaseChooses) {
    track(300, 500);
    PlatformWindow* top = levels()[0];
    inject(top, PLATFORM_MESSAGE_POINTER_MOVE, 20, Top[3] + 5); // over "Limits"
    std::vector<PlatformWindow*> open = levels();
    ASSERT_EQ(open.size(), 2u);
    int x, y, width, height;
    ASSERT_TRUE(PlatformWindow_GetRect(open[1], &x, &y, &width, &height));
    EXPECT_EQ(x, 300 + MenuWidth - 3); // beside, overlapping the frame
    // The pop-up's top is 393; adding Limits' 58 and taking one for the submenu's frame gives 450.
    // The submenu's first row therefore starts at 451, level with Limits' row at 393 + 58.
    EXPECT_EQ(y, 500 - MenuHeight + Top[3] - 1);
    // Two items plus the two frame pixels: 2 * 24 + 2 = 50.
    EXPECT_EQ(height, 2 * ItemHeight + 2);

    // The highlight is drawn across the row under the pointer.
    std::vector<uint8_t> pixels(((3 * MenuWidth + 3) & ~3) * MenuHeight);
    int w, h;
    ASSERT_TRUE(PlatformHeadless_GetPixels(top, pixels.data(), (int)pixels.size(), &w, &h));
    // Rows come bottom-up, so screen row py is stored as row h - 1 - py. The bytes run blue,
    // green, red and are put together as 0xRRGGBB.
    auto at = [&](int px, int py) {
        const uint8_t* p = pixels.data() + (size_t)(h - 1 - py) * ((3 * w + 3) & ~3) + 3 * px;
        return (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
    };
    // The Limits row carries the highlight colour, the Open row the plain background, and the
    // corner pixel the frame.
    EXPECT_EQ(at(2, Top[3] + 1), 0x3465A4u);
    EXPECT_EQ(at(2, Top[0] + 1), 0xF2F2F2u);
    EXPECT_EQ(at(0, 0), 0x7A7A7Au);

    // A release over the second item of the submenu, in the submenu's pixels.
    inject(open[1], PLATFORM_MESSAGE_POINTER_RELEASE, 30, 1 + ItemHeight + 5);
    // y 30 lies in the second submenu row (25 to 48), whose command is 21. Choosing it closes
    // every level.
    EXPECT_EQ(seen.commands, (std::vector<intptr_t>{21}));
    EXPECT_FALSE(PlatformMenu_IsOpen());
}

// A program's main window runs a modal loop for its whole life; the pop-up
// menu it opens from its tray icon still takes the pointer.
struct ModalMenuRun {
    // Set to the pop-up window that the owner procedure opens from inside the modal loop.
    PlatformWindow* menuWindow = nullptr;
    std::vector<intptr_t> commands;
};

// Timer 2 fires after 5000 ms and ends the loop with 0, so a menu that never answers cannot hang
// the test. Any other timer kills timer 1, so the menu opens only once. It then tracks a one-item
// menu, takes the top pop-up window and injects a release at (20, 6), inside Open's row (1 to 24).
// The COMMAND that follows ends the loop with 1.
int modalOwner(PlatformWindow* window, const PlatformMessage* message, void* context) {
    ModalMenuRun* run = (ModalMenuRun*)context;
    if (message->kind == PLATFORM_MESSAGE_TIMER && message->id == 2) {
        PlatformWindow_EndModal(window, 0); // the menu never answered
    } else if (message->kind == PLATFORM_MESSAGE_TIMER) {
        PlatformWindow_KillTimer(window, 1);
        PlatformMenu* menu = nullptr;
        PlatformMenu_Create(&menu);
        PlatformMenu_AddItem(menu, "Open", 10, 0);
        PlatformMenu_Track(menu, window, 300, 500);
        PlatformMenu_Delete(&menu);
        // Asking for one window fills in just the top level.
        PlatformHeadless_MenuWindows(&run->menuWindow, 1);
        PlatformMessage release = {};
        release.kind = PLATFORM_MESSAGE_POINTER_RELEASE;
        release.button = PLATFORM_BUTTON_LEFT;
        release.x = 20;
        release.y = 6;
        PlatformHeadless_Inject(run->menuWindow, &release);
    } else if (message->kind == PLATFORM_MESSAGE_COMMAND) {
        run->commands.push_back(message->value1);
        PlatformWindow_EndModal(window, 1);
    }
    return 1;
}

// The release is injected while the modal loop runs, so a command arriving shows that the loop
// hands pointer input to the menu. The result itself is not checked, but commands must hold Open's
// 10 exactly once.
TEST_F(HeadlessTrayMenu, MenuOfAWindowInAModalLoopTakesThePointer) {
    ModalMenuRun run;
    PlatformWindowSpec spec = {};
    spec.title = "Modal";
    spec.width = spec.height = 10;
    PlatformWindow* window = nullptr;
    ASSERT_TRUE(PlatformWindow_Create(&window, &spec, modalOwner, &run));
    // Timer 1 fires after 1 ms to open the menu; timer 2 is the 5000 ms guard.
    ASSERT_TRUE(PlatformWindow_SetTimer(window, 1, 1));
    ASSERT_TRUE(PlatformWindow_SetTimer(window, 2, 5000));
    intptr_t result = 0;
    ASSERT_TRUE(PlatformWindow_RunModal(window, &result));
    EXPECT_NE(run.menuWindow, nullptr);
    EXPECT_EQ(run.commands, (std::vector<intptr_t>{10}));
    PlatformWindow_Delete(&window);
}

// A release on a greyed row or on the separator chooses nothing. A release outside with no press
// before it leaves the menu open; a press outside closes it.
TEST_F(HeadlessTrayMenu, GreyedItemsSeparatorsAndOutsideClicksChooseNothing) {
    track(300, 500);
    PlatformWindow* top = levels()[0];
    // y 30 falls in Save's row (25 to 48), and y 53 below falls in the separator's (49 to 57).
    inject(top, PLATFORM_MESSAGE_POINTER_RELEASE, 20, Top[1] + 5); // "Save", greyed
    inject(top, PLATFORM_MESSAGE_POINTER_RELEASE, 20, Top[2] + 4); // the separator
    inject(top, PLATFORM_MESSAGE_POINTER_RELEASE, -50, 5); // the release of the opening click
    EXPECT_TRUE(PlatformMenu_IsOpen());
    inject(top, PLATFORM_MESSAGE_POINTER_PRESS, -50, 5);
    EXPECT_FALSE(PlatformMenu_IsOpen());
    EXPECT_TRUE(seen.commands.empty());
    // Once the menu is closed, choosing by command number fails.
    EXPECT_FALSE(PlatformHeadless_ChooseMenuCommand(10)); // nothing open
}

// Keys go to the top pop-up window even while the submenu is open. Greyed items can be highlighted
// with keys but not chosen.
TEST_F(HeadlessTrayMenu, KeysMoveChooseAndClose) {
    track(300, 500);
    PlatformWindow* top = levels()[0];
    // Down: Open, Save (greyed, still pointed at), past the separator to Limits.
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_DOWN);
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_DOWN);
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_DOWN); // Limits
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_RIGHT);
    ASSERT_EQ(levels().size(), 2u);
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_ESCAPE); // the submenu only
    ASSERT_EQ(levels().size(), 1u);
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_UP);    // Save
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_ENTER); // greyed: nothing
    EXPECT_TRUE(PlatformMenu_IsOpen());
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_UP); // Open
    // Enter on Open sends 10 and closes the menu.
    inject(top, PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_ENTER);
    EXPECT_EQ(seen.commands, (std::vector<intptr_t>{10}));
    EXPECT_FALSE(PlatformMenu_IsOpen());

    // A fresh menu closed with Escape at the top level sends nothing, so the count stays at the
    // one command from before.
    track(300, 500);
    inject(levels()[0], PLATFORM_MESSAGE_KEY_DOWN, 0, 0, PLATFORM_KEY_ESCAPE);
    EXPECT_FALSE(PlatformMenu_IsOpen());
    EXPECT_EQ(seen.commands.size(), 1u);
}

// An empty menu cannot pop up, a menu holds exactly PLATFORM_MENU_MAX_ITEMS items, and a menu
// cannot be its own submenu.
TEST_F(HeadlessTrayMenu, MenusRefuseWhatTheyCannotHold) {
    PlatformMenu* menu = nullptr;
    ASSERT_TRUE(PlatformMenu_Create(&menu));
    EXPECT_FALSE(PlatformMenu_Track(menu, owner, 10, 10)); // empty
    for (int i = 0; i < PLATFORM_MENU_MAX_ITEMS; i++)
        ASSERT_TRUE(PlatformMenu_AddItem(menu, "x", i, 0));
    EXPECT_FALSE(PlatformMenu_AddItem(menu, "one too many", 0, 0));
    EXPECT_FALSE(PlatformMenu_AddSubmenu(menu, "itself", menu, 0));

    // Submenus nest up to the limit.
    PlatformMenu* chain = nullptr;
    PlatformMenu_Create(&chain);
    PlatformMenu_AddItem(chain, "deepest", 1, 0);
    // chain starts one level deep and each pass wraps it once more. After the loop it is
    // PLATFORM_MENU_MAX_DEPTH levels deep, so one more wrap is refused.
    for (int depth = 2; depth <= PLATFORM_MENU_MAX_DEPTH; depth++) {
        PlatformMenu* outer = nullptr;
        PlatformMenu_Create(&outer);
        ASSERT_TRUE(PlatformMenu_AddSubmenu(outer, "deeper", chain, 0)) << depth;
        chain = outer;
    }
    PlatformMenu* tooDeep = nullptr;
    PlatformMenu_Create(&tooDeep);
    EXPECT_FALSE(PlatformMenu_AddSubmenu(tooDeep, "deeper", chain, 0)); // chain is freed
    PlatformMenu_Delete(&tooDeep);

    // Text longer than PLATFORM_MENU_TEXT_SIZE is cut to that size less one, leaving room for the
    // terminator, and the menu still tracks.
    std::string longText(PLATFORM_MENU_TEXT_SIZE + 50, 'w');
    PlatformMenu* small = nullptr;
    PlatformMenu_Create(&small);
    PlatformMenu_AddItem(small, longText.c_str(), 1, 0);
    ASSERT_TRUE(PlatformMenu_Track(small, owner, 10, 10));
    PlatformMenuEntry entry;
    int count = 0;
    // LastMenu copies the entries of the menu tracked last; count reports a single entry.
    ASSERT_TRUE(PlatformHeadless_LastMenu(&entry, 1, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(entry.text), longText.substr(0, PLATFORM_MENU_TEXT_SIZE - 1));
    // The small pop-up stays open here, and TearDown closes it.
    PlatformMenu_Delete(&small);
    PlatformMenu_Delete(&menu);
}

} // namespace
