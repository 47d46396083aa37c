// The tray on the headless backend: which messages it takes from the main
// window (minimise, restore, tray clicks, menu commands), the icon and tip
// it docks, and the context menu it shows from its items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SHARED/mintray.h"
#include "platform/menu.h"
#include "platform/messages.h"
#include "platform/window.h"
#include "tests/support/log_capture.h"

namespace {

// Records what the main window procedure received after the tray declined it. tray is null
// whenever the tray must not be called.
struct Seen {
    MinTray* tray = nullptr;
    std::vector<PlatformMessage> passedOn; // what the tray did not consume

    // Counts the passed-on messages with this kind and first value.
    int count(PlatformMessageKind kind, intptr_t value1) const {
        int n = 0;
        for (const PlatformMessage& m : passedOn)
            n += m.kind == kind && m.value1 == value1;
        return n;
    }
};

// The main window's procedure as the controller writes it: the tray first,
// then the window's own handling of what is left.
int mainProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    // The tray sees each message first, and a message it consumes ends there. The rest are
    // recorded, and a minimise command minimises the window itself, as the window's own handling
    // would.
    Seen* seen = (Seen*)context;
    if (seen->tray && MinTray_HandleMessage(seen->tray, message)) return 1;
    seen->passedOn.push_back(*message);
    if (message->kind == PLATFORM_MESSAGE_SYSTEM_COMMAND &&
        message->value1 == PLATFORM_SYSCOMMAND_MINIMISE)
        PlatformWindow_Minimise(window);
    return 1;
}

// What the menu callbacks last saw. outBefore stays -1 until a callback runs, and setOut is the
// value a callback writes back through its out pointer.
struct Chosen {
    int calls = 0;
    intptr_t value = 0;
    int outBefore = -1;
    int setOut = 0;
    MinTrayMenuItemStruct* item = nullptr;
};

// Reaches the test's Chosen through the tray's context, records the call, then replaces *out with
// setOut.
void remember(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value, int* out) {
    Chosen* chosen = (Chosen*)MinTray_GetContext(tray);
    chosen->calls++;
    chosen->value = value;
    chosen->outBefore = *out;
    chosen->item = item;
    *out = chosen->setOut;
}

// Records the call like remember, then leaves this item as the only checked one among its
// siblings.
void pickOne(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value, int* out) {
    remember(tray, item, value, out);
    MinTray_CheckOnly(tray, item);
}

// Four pixels for the 2 by 2 icon given to the tray in SetUp.
const uint32_t IconPixels[4] = {0xFF102030, 0xFF405060, 0x80708090, 0x00000000};

class MinTrayTest : public testing::Test {
  protected:
    // Creates and shows the main window with mainProcedure and seen as its context, then gives the
    // tray that window, an icon, a name and the Chosen context. A tray host is reported present,
    // and the queue is drained so each test starts idle.
    void SetUp() override {
        PlatformWindowSpec spec = {};
        spec.title = "Main";
        spec.width = 40;
        spec.height = 30;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, mainProcedure, &seen));
        ASSERT_TRUE(PlatformWindow_Show(window));
        ASSERT_TRUE(MinTray_Create(&tray));
        seen.tray = tray;
        MinTray_SetWindow(tray, window);
        PlatformWindowIcon icon = {2, 2, IconPixels};
        MinTray_SetIcon(tray, &icon);
        MinTray_SetName(tray, "Sample Download");
        MinTray_SetContext(tray, &chosen);
        PlatformHeadless_SetTrayHost(1);
        pump();
    }
    // The tray is detached from seen before it is deleted, so messages pumped during teardown
    // never reach a deleted tray. The tray host is set present again for the next test.
    void TearDown() override {
        PlatformMenu_Close();
        seen.tray = nullptr;
        MinTray_Delete(&tray);
        PlatformWindow_Delete(&window);
        pump();
        PlatformHeadless_SetTrayHost(1);
    }
    // Runs posted messages until the queue is empty, including any that the handlers post.
    void pump() {
        while (Platform_PumpMessages() > 0) {
        }
    }
    // Hands the message to the window as its loop would and runs what it posts.
    void send(PlatformMessageKind kind, intptr_t value1, int x = 0, int y = 0) {
        PlatformMessage message = {};
        message.kind = kind;
        message.value1 = value1;
        message.x = x;
        message.y = y;
        PlatformWindow_Post(window, &message);
        pump();
    }
    // Puts the window into the tray with the default settings, checks that one icon is docked, and
    // clears the record so later counts see only the test's own messages.
    void minimiseToTray() {
        send(PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_MINIMISE);
        ASSERT_EQ(PlatformHeadless_TrayCount(), 1);
        seen.passedOn.clear();
    }
    // Returns "(none)" when no icon is docked for the window.
    std::string tip() {
        char text[PLATFORM_TRAY_TIP_SIZE] = "";
        return PlatformHeadless_TrayTip(window, text, sizeof text) ? text : "(none)";
    }

    PlatformWindow* window = nullptr;
    MinTray* tray = nullptr;
    Seen seen;
    Chosen chosen;
};

