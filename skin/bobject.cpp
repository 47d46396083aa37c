/*
 * Holds a skin object's picture as an image bitmap plus an optional mask, whose first byte per
 * pixel is read as opacity, and combines or draws such pictures. Blend clamps a weight, may bend
 * it along the target's transition curve, and turns it into a strength from 0 to 255. Each row of
 * the larger of the two sources' sizes is then mixed through the target's blend mode, with a
 * smaller source padded to black and transparent. A result gets a mask only when some pixel can be
 * less than opaque. The target may itself be a source: it is mixed in place while its size holds,
 * else from a temporary copy. Draw puts the image onto any bitmap at a position, clipped, through
 * the mask's opacities.
 */
#include "skin/bobject.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/random.h"

static const char BObjectTag[] = "bobject.cpp";
CLASS_HANDLE_FIRST(BObject);

int BObject_Create(BObject** object) {
    CHECK_POINTER(object);
    BObject* created = MEMORY_NEW(BObject);
    // Every entry point below passes this tag to its handle check.
    created->ClassHandle = BObjectTag;
    // An empty mask is read everywhere below as a fully opaque picture.
    Bitmap_Create(&created->Image);
    Bitmap_Create(&created->Mask);
    // The generator seeds itself from the engine clock in milliseconds.
    Random_Create(&created->Generator);
    *object = created;
    return 1;
}

void BObject_Delete(BObject** object) {
    CHECK_POINTER(object);
    CHECK_HANDLE(*object, BObjectTag);
    BObject* doomed = *object;
    Bitmap_Destroy(&doomed->Image);
    Bitmap_Destroy(&doomed->Mask);
    Random_Delete(&doomed->Generator);
    *object = (BObject*)MEMORY_FREE(doomed, sizeof(BObject));
}

int BObject_SetBlendMode(BObject* object, int mode) {
    CHECK_HANDLE(object, BObjectTag);
    // Any value from 0 to BLEND_COUNT - 1 is stored; Blend later refuses one that has no colour
    // mixer.
    if (mode < 0 || mode >= BLEND_COUNT) {
        Debug_Print("Unknown blending mode (%d)\n", mode);
        return 0;
    }
    object->BlendMode = mode;
    return 1;
}

int BObject_SetTransitionMode(BObject* object, int mode) {
    CHECK_HANDLE(object, BObjectTag);
    // The check takes the transition modes as a contiguous range from Square to Random;
    // applyTransition logs anything else and passes the weight through.
    if (mode < TRANSITION_SQUARE || mode > TRANSITION_RANDOM) {
        Debug_Print("Unknown transition mode (%d)\n", mode);
        return 0;
    }
    object->TransitionMode = mode;
    return 1;
}

int BObject_SetName(BObject* object, const char* name) {
    CHECK_HANDLE(object, BObjectTag);
    CHECK_POINTER(name);
    String_Copy(object->Name, name, sizeof(object->Name));
    return 1;
}

int BObject_SetImage(BObject* object, const Bitmap* bitmap) {
    CHECK_HANDLE(object, BObjectTag);
    // A null bitmap empties the image rather than failing.
    if (!bitmap) return Bitmap_Clear(object->Image);
    return Bitmap_Copy(bitmap, object->Image);
}

// Lets a colour picture serve as a mask, since only a mask pixel's first byte is read as opacity:
// all three bytes get the average, so (30, 60, 90) becomes 60, 60, 60.
static void greyPixels(Bitmap* mask) {
    for (int y = 0; y < mask->Height; y++) {
        uint8_t* pixel = Bitmap_PixelAt(mask, 0, y);
        for (int x = 0; x < mask->Width; x++, pixel += 3)
            pixel[0] = pixel[1] = pixel[2] = (uint8_t)((pixel[0] + pixel[1] + pixel[2]) / 3);
    }
}

int BObject_SetMask(BObject* object, const Bitmap* bitmap, int grey) {
    CHECK_HANDLE(object, BObjectTag);
    // Null removes the mask, leaving the object opaque.
    if (!bitmap) return Bitmap_Clear(object->Mask);
    if (!Bitmap_Copy(bitmap, object->Mask)) return 0;
    if (grey) greyPixels(object->Mask);
    return 1;
}

