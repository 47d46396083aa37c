/*
 * Helpers each skin control uses on its embedded BControl: naming, loading images and masks under
 * the one-size rule, telling the dialog to compose again, and turning skin positions into window
 * positions.
 */
#include "skin/bcontrol.h"

#include "skin/bdialog.h"

void BControl_Init(BControl* control) {
    CHECK_POINTER(control);
    control->Visible = BCONTROL_VISIBLE_UNSET;
}

void BControl_SetName(BControl* control, const char* name) {
    CHECK_POINTER(control);
    CHECK_POINTER(name);
    String_Copy(control->Name, name, sizeof(control->Name));
}

static int fitsControl(BControl* control, const Bitmap* bitmap) {
    // Width and Height both 0 mean no image has been loaded yet, so this bitmap fixes width,
    // height and stride. After that, all three must match.
    if (control->Width == 0 && control->Height == 0) {
        control->Width = bitmap->Width;
        control->Height = bitmap->Height;
        control->Stride = bitmap->Stride;
        return 1;
    }
    return bitmap->Width == control->Width && bitmap->Height == control->Height &&
           bitmap->Stride == control->Stride;
}

int BControl_LoadImage(BControl* control, BObject* object, int alpha, const Bitmap* bitmap,
                       const char* kind, const char* modeName) {
    CHECK_POINTER(control);
    if (bitmap && !Bitmap_HasImage(bitmap)) bitmap = nullptr; // an empty picture clears
    // Clearing skips the size check, so a null bitmap is always accepted.
    if (bitmap && !fitsControl(control, bitmap)) {
        Debug_Print("Size mismatch on %s mode [%s (%s)]\n", kind, modeName,
                    alpha ? "Alpha" : "Normal");
        return 0;
    }
    // The dialog is touched before the object changes, and still touched when the load that
    // follows fails.
    BControl_Touch(control);
    return alpha ? BObject_SetMask(object, bitmap, 1) : BObject_SetImage(object, bitmap);
}

void BControl_Touch(BControl* control) {
    CHECK_POINTER(control);
    if (control->Dialog) BDialog_Touch(control->Dialog);
}

int BControl_Scale(const BControl* control) {
    CHECK_POINTER(control);
    return control->Dialog ? BDialog_GetScale(control->Dialog) : 1;
}

// Example: X 10 in a dialog at scale 2 gives 20.
int BControl_WindowX(const BControl* control) {
    return control->X * BControl_Scale(control);
}

int BControl_WindowY(const BControl* control) {
    return control->Y * BControl_Scale(control);
}

// Only 0 hides; BCONTROL_VISIBLE_UNSET counts as shown.
int BControl_IsHidden(const BControl* control) {
    CHECK_POINTER(control);
    return control->Visible == 0;
}
