/*
 * Keeps the minimise-to-tray state of one window: a private copy of the icon, a name, a tooltip, a
 * restore mode and a tree of menu items. Each item gets a number in the order the MinTray_Add
 * calls create it, counted across the whole tree. MinTray_HandleMessage receives the window's
 * messages. A minimise hides the window behind a tray icon when a tray host is present. A click on
 * the icon restores it by posting a restore system command back to the window. A right click
 * builds a context menu from the tree, and the command chosen is traced back to its item by
 * number. MinTray_Delete removes the icon and frees the items, the pixels and the tray.
 */
#include "SHARED/mintray.h"

#include <cstring>

#include "platform/icon.h"
#include "platform/menu.h"
#include "runtime/vela-core.h"

// Every public call that takes a tray checks this tag with CHECK_HANDLE before using it.
static const char MinTrayTag[] = "mintray.cpp";
// Item calls check this tag with CHECK_STRUCT. Freeing clears it, so the tag of a freed item no
// longer matches.
static const char ItemTag[] = "MinTrayMenuItemStruct";
CLASS_HANDLE_FIRST(MinTray);

// ---- Create and delete ----------------------------------------------------------

int MinTray_Create(MinTray** tray) {
    CHECK_POINTER(tray);
    // The defaults: the icon restores on a single click, minimising goes to the tray, and the
    // context menu is on. Every other field starts from MEMORY_NEW.
    MinTray* created = MEMORY_NEW(MinTray);
    created->ClassHandle = MinTrayTag;
    created->RestoreMode = MINTRAY_RESTORE_SINGLE;
    created->MinimizeToTray = 1;
    created->MenuEnabled = 1;
    *tray = created;
    return 1;
}

// Depth first: an item's submenu is freed before the item, and the loop then moves on to the
// sibling it saved first.
static void freeItems(MinTrayMenuItemStruct* item) {
    while (item) {
        MinTrayMenuItemStruct* next = item->Next;
        freeItems(item->Items);
        item->StructTag = nullptr;
        MEMORY_FREE(item, sizeof(MinTrayMenuItemStruct));
        item = next;
    }
}

static void freeIcon(MinTray* tray) {
    // The size freed is width × height × 4 bytes, the same as MinTray_SetIcon allocated. A 32×32
    // icon gives 4096 bytes.
    if (tray->Icon.pixels)
        MEMORY_FREE((void*)tray->Icon.pixels,
                    (int64_t)tray->Icon.width * tray->Icon.height * sizeof(uint32_t));
    tray->Icon = {};
}

void MinTray_Delete(MinTray** tray) {
    CHECK_POINTER(tray);
    CHECK_HANDLE(*tray, MinTrayTag);
    MinTray* doomed = *tray;
    // The icon leaves the tray before the items and pixels it uses are freed.
    PlatformTray_Remove(&doomed->TrayIcon);
    freeItems(doomed->Items);
    freeIcon(doomed);
    *tray = (MinTray*)MEMORY_FREE(doomed, sizeof(MinTray));
}

// ---- Items ----------------------------------------------------------------------------

static int appendItem(MinTray* tray, MinTrayMenuItemStruct* submenu, int type, const char* text,
                      intptr_t value, MinTrayCallback callback, MinTrayMenuItemStruct** out) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_POINTER(text);
    if (out) *out = nullptr;
    // Only a submenu item can hold children. Passing any other item type adds nothing and returns
    // 0.
    if (submenu) {
        CHECK_STRUCT(submenu, ItemTag);
        if (submenu->Type != MINTRAY_ITEM_SUBMENU) return 0;
    }
    // The count covers every item in the tree, separators and submenus included, not only those of
    // one menu.
    if (tray->ItemCount >= MINTRAY_MAX_ITEMS) {
        Debug_Print("MinTray holds %d items already: [%s] left out\n", tray->ItemCount, text);
        return 0;
    }
    MinTrayMenuItemStruct* item = MEMORY_NEW(MinTrayMenuItemStruct);
    item->StructTag = ItemTag;
    // Numbers run 0, 1, 2 across the whole tree and are never reused, which lets onCommand check a
    // command against ItemCount.
    item->Identifier = tray->ItemCount++;
    String_Copy(item->Text, text, sizeof item->Text);
    item->Type = type;
    item->Enabled = 1;
    item->Callback = callback;
    item->Value = value;
    item->Parent = submenu;
    // Each list keeps its first and last item, so appending takes constant time and the items keep
    // the order they were added in.
    MinTrayMenuItemStruct** first = submenu ? &submenu->Items : &tray->Items;
    MinTrayMenuItemStruct** last = submenu ? &submenu->LastItem : &tray->LastItem;
    if (*last)
        (*last)->Next = item;
    else
        *first = item;
    *last = item;
    if (out) *out = item;
    return 1;
}