// Image and mask only: what a mix at weight 0 or 1 takes from a source.
static int copyPictures(const BObject* source, BObject* destination) {
    if (source == destination) return 1;
    if (!Bitmap_Copy(source->Image, destination->Image)) return 0;
    // An empty source mask empties the destination's as well, so no old mask outlives the copy.
    if (!Bitmap_HasImage(source->Mask)) return Bitmap_Clear(destination->Mask);
    return Bitmap_Copy(source->Mask, destination->Mask);
}

int BObject_Copy(const BObject* source, BObject* destination) {
    CHECK_HANDLE(source, BObjectTag);
    CHECK_HANDLE(destination, BObjectTag);
    // Blend mode, name and pictures are copied; the destination keeps its own transition mode and
    // random generator.
    if (source == destination) return 1;
    destination->BlendMode = source->BlendMode;
    String_Copy(destination->Name, source->Name, sizeof(destination->Name));
    return copyPictures(source, destination);
}

// ---- Mixing ------------------------------------------------------------------

// One source seen as rows of the target's width: colours outside its picture
// are black, opacities outside it 0, and without a mask it is opaque.
struct SourceRows {
    const Bitmap* Image;
    const Bitmap* Mask; // null: opaque
    int Width, Height;  // of the target
    // Scratch rows for padded copies, kept apart so a colour row and an opacity row from the same
    // source can be held at once.
    std::vector<uint8_t> Colours, Opacities;
};

static void initSourceRows(SourceRows* rows, const BObject* source, int width, int height) {
    rows->Image = source->Image;
    // An empty mask is recorded as null, so the source reads as opaque.
    rows->Mask = Bitmap_HasImage(source->Mask) ? source->Mask : nullptr;
    rows->Width = width;
    rows->Height = height;
}

// A picture's row can be used in place only when it has pixels, the target's width and that row;
// otherwise it must be padded.
static int coversRow(const Bitmap* picture, int width, int y) {
    return picture->Bits && picture->Width == width && y < picture->Height;
}

static const uint8_t* rowOf(const Bitmap* picture, int y) {
    // Rows are stored bottom-up, so row y from the top is memory row Height - 1 - y: with Height
    // 10, y = 0 sits at offset 9 * Stride.
    return picture->Bits + (int64_t)(picture->Height - 1 - y) * picture->Stride;
}

// The colours of target row y: the source's own row when it spans the
// target, else a padded copy.
static const uint8_t* colourRow(SourceRows* rows, int y) {
    const Bitmap* image = rows->Image;
    if (coversRow(image, rows->Width, y)) return rowOf(image, y);
    // Zero-filled first so columns and rows past the source read as black; a narrower source
    // copies only its own width.
    rows->Colours.assign(3 * (size_t)rows->Width, 0);
    if (image->Bits && y < image->Height)
        memcpy(rows->Colours.data(), rowOf(image, y),
               3 * (size_t)std::min(image->Width, rows->Width));
    return rows->Colours.data();
}

// The opacities of target row y, three bytes a pixel like a mask.
static const uint8_t* opacityRow(SourceRows* rows, int y) {
    const Bitmap* image = rows->Image;
    const Bitmap* mask = rows->Mask;
    // The mask row is used directly only when the image also spans the row, because columns past
    // the image must read as transparent even where the mask reaches.
    if (mask && coversRow(image, rows->Width, y) && coversRow(mask, rows->Width, y))
        return rowOf(mask, y);
    rows->Opacities.assign(3 * (size_t)rows->Width, 0);
    // How many pixels of this row the image supplies: 0 for a row below it.
    int shown = (image->Bits && y < image->Height) ? std::min(image->Width, rows->Width) : 0;
    if (!mask) {
        // Without a mask the image's own pixels are opaque and the padding stays at 0.
        memset(rows->Opacities.data(), 255, 3 * (size_t)shown);
    } else if (y < mask->Height) {
        // Image pixels past the mask's width or height keep opacity 0.
        int masked = std::min(shown, mask->Width);
        memcpy(rows->Opacities.data(), rowOf(mask, y), 3 * (size_t)masked);
    }
    return rows->Opacities.data();
}

