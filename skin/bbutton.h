// A skin button: a push button or a check box drawn from up to ten state
// images. The state shown is picked on each paint from the flags (disabled,
// pressed, hovered, checked) and the images that exist; moving to a new
// state mixes from the picture shown before into the new one over the switch
// rate, with the switch transition and blend. A button at rest in its Normal
// state can pulse toward its Pulse image, and a focused one shows its Focus
// image laid over it, faded in and out over the switch rate.
//
// Input comes from the dialog: the space bar for the focused button, pointer
// moves, presses and releases anywhere. A press captures the pointer; the
// release clicks only when it is still on the button. A click toggles a check
// box, then calls the click handler.
#pragma once
#include "skin/bcontrol.h"
#include "skin/bdialog.h"

enum {
    BBUTTON_NORMAL = 1,
    BBUTTON_CHECKBOX = 2,
};

// Image modes, which are also the states shown.
enum {
    BBUTTON_MODE_UNNAMED = 0,
    BBUTTON_MODE_NORMAL = 1,
    BBUTTON_MODE_CHECKED = 2,
    BBUTTON_MODE_CLICKED = 3,
    BBUTTON_MODE_DISABLED = 4,
    BBUTTON_MODE_HOVER = 5,
    BBUTTON_MODE_HOVER_CHECKED = 6,
    BBUTTON_MODE_FOCUS = 7, // laid over the state
    BBUTTON_MODE_PULSE = 8,
    BBUTTON_MODE_HIT = 9, // its mask says which pixels are on the button
    BBUTTON_MODES = 10,
};

struct BButton;
typedef void (*BButtonClick)(BDialog* dialog, int number, void* context);

struct BButton {
    const char* ClassHandle;
    BControl Control;
    int Kind; // BBUTTON_NORMAL or BBUTTON_CHECKBOX
    BObject* Images[BBUTTON_MODES];
    int Pressed, Hover, Focused, Checked;

    BObject* Previous; // the picture when the last switch began
    BObject* Current;  // the picture drawn
    int Drawn;         // a first paint has picked the remembered state
    int Remembered;    // the state when the last switch began
    double SwitchStart, PulseStart;
    int OverlayOn; // the focus overlay, as of the last paint
    double OverlayChange;

    double SwitchRate; // seconds; 0 switches at once
    int SwitchTransition, SwitchBlend;
    int Reverse;      // the mix runs from the previous picture as its first source
    double PulseRate; // seconds a pulse; 0 none
    int PulseBlend;

    int Moving; // a switch, pulse or focus fade was under way at the last draw

    BButtonClick OnClick;
    void* OnClickContext;
};

// Create and delete
int BButton_Create(BButton** button);
void BButton_Delete(BButton** button);

// Configure
int BButton_SetName(BButton* button, const char* name);
int BButton_SetDialog(BButton* button, BDialog* dialog);
int BButton_SetNumber(BButton* button, int number);
int BButton_SetPosition(BButton* button, int x, int y);
int BButton_SetVisible(BButton* button, int visible);
int BButton_SetDisabled(BButton* button, int disabled);
int BButton_SetKind(BButton* button, int kind);
int BButton_SetChecked(BButton* button, int checked);
int BButton_SetFocused(BButton* button, int focused);
int BButton_SetPulseRate(BButton* button, double seconds);
int BButton_SetPulseBlend(BButton* button, int blend);
int BButton_SetSwitchRate(BButton* button, double seconds);
int BButton_SetSwitchBlend(BButton* button, int blend);
int BButton_SetReverse(BButton* button, int reverse);
int BButton_SetTransition(BButton* button, int transition);
// Image (alpha 0) or mask (alpha 1) of a mode; null clears it. Unknown modes
// and pictures of another size than the button's are logged and refused.
int BButton_SetImage(BButton* button, int mode, int alpha, const Bitmap* bitmap);
int BButton_SetClickHandler(BButton* button, BButtonClick handler, void* context);

// Operate
// Composes the button's picture for now and draws it onto the target.
int BButton_Draw(BButton* button, Bitmap* target);
int BButton_Input(BButton* button, const BInput* input);

// Query
int BButton_GetPosition(const BButton* button, int* x, int* y);
// Whether (x, y), in window pixels, is on the button.
int BButton_HitTest(const BButton* button, int x, int y);
int BButton_GetChecked(const BButton* button);
int BButton_GetFocused(const BButton* button);
int BButton_GetVisible(const BButton* button); // 1, 0 or BCONTROL_VISIBLE_UNSET
int BButton_GetDisabled(const BButton* button);
BDialog* BButton_GetDialog(const BButton* button);
int BButton_GetNumber(const BButton* button);
