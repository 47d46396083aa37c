// SkinDL: the download controller of the desktop program. It sits between
// the process entry, the engine and the skin: it owns the skin and the tray,
// runs the procedure of the skin-drawn main window (the skin's dialog
// "Main"), prepares the one download of the process from the skin's settings
// and the command-line overrides, loads and checks the torrent on a set-up
// thread of its own, moves the transfer through its states and tells the skin
// of each step by starting its scripts ("MainInitializeComplete",
// "MainCheckComplete", "MainDownloadComplete", "MainNetworkError",
// "MainClose", "MainReset"), carries out the commands the skin's scripts send
// and confirms the exit. The values the skin shows come from the status
// keywords (CLIENT/skinkeys).
//
// Threads: the window thread runs the procedure, the timer and painting; the
// set-up thread changes the transfer's state and object; script threads call
// SkinDL_Command and expand keywords. The state is atomic and the change
// from downloading to complete is a compare-and-set, so completion is acted
// on once whichever thread sees it first. Nothing but the window thread
// touches a window: other threads post to the main window (minimise,
// restore, about, close, tray updates).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"
#include "runtime/thread.h"

struct Base;
struct FFS;
struct Manager;
struct ManagerObject;
struct MinTray;
struct MinTrayMenuItemStruct;
struct PlatformIcon;
struct PlatformMessage;
struct PlatformWindow;
struct Random;
struct Skin;
struct TorrentOptions;

enum SkinDLState {
    SKINDL_STATE_CREATED = 0,
    SKINDL_STATE_CHECKING = 2,
    SKINDL_STATE_DOWNLOADING = 3,
    SKINDL_STATE_COMPLETE = 4,
    SKINDL_STATE_FAILED = 6,
};

enum {
    SKINDL_NAME_SIZE = 80,      // override names: up to 79 characters
    SKINDL_VALUE_SIZE = 320,    // override and setting values
    SKINDL_COMMAND_SIZE = 1024, // the set-up's command line
    SKINDL_VERSION_SIZE = 16,   // the version text
    SKINDL_TIMER_ID = 1,        // the 10 ms timer
    SKINDL_TIMER_MS = 10,
    SKINDL_MAX_PEERS = 50,   // the peer limit's ceiling
    SKINDL_DEMO_WRAP = 1000, // the demonstration's tick counter wraps after this
    SKINDL_DEMO_HOLD = 250,  // ticks the demonstration stays complete
    SKINDL_TOOLTIP_SIZE = 320,
};

// The program's names: the window's title until the skin names it, and the
// window class the desktop groups it by.
#define SKINDL_DISPLAY_NAME "Drover"
#define SKINDL_WINDOW_CLASS "DroverGotClass"

// Seconds left until an estimate exists: one week.
const double SKINDL_NO_ESTIMATE = 604800.0;

// What the process entry hands over.
struct SkinDLContext {
    Manager* Engine;
};

// User messages the controller posts to its main window (value1).
enum {
    SKINDL_POST_UPDATE_TRAY = 0x5D01,
    SKINDL_POST_ABOUT = 0x5D02,
    SKINDL_POST_ACTIVATE = 0x5D03,
};

struct SkinDLTransfer {
    Manager* Engine;
    std::atomic<ManagerObject*> Object; // published by the set-up thread once loaded
    char CommandLine[SKINDL_COMMAND_SIZE];
    TorrentOptions* Options;
    std::atomic<int> State;
    std::atomic<int> Failed;
    int CheckResult;
    PlatformWindow* Window;
    double EstimatedSecondsLeft;
    double StartTime;
};

struct SkinDLOverride {
    std::string Name, Value;
};

struct SkinDL {
    const char* ClassHandle;
    PlatformWindow* Window;
    SkinDLContext Context;
    int Minimized;
    std::atomic<int> Ticks;
    int DemoHold;   // ticks spent complete in the demonstration
    Skin* Document; // the skin
    Random* Generator;
    MinTray* Tray;
    MinTrayMenuItemStruct* ResumeItem;
    MinTrayMenuItemStruct* PauseItem;
    MinTrayMenuItemStruct* DownloadLimitMenu;
    MinTrayMenuItemStruct* UploadLimitMenu;
    MinTrayMenuItemStruct* PeerLimitMenu;
    std::vector<std::string> ToolTipLines;
    char Version[SKINDL_VERSION_SIZE];
    double DampedSpeed;
    SkinDLTransfer* Transfer;
    ThreadHandle SetupThread;
    int Demo;
    std::vector<SkinDLOverride> Overrides; // newest first
    std::mutex Lock;                       // overrides, tool-tip lines and the keywords' memory
    PlatformIcon* BigIcon;
    PlatformIcon* SmallIcon;
    PlatformWindow* MainWindow;       // made by SkinDL_CreateWindow, deleted with the controller
    PlatformWindowProcedure Previous; // the skin's procedure under MainWindow_Proc
    void* PreviousContext;
    std::string LastToolTip;
    int StopPosted; // a stop signal's close was posted
};