static inline int clampByte(int value) {
    // The values clamped below are never negative, so only the top needs holding.
    return value > 255 ? 255 : value;
}

// Per-byte formulas chosen at compile time, a from the first source and b from the second. The >>
// 8 divides by 256, not 255, so multiply gives (255 * 255) >> 8 = 254 for two whites.
template <int Mode> static inline int blendByte(int a, int b) {
    if constexpr (Mode == BLEND_LIGHTEN) return a > b ? a : b;
    if constexpr (Mode == BLEND_DARKEN) return a < b ? a : b;
    if constexpr (Mode == BLEND_DIFFERENCE) return a > b ? a - b : b - a;
    if constexpr (Mode == BLEND_SCREEN) return 255 - (((255 - a) * (255 - b)) >> 8);
    if constexpr (Mode == BLEND_MULTIPLY) return (a * b) >> 8;
    // 255 + 1 - 2 * 0 would wrap a byte: hold it at 255.
    if constexpr (Mode == BLEND_EXCLUSION) return clampByte(a + b - 2 * ((a * b) >> 8));
    // Dodge brightens the second by the first: a = 127, b = 64 gives 64 * 256 / 128 = 128. Results
    // past 255 are held at 255, and a = 255 is handled apart so the divisor is never 0.
    if constexpr (Mode == BLEND_COLOR_DODGE) return a == 255 ? 255 : clampByte(b * 256 / (255 - a));
    return b; // None and Opacity
}

// Colour bytes at strength c of the first source; `out` may be either input.
template <int Mode>
static void mixColourRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int bytes, int c) {
    // c is how much of the first source's raw colour remains, the blend supplying the rest. At 255
    // the first is copied, with memmove because out may be an input.
    if (c == 255) {
        memmove(out, a, (size_t)bytes);
    } else if (c == 0) {
        // At 0 only the blend is left, which for Opacity is just the second.
        for (int i = 0; i < bytes; i++)
            out[i] = (uint8_t)blendByte<Mode>(a[i], b[i]);
    } else {
        // With Opacity, c = 128, a = 200 and b = 100 give (25600 + 12700) >> 8 = 149.
        for (int i = 0; i < bytes; i++)
            out[i] = (uint8_t)((c * a[i] + (255 - c) * blendByte<Mode>(a[i], b[i])) >> 8);
    }
}

// Opacities mix like colours: the first byte of each pixel is read and written to all three bytes.
static void mixOpacityRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int width, int c) {
    for (int x = 0; x < 3 * width; x += 3) {
        int opacity = c == 0 ? b[x] : c == 255 ? a[x] : (c * a[x] + (255 - c) * b[x]) >> 8;
        out[x] = out[x + 1] = out[x + 2] = (uint8_t)opacity;
    }
}

// The first source over the second through the first's opacities, then
// faded toward the second by c.
static void alphaOverRow(const uint8_t* a, const uint8_t* aOpacity, const uint8_t* b, uint8_t* out,
                         int width, int c) {
    for (int i = 0; i < 3 * width; i += 3) {
        int alpha = aOpacity[i];
        for (int k = i; k < i + 3; k++) {
            // The first's opacity lays it over the second: alpha 255, a = 200, b = 100 gives 0 +
            // 199 = 199. Then c fades toward the second, so here c = 255 yields b, the reverse of
            // mixColourRow.
            int over = (((255 - alpha) * b[k]) >> 8) + ((a[k] * alpha) >> 8);
            out[k] = (uint8_t)(c == 0     ? over
                               : c == 255 ? b[k]
                                          : ((255 - c) * over + c * b[k]) >> 8);
        }
    }
}

typedef void (*ColourRowMixer)(const uint8_t*, const uint8_t*, uint8_t*, int, int);

