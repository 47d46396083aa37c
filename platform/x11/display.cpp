// The X11 backend's connection: opening the display, checking that its
// visual is one the backend can draw on, the extensions it uses, errors, and
// the choice between this backend and the headless one at start-up.
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <map>

#include "platform/x11/x11.h"

// Opens the X connection and checks that its default visual is true colour, with 8-bit red, green
// and blue each in a whole byte. It also records the extensions and atoms the backend uses, and
// chooses between this backend and the headless one. The global X11 record is filled by X11_Open
// and wiped by X11_Close, and the window map lets X window ids be looked up to find their platform
// windows. Protocol errors arrive asynchronously and are logged, or only counted between
// X11_BeginTrap and X11_EndTrap. A lost connection just sets a flag.
X11Display X11 = {};

namespace {
// Maps X window ids to the platform windows they back. X11_Register fills it, X11_Forget removes
// an entry, and X11_Close empties it.
std::map<Window, PlatformWindow*> windows;
} // namespace

// Returns null for a window that was never registered or has been forgotten.
PlatformWindow* X11_Find(Window window) {
    auto found = windows.find(window);
    return found == windows.end() ? nullptr : found->second;
}

void X11_Register(Window window, PlatformWindow* platformWindow) {
    // Registering the same id again replaces the earlier window.
    windows[window] = platformWindow;
}

void X11_Forget(Window window) {
    windows.erase(window);
}

// Errors come back long after the request; they are logged and the program
// goes on, since a window that vanished or a refused request is no reason to
// end it.
static int onError(Display* display, XErrorEvent* error) {
    // Inside a trap, errors are counted rather than logged.
    if (X11.trapping) {
        X11.trapped++;
        return 0;
    }
    char text[256];
    XGetErrorText(display, error->error_code, text, sizeof text);
    PlatformUI_Log("X error: %s (request %d.%d)\n", text, error->request_code, error->minor_code);
    return 0;
}

// A broken connection ends the process unless the exit handler returns; it
// does, and the loop hands the windows over to the headless backend.
static int onConnectionError(Display*) {
    return 0;
}

static void onConnectionLost(Display*, void*) {
    // Only sets the flag; whatever checks X11.lost decides what happens next.
    X11.lost = true;
}

void X11_BeginTrap(void) {
    // Syncs first, so errors from requests made before the trap arrive now and are logged rather
    // than counted.
    XSync(X11.display, False);
    X11.trapping = true;
    X11.trapped = 0;
}

int X11_EndTrap(void) {
    // Syncs so that every error from the trapped requests has arrived before the count is read,
    // then returns the number of errors.
    XSync(X11.display, False);
    X11.trapping = false;
    return X11.trapped;
}

// Returns the bit position of a mask that is exactly one whole byte: 0xFF0000 gives 16 and 0xFF
// gives 0, while a 10-bit mask such as 0x3FF0 gives -1.
static int shiftOf(unsigned long mask) {
    for (int shift = 0; shift < 32; shift += 8)
        if (mask == (0xFFul << shift)) return shift;
    return -1;
}

// The backend converts 8-bit colours into 24- or 32-bit true-colour pixels.
static int checkVisual(void) {
    XVisualInfo wanted = {};
    wanted.visualid = XVisualIDFromVisual(X11.visual);
    int count = 0;
    // Looks up the default visual's description by its id to read its class and channel masks.
    XVisualInfo* info = XGetVisualInfo(X11.display, VisualIDMask, &wanted, &count);
    if (!info) return 0;
    bool trueColour = info->c_class == TrueColor;
    X11.redShift = shiftOf(info->red_mask);
    X11.greenShift = shiftOf(info->green_mask);
    X11.blueShift = shiftOf(info->blue_mask);
    XFree(info);
    int bitsPerPixel = 0, formats = 0;
    XPixmapFormatValues* format = XListPixmapFormats(X11.display, &formats);
    for (int i = 0; format && i < formats; i++)
        if (format[i].depth == X11.depth) bitsPerPixel = format[i].bits_per_pixel;
    if (format) XFree(format);
    // Set before the check; when the check fails, X11_Open wipes the whole record anyway.
    X11.bytesPerPixel = bitsPerPixel / 8;
    if (!trueColour || (X11.depth != 24 && X11.depth != 32) || X11.redShift < 0 ||
        X11.greenShift < 0 || X11.blueShift < 0 || (bitsPerPixel != 24 && bitsPerPixel != 32)) {
        PlatformUI_Log("Display visual not supported (depth %d, %d bits per pixel): only 24-bit "
                       "true colour is drawn\n",
                       X11.depth, bitsPerPixel);
        return 0;
    }
    return 1;
}

