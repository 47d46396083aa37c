// Top-level windows with a message procedure, timers, painting, shape,
// pointer and keys, and the message loop that drives them.
//
// One thread owns the user interface: the thread that started it (or, without
// a start, the first that created a window). Every display call happens
// there. Operations called from another thread are carried to the owner and
// waited for, so they may be called from any thread as long as the owner is
// running its loop (a modal loop or Platform_PumpMessages); the owner must
// never wait for a thread that is waiting for it.
//
// Backends are chosen at run time: the X11 backend when a display opens, and
// the headless backend otherwise, where windows are off-screen pictures whose
// state tests read back and whose input tests inject. Both fill one table of
// operations, so callers never know which one runs.
//
// Coordinates are pixels: window positions from the top left of the screen,
// pointer positions from the top left of the window.
#pragma once
#include <cstdint>

struct PlatformWindow;

// ---- The user interface as a whole ------------------------------------------

enum PlatformUIChoice {
    PLATFORM_UI_AUTO = 0,     // X11 when a display opens, else headless
    PLATFORM_UI_X11 = 1,      // X11 or nothing
    PLATFORM_UI_HEADLESS = 2, // never a display
};

enum PlatformUIBackend {
    PLATFORM_UI_NONE = 0,
    PLATFORM_UI_BACKEND_X11 = 1,
    PLATFORM_UI_BACKEND_HEADLESS = 2,
};

typedef void (*PlatformUILogHook)(const char* line);

// Lines the interface reports (a display that fails, a visual it cannot
// draw on) go to the hook; without one they go to standard error.
void PlatformUI_SetLogHook(PlatformUILogHook hook);

// Picks the backend for the calling thread, which becomes the owner. `display`
// names the X display; null takes the environment's. 0 when the choice cannot
// be met (X11 only, and no display opens).
int PlatformUI_Start(PlatformUIChoice choice, const char* display);
// Deletes every window left and closes the display.
void PlatformUI_Stop(void);
PlatformUIBackend PlatformUI_Backend(void);
int PlatformUI_ScreenSize(int* width, int* height);
// Dots per inch the desktop asks programs to draw at (96 when it says nothing).
int PlatformUI_ScreenDpi(void);
// Window pixels per picture pixel that keep pictures their size on the
// screen: 2 from 144 dots per inch, else 1.
int PlatformUI_DefaultScale(void);

// Runs `routine` on the owner thread and waits for it to end (at once when
// the caller is the owner).
int PlatformUI_Call(void (*routine)(void* argument), void* argument);

// ---- Messages ---------------------------------------------------------------

enum PlatformMessageKind {
    PLATFORM_MESSAGE_PAINT = 1,
    PLATFORM_MESSAGE_CLOSE = 2, // the person (or the window manager) asks to close
    PLATFORM_MESSAGE_TIMER = 3, // `id`
    PLATFORM_MESSAGE_POINTER_MOVE = 4,
    PLATFORM_MESSAGE_POINTER_PRESS = 5,   // `button`, x, y
    PLATFORM_MESSAGE_POINTER_RELEASE = 6, // `button`, x, y
    PLATFORM_MESSAGE_KEY_DOWN = 7,        // `key`, `character`, `shift`
    PLATFORM_MESSAGE_KEY_UP = 8,
    PLATFORM_MESSAGE_FOCUS_GAINED = 9,
    PLATFORM_MESSAGE_FOCUS_LOST = 10,
    PLATFORM_MESSAGE_MINIMISED = 11,
    PLATFORM_MESSAGE_RESTORED = 12,
    PLATFORM_MESSAGE_MOVED = 13, // x, y: the new position on the screen
    PLATFORM_MESSAGE_USER = 14,  // `value1`, `value2`, as posted
    // A command chosen from a menu, or an answer of a dialog: `value1` its number.
    PLATFORM_MESSAGE_COMMAND = 15,
    // A request to minimise, restore or maximise (`value1`, PLATFORM_SYSCOMMAND_*),
    // posted by the program. The window's procedure may consume it; otherwise
    // the procedure that owns the window carries it out.
    PLATFORM_MESSAGE_SYSTEM_COMMAND = 16,
    // A pointer event on the window's tray icon: `value1` PLATFORM_TRAY_*,
    // x and y the pointer on the screen.
    PLATFORM_MESSAGE_TRAY = 17,
};

// `value1` of a close message: 0 when the person or the window manager asks;
// a program that has already confirmed the close posts PLATFORM_CLOSE_CONFIRMED.
enum { PLATFORM_CLOSE_ASKED = 0, PLATFORM_CLOSE_CONFIRMED = 1 };

enum PlatformSystemCommand {
    PLATFORM_SYSCOMMAND_MINIMISE = 1,
    PLATFORM_SYSCOMMAND_RESTORE = 2,
    PLATFORM_SYSCOMMAND_MAXIMISE = 3,
};