// None and Opacity share a mixer and differ only in the weight snap in Blend. Alpha over and
// unlisted modes get null; mixRows never calls the mixer for Alpha over.
static ColourRowMixer colourMixerFor(int mode) {
    switch (mode) {
    case BLEND_NONE:
    case BLEND_OPACITY:
        return mixColourRow<BLEND_OPACITY>;
    case BLEND_LIGHTEN:
        return mixColourRow<BLEND_LIGHTEN>;
    case BLEND_DARKEN:
        return mixColourRow<BLEND_DARKEN>;
    case BLEND_DIFFERENCE:
        return mixColourRow<BLEND_DIFFERENCE>;
    case BLEND_SCREEN:
        return mixColourRow<BLEND_SCREEN>;
    case BLEND_MULTIPLY:
        return mixColourRow<BLEND_MULTIPLY>;
    case BLEND_EXCLUSION:
        return mixColourRow<BLEND_EXCLUSION>;
    case BLEND_COLOR_DODGE:
        return mixColourRow<BLEND_COLOR_DODGE>;
    }
    return nullptr;
}

static double limitWeight(double weight) {
    // NaN fails every comparison, so the negated test sends it to 0 along with the negatives.
    if (!(weight > 0)) return 0; // also NaN
    return weight < 1 ? weight : 1;
}

// Bends the weight along the target's curve; Triangle may swap the sources.
static double applyTransition(BObject* target, double weight, const BObject** first,
                              const BObject** second) {
    switch (target->TransitionMode) {
    case TRANSITION_SQUARE:
        // Square snaps to the nearer end, with 0.5 going to 1.
        return weight < 0.5 ? 0 : 1;
    case TRANSITION_SAWTOOTH:
        return weight;
    case TRANSITION_TRIANGLE:
        // Above 0.5 the first is used whole. Below it the sources swap and the weight runs down
        // from 1, so 0.25 gives 0.5 of the former second.
        if (weight > 0.5) return 1;
        std::swap(*first, *second);
        return 1 - 2 * weight;
    case TRANSITION_RANDOM:
        // Ignores the weight: a remainder modulo 1000 from the target's generator, in thousandths,
        // so successive calls can differ.
        return (double)(Random_Next(target->Generator) % 1000) / 1000;
    }
    Debug_Print("Unknown transition mode (%d)\n", target->TransitionMode);
    return weight;
}

struct MixPlan {
    // Strength is the weight times 255, truncated; what it favours depends on the row mixer.
    int Mode, Strength; // blend mode and c
    int Width, Height;
    int WithMask; // whether the result needs a mask at all
};

static int sameSize(const Bitmap* picture, int width, int height) {
    return picture->Width == width && picture->Height == height;
}

// Whether any result pixel can be less than opaque.
static int resultNeedsMask(const MixPlan* plan, const BObject* first, const BObject* second) {
    // A source is partial when it has a mask or does not fill the plan, since its padding reads as
    // opacity 0. With maskless sources of 100 x 50 and 80 x 50, the second leaves columns 80 to 99
    // transparent, so a mask is needed.
    int secondPartial =
        Bitmap_HasImage(second->Mask) || !sameSize(second->Image, plan->Width, plan->Height);
    // Alpha over takes the result's opacity from the second alone.
    if (plan->Mode == BLEND_ALPHA_OVER) return secondPartial;
    return secondPartial || Bitmap_HasImage(first->Mask) ||
           !sameSize(first->Image, plan->Width, plan->Height);
}

// Fills the target row by row; the target's pictures are already sized, and
// when the target is a source it is read at each byte before that byte is written.
static void mixRows(const MixPlan* plan, SourceRows* first, SourceRows* second, BObject* target) {
    // Null for Alpha over, whose rows go through alphaOverRow instead.
    ColourRowMixer mixColours = colourMixerFor(plan->Mode);
    for (int y = 0; y < plan->Height; y++) {
        uint8_t* out = Bitmap_PixelAt(target->Image, 0, y);
        // Each source has its own scratch rows, so a, b and aOpacity stay valid together.
        const uint8_t* a = colourRow(first, y);
        const uint8_t* b = colourRow(second, y);
        const uint8_t* aOpacity = opacityRow(first, y);
        if (plan->Mode == BLEND_ALPHA_OVER)
            alphaOverRow(a, aOpacity, b, out, plan->Width, plan->Strength);
        else
            mixColours(a, b, out, 3 * plan->Width, plan->Strength);
        if (!plan->WithMask) continue;
        const uint8_t* bOpacity = opacityRow(second, y);
        uint8_t* outOpacity = Bitmap_PixelAt(target->Mask, 0, y);
        // Alpha over keeps the second's opacities as the result's own.
        if (plan->Mode == BLEND_ALPHA_OVER)
            memmove(outOpacity, bOpacity, 3 * (size_t)plan->Width);
        else
            mixOpacityRow(aOpacity, bOpacity, outOpacity, plan->Width, plan->Strength);
    }
}

