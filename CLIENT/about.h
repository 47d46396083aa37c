// The about box: a second skin-drawn dialog, "About", opened modally over the
// main window by the skin command "About". Its skin is loaded afresh from the
// main skin's container each time the box opens, so its scripts and control
// states start from the document. It carries one switch: the button
// "HTTPOnlyButton" (command "HTTPOnlyToggle") stops or restarts the
// torrent's BitTorrent swarm, so that only HTTP sources are used.
//
// The box runs on the window thread inside the main window's message
// handling; commands from its scripts are posted to it, so the swarm is
// switched there too. Escape, the window manager's close and the skin
// command "Close" close it, starting the script "AboutShutdown".
#pragma once

struct PlatformWindow;
struct SkinDL;

// ---- Operate -----------------------------------------------------------------------------
// Shows the box over `owner` until it is closed; 0 when its skin cannot be
// loaded (nothing shown) or its window cannot be made.
int About_Open(SkinDL* controller, PlatformWindow* owner);

// ---- Query -------------------------------------------------------------------------------
// The controller behind an about box's record, null for any other context.
SkinDL* About_GetController(void* context);
// The window of the box open now, null when none is (window thread).
PlatformWindow* About_GetWindow(void);
