// What the four skin controls (button, static text, progress bar, animation)
// have in common: a name, a number in their dialog, the dialog itself, a
// position, visible and disabled flags, and the size that their first image
// fixes. Each control record embeds one BControl after its tag.
//
// Positions are skin pixels; a dialog at scale 2 shows a control at twice its
// position, and its images arrive already at the window's size. Images and
// masks of another size than the control's first one are skin errors: they
// are logged and refused, so every picture a control mixes has one size.
#pragma once
#include "skin/bobject.h"

struct BDialog;

enum {
    BCONTROL_NAME_SIZE = 80, // up to 79 characters
    BCONTROL_VISIBLE_UNSET = -1,
};

struct BControl {
    char Name[BCONTROL_NAME_SIZE];
    int Number;
    BDialog* Dialog;
    int X, Y;    // skin pixels
    int Visible; // 1, 0 or BCONTROL_VISIBLE_UNSET (drawn, takes no presses)
    int Disabled;
    int Width, Height, Stride; // window pixels, fixed by the first image; 0 before
};

// Configure
void BControl_Init(BControl* control);
void BControl_SetName(BControl* control, const char* name);
// Copies an image (alpha 0) or a mask (alpha 1, greyed) into the object, or
// clears it when `bitmap` is null. The first bitmap fixes the control's size;
// one of another size logs "Size mismatch on <kind> mode [<mode> (Alpha|Normal)]"
// and is refused (0).
int BControl_LoadImage(BControl* control, BObject* object, int alpha, const Bitmap* bitmap,
                       const char* kind, const char* modeName);

// Tells the dialog that what the control shows has changed, so its next
// refresh composes again.
void BControl_Touch(BControl* control);

// Query
// The dialog's scale, 1 without a dialog.
int BControl_Scale(const BControl* control);
// The control's top left in window pixels.
int BControl_WindowX(const BControl* control);
int BControl_WindowY(const BControl* control);
int BControl_IsHidden(const BControl* control);