// Mixing in place is safe only while the target's pictures keep their size.
static int mixInPlaceIsSafe(const MixPlan* plan, const BObject* target) {
    // Source rows may point straight into the target's own pixels, so its image, and its mask if
    // it has one, must already be the plan's size. An empty target mask was recorded as null
    // before any resize.
    if (!sameSize(target->Image, plan->Width, plan->Height)) return 0;
    return !Bitmap_HasImage(target->Mask) || sameSize(target->Mask, plan->Width, plan->Height);
}

static int mixInto(const MixPlan* plan, const BObject* first, const BObject* second,
                   BObject* target) {
    SourceRows firstRows, secondRows;
    // Read the sources' masks before the target's own may be resized.
    initSourceRows(&firstRows, first, plan->Width, plan->Height);
    initSourceRows(&secondRows, second, plan->Width, plan->Height);
    if (!Bitmap_Resize(target->Image, plan->Width, plan->Height)) return 0;
    if (plan->WithMask && !Bitmap_Resize(target->Mask, plan->Width, plan->Height)) return 0;
    mixRows(plan, &firstRows, &secondRows, target);
    // Cleared only after mixing, because when the target is a source its mask may have been
    // supplying opacities.
    if (!plan->WithMask) Bitmap_Clear(target->Mask);
    return 1;
}

static int mixPictures(MixPlan* plan, const BObject* first, const BObject* second,
                       BObject* target) {
    // Width and height are each the larger of the two, taken separately: 100 x 20 and 60 x 40 give
    // 100 x 40.
    plan->Width = std::max(first->Image->Width, second->Image->Width);
    plan->Height = std::max(first->Image->Height, second->Image->Height);
    // Two empty images leave the target empty, mask included.
    if (plan->Width == 0 || plan->Height == 0) {
        Bitmap_Clear(target->Image);
        return Bitmap_Clear(target->Mask);
    }
    plan->WithMask = resultNeedsMask(plan, first, second);
    int aliased = target == first || target == second;
    if (!aliased || mixInPlaceIsSafe(plan, target)) return mixInto(plan, first, second, target);
    // The target is a source of another size: mix from a copy of it.
    BObject* copy;
    // A temporary object holds the target's old pictures, so they can still be read as a source
    // while the target is resized.
    BObject_Create(&copy);
    int result = copyPictures(target, copy) && mixInto(plan, first == target ? copy : first,
                                                       second == target ? copy : second, target);
    BObject_Delete(&copy);
    return result;
}

int BObject_Blend(BObject* target, const BObject* first, const BObject* second, double weight) {
    CHECK_HANDLE(target, BObjectTag);
    CHECK_HANDLE(first, BObjectTag);
    CHECK_HANDLE(second, BObjectTag);
    weight = limitWeight(weight);
    MixPlan plan = {};
    plan.Mode = target->BlendMode;
    // Alpha over skips the shortcuts and transitions: its weight fades the result straight toward
    // the second source.
    if (plan.Mode != BLEND_ALPHA_OVER) {
        // The caller's end weights copy a source verbatim at its own size. A transition that later
        // yields 0 or 1 still mixes at the larger size through the blend mode.
        if (weight == 1) return copyPictures(first, target);
        if (weight == 0) return copyPictures(second, target);
        // The transition may swap the local source pointers; its result is clamped again before
        // use.
        weight = limitWeight(applyTransition(target, weight, &first, &second));
        if (!colourMixerFor(plan.Mode)) {
            Debug_Print("Unknown blending mode (%d)\n", plan.Mode);
            return 0;
        }
        // None takes one source outright: 0.7 becomes 1, strength 255, the first's colours.
        if (plan.Mode == BLEND_NONE) weight = weight < 0.5 ? 0 : 1;
    }
    // Truncates, so a weight of 0.5 gives strength 127.
    plan.Strength = (int)(weight * 255);
    return mixPictures(&plan, first, second, target);
}