int MinTray_AddItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text, intptr_t value,
                    MinTrayCallback callback, MinTrayMenuItemStruct** item) {
    return appendItem(tray, submenu, MINTRAY_ITEM_ACTION, text, value, callback, item);
}

int MinTray_AddRestoreItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                           MinTrayMenuItemStruct** item) {
    return appendItem(tray, submenu, MINTRAY_ITEM_RESTORE, text, 0, nullptr, item);
}

int MinTray_AddExitItem(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                        intptr_t value, MinTrayCallback callback, MinTrayMenuItemStruct** item) {
    return appendItem(tray, submenu, MINTRAY_ITEM_EXIT, text, value, callback, item);
}

int MinTray_AddSeparator(MinTray* tray, MinTrayMenuItemStruct* submenu,
                         MinTrayMenuItemStruct** item) {
    // A separator still uses up an item number and counts toward MINTRAY_MAX_ITEMS.
    return appendItem(tray, submenu, MINTRAY_ITEM_SEPARATOR, "-", 0, nullptr, item);
}

int MinTray_AddSubmenu(MinTray* tray, MinTrayMenuItemStruct* submenu, const char* text,
                       MinTrayMenuItemStruct** item) {
    return appendItem(tray, submenu, MINTRAY_ITEM_SUBMENU, text, 0, nullptr, item);
}

int MinTray_SetEnabled(MinTrayMenuItemStruct* item, int enabled) {
    CHECK_STRUCT(item, ItemTag);
    // Any nonzero value is stored as 1, which menuFlags relies on.
    item->Enabled = enabled != 0;
    return 1;
}

int MinTray_SetChecked(MinTrayMenuItemStruct* item, int checked) {
    CHECK_STRUCT(item, ItemTag);
    item->Checked = checked != 0;
    return 1;
}

MinTrayMenuItemStruct* MinTray_ParentItem(MinTrayMenuItemStruct* item) {
    CHECK_STRUCT(item, ItemTag);
    return item->Parent;
}

MinTrayMenuItemStruct* MinTray_NextItem(MinTrayMenuItemStruct* item) {
    CHECK_STRUCT(item, ItemTag);
    return item->Next;
}

MinTrayMenuItemStruct* MinTray_FirstItem(MinTray* tray, MinTrayMenuItemStruct* submenu) {
    CHECK_HANDLE(tray, MinTrayTag);
    if (!submenu) return tray->Items;
    CHECK_STRUCT(submenu, ItemTag);
    return submenu->Items;
}

// Radio behaviour: every item in the same list is cleared, including those in the top list when
// the item has no parent, and then only this item is checked.
int MinTray_CheckOnly(MinTray* tray, MinTrayMenuItemStruct* item) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_STRUCT(item, ItemTag);
    for (MinTrayMenuItemStruct* sibling = MinTray_FirstItem(tray, item->Parent); sibling;
         sibling = sibling->Next)
        sibling->Checked = 0;
    item->Checked = 1;
    return 1;
}

