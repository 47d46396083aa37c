// The tray: lets the main window hide into the desktop's tray when it is
// minimised, shows a tip there, restores the window on a click, and offers a
// context menu built of items, separators, submenus, check marks and
// callbacks. The tray is generic; the download controller builds the menu
// and supplies the callbacks.
//
// The main window's procedure hands every message to MinTray_HandleMessage
// first and stops when it returns 1:
//
// - PLATFORM_MESSAGE_SYSTEM_COMMAND MINIMISE: the icon goes into the tray
//   with the name as its tip and the window hides (consumed). Without a
//   tray host it is passed on, so the owner minimises the window normally.
//   A window-manager iconify (PLATFORM_MESSAGE_MINIMISED) is turned into the
//   same when a host exists.
// - PLATFORM_MESSAGE_SYSTEM_COMMAND RESTORE: the icon goes, the window shows
//   again and comes to the front (consumed).
// - PLATFORM_MESSAGE_TRAY: the restore mode's click (left release for
//   "Single", left double click for "Double") posts the restore command;
//   a right release or a menu request shows the context menu (consumed).
// - PLATFORM_MESSAGE_COMMAND MINTRAY_COMMAND_BASE + n: the menu's item n.
//   Restore posts the restore command and exit without a callback removes
//   the icon and posts a confirmed close (both consumed); an item with a
//   callback runs it and is passed on. Commands naming no item are passed on.
//
// Nothing is consumed while minimise-to-tray is off. Everything runs on the
// window thread, callbacks included. Texts are 8-bit Windows-1252.
#pragma once
#include <cstdint>

#include "platform/tray.h"
#include "platform/window.h"

enum {
    MINTRAY_TEXT_SIZE = 320,     // names, tips and item texts: up to 319 characters
    MINTRAY_COMMAND_BASE = 1025, // the menu command of item n is MINTRAY_COMMAND_BASE + n
    MINTRAY_MAX_ITEMS = 4096,    // items a tray will create
};

enum {
    MINTRAY_ITEM_ACTION = 0,
    MINTRAY_ITEM_RESTORE = 1,
    MINTRAY_ITEM_EXIT = 2,
    MINTRAY_ITEM_SEPARATOR = 3,
    MINTRAY_ITEM_SUBMENU = 4,
};

enum {
    MINTRAY_RESTORE_SINGLE = 1, // restore on a left-button release (the default)
    MINTRAY_RESTORE_DOUBLE = 2, // restore on a left double click
};

struct MinTray;
struct MinTrayMenuItemStruct;

// Called for an action or exit item when it is chosen, with the value it was
// created with; *out is 0 beforehand. An exit callback that leaves *out 0
// has the icon removed after it returns (the exit goes ahead); 1 keeps it.
typedef void (*MinTrayCallback)(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value,
                                int* out);

struct MinTrayMenuItemStruct {
    const char* StructTag; // "MinTrayMenuItemStruct"
    int Identifier;        // 0, 1, 2, ... in creation order across the tray
    char Text[MINTRAY_TEXT_SIZE];
    int Type; // MINTRAY_ITEM_*
    int Enabled;
    int Checked;
    MinTrayCallback Callback;
    intptr_t Value;
    MinTrayMenuItemStruct* Parent; // the submenu holding it; null at the top level
    MinTrayMenuItemStruct* Next;   // the next item of the same list
    MinTrayMenuItemStruct* Items;  // a submenu's first item
    MinTrayMenuItemStruct* LastItem;
};

struct MinTray {
    const char* ClassHandle;
    PlatformWindow* Window;
    PlatformWindowIcon Icon; // its pixels are the tray's copy
    char Name[MINTRAY_TEXT_SIZE];
    int RestoreMode;
    int MinimizeToTray;
    void* Context;
    char ToolTip[MINTRAY_TEXT_SIZE];
    int MenuEnabled;
    MinTrayMenuItemStruct* Items; // the top level's first item
    MinTrayMenuItemStruct* LastItem;
    int ItemCount;
    PlatformTrayIcon* TrayIcon; // while the window is in the tray
};