// ---- Create and delete -------------------------------------------------------------------
// A controller with its skin (status keywords registered), tray and random
// generator; the demonstration flag comes from the (still empty) document.
int SkinDL_Create(SkinDL** controller);
// Stops the transfer (SkinDL_Stop), deletes the skin (waiting for its script
// threads), the tray and everything else.
void SkinDL_Destroy(SkinDL** controller);

// ---- Configure ---------------------------------------------------------------------------
// Loads the skin document; on failure the skin is emptied and 0 returned.
// `container` null: the process-wide one.
int SkinDL_LoadSettings(SkinDL* controller, FFS* container, const char* entry);
int SkinDL_SetContext(SkinDL* controller, const SkinDLContext* context);
// Adds or replaces (names compare without letter case) a pair.
int SkinDL_SetOverride(SkinDL* controller, const char* name, const char* value);
int SkinDL_GetOverride(SkinDL* controller, const char* name, char* buffer, int size);
int SkinDL_SetDemo(SkinDL* controller, int on);

// ---- Operate -----------------------------------------------------------------------------
// Makes the main window (hidden, no frame, small until the skin sizes it);
// the controller deletes it when destroyed, after the skin's script threads.
int SkinDL_CreateWindow(SkinDL* controller, PlatformWindow** window);
// The main window's procedure, installed by SkinDL_OpenWindow above the
// skin's; its context is the controller.
int MainWindow_Proc(PlatformWindow* window, const PlatformMessage* message, void* context);
// The main window opened: icon, tray, skin binding, centring, set-up, the
// timer. 1 when the skin's "Main" dialog could be bound.
int SkinDL_OpenWindow(SkinDL* controller, PlatformWindow* window);
// The handler of the "Main" dialog's commands (script threads).
void SkinDL_Command(Skin* skin, void* context, const char* command);
// Prepares the transfer (tray menu, options, save folder, command line) and
// starts the set-up thread, or the demonstration.
int SkinDL_Setup(SkinDL* controller);
// The set-up thread's work: load, shape, check, start. 1 when downloading.
int SkinDL_Start(SkinDL* controller);
int SkinDL_Resume(SkinDL* controller);
int SkinDL_Pause(SkinDL* controller);
// kB/s, or -1 for no limit; direction 1 download, 0 upload.
int SkinDL_SetRateLimit(SkinDL* controller, int download, int kilobytes);
int SkinDL_SetPeerLimit(SkinDL* controller, int count);
// Asks when the settings say so; 1 when the close was posted.
int SkinDL_ConfirmExit(SkinDL* controller);
int SkinDL_SetState(SkinDL* controller, int state);
// The change from downloading to complete, at most once; 1 for the caller
// that made it (it then starts "MainDownloadComplete").
int SkinDL_Complete(SkinDL* controller);
// Cancels and waits for the set-up thread, then stops the torrent and frees
// the transfer.
int SkinDL_Stop(SkinDL* controller);
// One tick of the 10 ms timer: the tool tip and the demonstration cycle.
int SkinDL_Tick(SkinDL* controller);
// Posts an orderly close to the main window (any thread).
int SkinDL_PostClose(SkinDL* controller);

// ---- Tray --------------------------------------------------------------------------------
int SkinDL_BuildTray(SkinDL* controller);
int SkinDL_UpdateTray(SkinDL* controller);
// The tool tip's text for the current state.
int SkinDL_GetToolTip(SkinDL* controller, char* buffer, int size);

// ---- Query -------------------------------------------------------------------------------
int SkinDL_GetState(SkinDL* controller);
int SkinDL_GetPeersRunning(SkinDL* controller, int* running);
int SkinDL_SetPeersRunning(SkinDL* controller, int running);
// The torrent's Base, when one is loaded.
Base* SkinDL_GetBase(SkinDL* controller);
Skin* SkinDL_GetSkin(SkinDL* controller);
// The controller behind a keyword's or command's context (the controller
// itself or an about box's record); null for anything else.
SkinDL* SkinDL_FromContext(void* context);

// Folder expansion of a save-path setting: "{UserDesktop}Downloads" gives the
// desktop folder, "Downloads" and a trailing "/". 0 and a logged line for an
// unknown folder name.
int SkinDL_ExpandFolder(const char* text, char* buffer, int size);
// Where resume files go: the user's cache folder, "drover/TarnCache/".
int SkinDL_ResumeFolder(char* buffer, int size);