// Depth first: each item is tested before its submenu is searched, and then the search moves on to
// its next sibling.
static MinTrayMenuItemStruct* findIn(MinTrayMenuItemStruct* item, int identifier) {
    for (; item; item = item->Next) {
        if (item->Identifier == identifier) return item;
        if (MinTrayMenuItemStruct* found = findIn(item->Items, identifier)) return found;
    }
    return nullptr;
}

MinTrayMenuItemStruct* MinTray_FindItem(MinTray* tray, int identifier) {
    CHECK_HANDLE(tray, MinTrayTag);
    return findIn(tray->Items, identifier);
}

// ---- Configure ----------------------------------------------------------------------------

int MinTray_SetWindow(MinTray* tray, PlatformWindow* window) {
    CHECK_HANDLE(tray, MinTrayTag);
    tray->Window = window;
    return 1;
}

int MinTray_SetIcon(MinTray* tray, const PlatformWindowIcon* icon) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_POINTER(icon);
    // Sides must lie between 1 and PLATFORM_ICON_MAX_SIDE, and pixels must be present. When
    // refused, the earlier icon stays.
    if (!icon->pixels || icon->width <= 0 || icon->height <= 0 ||
        icon->width > PLATFORM_ICON_MAX_SIDE || icon->height > PLATFORM_ICON_MAX_SIDE) {
        Debug_Print("MinTray icon of %dx%d refused\n", icon->width, icon->height);
        return 0;
    }
    // The old pixels are freed and the new ones are copied, so the caller may release its own
    // buffer afterwards.
    freeIcon(tray);
    int64_t bytes = (int64_t)icon->width * icon->height * sizeof(uint32_t);
    uint32_t* pixels = (uint32_t*)MEMORY_ALLOC(bytes);
    memcpy(pixels, icon->pixels, (size_t)bytes);
    tray->Icon = {icon->width, icon->height, pixels};
    return 1;
}

int MinTray_SetName(MinTray* tray, const char* name) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_POINTER(name);
    String_Copy(tray->Name, name, sizeof tray->Name);
    return 1;
}

int MinTray_SetRestoreMode(MinTray* tray, int mode) {
    CHECK_HANDLE(tray, MinTrayTag);
    tray->RestoreMode = mode;
    return 1;
}

int MinTray_SetMinimizeToTray(MinTray* tray, int on) {
    CHECK_HANDLE(tray, MinTrayTag);
    tray->MinimizeToTray = on != 0;
    return 1;
}

int MinTray_SetMenuEnabled(MinTray* tray, int enabled) {
    CHECK_HANDLE(tray, MinTrayTag);
    tray->MenuEnabled = enabled != 0;
    return 1;
}

int MinTray_SetContext(MinTray* tray, void* context) {
    CHECK_HANDLE(tray, MinTrayTag);
    tray->Context = context;
    return 1;
}

void* MinTray_GetContext(MinTray* tray) {
    CHECK_HANDLE(tray, MinTrayTag);
    return tray->Context;
}

int MinTray_SetToolTip(MinTray* tray, const char* text) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_POINTER(text);
    String_Copy(tray->ToolTip, text, sizeof tray->ToolTip);
    // When no icon is shown, only the stored text changes.
    if (tray->TrayIcon) return PlatformTray_SetTip(tray->TrayIcon, tray->ToolTip);
    return 1;
}

int MinTray_ParseRestoreMode(const char* text, int* mode) {
    CHECK_POINTER(text);
    CHECK_POINTER(mode);
    if (strcmp(text, "Single") == 0) {
        *mode = MINTRAY_RESTORE_SINGLE;
        return 1;
    }
    if (strcmp(text, "Double") == 0) {
        *mode = MINTRAY_RESTORE_DOUBLE;
        return 1;
    }
    Debug_Print("Invalid restore mode [%s]\n", text);
    *mode = 0; // kept, it restores on no click
    return 0;
}

// ---- The icon ------------------------------------------------------------------------------

int MinTray_IsIconShown(MinTray* tray) {
    CHECK_HANDLE(tray, MinTrayTag);
    return tray->TrayIcon != nullptr;
}