static void internAtoms(void) {
    X11Atoms& a = X11.atoms;
    struct {
        Atom* atom;
        const char* name;
    } names[] = {
        {&a.wmProtocols, "WM_PROTOCOLS"},
        {&a.wmDeleteWindow, "WM_DELETE_WINDOW"},
        {&a.wmState, "WM_STATE"},
        {&a.netSupported, "_NET_SUPPORTED"},
        {&a.netWmName, "_NET_WM_NAME"},
        {&a.utf8String, "UTF8_STRING"},
        {&a.netWmIcon, "_NET_WM_ICON"},
        {&a.netWmWindowType, "_NET_WM_WINDOW_TYPE"},
        {&a.netWmWindowTypeNormal, "_NET_WM_WINDOW_TYPE_NORMAL"},
        {&a.netWmWindowTypeDialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
        {&a.netWmMoveResize, "_NET_WM_MOVERESIZE"},
        {&a.netActiveWindow, "_NET_ACTIVE_WINDOW"},
        {&a.netWmState, "_NET_WM_STATE"},
        {&a.netWmStateModal, "_NET_WM_STATE_MODAL"},
        {&a.motifWmHints, "_MOTIF_WM_HINTS"},
    };
    // Passing False creates any atom the server does not know yet, so every entry gets a valid
    // atom.
    for (auto& entry : names)
        *entry.atom = XInternAtom(X11.display, entry.name, False);
}

int X11_Open(const char* name) {
    Display* display = XOpenDisplay(name);
    if (!display) return 0;
    // Wipes any state from an earlier connection before filling the record.
    X11 = {};
    X11.display = display;
    X11.screen = DefaultScreen(display);
    X11.root = RootWindow(display, X11.screen);
    X11.visual = DefaultVisual(display, X11.screen);
    X11.depth = DefaultDepth(display, X11.screen);
    // The two error handlers apply to the whole process, while the exit handler belongs to this
    // display only.
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onConnectionError);
    XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
    if (!checkVisual()) {
        XCloseDisplay(display);
        // Leaves no half-filled record behind when the visual is refused.
        X11 = {};
        return 0;
    }
    internAtoms();
    int event, error;
    X11.shape = XShapeQueryExtension(display, &event, &error);
    if (!X11.shape)
        PlatformUI_Log("The display has no shape extension: windows stay rectangular\n");
    int major, minor;
    Bool pixmaps;
    // Shared memory counts only when the server answers the version query and also reports the
    // extension's major opcode, which is kept in shmOpcode.
    X11.shm = XShmQueryVersion(display, &major, &minor, &pixmaps) &&
              XQueryExtension(display, "MIT-SHM", &X11.shmOpcode, &event, &error);
    // Missing shape or shared-memory support does not make the open fail.
    return 1;
}

void X11_Close(void) {
    if (!X11.display) return;
    XCloseDisplay(X11.display);
    // The registered windows are forgotten along with the connection.
    windows.clear();
    X11 = {};
}

int PlatformUI_Start(PlatformUIChoice choice, const char* display) {
    // Any running backend is stopped first, so Start can be called again to switch backends.
    if (PlatformUI_Ops()) PlatformUI_Stop();
    if (choice != PLATFORM_UI_HEADLESS) {
        if (X11_Open(display)) return PlatformUI_Install(&X11Ops);
        // Only an explicit request for this backend can fail here; the automatic choice falls back
        // to headless.
        if (choice == PLATFORM_UI_X11) {
            PlatformUI_Log("Unable to open display %s\n",
                           display ? display : XDisplayName(nullptr));
            return 0;
        }
        PlatformUI_Log("No display: user interface runs headless\n");
    }
    return PlatformUI_Install(&PlatformHeadlessOps);
}
