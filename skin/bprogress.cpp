/*
 * Builds the progress bar's picture again on every draw and leaves the setters to store values and
 * touch the control only when a drawn value changes. fillFor turns Value, EdgeWidth and the
 * interpolation settings into a Fill. fillRow splits each row of the Flow image into runs of equal
 * flow value, and pick decides whether a run shows Full, Edge, Empty or a mix of Full and Empty.
 * fillRun then copies or mixes those bytes into the Composite bitmap, which has the bar's size.
 * BProgress_Draw finally draws that bitmap through Full's mask.
 */
#include "skin/bprogress.h"

#include <cstring>
#include <vector>

// The tag stored in ClassHandle is the one every CHECK_HANDLE in this file is given.
static const char BProgressTag[] = "bprogress.cpp";
CLASS_HANDLE_FIRST(BProgress);

// Each mode gets its own BObject, and so does the composite. InterpolateWindow starts at 1, so
// switching AlphaInterpolate on by itself softens the front over a single flow value.
int BProgress_Create(BProgress** progress) {
    CHECK_POINTER(progress);
    BProgress* created = MEMORY_NEW(BProgress);
    created->ClassHandle = BProgressTag;
    BControl_Init(&created->Control);
    for (BObject*& image : created->Images)
        BObject_Create(&image);
    BObject_Create(&created->Composite);
    created->InterpolateWindow = 1;
    *progress = created;
    return 1;
}

// The mode objects and the composite are released before the bar that points to them.
void BProgress_Delete(BProgress** progress) {
    CHECK_POINTER(progress);
    CHECK_HANDLE(*progress, BProgressTag);
    BProgress* doomed = *progress;
    for (BObject*& image : doomed->Images)
        BObject_Delete(&image);
    BObject_Delete(&doomed->Composite);
    *progress = (BProgress*)MEMORY_FREE(doomed, sizeof(BProgress));
}

// ---- Configure -----------------------------------------------------------------

int BProgress_SetName(BProgress* progress, const char* name) {
    CHECK_HANDLE(progress, BProgressTag);
    BControl_SetName(&progress->Control, name);
    return 1;
}

int BProgress_SetDialog(BProgress* progress, BDialog* dialog) {
    CHECK_HANDLE(progress, BProgressTag);
    progress->Control.Dialog = dialog;
    return 1;
}

int BProgress_SetNumber(BProgress* progress, int number) {
    CHECK_HANDLE(progress, BProgressTag);
    progress->Control.Number = number;
    return 1;
}

// A move always asks for a compose, even to the same place.
int BProgress_SetPosition(BProgress* progress, int x, int y) {
    CHECK_HANDLE(progress, BProgressTag);
    progress->Control.X = x;
    progress->Control.Y = y;
    BControl_Touch(&progress->Control);
    return 1;
}

// The flag is stored as 0 or 1, so a second nonzero argument compares equal and does not touch the
// control.
int BProgress_SetVisible(BProgress* progress, int visible) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->Control.Visible != (visible ? 1 : 0)) BControl_Touch(&progress->Control);
    progress->Control.Visible = visible ? 1 : 0;
    return 1;
}

int BProgress_SetDisabled(BProgress* progress, int disabled) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->Control.Disabled != (disabled ? 1 : 0)) BControl_Touch(&progress->Control);
    progress->Control.Disabled = disabled ? 1 : 0;
    return 1;
}

// The value is not clamped here; fillFor reads 0 or less as 0 and composeFill reads 100 or more as
// complete. NaN never compares equal, so setting NaN touches every time.
int BProgress_SetValue(BProgress* progress, double percent) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->Value != percent) BControl_Touch(&progress->Control);
    progress->Value = percent;
    return 1;
}

// The clamped value is compared, not the argument: -5 stores 0, and 300 stores 255 and does not
// touch again when 255 is already set.
int BProgress_SetEdgeWidth(BProgress* progress, int width) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->EdgeWidth != (width < 0 ? 0 : width > 255 ? 255 : width))
        BControl_Touch(&progress->Control);
    progress->EdgeWidth = width < 0 ? 0 : width > 255 ? 255 : width;
    return 1;
}

int BProgress_SetAlphaInterpolate(BProgress* progress, int on) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->AlphaInterpolate != (on ? 1 : 0)) BControl_Touch(&progress->Control);
    progress->AlphaInterpolate = on ? 1 : 0;
    return 1;
}

// Stored as given; it only counts when it is positive and AlphaInterpolate is on.
int BProgress_SetInterpolateWindow(BProgress* progress, int window) {
    CHECK_HANDLE(progress, BProgressTag);
    if (progress->InterpolateWindow != window) BControl_Touch(&progress->Control);
    progress->InterpolateWindow = window;
    return 1;
}

