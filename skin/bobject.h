// Image compositing: a BObject is a picture with an optional alpha mask (a
// bitmap of the same size whose first byte per pixel is the opacity; no mask
// means fully opaque). Every picture the skin shows is made by mixing two
// objects into a third and drawing the result onto a window's back buffer.
//
// A mix takes a weight w from 0 (the second source) to 1 (the first). The
// target's transition mode first bends w along a curve, then its blend mode
// says how the two colours combine: each colour byte becomes
// (c * A + (255 - c) * F(A, B)) >> 8 with c = w * 255, F the blend's formula.
// The target takes the larger size of the two sources; a pixel outside a
// source is black with opacity 0. Blend 1 lays the first source over the
// second through the first one's mask and fades that overlay with the weight.
//
// All arithmetic is on whole rows of bytes with 8-bit shifts; drawing through
// a mask handles runs of equal opacity in one step.
#pragma once
#include <cstdint>

#include "skin/bitmap.h"

struct Random;

enum {
    BOBJECT_NAME_SIZE = 80, // up to 79 characters
};

// Blend modes: how a colour byte A of the first source and B of the second mix.
enum {
    BLEND_NONE = 0,        // B, with the weight rounded to 0 or 1
    BLEND_ALPHA_OVER = 1,  // A over B through A's mask
    BLEND_OPACITY = 2,     // B
    BLEND_LIGHTEN = 3,     // max(A, B)
    BLEND_DARKEN = 4,      // min(A, B)
    BLEND_DIFFERENCE = 5,  // |A - B|
    BLEND_SCREEN = 6,      // 255 - ((255 - A) * (255 - B) >> 8)
    BLEND_MULTIPLY = 7,    // A * B >> 8
    BLEND_EXCLUSION = 8,   // A + B - 2 * (A * B >> 8)
    BLEND_COLOR_DODGE = 9, // B * 256 / (255 - A), 255 when A is 255
    BLEND_COUNT = 10,
};

// Transition curves applied to the weight before mixing.
enum {
    TRANSITION_SQUARE = 1,   // 0 below 0.5, else 1
    TRANSITION_SAWTOOTH = 2, // unchanged
    TRANSITION_TRIANGLE = 3, // up to 0.5 the sources swap, weight 1 - 2w; above, the first
    TRANSITION_RANDOM = 4,   // a fresh random weight in thousandths on every mix
};

struct BObject {
    const char* ClassHandle;
    char Name[BOBJECT_NAME_SIZE];
    int BlendMode;      // BLEND_*
    int TransitionMode; // TRANSITION_*, 0 until set
    Random* Generator;  // for the Random transition
    Bitmap* Image;
    Bitmap* Mask; // empty: opaque
};

// Create and delete
// An empty image and mask, blend 0, transition 0, a generator seeded from the clock.
int BObject_Create(BObject** object);
void BObject_Delete(BObject** object);

// Configure
// Out-of-range modes are logged and refused (0).
int BObject_SetBlendMode(BObject* object, int mode);
int BObject_SetTransitionMode(BObject* object, int mode);
int BObject_SetName(BObject* object, const char* name);
// Copies a picture (or clears it when `bitmap` is null) into the image.
int BObject_SetImage(BObject* object, const Bitmap* bitmap);
// Copies a mask (or clears it when `bitmap` is null); with `grey` set each of
// its pixels becomes (B + G + R) / 3 in all three bytes, so any channel reads
// as the opacity.
int BObject_SetMask(BObject* object, const Bitmap* bitmap, int grey);

// Operate
// Blend mode, name, image and mask of the source (not the transition).
int BObject_Copy(const BObject* source, BObject* destination);
// Mixes `first` and `second` into `target` by the target's modes at `weight`.
// The target may be one of the sources.
int BObject_Blend(BObject* target, const BObject* first, const BObject* second, double weight);
// Draws the image with its top left at (x, y) of the target bitmap (which
// counts rows from the top), clipped to it, through the mask when there is one.
int BObject_Draw(const BObject* object, Bitmap* target, int x, int y);

// Query
int BObject_GetImage(BObject* object, Bitmap** image);
int BObject_GetMask(BObject* object, Bitmap** mask);
int BObject_HasImage(const BObject* object);
int BObject_HasMask(const BObject* object);
