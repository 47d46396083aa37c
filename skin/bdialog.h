// A skin-drawn dialog: every pixel of its window comes from images. The
// dialog keeps one background image (and mask) per mode, its controls in
// creation order, and a back buffer of its size into which each paint
// composes the Normal image, then every control, then the grey veil of an
// unfocused window. It routes the window's input to its buttons, moves the
// button focus with Tab, and tells which points drag the window.
//
// Binding a platform window hands the dialog that window's messages: the
// dialog's procedure handles paint, the refresh timer, focus and input, and
// passes the rest (and the close request, after unbinding) to the procedure
// it replaced. Unbound, the same work is reachable through the calls below,
// so the dialog can be driven and painted without any window.
//
// At scale 2 the images arrive at twice the skin's size; controls keep their
// positions in skin pixels and the dialog's coordinates (pointer, back
// buffer, drag areas) are window pixels.
//
// The dialog lock is held while painting, dispatching input and replacing
// images, so a paint never sees a half-copied image. It is not re-entrant:
// the pre-paint, click and capture handlers run under it and must not call
// the dialog's own operations that take it (a click starts a script thread).
#pragma once
#include "platform/window.h"
#include "skin/bobject.h"

struct Mutex;
struct BDialog;

enum {
    BDIALOG_NAME_SIZE = 80,       // up to 79 characters
    BDIALOG_MAX_CONTROLS = 1024,  // a bound on what a skin may ask for
    BDIALOG_REFRESH_MS = 50,      // repaint period at creation
    BDIALOG_PAINT_WAIT_MS = 1000, // a paint that cannot take the lock sooner is skipped
    BDIALOG_TIMER_ID = 664,       // the refresh timer of a bound window
};

// Background image modes.
enum {
    BDIALOG_MODE_UNNAMED = 0,
    BDIALOG_MODE_NORMAL = 1, // the picture and, through its mask, the window's shape
    BDIALOG_MODE_MOVE = 2,   // bright pixels mark where the window drags
    BDIALOG_MODE_PULSE = 3,
    BDIALOG_MODES = 4,
};

// Control types.
enum {
    BCONTROL_STATIC = 1,
    BCONTROL_BUTTON = 2,
    BCONTROL_PROGRESS = 3,
    BCONTROL_ANIM = 4,
};

// Input in the product's terms. Keys are their character codes.
enum {
    BKEY_TAB = 9,
    BKEY_SPACE = 32,
};
enum {
    BINPUT_KEY_DOWN = 1,
    BINPUT_KEY_UP = 2,
    BINPUT_POINTER_MOVE = 3,
    BINPUT_POINTER_PRESS = 4, // the left button
    BINPUT_POINTER_RELEASE = 5,
};
struct BInput {
    int Kind;  // BINPUT_*
    int X, Y;  // window pixels from the top left, for the pointer
    int Key;   // BKEY_* or another character code
    int Shift; // either Shift key held
};

// Called at the start of every paint, so the skin can refresh texts and values.
typedef void (*BDialogPrepaint)(BDialog* dialog, void* context);
// Takes (capture 1) or lets go of (0) the pointer for the dialog's window.
typedef void (*BDialogCapture)(BDialog* dialog, int capture, void* context);

struct BDialogControl {
    char Id[BDIALOG_NAME_SIZE];
    int Number;
    int Type;     // BCONTROL_*
    void* Object; // the BStatic, BButton, BProgress or BAnim
};

struct BDialog {
    const char* ClassHandle;
    Mutex* Lock;
    char Name[BDIALOG_NAME_SIZE];
    int RefreshMs;
    int Disabled;
    int MoveAll; // the whole window drags
    int Scale;   // 1 or 2 window pixels per skin pixel

    BDialogControl* Controls; // in creation order
    int ControlCount, ControlCapacity;

    BDialogPrepaint Prepaint;
    void* PrepaintContext;
    BDialogCapture Capture;
    void* CaptureContext;

    PlatformWindow* Window; // bound, or null
    PlatformWindowProcedure PreviousProcedure;
    void* PreviousContext;

    BObject* Images[BDIALOG_MODES]; // an image and a mask each
    Bitmap* BackBuffer;
    int Width, Height, Stride; // window pixels, fixed by the first image

    // The grey veil of an unfocused window fades over FocusRate seconds to at
    // most FocusPercent of the way to grey.
    double FocusRate, FocusPercent;
    int WindowHasFocus; // told by the window layer
    int Focused;        // as of the last paint
    double FocusChangeTime;