// ---- Minimising and restoring ----------------------------------------------------------

struct MessageCase {
    // Settings applied just before the message: tray use on or off, tray host present or not, and
    // the restore mode.
    const char* name;
    int minimizeToTray;
    int host;
    int restoreMode;
    // When set, the window is put into the tray before the settings are applied.
    bool startInTray;
    PlatformMessageKind kind;
    intptr_t value1;
    // After the loop ran what the message set off:
    bool passedOn;
    bool visible;
    int icons;
    bool minimised;
    // The exact log text the message produces, or null for no log at all.
    const char* logged;
};

// Makes gtest print only the row's name for a failing parameter.
void PrintTo(const MessageCase& c, std::ostream* out) {
    *out << c.name;
}

const PlatformMessageKind SysCommand = PLATFORM_MESSAGE_SYSTEM_COMMAND,
                          Tray = PLATFORM_MESSAGE_TRAY, Minimised = PLATFORM_MESSAGE_MINIMISED,
                          Command = PLATFORM_MESSAGE_COMMAND;
// The restore modes under short names for the table; 0 stands for a mode that is neither.
const int Single = MINTRAY_RESTORE_SINGLE, Double = MINTRAY_RESTORE_DOUBLE;

// With a host and tray use on, a minimise hides the window into the tray. Without either, the
// minimise passes on. Single restores on a left release and Double restores on a double click,
// each ignoring the other click. Commands that name no item pass on.
const MessageCase MessageCases[] = {
    {"MinimiseWithHostHidesIntoTray", 1, 1, Single, false, SysCommand, PLATFORM_SYSCOMMAND_MINIMISE,
     false, false, 1, false, nullptr},
    {"MinimiseWithoutHostMinimisesNormally", 1, 0, Single, false, SysCommand,
     PLATFORM_SYSCOMMAND_MINIMISE, true, true, 0, true, nullptr},
    {"MinimiseWithTrayOffMinimisesNormally", 0, 1, Single, false, SysCommand,
     PLATFORM_SYSCOMMAND_MINIMISE, true, true, 0, true, nullptr},
    {"WindowManagerIconifyGoesToTray", 1, 1, Single, false, Minimised, 0, false, false, 1, true,
     nullptr},
    {"WindowManagerIconifyWithoutHostStays", 1, 0, Single, false, Minimised, 0, true, true, 0, true,
     nullptr},
    {"RestoreCommandShowsWindow", 1, 1, Single, true, SysCommand, PLATFORM_SYSCOMMAND_RESTORE,
     false, true, 0, false, nullptr},
    {"SingleRestoresOnLeftRelease", 1, 1, Single, true, Tray, PLATFORM_TRAY_LEFT_UP, false, true, 0,
     false, nullptr},
    {"SingleIgnoresDoubleClick", 1, 1, Single, true, Tray, PLATFORM_TRAY_LEFT_DOUBLE, true, false,
     1, false, nullptr},
    {"DoubleIgnoresLeftRelease", 1, 1, Double, true, Tray, PLATFORM_TRAY_LEFT_UP, true, false, 1,
     false, nullptr},
    {"DoubleRestoresOnDoubleClick", 1, 1, Double, true, Tray, PLATFORM_TRAY_LEFT_DOUBLE, false,
     true, 0, false, nullptr},
    {"InvalidModeNeverRestores", 1, 1, 0, true, Tray, PLATFORM_TRAY_LEFT_UP, true, false, 1, false,
     "Invalid MinTray RESTOREMODE\n"},
    {"InvalidModeLogsOnDoubleClickToo", 1, 1, 0, true, Tray, PLATFORM_TRAY_LEFT_DOUBLE, true, false,
     1, false, "Invalid MinTray RESTOREMODE\n"},
    {"CommandOfNoItemPassesOn", 1, 1, Single, true, Command, MINTRAY_COMMAND_BASE + 99, true, false,
     1, false, nullptr},
    {"CommandBelowTheBasePassesOn", 1, 1, Single, true, Command, 7, true, false, 1, false, nullptr},
    {"TrayOffTakesNoClick", 0, 1, Single, false, Tray, PLATFORM_TRAY_LEFT_UP, true, true, 0, false,
     nullptr},
};