// ---- Create and delete ------------------------------------------------------

// Restore mode single, minimise to tray on, menu enabled, no items.
int MinTray_Create(MinTray** tray);
// Removes the icon and frees the tray with every item.
void MinTray_Delete(MinTray** tray);

// ---- Configure: menu items ------------------------------------------------------

// Each appends to `submenu` (an item of type MINTRAY_ITEM_SUBMENU of this
// tray) or, with a null submenu, to the top level. *item (may be null) gets
// the new item. 0 when the tray is full or the submenu is not one.
int MinTray_AddItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text, intptr_t value,
                    MinTrayCallback callback, MinTrayMenuItemStruct** item);
int MinTray_AddRestoreItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                           MinTrayMenuItemStruct** item);
// Without a callback, choosing it removes the icon and posts a confirmed close.
int MinTray_AddExitItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                        intptr_t value, MinTrayCallback callback, MinTrayMenuItemStruct** item);
// Its text is "-".
int MinTray_AddSeparator(MinTray* tray, MinTrayMenuItemStruct* submenu,
                         MinTrayMenuItemStruct** item);
// A submenu without items is left out of the menu shown.
int MinTray_AddSubmenu(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                       MinTrayMenuItemStruct** item);

// Disabled items show greyed and cannot be chosen; checked ones carry a mark.
int MinTray_SetEnabled(MinTrayMenuItemStruct* item, int enabled);
int MinTray_SetChecked(MinTrayMenuItemStruct* item, int checked);
// Unchecks every item of the item's list (its submenu or the top level) and
// checks this one: the pick of one value out of several.
int MinTray_CheckOnly(MinTray* tray, MinTrayMenuItemStruct* item);

// ---- Configure: the tray ----------------------------------------------------------

int MinTray_SetWindow(MinTray* tray, PlatformWindow* window);
// Copied; up to PLATFORM_ICON_MAX_SIDE pixels a side.
int MinTray_SetIcon(MinTray* tray, const PlatformWindowIcon* icon);
int MinTray_SetName(MinTray* tray, const char* name);
// MINTRAY_RESTORE_*; any other value is kept, logged on every tray click and
// never restores.
int MinTray_SetRestoreMode(MinTray* tray, int mode);
int MinTray_SetMinimizeToTray(MinTray* tray, int on);
int MinTray_SetMenuEnabled(MinTray* tray, int enabled);
int MinTray_SetContext(MinTray* tray, void* context);
// Stores the text and, while the icon is in the tray, makes it the icon's
// tip (cut to PLATFORM_TRAY_TIP_SIZE - 1 characters).
int MinTray_SetToolTip(MinTray* tray, const char* text);

// ---- Operate --------------------------------------------------------------------

// 1 when the message was consumed (see the top of this file).
int MinTray_HandleMessage(MinTray* tray, const PlatformMessage* message);
// Takes the icon out of the tray (the window stays as it is).
int MinTray_RemoveIcon(MinTray* tray);
// "Single" gives MINTRAY_RESTORE_SINGLE, "Double" MINTRAY_RESTORE_DOUBLE,
// compared exactly; anything else is logged and gives 0 with *mode 0 (a
// mode that, when set, restores on no click).
int MinTray_ParseRestoreMode(const char* text, int* mode);

// ---- Query ----------------------------------------------------------------------

void* MinTray_GetContext(MinTray* tray);
int MinTray_IsIconShown(MinTray* tray);
// The item with that identifier anywhere in the menu; null when none.
MinTrayMenuItemStruct* MinTray_FindItem(MinTray* tray, int identifier);
// Walking a list: the first item of `submenu` (of the top level when null),
// then each item's next; null at the end.
MinTrayMenuItemStruct* MinTray_FirstItem(MinTray* tray, MinTrayMenuItemStruct* submenu);
MinTrayMenuItemStruct* MinTray_NextItem(MinTrayMenuItemStruct* item);
MinTrayMenuItemStruct* MinTray_ParentItem(MinTrayMenuItemStruct* item);
