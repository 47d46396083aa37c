// Tray icons: a small picture in the desktop's notification area that stands
// for a window while it is hidden. Pointer events on the icon arrive at the
// owner window as PLATFORM_MESSAGE_TRAY (value1 PLATFORM_TRAY_*, x and y the
// pointer on the screen), through its loop like any other input.
//
// On X11 the icon docks with the tray host of the screen (the owner of the
// selection _NET_SYSTEM_TRAY_S<screen>) and is drawn scaled to the size the
// host gives; its tip shows while the pointer rests on it. Without a host
// there is no icon: the caller minimises the window the ordinary way. The
// headless backend records icons and tips for tests; its host is a switch.
//
// Tips are 8-bit Windows-1252 text, like the skin's, up to
// PLATFORM_TRAY_TIP_SIZE - 1 characters; longer tips are cut.
//
// Every operation may be called from any thread; the work runs on the
// interface's owner thread.
#pragma once
#include <cstdint>

#include "platform/window.h"

struct PlatformTrayIcon;

enum { PLATFORM_TRAY_TIP_SIZE = 64 };

// ---- Query ------------------------------------------------------------------

// 1 when a tray host serves the screen now.
int PlatformTray_HostPresent(void);

// ---- Create and delete --------------------------------------------------------

// Docks an icon for `owner` showing `icon` (copied; up to
// PLATFORM_ICON_MAX_SIDE pixels a side) with the tip. 0 when there is no
// tray host or the icon cannot be made.
int PlatformTray_Add(PlatformWindow* owner, const PlatformWindowIcon* icon, const char* tip,
                     PlatformTrayIcon** out);
// Takes the icon out of the tray and frees it; null is allowed.
void PlatformTray_Remove(PlatformTrayIcon** icon);

// ---- Configure ------------------------------------------------------------------

int PlatformTray_SetTip(PlatformTrayIcon* icon, const char* tip);

// ---- Query ------------------------------------------------------------------------

// The display's own name for the icon's window (the X window id); 0 headless.
uintptr_t PlatformTray_NativeHandle(PlatformTrayIcon* icon);

// ---- Headless (tests and drivers) -------------------------------------------------

// Whether the headless screen has a tray host (1 at start).
void PlatformHeadless_SetTrayHost(int present);
// Icons docked on the headless backend now.
int PlatformHeadless_TrayCount(void);
// The tip of the owner's headless icon; 0 when it has none.
int PlatformHeadless_TrayTip(PlatformWindow* owner, char* buffer, int size);