class MinTrayMessages : public MinTrayTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(MinTrayMessages, HandlesAsTheTableSays) {
    const MessageCase& c = GetParam();
    MinTrayMenuItemStruct* item;
    // Every row has one restore item, so the commands checked in the table either match it or fall
    // outside the items.
    ASSERT_TRUE(MinTray_AddRestoreItem(tray, nullptr, "Restore", &item));
    if (c.startInTray) {
        ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    }
    MinTray_SetMinimizeToTray(tray, c.minimizeToTray);
    MinTray_SetRestoreMode(tray, c.restoreMode);
    PlatformHeadless_SetTrayHost(c.host);

    LogCapture log;
    // LogCapture starts after the set-up, so only what this message logs is compared.
    send(c.kind, c.value1);

    // passedOn means that the procedure, not the tray, received the message exactly once.
    EXPECT_EQ(seen.count(c.kind, c.value1), c.passedOn ? 1 : 0);
    EXPECT_EQ(PlatformWindow_IsVisible(window), c.visible ? 1 : 0);
    EXPECT_EQ(PlatformHeadless_TrayCount(), c.icons);
    EXPECT_EQ(MinTray_IsIconShown(tray), c.icons);
    EXPECT_EQ(PlatformWindow_IsMinimised(window), c.minimised ? 1 : 0);
    std::string expectedLog = c.logged ? c.logged : "";
    EXPECT_EQ(log.all(), expectedLog);
}