int MinTray_RemoveIcon(MinTray* tray) {
    CHECK_HANDLE(tray, MinTrayTag);
    PlatformTray_Remove(&tray->TrayIcon);
    return 1;
}

// A window without an icon of its own still gets a plain square in the tray.
static int addIcon(MinTray* tray) {
    // An icon that is already shown is kept, so minimising twice never adds a second one.
    if (tray->TrayIcon) return 1;
    static const uint32_t Plain[4] = {0xFF3465A4, 0xFF3465A4, 0xFF3465A4, 0xFF3465A4};
    PlatformWindowIcon fallback = {2, 2, Plain};
    // The fallback is a 2×2 image of four equal pixels, used until MinTray_SetIcon is called.
    const PlatformWindowIcon* icon = tray->Icon.pixels ? &tray->Icon : &fallback;
    return PlatformTray_Add(tray->Window, icon, tray->Name, &tray->TrayIcon);
}

// The window goes into the tray; 0 (and the window left alone) without a host.
static int hideInTray(MinTray* tray) {
    // Returning 0 leaves the message to the caller's own handling, with the window still visible.
    if (!tray->Window || !PlatformTray_HostPresent() || !addIcon(tray)) return 0;
    PlatformWindow_Hide(tray->Window);
    return 1;
}

static void restoreWindow(MinTray* tray) {
    // The tray icon goes away whenever the window comes back.
    MinTray_RemoveIcon(tray);
    if (!tray->Window) return;
    PlatformWindow_Restore(tray->Window);
    PlatformWindow_Activate(tray->Window);
}

static void post(MinTray* tray, PlatformMessageKind kind, intptr_t value) {
    if (!tray->Window) return;
    PlatformMessage message = {};
    message.kind = kind;
    message.value1 = value;
    PlatformWindow_Post(tray->Window, &message);
}

// ---- The context menu ---------------------------------------------------------------------

static int menuFlags(const MinTrayMenuItemStruct* item) {
    return (item->Enabled ? 0 : PLATFORM_MENU_GREYED) | (item->Checked ? PLATFORM_MENU_CHECKED : 0);
}

static void fillMenu(PlatformMenu* menu, const MinTrayMenuItemStruct* item) {
    for (; item; item = item->Next) {
        switch (item->Type) {
        case MINTRAY_ITEM_SEPARATOR:
            PlatformMenu_AddSeparator(menu);
            break;
        case MINTRAY_ITEM_SUBMENU: {
            // A submenu with no children adds nothing to the menu, not even a greyed entry.
            if (!item->Items) break; // an empty submenu is left out
            PlatformMenu* submenu = nullptr;
            PlatformMenu_Create(&submenu);
            fillMenu(submenu, item->Items);
            PlatformMenu_AddSubmenu(menu, item->Text, submenu, menuFlags(item));
            break;
        }
        case MINTRAY_ITEM_ACTION:
        case MINTRAY_ITEM_RESTORE:
        case MINTRAY_ITEM_EXIT:
            // A command id is MINTRAY_COMMAND_BASE plus the item's number. Item 3 gives BASE+3,
            // which onCommand reverses.
            PlatformMenu_AddItem(menu, item->Text, MINTRAY_COMMAND_BASE + item->Identifier,
                                 menuFlags(item));
            break;
        default:
            Debug_Print("Invalid context menu type [%d]\n", item->Type);
            break;
        }
    }
}

static void showMenu(MinTray* tray, int x, int y) {
    PlatformMenu* menu = nullptr;
    if (!PlatformMenu_Create(&menu)) {
        Debug_Print("Unable to create MinTray context menu\n");
        return;
    }
    // The menu is rebuilt from the tree on every right click, so enabled and checked changes show
    // up at once, and it is deleted after tracking.
    fillMenu(menu, tray->Items);
    if (!PlatformMenu_Track(menu, tray->Window, x, y))
        Debug_Print("Unable to create MinTray context menu\n");
    PlatformMenu_Delete(&menu);
}

