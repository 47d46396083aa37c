// The backend-neutral half of tray icons: handles, the copy of the picture
// and the tip, and carrying the work to the owner thread. A backend docks
// the icon and turns pointer events on it into PLATFORM_MESSAGE_TRAY.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/icon.h"
#include "platform/ui_backend.h"

// Keeps each tray icon as a heap record tagged with TrayTag. The record holds its own copy of the
// picture's pixels and of the tip, and every native step runs on the owner thread through
// PlatformUI_Call. Add fills the record on the caller's thread, then on the owner checks that the
// owning window is still live, notes which backend table docks it and puts it in the set of live
// icons. Later calls touch the native side only while that same table is installed. The window
// family calls ForgetOwner when a window is deleted, and LoseDisplay moves every icon to the table
// then installed.
static const char TrayTag[] = "platform/tray";

namespace {
// Holds only icons that a backend docked successfully; ForgetOwner and LoseDisplay walk it, and
// Remove takes an icon out.
std::set<PlatformTrayIcon*> icons; // owner thread only

// PlatformUI_Call takes a routine that returns nothing, so the routine writes the work's answer
// into this record on the caller's stack, which stays alive because the call waits.
struct Call {
    int (*work)(void* argument);
    void* argument;
    int result;
};
} // namespace

// Runs the work on the owner thread; its result.
static int onOwner(int (*work)(void* argument), void* argument) {
    Call call = {work, argument, 0};
    if (!PlatformUI_Call(
            [](void* c) {
                Call* call = (Call*)c;
                call->result = call->work(call->argument);
            },
            &call))
        return 0;
    return call.result;
}

static bool valid(const PlatformTrayIcon* icon) {
    return icon && icon->tag == TrayTag;
}

static void copyTip(PlatformTrayIcon* icon, const char* tip) {
    // A longer tip keeps its first PLATFORM_TRAY_TIP_SIZE - 1 bytes, leaving the last byte for the
    // terminator.
    size_t length = std::min(strlen(tip), (size_t)PLATFORM_TRAY_TIP_SIZE - 1);
    memcpy(icon->tip, tip, length);
    icon->tip[length] = 0;
}

// Only the table that made the native record may touch it.
static bool native(const PlatformTrayIcon* icon) {
    // After a display loss the installed table changes, so a native record made by the old table
    // is never passed to the new one.
    return icon->native && icon->ops == PlatformUI_Ops();
}

int PlatformTray_HostPresent(void) {
    return onOwner(
        [](void*) {
            const PlatformUIOps* ops = PlatformUI_Ops();
            // A backend without trayHostPresent is reported as having no tray host.
            return ops && ops->trayHostPresent ? ops->trayHostPresent() : 0;
        },
        nullptr);
}

int PlatformTray_Add(PlatformWindow* owner, const PlatformWindowIcon* picture, const char* tip,
                     PlatformTrayIcon** out) {
    if (!out) return 0;
    *out = nullptr;
    if (!owner || !picture || !picture->pixels || picture->width <= 0 || picture->height <= 0 ||
        picture->width > PLATFORM_ICON_MAX_SIDE || picture->height > PLATFORM_ICON_MAX_SIDE)
        return 0;
    PlatformTrayIcon* icon = new PlatformTrayIcon();
    icon->tag = TrayTag;
    icon->owner = owner;
    copyTip(icon, tip ? tip : "");
    icon->width = picture->width;
    icon->height = picture->height;
    // Copies width * height pixels, with the product taken in size_t; a 32 by 32 picture copies
    // 1024 pixels.
    icon->pixels.assign(picture->pixels,
                        picture->pixels + (size_t)picture->width * picture->height);
    int added = onOwner(
        [](void* argument) {
            PlatformTrayIcon* icon = (PlatformTrayIcon*)argument;
            const PlatformUIOps* ops = PlatformUI_Ops();
            // The owner may have been deleted while this work waited in the queue.
            if (!PlatformUI_IsWindow(icon->owner) || !ops->trayAdd) return 0;
            // Set before trayAdd so that native() already matches the installed table for this
            // record.
            icon->ops = ops;
            if (!ops->trayAdd(icon)) return 0;
            icons.insert(icon);
            return 1;
        },
        icon);
    // A refused icon never entered the set, so it can be freed here on the caller's thread.
    if (!added) {
        icon->tag = nullptr;
        delete icon;
        return 0;
    }
    *out = icon;
    return 1;
}

void PlatformTray_Remove(PlatformTrayIcon** handle) {
    if (!handle || !valid(*handle)) return;
    onOwner(
        [](void* argument) {
            PlatformTrayIcon* icon = (PlatformTrayIcon*)argument;
            // Removal still runs for an icon that is no longer docked: it leaves the set and is
            // freed either way.
            if (native(icon)) icon->ops->trayRemove(icon);
            icons.erase(icon);
            icon->tag = nullptr;
            delete icon;
            return 1;
        },
        *handle);
    *handle = nullptr;
}

int PlatformTray_SetTip(PlatformTrayIcon* icon, const char* tip) {
    if (!valid(icon) || !tip) return 0;
    struct Change {
        PlatformTrayIcon* icon;
        const char* tip;
    } change = {icon, tip};
    return onOwner(
        [](void* argument) {
            Change* change = (Change*)argument;
            // The tip is stored even when the icon is not docked, so a later re-dock by
            // LoseDisplay shows it; the answer is then 0.
            copyTip(change->icon, change->tip);
            return native(change->icon) ? change->icon->ops->traySetTip(change->icon) : 0;
        },
        &change);
}

// Answers 0 for an icon that is not docked with the installed table.
uintptr_t PlatformTray_NativeHandle(PlatformTrayIcon* icon) {
    if (!valid(icon)) return 0;
    struct Query {
        PlatformTrayIcon* icon;
        uintptr_t handle;
    } query = {icon, 0};
    onOwner(
        [](void* argument) {
            Query* query = (Query*)argument;
            if (native(query->icon))
                query->handle = query->icon->ops->trayNativeHandle(query->icon);
            return 1;
        },
        &query);
    return query.handle;
}

// The icon stays in the set and its handle stays usable; with no owner it is no longer docked
// again by LoseDisplay.
void PlatformTray_ForgetOwner(PlatformWindow* window) {
    for (PlatformTrayIcon* icon : icons)
        if (icon->owner == window) {
            if (native(icon)) icon->ops->trayRemove(icon);
            icon->native = nullptr;
            icon->owner = nullptr;
        }
}

// Old records are abandoned, not removed, through the table that made them; each icon then takes
// the table installed at this moment, and those that still have an owner are docked again,
// whatever trayAdd answers.
void PlatformTray_LoseDisplay(void) {
    for (PlatformTrayIcon* icon : icons) {
        if (icon->native) icon->ops->trayAbandon(icon);
        icon->native = nullptr;
        icon->ops = PlatformUI_Ops();
        if (icon->owner && icon->ops->trayAdd) icon->ops->trayAdd(icon);
    }
}