INSTANTIATE_TEST_SUITE_P(Table, MinTrayMessages, testing::ValuesIn(MessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MinTrayTest, IconCarriesTheNameAsTipAndTheToolTipAfterwards) {
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    // Before any tooltip is set, the docked icon's tip is the tray's name.
    EXPECT_EQ(tip(), "Sample Download");

    // A 100-character tip starting "12 % " is cut to PLATFORM_TRAY_TIP_SIZE - 1 characters on the
    // icon, while the tray stores it whole.
    std::string longTip(100, 'x');
    longTip.replace(0, 5, "12 % ");
    ASSERT_TRUE(MinTray_SetToolTip(tray, longTip.c_str()));
    EXPECT_EQ(tip(), longTip.substr(0, PLATFORM_TRAY_TIP_SIZE - 1));
    EXPECT_STREQ(tray->ToolTip, longTip.c_str()); // the tray keeps the whole text

    // Back from the tray, a tip change only is stored.
    send(SysCommand, PLATFORM_SYSCOMMAND_RESTORE);
    ASSERT_TRUE(MinTray_SetToolTip(tray, "later"));
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
    EXPECT_STREQ(tray->ToolTip, "later");
}

// Only the exact texts "Single" and "Double" are accepted. Lower case, a trailing space or an
// empty text fails, sets the mode to 0 and logs one refusal that quotes the text.
TEST_F(MinTrayTest, RestoreModeTextsAreComparedExactly) {
    struct {
        const char* text;
        int result, mode;
    } cases[] = {{"Single", 1, Single},
                 {"Double", 1, Double},
                 {"double", 0, 0},
                 {"Single ", 0, 0},
                 {"", 0, 0}};
    for (auto& c : cases) {
        LogCapture log;
        int mode = -1;
        EXPECT_EQ(MinTray_ParseRestoreMode(c.text, &mode), c.result) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
        std::string refusal = std::string("Invalid restore mode [") + c.text + "]\n";
        EXPECT_EQ(log.count(refusal), c.result ? 0 : 1) << log.all();
    }
}

// ---- The context menu -------------------------------------------------------------------

struct Built {
    // Handles to the items buildMenu adds, kept so tests can send their commands or check their
    // state.
    MinTrayMenuItemStruct *restore, *pause, *resume, *download, *unlimited, *ten, *upload, *exit;
};

// The menu the controller builds: restore, separator, pause, resume
// (greyed), separator, a download-limit submenu, an empty upload-limit
// submenu, separator, exit.
Built buildMenu(MinTray* tray, MinTrayCallback exitCallback) {
    Built b = {};
    MinTray_AddRestoreItem(tray, nullptr, "Maximize/Restore Sample", &b.restore);
    MinTray_AddSeparator(tray, nullptr, nullptr);
    MinTray_AddItem(tray, nullptr, "Pause Download", 1, remember, &b.pause);
    MinTray_AddItem(tray, nullptr, "Resume Download", 2, remember, &b.resume);
    MinTray_SetEnabled(b.resume, 0);
    MinTray_AddSeparator(tray, nullptr, nullptr);
    MinTray_AddSubmenu(tray, nullptr, "Download Limit", &b.download);
    MinTray_AddItem(tray, b.download, "Unlimited", -1, pickOne, &b.unlimited);
    MinTray_SetChecked(b.unlimited, 1);
    MinTray_AddSeparator(tray, b.download, nullptr);
    MinTray_AddItem(tray, b.download, "10 kB/s", 10, pickOne, &b.ten);
    MinTray_AddSubmenu(tray, nullptr, "Upload Limit", &b.upload);
    MinTray_AddSeparator(tray, nullptr, nullptr);
    MinTray_AddExitItem(tray, nullptr, "Exit", 0, exitCallback, &b.exit);
    return b;
}

// Reads up to 64 entries of the menu the headless backend last showed, or none if no menu was
// shown.
std::vector<PlatformMenuEntry> lastMenu() {
    std::vector<PlatformMenuEntry> entries(64);
    int count = 0;
    if (!PlatformHeadless_LastMenu(entries.data(), (int)entries.size(), &count)) return {};
    entries.resize(count);
    return entries;
}

// A right-button release on the icon opens the menu, and the tray consumes the click.
TEST_F(MinTrayTest, RightClickShowsTheItemsInOrder) {
    Built b = buildMenu(tray, nullptr);
    EXPECT_EQ(b.restore->Identifier, 0);
    EXPECT_EQ(b.exit->Identifier, 11);
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 700, 1060);
    ASSERT_TRUE(PlatformMenu_IsOpen());
    EXPECT_EQ(seen.passedOn.size(), 0u);

    const int Greyed = PLATFORM_MENU_GREYED, Checked = PLATFORM_MENU_CHECKED;
    const PlatformMenuEntryKind Item = PLATFORM_MENU_ENTRY_ITEM,
                                Separator = PLATFORM_MENU_ENTRY_SEPARATOR,
                                Submenu = PLATFORM_MENU_ENTRY_SUBMENU;
    struct Expected {
        PlatformMenuEntryKind kind;
        std::string text;
        int command, flags, depth;
    } expected[] = {
        {Item, "Maximize/Restore Sample", 1025, 0, 0},
        {Separator, "", 0, 0, 0},
        {Item, "Pause Download", 1027, 0, 0},
        {Item, "Resume Download", 1028, Greyed, 0},
        {Separator, "", 0, 0, 0},
        {Submenu, "Download Limit", 0, 0, 0},
        {Item, "Unlimited", 1031, Checked, 1},
        {Separator, "", 0, 0, 1},
        {Item, "10 kB/s", 1033, 0, 1},
        // the empty upload submenu is left out
        {Separator, "", 0, 0, 0},
        {Item, "Exit", 1036, 0, 0},
    };
    std::vector<PlatformMenuEntry> shown = lastMenu();
    ASSERT_EQ(shown.size(), std::size(expected));
    for (size_t i = 0; i < shown.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].kind, expected[i].kind);
        EXPECT_EQ(shown[i].text, expected[i].text);
        EXPECT_EQ(shown[i].command, expected[i].command);
        EXPECT_EQ(shown[i].flags, expected[i].flags);
        EXPECT_EQ(shown[i].depth, expected[i].depth);
    }
}