enum PlatformTrayEvent {
    PLATFORM_TRAY_LEFT_UP = 1,
    PLATFORM_TRAY_LEFT_DOUBLE = 2,
    PLATFORM_TRAY_RIGHT_UP = 3,
    PLATFORM_TRAY_CONTEXT_MENU = 4, // the menu key or another request for the menu
};

enum PlatformButton {
    PLATFORM_BUTTON_LEFT = 1,
    PLATFORM_BUTTON_MIDDLE = 2,
    PLATFORM_BUTTON_RIGHT = 3,
};

// Key codes: letters are 'A' to 'Z' and digits '0' to '9' whatever the shift
// state; the others below.
enum PlatformKey {
    PLATFORM_KEY_NONE = 0,
    PLATFORM_KEY_BACKSPACE = 8,
    PLATFORM_KEY_TAB = 9,
    PLATFORM_KEY_ENTER = 13,
    PLATFORM_KEY_ESCAPE = 27,
    PLATFORM_KEY_SPACE = 32,
    PLATFORM_KEY_DELETE = 127,
    PLATFORM_KEY_LEFT = 0x100,
    PLATFORM_KEY_RIGHT,
    PLATFORM_KEY_UP,
    PLATFORM_KEY_DOWN,
    PLATFORM_KEY_HOME,
    PLATFORM_KEY_END,
    PLATFORM_KEY_OTHER, // a key without a code of its own; `character` may still hold text
};

struct PlatformMessage {
    PlatformMessageKind kind;
    int x, y;
    int button;
    int key;
    uint32_t character; // the Unicode character a key down types, 0 for none
    int shift;          // either Shift key held
    int id;             // timer
    intptr_t value1, value2;
};

// Returns 1 when it consumed the message. Unconsumed close requests close
// nothing: the procedure decides (deleting the window or ending its loop).
typedef int (*PlatformWindowProcedure)(PlatformWindow* window, const PlatformMessage* message,
                                       void* context);

// ---- Create and delete ------------------------------------------------------

enum PlatformWindowType {
    PLATFORM_WINDOW_NORMAL = 0,
    PLATFORM_WINDOW_DIALOG = 1, // a message box or chooser: transient for its owner
    // A menu or a tip: no frame, placed exactly where asked, above other
    // windows and never given the focus by the window manager.
    PLATFORM_WINDOW_POPUP = 2,
};

struct PlatformWindowSpec {
    const char* title;     // UTF-8
    const char* className; // groups the program's windows for the desktop
    int x, y;              // negative: centred on the screen
    int width, height;
    PlatformWindowType type;
    int frame;             // 0: no frame from the window manager (the picture draws its own)
    PlatformWindow* owner; // dialogs stay above it; may be null
};

// The window starts hidden.
int PlatformWindow_Create(PlatformWindow** out, const PlatformWindowSpec* spec,
                          PlatformWindowProcedure procedure, void* context);
// Stops its timers, drops its posted messages and ends a modal loop it runs.
void PlatformWindow_Delete(PlatformWindow** window);

// ---- Configure --------------------------------------------------------------

// Replaces the window's procedure and context (a layer that takes a window
// over); the previous ones come back through the out-pointers (may be null),
// so the new procedure can pass messages on and restore them later.
int PlatformWindow_SetProcedure(PlatformWindow* window, PlatformWindowProcedure procedure,
                                void* context, PlatformWindowProcedure* previous,
                                void** previousContext);

int PlatformWindow_SetTitle(PlatformWindow* window, const char* title);
// 32-bit pixels 0xAARRGGBB, rows top-down; several sizes may be given.
struct PlatformWindowIcon {
    int width, height;
    const uint32_t* pixels;
};
int PlatformWindow_SetIcon(PlatformWindow* window, const PlatformWindowIcon* icons, int count);

// A 1-bit mask of the window's size: rows top-down, `stride` bytes apart,
// pixel x in bit 0x80 >> (x % 8) of byte x / 8; a set bit is inside. A null
// mask makes the window rectangular again.
struct PlatformMask {
    const uint8_t* bits;
    int width, height, stride;
};
int PlatformWindow_SetShape(PlatformWindow* window, const PlatformMask* mask);

enum PlatformCursor {
    PLATFORM_CURSOR_ARROW = 0,
    PLATFORM_CURSOR_HAND = 1,
    PLATFORM_CURSOR_TEXT = 2,
    PLATFORM_CURSOR_WAIT = 3,
};
int PlatformWindow_SetCursor(PlatformWindow* window, PlatformCursor cursor);

// ---- Operate: place and state -------------------------------------------------

