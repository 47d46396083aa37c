// Pop-up menus: a list of items (commands, separators, submenus) shown at a
// point of the screen, chosen with the pointer or the keyboard. A chosen
// item arrives at the owner window as PLATFORM_MESSAGE_COMMAND with value1
// its command; a menu closed without a choice (a click outside, Escape)
// sends nothing.
//
// A menu is built, shown with PlatformMenu_Track, and may be deleted at
// once: the pop-up keeps a copy of what it shows. One pop-up is open at a
// time; tracking another closes the first. The pop-up is drawn by the
// interface itself (its own windows, the font family) on every backend, so
// on the headless backend it is a set of off-screen windows; what was last
// shown can be read back and chosen from, as a person would.
//
// Texts are 8-bit Windows-1252, like the skin's. Sizes are bounded: texts
// are cut to PLATFORM_MENU_TEXT_SIZE - 1 characters, a menu holds up to
// PLATFORM_MENU_MAX_ITEMS items and submenus nest PLATFORM_MENU_MAX_DEPTH
// deep at most.
#pragma once

#include "platform/window.h"

struct PlatformMenu;

enum {
    PLATFORM_MENU_GREYED = 1,  // shown, not chosen
    PLATFORM_MENU_CHECKED = 2, // with a check mark
};

enum {
    PLATFORM_MENU_TEXT_SIZE = 320,
    PLATFORM_MENU_MAX_ITEMS = 256,
    PLATFORM_MENU_MAX_DEPTH = 8,
};

// ---- Create and delete ------------------------------------------------------

int PlatformMenu_Create(PlatformMenu** menu);
// Frees the menu with its submenus; null is allowed.
void PlatformMenu_Delete(PlatformMenu** menu);

// ---- Configure ----------------------------------------------------------------

// `flags`: PLATFORM_MENU_GREYED, PLATFORM_MENU_CHECKED.
int PlatformMenu_AddItem(PlatformMenu* menu, const char* text, int command, int flags);
int PlatformMenu_AddSeparator(PlatformMenu* menu);
// The menu takes the submenu over (also when it refuses it for its depth or
// a full menu: then the submenu is freed; a submenu that holds the menu
// itself stays the caller's). A greyed submenu does not open.
int PlatformMenu_AddSubmenu(PlatformMenu* menu, const char* text, PlatformMenu* submenu, int flags);

// ---- Operate --------------------------------------------------------------------

// Shows the pop-up with its bottom left corner at (x, y) on the screen
// (moved to stay on the screen) and returns once it is shown. 0 for an
// empty menu or a dead owner.
int PlatformMenu_Track(PlatformMenu* menu, PlatformWindow* owner, int x, int y);
// Closes the open pop-up without a choice.
void PlatformMenu_Close(void);

// ---- Query ------------------------------------------------------------------------

int PlatformMenu_IsOpen(void);

// ---- Read-back (tests and drivers; every backend) ---------------------------------

enum PlatformMenuEntryKind {
    PLATFORM_MENU_ENTRY_ITEM = 1,
    PLATFORM_MENU_ENTRY_SEPARATOR = 2,
    PLATFORM_MENU_ENTRY_SUBMENU = 3, // its items follow at depth + 1
};

struct PlatformMenuEntry {
    PlatformMenuEntryKind kind;
    char text[PLATFORM_MENU_TEXT_SIZE];
    int command; // items only
    int flags;
    int depth; // 0 for the top level
};

// The last pop-up shown, flattened in order: up to `capacity` entries are
// copied, *count gets how many there are. 0 when none was shown yet.
int PlatformHeadless_LastMenu(PlatformMenuEntry* entries, int capacity, int* count);
// Chooses the item with that command in the open pop-up, as the person
// would: the pop-up closes and the command is posted to its owner. 0 when no
// pop-up is open or it holds no such item that may be chosen.
int PlatformHeadless_ChooseMenuCommand(int command);
// The windows of the open pop-up, the top level first (for reading their
// pictures); how many there are.
int PlatformHeadless_MenuWindows(PlatformWindow** windows, int capacity);
