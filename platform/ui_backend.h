// Inside the user-interface family: what a backend fills in and what the
// backend-neutral part offers it. Only platform/ sources include this.
//
// The neutral part keeps every window's record, timers, posted messages,
// pending paints and modal loops; a backend creates the native window, puts
// pixels and shapes on it, and turns the display's events into messages
// through PlatformUI_Deliver. All of it runs on the owner thread.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/chooser.h"
#include "platform/dialog.h"
#include "platform/tray.h"
#include "platform/window.h"

struct PlatformWindow {
    const char* tag;
    PlatformWindowProcedure procedure;
    void* context;
    void* native; // the backend's own record
    PlatformWindowType type;
    PlatformWindow* owner;
    // Known state, kept current by the neutral part from the messages
    // delivered and by the backend from the display.
    int x, y, width, height;
    int visible, minimised, focused;
    int paintPending;
    int paints; // pictures put, for tests that check an idle window stays quiet
};

enum PlatformShowHow {
    PLATFORM_SHOW_HIDE = 0,
    PLATFORM_SHOW_NORMAL = 1,
    PLATFORM_SHOW_MINIMISED = 2,
    PLATFORM_SHOW_RESTORE = 3,
};

// A tray icon as the neutral part keeps it; `native` is the backend's record.
struct PlatformTrayIcon {
    const char* tag;
    PlatformWindow* owner;           // null once the owner window was deleted
    const struct PlatformUIOps* ops; // the backend that made `native`
    void* native;
    char tip[PLATFORM_TRAY_TIP_SIZE];
    int width, height;
    std::vector<uint32_t> pixels; // 0xAARRGGBB, rows top-down
};

struct PlatformBoxRequest {
    const char* text;
    const char* caption;
    PlatformBoxStyle style;
    PlatformBoxButtons buttons;
    PlatformBoxAnswer defaultAnswer;
};

struct PlatformUIOps {
    PlatformUIBackend backend;
    int (*create)(PlatformWindow* window, const PlatformWindowSpec* spec);
    void (*destroy)(PlatformWindow* window);
    // Drops the window's native record without a word to the display (it is gone).
    void (*abandon)(PlatformWindow* window);
    int (*setTitle)(PlatformWindow* window, const char* title);
    int (*setIcon)(PlatformWindow* window, const PlatformWindowIcon* icons, int count);
    int (*setShape)(PlatformWindow* window, const PlatformMask* mask);
    int (*setCursor)(PlatformWindow* window, PlatformCursor cursor);
    int (*show)(PlatformWindow* window, PlatformShowHow how);
    int (*move)(PlatformWindow* window, int x, int y);
    int (*resize)(PlatformWindow* window, int width, int height);
    int (*raise)(PlatformWindow* window, int activate);
    int (*beginMove)(PlatformWindow* window);
    int (*paint)(PlatformWindow* window, const PlatformPixels* picture, int x, int y, int width,
                 int height);
    int (*pointerPosition)(PlatformWindow* window, int* x, int* y);
    int (*capturePointer)(PlatformWindow* window, int on);
    int (*screenSize)(int* width, int* height);
    // Dots per inch the desktop asks for; 0 when it says nothing.
    int (*screenDpi)(void);
    uintptr_t (*nativeHandle)(PlatformWindow* window);
    // Delivers the events the display has sent; returns how many.
    int (*pump)(void);
    // Sleeps until the display has news, the wake descriptor is readable or
    // the time-out passes (negative: no time-out).
    void (*wait)(int wakeDescriptor, int timeoutMs);
    PlatformBoxAnswer (*messageBox)(PlatformWindow* owner, const PlatformBoxRequest* request);
    PlatformChoice (*chooseSaveFile)(PlatformWindow* owner, const PlatformSaveRequest* request,
                                     char* path, int size);
    PlatformChoice (*chooseFolder)(PlatformWindow* owner, const char* title, const char* root,
                                   const char* initial, char* path, int size);
    void (*stop)(void);
    // Tray icons: whether a host serves the screen; docking the icon (0
    // without a host); its tip changed; taking it out; and dropping its
    // record without a word to the display (the display is gone).
    int (*trayHostPresent)(void);
    int (*trayAdd)(PlatformTrayIcon* icon);
    int (*traySetTip)(PlatformTrayIcon* icon);
    void (*trayRemove)(PlatformTrayIcon* icon);
    void (*trayAbandon)(PlatformTrayIcon* icon);
    uintptr_t (*trayNativeHandle)(PlatformTrayIcon* icon);
};

extern const PlatformUIOps PlatformHeadlessOps;

// Makes the table the one in use and the calling thread the owner.
int PlatformUI_Install(const PlatformUIOps* ops);
// The table in use; null before any start or window.
const PlatformUIOps* PlatformUI_Ops(void);
int PlatformUI_IsOwner(void);
// Hands a message to the window's procedure, after updating the known state;
// drops pointer and key input to windows other than the innermost modal one.
int PlatformUI_Deliver(PlatformWindow* window, const PlatformMessage* message);
// The display went away: every window carries on as a headless one, so the
// program (and its download) goes on. Owner thread, from the backend.
void PlatformUI_LoseDisplay(void);
// Tray icons of a window being deleted lose their native icon; their
// handles stay valid until removed. Owner thread.
void PlatformTray_ForgetOwner(PlatformWindow* window);
// The display went away: live icons carry on in the headless backend.
void PlatformTray_LoseDisplay(void);
// Whether the pointer is still a live window of this interface.
int PlatformUI_IsWindow(const PlatformWindow* window);
// Runs the routine on the owner thread without waiting (any thread).
int PlatformUI_PostTask(void (*routine)(void* argument), void* argument);
void PlatformUI_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The headless answers, also used when the display is gone.
PlatformBoxAnswer PlatformHeadless_MessageBox(PlatformWindow* owner,
                                              const PlatformBoxRequest* request);
PlatformChoice PlatformHeadless_ChooseSaveFile(PlatformWindow* owner,
                                               const PlatformSaveRequest* request, char* path,
                                               int size);
PlatformChoice PlatformHeadless_ChooseFolder(PlatformWindow* owner, const char* title,
                                             const char* root, const char* initial, char* path,
                                             int size);
int PlatformHeadless_TrayHostPresent(void);
int PlatformHeadless_TrayAdd(PlatformTrayIcon* icon);
int PlatformHeadless_TraySetTip(PlatformTrayIcon* icon);
void PlatformHeadless_TrayRemove(PlatformTrayIcon* icon);
uintptr_t PlatformHeadless_TrayNativeHandle(PlatformTrayIcon* icon);