// Gives the label passed with "progress" to BControl_LoadImage; mode 0 is not in the switch and
// comes out "Unknown".
static const char* modeName(int mode) {
    switch (mode) {
    case BPROGRESS_MODE_EMPTY:
        return "Empty";
    case BPROGRESS_MODE_FULL:
        return "Full";
    case BPROGRESS_MODE_DONE:
        return "Complete";
    case BPROGRESS_MODE_FLOW:
        return "Flow";
    case BPROGRESS_MODE_EDGE:
        return "Edge";
    case BPROGRESS_MODE_PULSE:
        return "Pulse";
    }
    return "Unknown";
}

int BProgress_SetImage(BProgress* progress, int mode, int alpha, const Bitmap* bitmap) {
    CHECK_HANDLE(progress, BProgressTag);
    // This keeps mode a valid index into Images before it is used.
    if (mode < 0 || mode >= BPROGRESS_MODES) {
        Debug_Print("Unknown mode (%d) for progress [%s]\n", mode, progress->Control.Name);
        return 0;
    }
    return BControl_LoadImage(&progress->Control, progress->Images[mode], alpha, bitmap, "progress",
                              modeName(mode));
}

// ---- Drawing -------------------------------------------------------------------

// Where the fill stands: flow values below Front are filled; Fraction (0 to
// 254) is how far the front has come into the next value.
struct Fill {
    int Front, Fraction;
    int Edge;   // flow values behind the front that show the Edge image
    int Window; // flow values past the front that blend Full into Empty; 0 none
};

// What a pixel of a given flow value shows.
enum Shows { SHOWS_FULL, SHOWS_EDGE, SHOWS_EMPTY, SHOWS_MIX };

// Behind the front, the last Edge - 1 values show Edge: with Front 132 and Edge 10, flows 123 to
// 131 show Edge and 122 or less show Full.
static Shows pick(const Fill* fill, int flow, int* emptyWeight) {
    if (flow < fill->Front) return flow > fill->Front - fill->Edge ? SHOWS_EDGE : SHOWS_FULL;
    if (fill->Window > 0 && flow < fill->Front + fill->Window) {
        // Fraction is at most 254, so the numerator is at least 1 and weight never goes negative.
        // Example: Front 127, Fraction 127, Window 4: flow 127 gives (0 - 127 + 255) / 4 = 32,
        // flow 128 gives 96 and flow 130 gives 224.
        int weight = ((flow - fill->Front) * 256 - fill->Fraction + 255) / fill->Window;
        if (weight > 254) return SHOWS_EMPTY;
        if (weight <= 0) return SHOWS_FULL;
        *emptyWeight = weight;
        return SHOWS_MIX;
    }
    return SHOWS_EMPTY;
}

// A row of an image, or of black when the image is missing.
struct RowSource {
    Bitmap* Image;
    const uint8_t* Black;
    // Row y of the image, 3 bytes a pixel, from its left edge. Images are assumed to have the
    // bar's size, which is why the black row is sized from the composite's width.
    const uint8_t* row(int y) const {
        return Bitmap_HasImage(Image) ? Bitmap_PixelAt(Image, 0, y) : Black;
    }
};

struct Sources {
    RowSource Full, Empty, Edge;
    Bitmap* Flow; // missing: nothing ever fills
};

// Writes pixels from..to-1 of row y into out. Full, Edge and Empty runs are plain copies, and only
// a mix computes bytes.
static void fillRun(const Sources* sources, Shows shows, int emptyWeight, int y, int from, int to,
                    uint8_t* out) {
    const uint8_t* full = sources->Full.row(y);
    const uint8_t* empty = sources->Empty.row(y);
    const uint8_t* chosen = shows == SHOWS_FULL    ? full
                            : shows == SHOWS_EDGE  ? sources->Edge.row(y)
                            : shows == SHOWS_EMPTY ? empty
                                                   : nullptr;
    if (chosen) {
        memcpy(out + 3 * from, chosen + 3 * from, 3 * (size_t)(to - from));
        return;
    }
    // Mix example: full 200, empty 100, weight 96 gives (200 * 159 + 100 * 96) >> 8 = 161. Weight
    // 0 would be almost all Full, which is why pick returns SHOWS_FULL for it.
    for (int i = 3 * from; i < 3 * to; i++)
        out[i] = (uint8_t)((full[i] * (255 - emptyWeight) + empty[i] * emptyWeight) >> 8);
}