// A context-menu message also opens the menu. Choosing "10 kB/s" calls pickOne with the item's
// value 10 and an out value that starts at 0, and checks it in place of Unlimited. The menu then
// closes.
TEST_F(MinTrayTest, MenuCommandRunsTheCallbackWithItsValue) {
    Built b = buildMenu(tray, nullptr);
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    send(Tray, PLATFORM_TRAY_CONTEXT_MENU, 10, 10);
    ASSERT_TRUE(PlatformHeadless_ChooseMenuCommand(MINTRAY_COMMAND_BASE + b.ten->Identifier));
    pump();

    EXPECT_EQ(chosen.calls, 1);
    EXPECT_EQ(chosen.value, 10);
    EXPECT_EQ(chosen.outBefore, 0);
    EXPECT_EQ(chosen.item, b.ten);
    EXPECT_EQ(b.ten->Checked, 1);
    EXPECT_EQ(b.unlimited->Checked, 0);
    // Commands with callbacks are passed on; the window stays in the tray.
    EXPECT_EQ(seen.count(Command, MINTRAY_COMMAND_BASE + b.ten->Identifier), 1);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 1);
    EXPECT_FALSE(PlatformMenu_IsOpen());

    // A greyed item cannot be chosen.
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 10, 10);
    // The resume item was greyed by buildMenu, so the backend refuses to choose it.
    EXPECT_FALSE(PlatformHeadless_ChooseMenuCommand(MINTRAY_COMMAND_BASE + b.resume->Identifier));
}

// The restore item's command is consumed whole. No restore command reaches the procedure; instead
// the window is shown, focused and taken out of the tray.
TEST_F(MinTrayTest, RestoreItemBringsTheWindowBack) {
    Built b = buildMenu(tray, nullptr);
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    send(Command, MINTRAY_COMMAND_BASE + b.restore->Identifier);
    EXPECT_EQ(seen.count(Command, MINTRAY_COMMAND_BASE + b.restore->Identifier), 0);
    EXPECT_EQ(seen.count(SysCommand, PLATFORM_SYSCOMMAND_RESTORE), 0);
    EXPECT_TRUE(PlatformWindow_HasFocus(window)); // brought to the front
    EXPECT_TRUE(PlatformWindow_IsVisible(window));
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
}

// Exit with no callback removes the icon and posts a confirmed close, which the procedure
// receives.
TEST_F(MinTrayTest, ExitWithoutCallbackClosesConfirmed) {
    Built b = buildMenu(tray, nullptr);
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    send(Command, MINTRAY_COMMAND_BASE + b.exit->Identifier);
    EXPECT_EQ(seen.count(Command, MINTRAY_COMMAND_BASE + b.exit->Identifier), 0);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_CLOSE, PLATFORM_CLOSE_CONFIRMED), 1);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
}