// ---- Filtering messages ---------------------------------------------------------------------

static int onCommand(MinTray* tray, intptr_t command) {
    // Commands outside BASE to BASE+ItemCount-1 belong to the window, so they return 0 and pass
    // through.
    if (command < MINTRAY_COMMAND_BASE || command >= MINTRAY_COMMAND_BASE + tray->ItemCount)
        return 0;
    MinTrayMenuItemStruct* item = findIn(tray->Items, (int)(command - MINTRAY_COMMAND_BASE));
    if (!item) return 0;
    if (item->Type == MINTRAY_ITEM_RESTORE) {
        post(tray, PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_RESTORE);
        return 1;
    }
    // An exit item without a callback removes the icon and asks the window to close as already
    // confirmed.
    if (item->Type == MINTRAY_ITEM_EXIT && !item->Callback) {
        MinTray_RemoveIcon(tray);
        post(tray, PLATFORM_MESSAGE_CLOSE, PLATFORM_CLOSE_CONFIRMED);
        return 1;
    }
    if (item->Callback) {
        int out = 0;
        item->Callback(tray, item, item->Value, &out);
        // When an exit callback leaves out at 0, the icon is removed. Any callback command still
        // returns 0, so the window sees the command too.
        if (item->Type == MINTRAY_ITEM_EXIT && out == 0) MinTray_RemoveIcon(tray);
    }
    return 0;
}

static int onSystemCommand(MinTray* tray, intptr_t command) {
    // A minimise is taken only when the window could be hidden in the tray. Otherwise the window
    // minimises as usual.
    if (command == PLATFORM_SYSCOMMAND_MINIMISE) return hideInTray(tray);
    if (command == PLATFORM_SYSCOMMAND_RESTORE) {
        restoreWindow(tray);
        return 1;
    }
    return 0;
}

static int onTray(MinTray* tray, const PlatformMessage* message) {
    intptr_t event = message->value1;
    if (tray->RestoreMode != MINTRAY_RESTORE_SINGLE && tray->RestoreMode != MINTRAY_RESTORE_DOUBLE)
        Debug_Print("Invalid MinTray RESTOREMODE\n");
    // In single mode only the left button release restores. In double mode only a double click
    // restores.
    bool restores =
        (tray->RestoreMode == MINTRAY_RESTORE_SINGLE && event == PLATFORM_TRAY_LEFT_UP) ||
        (tray->RestoreMode == MINTRAY_RESTORE_DOUBLE && event == PLATFORM_TRAY_LEFT_DOUBLE);
    if (restores) {
        post(tray, PLATFORM_MESSAGE_SYSTEM_COMMAND, PLATFORM_SYSCOMMAND_RESTORE);
        return 1;
    }
    // A right click is taken even when the menu is off or empty, so nothing else acts on it.
    if (event == PLATFORM_TRAY_RIGHT_UP || event == PLATFORM_TRAY_CONTEXT_MENU) {
        if (tray->MenuEnabled && tray->Items) showMenu(tray, message->x, message->y);
        return 1;
    }
    return 0;
}

int MinTray_HandleMessage(MinTray* tray, const PlatformMessage* message) {
    CHECK_HANDLE(tray, MinTrayTag);
    CHECK_POINTER(message);
    // With minimise-to-tray off, every message passes through, menu commands included.
    if (!tray->MinimizeToTray) return 0;
    switch (message->kind) {
    case PLATFORM_MESSAGE_COMMAND:
        return onCommand(tray, message->value1);
    case PLATFORM_MESSAGE_SYSTEM_COMMAND:
        return onSystemCommand(tray, message->value1);
    case PLATFORM_MESSAGE_TRAY:
        return onTray(tray, message);
    case PLATFORM_MESSAGE_MINIMISED:
        // The window manager iconified the window: the tray takes it instead.
        return tray->TrayIcon ? 1 : hideInTray(tray);
    default:
        return 0;
    }
}