    // Idle refreshes cost nothing: setters bump Changes, and a refresh
    // composes only when it moved since the last compose or when something
    // shown was still in motion then (a switch, pulse, fade or animation).
    uint32_t Changes; // atomic: script threads touch it without the lock
    uint32_t ComposedChanges;
    int Composed; // the back buffer holds a picture
    int Moving;   // as of the last compose
};

// Create and delete
int BDialog_Create(BDialog** dialog);
// Deletes every control, the images and the back buffer.
void BDialog_Delete(BDialog** dialog);

// Configure
int BDialog_SetName(BDialog* dialog, const char* name);
int BDialog_SetRefresh(BDialog* dialog, int milliseconds);
int BDialog_SetFocusRate(BDialog* dialog, double seconds);
int BDialog_SetFocusPercent(BDialog* dialog, double percent);
int BDialog_SetMoveAll(BDialog* dialog, int moveAll);
int BDialog_SetDisabled(BDialog* dialog, int disabled);
int BDialog_SetPrepaint(BDialog* dialog, BDialogPrepaint handler, void* context);
// 1 or 2; other values are logged and refused.
int BDialog_SetScale(BDialog* dialog, int scale);
int BDialog_SetCaptureHandler(BDialog* dialog, BDialogCapture handler, void* context);
// Whether the window has the keyboard focus; an unfocused dialog greys out
// and ignores input.
int BDialog_SetWindowFocus(BDialog* dialog, int hasFocus);
// Creates a control of that type with the ID as its name and appends it;
// `object` (may be null) receives it. An unknown type is logged, 0.
int BDialog_AddControl(BDialog* dialog, int number, int type, const char* id, void** object);
// Copies a background image (alpha 0) or mask (alpha 1) for a mode, or clears
// it when `bitmap` is null. The first bitmap fixes the dialog's size and the
// back buffer's; unknown modes and bitmaps of another size are logged and
// refused (0).
int BDialog_SetImage(BDialog* dialog, int mode, int alpha, const Bitmap* bitmap);

// Operate
// Something the dialog shows has changed (any thread): the next refresh
// composes again. Setters of the dialog and its controls call it.
void BDialog_Touch(BDialog* dialog);
// Takes the window over (null unbinds): installs the dialog's procedure and
// starts the refresh timer. Binding the window already bound does nothing;
// another binding is undone first. 1 on success. A close request unbinds;
// otherwise unbind (or delete the dialog) before deleting the window.
int BDialog_Bind(BDialog* dialog, PlatformWindow* window);
// Stops the timer and gives the window its previous procedure back.
void BDialog_Unbind(BDialog* dialog);
// Shapes the bound window to the Normal mask's pixels that are not pure
// black and sizes it to the dialog; without a mask the window stays
// rectangular. 0 when unbound or without a size.
int BDialog_Shape(BDialog* dialog);
// Composes the back buffer (whether or not anything changed); 0 when there is
// nothing to paint on or the lock cannot be taken in time.
int BDialog_Paint(BDialog* dialog);
// The refresh tick: composes and puts the picture on the bound window only
// when something changed or moves. 1 when it painted.
int BDialog_Refresh(BDialog* dialog);
// Routes window input to the buttons; Tab moves the button focus. Ignored
// while the window is unfocused or the dialog disabled.
int BDialog_Input(BDialog* dialog, const BInput* input);
// Moves the focus to the next eligible button (the previous with `backwards`).
int BDialog_MoveFocus(BDialog* dialog, int backwards);
// For buttons: takes or lets go of the pointer through the capture handler,
// or through the bound window when there is no handler.
void BDialog_CapturePointer(BDialog* dialog, int capture);

// Query
PlatformWindow* BDialog_GetWindow(const BDialog* dialog);
// Whether dragging at (x, y) moves the window: inside it, on no button, and
// either MoveAll or the Move image is bright there.
int BDialog_IsDragArea(BDialog* dialog, int x, int y);
int BDialog_GetControl(BDialog* dialog, int number, int* type, void** object);
const char* BDialog_GetName(const BDialog* dialog);
int BDialog_GetScale(const BDialog* dialog);
int BDialog_GetRefresh(const BDialog* dialog);
Bitmap* BDialog_GetBackBuffer(BDialog* dialog);