// ---- Drawing -----------------------------------------------------------------

// `count` pixels of a row through their opacities, a run of equal ones at a
// time; pixels from `masked` on have no opacity and stay hidden.
static void drawMaskedRow(const uint8_t* image, const uint8_t* opacity, int masked, uint8_t* out,
                          int count) {
    // Works in runs of equal opacity, so an opaque run is one memcpy and a transparent run is
    // skipped.
    for (int x = 0; x < count;) {
        // Only the first byte of each mask pixel is read; from masked on there is no mask and the
        // pixel stays hidden.
        int alpha = x < masked ? opacity[3 * x] : 0;
        int end = x + 1;
        while (end < count && (end < masked ? opacity[3 * end] : 0) == alpha)
            end++;
        if (alpha == 255) {
            memcpy(out + 3 * x, image + 3 * x, 3 * (size_t)(end - x));
        } else if (alpha != 0) {
            // Partial opacity: alpha 128 and image 200 over 0 give (200 * 128) >> 8 = 100.
            for (int i = 3 * x; i < 3 * end; i++)
                out[i] = (uint8_t)((out[i] * (255 - alpha) + image[i] * alpha) >> 8);
        }
        x = end;
    }
}

int BObject_Draw(const BObject* object, Bitmap* target, int x, int y) {
    CHECK_HANDLE(object, BObjectTag);
    CHECK_POINTER(target);
    const Bitmap* image = object->Image;
    // 0 when there is nothing to draw from or onto; an image clipped away entirely still returns
    // 1.
    if (!image->Bits || !Bitmap_HasImage(target)) return 0;
    const Bitmap* mask = Bitmap_HasImage(object->Mask) ? object->Mask : nullptr;
    // The part of the image that lands on the target, in image coordinates.
    int left = (int)std::max<int64_t>(0, -(int64_t)x);
    int top = (int)std::max<int64_t>(0, -(int64_t)y);
    int right = (int)std::min<int64_t>(image->Width, (int64_t)target->Width - x);
    int bottom = (int)std::min<int64_t>(image->Height, (int64_t)target->Height - y);
    if (left >= right || top >= bottom) return 1;
    for (int row = top; row < bottom; row++) {
        // The clipping keeps x + left and y + row inside the target, so PixelAt does not return
        // null here.
        uint8_t* out = Bitmap_PixelAt(target, x + left, y + row);
        const uint8_t* in = rowOf(image, row) + 3 * left;
        if (!mask) {
            memcpy(out, in, 3 * (size_t)(right - left));
            continue;
        }
        // A mask smaller than its image hides what it does not cover.
        int masked = row < mask->Height ? std::min(mask->Width, right) - left : 0;
        const uint8_t* opacity = masked > 0 ? rowOf(mask, row) + 3 * left : nullptr;
        drawMaskedRow(in, opacity, masked, out, right - left);
    }
    return 1;
}

// ---- Query -------------------------------------------------------------------

int BObject_GetImage(BObject* object, Bitmap** image) {
    // Gives out the object's own bitmap, not a copy, so changes through it change the object.
    CHECK_HANDLE(object, BObjectTag);
    CHECK_POINTER(image);
    *image = object->Image;
    return 1;
}

int BObject_GetMask(BObject* object, Bitmap** mask) {
    // The mask bitmap is returned even when empty; HasMask tells whether one is in use.
    CHECK_HANDLE(object, BObjectTag);
    CHECK_POINTER(mask);
    *mask = object->Mask;
    return 1;
}

int BObject_HasImage(const BObject* object) {
    CHECK_HANDLE(object, BObjectTag);
    return Bitmap_HasImage(object->Image);
}

int BObject_HasMask(const BObject* object) {
    CHECK_HANDLE(object, BObjectTag);
    return Bitmap_HasImage(object->Mask);
}