// The exit callback's out value decides the outcome. Non-zero keeps the icon and passes the
// command on without a close. Zero removes the icon.
TEST_F(MinTrayTest, ExitCallbackDecidesWhetherTheIconGoes) {
    Built b = buildMenu(tray, remember);
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    chosen.setOut = 1; // the person declined
    send(Command, MINTRAY_COMMAND_BASE + b.exit->Identifier);
    EXPECT_EQ(chosen.calls, 1);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 1);
    EXPECT_EQ(seen.count(Command, MINTRAY_COMMAND_BASE + b.exit->Identifier), 1);
    EXPECT_EQ(seen.count(PLATFORM_MESSAGE_CLOSE, PLATFORM_CLOSE_CONFIRMED), 0);

    chosen.setOut = 0;
    send(Command, MINTRAY_COMMAND_BASE + b.exit->Identifier);
    EXPECT_EQ(chosen.calls, 2);
    EXPECT_EQ(PlatformHeadless_TrayCount(), 0);
}

// A right-click opens nothing while the tray has no items or its menu is disabled, yet the clicks
// are still consumed. Re-enabling the menu brings it back.
TEST_F(MinTrayTest, NoMenuWhenDisabledOrEmpty) {
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 10, 10); // no items yet
    EXPECT_FALSE(PlatformMenu_IsOpen());
    buildMenu(tray, nullptr);
    MinTray_SetMenuEnabled(tray, 0);
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 10, 10);
    EXPECT_FALSE(PlatformMenu_IsOpen());
    EXPECT_EQ(seen.passedOn.size(), 0u); // the clicks are the tray's all the same
    MinTray_SetMenuEnabled(tray, 1);
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 10, 10);
    EXPECT_TRUE(PlatformMenu_IsOpen());
}

TEST_F(MinTrayTest, UnknownItemTypeIsLoggedAndSkipped) {
    MinTrayMenuItemStruct *first, *odd;
    MinTray_AddItem(tray, nullptr, "First", 0, nullptr, &first);
    MinTray_AddItem(tray, nullptr, "Odd", 0, nullptr, &odd);
    // Setting an item's type to 7, which matches no known type, makes the menu log it and leave it
    // out, so only "First" is shown.
    odd->Type = 7;
    ASSERT_NO_FATAL_FAILURE(minimiseToTray());
    LogCapture log;
    send(Tray, PLATFORM_TRAY_RIGHT_UP, 10, 10);
    EXPECT_EQ(log.count("Invalid context menu type [7]\n"), 1) << log.all();
    std::vector<PlatformMenuEntry> shown = lastMenu();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(shown[0].text, "First");
}

TEST_F(MinTrayTest, ItemsAreWalkedAndFoundByIdentifier) {
    Built b = buildMenu(tray, nullptr);
    std::vector<std::string> texts;
    // FirstItem and NextItem walk a single submenu's direct children in order. A separator's text
    // reads "-", and each child's parent is the submenu.
    for (MinTrayMenuItemStruct* item = MinTray_FirstItem(tray, b.download); item;
         item = MinTray_NextItem(item)) {
        texts.push_back(item->Text);
        EXPECT_EQ(MinTray_ParentItem(item), b.download);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Unlimited", "-", "10 kB/s"}));
    EXPECT_EQ(MinTray_FindItem(tray, b.ten->Identifier), b.ten);
    // FindItem returns null for an identifier no item has, and an empty submenu has no first item.
    EXPECT_EQ(MinTray_FindItem(tray, 500), nullptr);
    EXPECT_EQ(MinTray_FirstItem(tray, b.upload), nullptr);
    EXPECT_STREQ(b.unlimited->StructTag, "MinTrayMenuItemStruct");
    // Only a submenu holds items.
    EXPECT_FALSE(MinTray_AddItem(tray, b.pause, "Inside", 0, nullptr, nullptr));
}

} // namespace
