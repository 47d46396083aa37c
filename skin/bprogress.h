// A skin progress bar whose fill order is painted into a Flow image: at a
// value of v percent, every pixel whose flow value (the first byte of the
// Flow pixel) lies below v% of the way through 0..255 shows the Full image,
// the rest the Empty image. A left-to-right grey ramp gives an ordinary bar;
// any other grey pattern fills in that pattern's order. An Edge image can
// mark the leading band of the fill, and alpha interpolation softens the
// boundary over a window of flow values. At 100 the Done image shows.
#pragma once
#include "skin/bcontrol.h"
#include "skin/bdialog.h"

enum {
    BPROGRESS_MODE_UNNAMED = 0, // kept, not drawn
    BPROGRESS_MODE_EMPTY = 1,
    BPROGRESS_MODE_FULL = 2, // its mask is the bar's shape
    BPROGRESS_MODE_DONE = 3,
    BPROGRESS_MODE_FLOW = 4,
    BPROGRESS_MODE_EDGE = 5,
    BPROGRESS_MODE_PULSE = 6, // kept, not drawn
    BPROGRESS_MODES = 7,
};

struct BProgress {
    const char* ClassHandle;
    BControl Control;
    double Value; // percent
    BObject* Images[BPROGRESS_MODES];
    BObject* Composite;
    int EdgeWidth;         // flow values behind the front that show the Edge image
    int AlphaInterpolate;  // blend Full into Empty just past the front
    int InterpolateWindow; // over this many flow values
};

// Create and delete
int BProgress_Create(BProgress** progress);
void BProgress_Delete(BProgress** progress);

// Configure
int BProgress_SetName(BProgress* progress, const char* name);
int BProgress_SetDialog(BProgress* progress, BDialog* dialog);
int BProgress_SetNumber(BProgress* progress, int number);
int BProgress_SetPosition(BProgress* progress, int x, int y);
int BProgress_SetVisible(BProgress* progress, int visible);
int BProgress_SetDisabled(BProgress* progress, int disabled);
int BProgress_SetValue(BProgress* progress, double percent);
int BProgress_SetEdgeWidth(BProgress* progress, int width);
int BProgress_SetAlphaInterpolate(BProgress* progress, int on);
int BProgress_SetInterpolateWindow(BProgress* progress, int window);
// Image (alpha 0) or mask (alpha 1) of a mode; null clears it. Unknown modes
// and pictures of another size than the bar's are logged and refused.
int BProgress_SetImage(BProgress* progress, int mode, int alpha, const Bitmap* bitmap);

// Operate
int BProgress_Draw(BProgress* progress, Bitmap* target);
// Bars take no input.
int BProgress_Input(BProgress* progress, const BInput* input);

// Query
int BProgress_GetPosition(const BProgress* progress, int* x, int* y);
double BProgress_GetValue(const BProgress* progress);
