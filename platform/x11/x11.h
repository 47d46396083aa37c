// Inside the X11 backend: the one display connection, its atoms and
// extensions, and the per-window record. Everything here runs on the owner
// thread, so Xlib needs no locking of its own.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <vector>

#include "platform/ui_backend.h"

struct X11Atoms {
    Atom wmProtocols, wmDeleteWindow, wmState;
    Atom netSupported, netWmName, utf8String, netWmIcon, netWmWindowType;
    Atom netWmWindowTypeNormal, netWmWindowTypeDialog, netWmMoveResize, netActiveWindow;
    Atom netWmState, netWmStateModal, motifWmHints;
};

struct X11Display {
    Display* display;
    int screen;
    Window root;
    Visual* visual;
    int depth;
    // Where each colour's 8 bits go in a pixel of the visual.
    int redShift, greenShift, blueShift;
    int bytesPerPixel; // 3 or 4
    bool shape;        // the shape extension is there
    bool shm;          // shared-memory images may be tried
    int shmOpcode;
    bool wmMoveResize; // the window manager moves windows on request
    bool wmActivate;   // the window manager activates windows on request
    X11Atoms atoms;
    bool lost; // the connection broke; nothing more goes to the server
    // Errors are counted while a request that may fail is checked.
    bool trapping;
    int trapped;
};

extern X11Display X11;

struct X11Window {
    Window window;
    GC gc;
    // The picture in the visual's format, kept at the window's size.
    XImage* image;
    std::vector<char> pixels; // backs `image` when shared memory is not used
    XShmSegmentInfo shmInfo;
    bool shmAttached;
    // Moving without the window manager: the window follows the pointer.
    bool dragging;
    int grabX, grabY;
    Cursor cursor;
};

inline X11Window* X11_Native(PlatformWindow* window) {
    return (X11Window*)window->native;
}

// display.cpp
int X11_Open(const char* name);
void X11_Close(void);
PlatformWindow* X11_Find(Window window);
void X11_Register(Window window, PlatformWindow* platformWindow);
void X11_Forget(Window window);
// Starts counting X errors; X11_EndTrap syncs and returns how many came.
void X11_BeginTrap(void);
int X11_EndTrap(void);

// window.cpp
extern const PlatformUIOps X11Ops;
void X11_HandleEvent(XEvent* event);
void X11_ReleaseImage(PlatformWindow* window);

// tray.cpp: icons docked with the screen's tray host
int X11_TrayHostPresent(void);
int X11_TrayAdd(PlatformTrayIcon* icon);
int X11_TraySetTip(PlatformTrayIcon* icon);
void X11_TrayRemove(PlatformTrayIcon* icon);
void X11_TrayAbandon(PlatformTrayIcon* icon);
uintptr_t X11_TrayNativeHandle(PlatformTrayIcon* icon);
// Handles an event of an icon's window; false when it is none of them.
bool X11_TrayHandleEvent(XEvent* event);

// dialogs (message boxes and choosers drawn or run by the backend)
PlatformBoxAnswer X11_MessageBox(PlatformWindow* owner, const PlatformBoxRequest* request);
PlatformChoice X11_ChooseSaveFile(PlatformWindow* owner, const PlatformSaveRequest* request,
                                  char* path, int size);
// The desktop chooser in use: "zenity", "kdialog", or "" for the built-in prompt.
const char* X11_ChooserProgram(void);
PlatformChoice X11_ChooseFolder(PlatformWindow* owner, const char* title, const char* root,
                                const char* initial, char* path, int size);