int PlatformWindow_Show(PlatformWindow* window);
int PlatformWindow_Hide(PlatformWindow* window);
int PlatformWindow_Minimise(PlatformWindow* window);
int PlatformWindow_Restore(PlatformWindow* window);
int PlatformWindow_Move(PlatformWindow* window, int x, int y);
int PlatformWindow_Resize(PlatformWindow* window, int width, int height);
int PlatformWindow_Raise(PlatformWindow* window);
// Raises the window and gives it the keyboard focus.
int PlatformWindow_Activate(PlatformWindow* window);
// Starts moving the window with the pointer, from a left-button press: the
// window follows the pointer until the button is released.
int PlatformWindow_BeginMove(PlatformWindow* window);

// ---- Operate: painting --------------------------------------------------------

// A 24-bit picture: pixels blue, green, red; rows bottom-up (the first row in
// memory is the bottom of the picture), `stride` bytes apart.
struct PlatformPixels {
    const uint8_t* bits;
    int width, height, stride;
};
// Puts the rectangle (x, y, width, height, from the top left) of the picture
// at the same place in the window. The picture is the whole window's.
int PlatformWindow_Paint(PlatformWindow* window, const PlatformPixels* picture, int x, int y,
                         int width, int height);
// Asks for a paint message; several requests give one.
int PlatformWindow_Invalidate(PlatformWindow* window);
// Delivers the pending paint message now.
int PlatformWindow_Update(PlatformWindow* window);

// ---- Operate: timers, posting and loops ---------------------------------------

// Starts or restarts the timer `id` (any positive number) every `periodMs`.
int PlatformWindow_SetTimer(PlatformWindow* window, int id, int periodMs);
int PlatformWindow_KillTimer(PlatformWindow* window, int id);
// Any thread: queues the message for the window's procedure and wakes the
// loop. Posts to one window arrive in order.
int PlatformWindow_Post(PlatformWindow* window, const PlatformMessage* message);
// Any thread: a user message with two values.
int PlatformWindow_PostUser(PlatformWindow* window, intptr_t value1, intptr_t value2);
// Any thread: delivers the message to the procedure on the owner thread and
// waits; the procedure's result comes back in *consumed (may be null).
int PlatformWindow_Send(PlatformWindow* window, const PlatformMessage* message, int* consumed);

// Shows the window and runs the loop until PlatformWindow_EndModal for it (or
// its deletion, which gives 0). While it runs, pointer and key input to other
// windows is dropped, except to pop-up menus. Loops nest.
int PlatformWindow_RunModal(PlatformWindow* window, intptr_t* result);
int PlatformWindow_EndModal(PlatformWindow* window, intptr_t result);

// ---- Query --------------------------------------------------------------------

int PlatformWindow_GetRect(PlatformWindow* window, int* x, int* y, int* width, int* height);
int PlatformWindow_IsVisible(PlatformWindow* window);
int PlatformWindow_IsMinimised(PlatformWindow* window);
int PlatformWindow_HasFocus(PlatformWindow* window);
// The pointer's position in window pixels (it may lie outside the window).
int PlatformWindow_PointerPosition(PlatformWindow* window, int* x, int* y);
// Pointer input keeps coming to the window while the capture lasts, also
// from outside it; a pop-up window takes the keyboard as well.
int PlatformWindow_CapturePointer(PlatformWindow* window, int on);
void* PlatformWindow_GetContext(PlatformWindow* window);
// The display's own name for the window (the X window id); 0 headless.
uintptr_t PlatformWindow_NativeHandle(PlatformWindow* window);

// ---- Headless (tests and drivers) -------------------------------------------

// Delivers input as if the person gave it; like a post, it arrives through
// the loop. Pointer coordinates are in window pixels.
int PlatformHeadless_Inject(PlatformWindow* window, const PlatformMessage* message);
// The last painted picture of the window, bottom-up 24-bit rows like
// PlatformPixels, `stride` = ((3 * width + 3) & ~3). 0 when the window is not
// headless or the buffer is smaller than stride * height.
int PlatformHeadless_GetPixels(PlatformWindow* window, uint8_t* buffer, int size, int* width,
                               int* height);
// 1 when the point lies inside the window's shape (every point of a
// rectangular window; no point outside the window).
int PlatformHeadless_Inside(PlatformWindow* window, int x, int y);
int PlatformHeadless_HasShape(PlatformWindow* window);
// The title as last set, and the number and first size of the icons.
int PlatformHeadless_GetTitle(PlatformWindow* window, char* buffer, int size);
int PlatformHeadless_GetIcon(PlatformWindow* window, int* count, int* width, int* height);
// Whether a move begun by PlatformWindow_BeginMove still follows the pointer.
int PlatformHeadless_IsMoving(PlatformWindow* window);
// How many times a picture was put on the window (any backend).
int PlatformHeadless_PaintCount(PlatformWindow* window);
// The dots per inch the headless screen reports; 0 returns to 96.
void PlatformHeadless_SetScreenDpi(int dpi);