// With no Flow image every pixel counts as flow value 255, so the whole row is one run.
static void fillRow(const Sources* sources, const Fill* fill, int y, int width, uint8_t* out) {
    const uint8_t* flow = Bitmap_HasImage(sources->Flow) ? Bitmap_PixelAt(sources->Flow, 0, y) : 0;
    for (int x = 0; x < width;) {
        int value = flow ? flow[3 * x] : 255;
        int end = x + 1;
        // Only the first byte of each flow pixel is compared, so runs break only where that byte
        // changes.
        while (end < width && (flow ? flow[3 * end] : 255) == value)
            end++;
        int emptyWeight = 0;
        Shows shows = pick(fill, value, &emptyWeight);
        fillRun(sources, shows, emptyWeight, y, x, end, out);
        x = end;
    }
}

// The front moves over 255 + Edge flow values, so near 100 percent even flow 255 has left the edge
// band and shows Full.
static Fill fillFor(const BProgress* progress) {
    double value = progress->Value > 0 ? progress->Value : 0; // also NaN
    Fill fill = {};
    fill.Edge = BObject_HasImage(progress->Images[BPROGRESS_MODE_EDGE]) ? progress->EdgeWidth : 0;
    // Example: Edge 10, value 50 gives (265 * 50) / 100 = 132.5, so Front 132 and Fraction (0.5 *
    // 255) = 127.
    double front = (fill.Edge + 255) * value / 100;
    fill.Front = (int)front;
    fill.Fraction = (int)((front - fill.Front) * 255);
    if (progress->AlphaInterpolate && progress->InterpolateWindow > 0)
        fill.Window = progress->InterpolateWindow;
    return fill;
}

static void composeFill(BProgress* progress, Bitmap* out) {
    // One zeroed row stands in for every missing image; 3 bytes per pixel across the composite's
    // width.
    std::vector<uint8_t> black(3 * (size_t)out->Width, 0);
    Sources sources = {{progress->Images[BPROGRESS_MODE_FULL]->Image, black.data()},
                       {progress->Images[BPROGRESS_MODE_EMPTY]->Image, black.data()},
                       {progress->Images[BPROGRESS_MODE_EDGE]->Image, black.data()},
                       progress->Images[BPROGRESS_MODE_FLOW]->Image};
    // NaN fails this test and then becomes 0 in fillFor, so it draws as empty.
    if (progress->Value >= 100) {
        // Done, or Full when there is none.
        if (BObject_HasImage(progress->Images[BPROGRESS_MODE_DONE]))
            sources.Full.Image = progress->Images[BPROGRESS_MODE_DONE]->Image;
        for (int y = 0; y < out->Height; y++)
            fillRun(&sources, SHOWS_FULL, 0, y, 0, out->Width, Bitmap_PixelAt(out, 0, y));
        return;
    }
    Fill fill = fillFor(progress);
    for (int y = 0; y < out->Height; y++)
        fillRow(&sources, &fill, y, out->Width, Bitmap_PixelAt(out, 0, y));
}

int BProgress_Draw(BProgress* progress, Bitmap* target) {
    CHECK_HANDLE(progress, BProgressTag);
    CHECK_POINTER(target);
    const BControl* control = &progress->Control;
    // Drawing nothing here still counts as success.
    if (BControl_IsHidden(control) || control->Width == 0) return 1;
    BObject* composite = progress->Composite;
    // Every image of the bar has the bar's size, so rows line up.
    if (!Bitmap_Resize(composite->Image, control->Width, control->Height)) return 0;
    // The mask is set again on every draw, so the composite follows Full's current mask or is
    // drawn opaque when Full has none; the Done image is drawn through the same mask.
    BObject_SetMask(composite,
                    BObject_HasMask(progress->Images[BPROGRESS_MODE_FULL])
                        ? progress->Images[BPROGRESS_MODE_FULL]->Mask
                        : nullptr,
                    0);
    // The composite has just been resized, so every pixel is written before the draw.
    composeFill(progress, composite->Image);
    // The control is placed by its window coordinates, not by its X and Y fields.
    return BObject_Draw(composite, target, BControl_WindowX(control), BControl_WindowY(control));
}

// The input is ignored after the pointer checks, and success is always reported.
int BProgress_Input(BProgress* progress, const BInput* input) {
    CHECK_HANDLE(progress, BProgressTag);
    CHECK_POINTER(input);
    return 1;
}

// ---- Query ---------------------------------------------------------------------

int BProgress_GetPosition(const BProgress* progress, int* x, int* y) {
    CHECK_HANDLE(progress, BProgressTag);
    if (x) *x = progress->Control.X;
    if (y) *y = progress->Control.Y;
    return 1;
}

double BProgress_GetValue(const BProgress* progress) {
    CHECK_HANDLE(progress, BProgressTag);
    return progress->Value;
}
