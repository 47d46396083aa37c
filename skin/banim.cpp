/*
 * An animated skin control that shows one frame image, or a blend of two, chosen at each draw by
 * the clock (rate mode), by its value (value mode) or by a frame index (manual mode). Frames are
 * numbered from 1 by callers and the list grows on demand when an image or a start value is set.
 * Each frame owns an object that BAnim_Delete releases. The composite object receives the blend of
 * the two picked frames and is drawn at the control's window position. Most setters store state
 * and touch the control only when what is drawn may change; Draw sets Moving when the picture
 * changes with the clock alone.
 */
#include "skin/banim.h"

#include <cmath>
#include <cstdint>

// Stored in the ClassHandle of each created anim and passed to every CHECK_HANDLE in this file.
static const char BAnimTag[] = "banim.cpp";
CLASS_HANDLE_FIRST(BAnim);

int BAnim_Create(BAnim** anim) {
    CHECK_POINTER(anim);
    BAnim* created = MEMORY_NEW(BAnim);
    created->ClassHandle = BAnimTag;
    BControl_Init(&created->Control);
    created->Mode = BANIM_RATE;
    // A window of 1 makes windowed() return progress unchanged, so a blend spans the whole step.
    created->Window = 1.0;
    created->Blend = BLEND_NONE;
    BObject_Create(&created->Composite);
    *anim = created;
    return 1;
}

void BAnim_Delete(BAnim** anim) {
    CHECK_POINTER(anim);
    CHECK_HANDLE(*anim, BAnimTag);
    BAnim* doomed = *anim;
    // Only the first FrameCount slots hold objects; the spare capacity beyond them holds none,
    // while the block is freed at its full capacity size.
    for (int i = 0; i < doomed->FrameCount; i++)
        BObject_Delete(&doomed->Frames[i].Object);
    if (doomed->Frames) MEMORY_FREE(doomed->Frames, doomed->FrameCapacity * sizeof(BAnimFrame));
    BObject_Delete(&doomed->Composite);
    *anim = (BAnim*)MEMORY_FREE(doomed, sizeof(BAnim));
}

// ---- Configure -----------------------------------------------------------------

int BAnim_SetName(BAnim* anim, const char* name) {
    CHECK_HANDLE(anim, BAnimTag);
    BControl_SetName(&anim->Control, name);
    return 1;
}

int BAnim_SetDialog(BAnim* anim, BDialog* dialog) {
    CHECK_HANDLE(anim, BAnimTag);
    anim->Control.Dialog = dialog;
    return 1;
}

int BAnim_SetNumber(BAnim* anim, int number) {
    CHECK_HANDLE(anim, BAnimTag);
    anim->Control.Number = number;
    return 1;
}

int BAnim_SetPosition(BAnim* anim, int x, int y) {
    CHECK_HANDLE(anim, BAnimTag);
    anim->Control.X = x;
    anim->Control.Y = y;
    BControl_Touch(&anim->Control);
    return 1;
}

int BAnim_SetVisible(BAnim* anim, int visible) {
    CHECK_HANDLE(anim, BAnimTag);
    anim->Control.Visible = visible ? 1 : 0;
    // Rate mode measures its cycle from this moment, so each visibility change restarts the
    // animation at its first frame (its last when reversed).
    anim->VisibleChange = Time_Seconds();
    BControl_Touch(&anim->Control);
    return 1;
}

int BAnim_SetDisabled(BAnim* anim, int disabled) {
    CHECK_HANDLE(anim, BAnimTag);
    if (anim->Control.Disabled != (disabled ? 1 : 0)) BControl_Touch(&anim->Control);
    anim->Control.Disabled = disabled ? 1 : 0;
    return 1;
}

int BAnim_SetValue(BAnim* anim, double value) {
    CHECK_HANDLE(anim, BAnimTag);
    if (anim->Value != value) BControl_Touch(&anim->Control);
    anim->Value = value;
    return 1;
}

int BAnim_SetRate(BAnim* anim, double seconds) {
    CHECK_HANDLE(anim, BAnimTag);
    if (anim->Rate != seconds) BControl_Touch(&anim->Control);
    anim->Rate = seconds;
    return 1;
}

int BAnim_SetMode(BAnim* anim, int mode) {
    CHECK_HANDLE(anim, BAnimTag);
    // Any other mode is refused and leaves the current mode in place.
    if (mode < BANIM_RATE || mode > BANIM_MANUAL) {
        Debug_Print("Unknown control mode (%d)\n", mode);
        return 0;
    }
    anim->Mode = mode;
    BControl_Touch(&anim->Control);
    return 1;
}

int BAnim_SetReverse(BAnim* anim, int reverse) {
    CHECK_HANDLE(anim, BAnimTag);
    if (anim->Reverse != (reverse ? 1 : 0)) BControl_Touch(&anim->Control);
    anim->Reverse = reverse ? 1 : 0;
    return 1;
}

int BAnim_SetWindow(BAnim* anim, double window) {
    CHECK_HANDLE(anim, BAnimTag);
    if (anim->Window != window) BControl_Touch(&anim->Control);
    anim->Window = window;
    return 1;
}

int BAnim_SetBlend(BAnim* anim, int blend) {
    CHECK_HANDLE(anim, BAnimTag);
    if (blend < 0 || blend >= BLEND_COUNT) {
        Debug_Print("Unknown blending mode (%d)\n", blend);
        return 0;
    }
    anim->Blend = blend;
    BControl_Touch(&anim->Control);
    return 1;
}

// Grows the list to `count` frames; 0 for a number outside 1..BANIM_MAX_FRAMES.
static int haveFrames(BAnim* anim, int count) {
    // count is a 1-based frame number, so setting frame n needs n frames; zero or negative numbers
    // fail without a message.
    if (count < 1 || count > BANIM_MAX_FRAMES) {
        if (count > BANIM_MAX_FRAMES)
            Debug_Print("Too many frames (%d) for anim [%s]\n", count, anim->Control.Name);
        return 0;
    }
    if (count > anim->FrameCapacity) {
        // Capacity starts at 8 and doubles, capped at the maximum: for count 20 it goes 8, 16, 32.
        int capacity = anim->FrameCapacity ? anim->FrameCapacity : 8;
        while (capacity < count)
            capacity *= 2;
        if (capacity > BANIM_MAX_FRAMES) capacity = BANIM_MAX_FRAMES;
        auto* grown = (BAnimFrame*)MEMORY_ALLOC(capacity * sizeof(BAnimFrame));
        // Frames are copied by value, so each object handle moves to the new block rather than
        // being duplicated.
        for (int i = 0; i < anim->FrameCount; i++)
            grown[i] = anim->Frames[i];
        if (anim->Frames) MEMORY_FREE(anim->Frames, anim->FrameCapacity * sizeof(BAnimFrame));
        anim->Frames = grown;
        anim->FrameCapacity = capacity;
    }
    for (; anim->FrameCount < count; anim->FrameCount++)
        BObject_Create(&anim->Frames[anim->FrameCount].Object);
    return 1;
}

int BAnim_SetFrameImage(BAnim* anim, int frame, int alpha, const Bitmap* bitmap) {
    CHECK_HANDLE(anim, BAnimTag);
    if (!haveFrames(anim, frame)) return 0;
    char label[16];
    String_Format(label, sizeof(label), "%d", frame);
    // Frame numbers are 1-based here, and Frames is indexed from 0.
    return BControl_LoadImage(&anim->Control, anim->Frames[frame - 1].Object, alpha, bitmap, "anim",
                              label);
}

int BAnim_SetFrameStart(BAnim* anim, int frame, double start) {
    CHECK_HANDLE(anim, BAnimTag);
    if (!haveFrames(anim, frame)) return 0;
    anim->Frames[frame - 1].Start = start;
    BControl_Touch(&anim->Control);
    return 1;
}

// ---- Drawing -------------------------------------------------------------------

// The two frames to mix and the weight of the first.
struct FramePick {
    int First, Second;
    double Weight;
};

// How far a step has come (0 to 1), held at 0 for the window's share of it.
static double windowed(double progress, double window) {
    // Worked example: window 0.25 gives hold 0.75; progress 0.5 yields 0 and progress 0.9 yields
    // 0.15 / 0.25 = 0.6. A window of 0 or less holds at 0 throughout.
    double hold = 1 - window;
    if (hold <= 0) return progress;
    if (hold >= 1 || progress <= hold) return 0;
    return (progress - hold) / (1 - hold);
}

// Rate: the cycle's phase gives the frame coming in and how far it has come
// from its neighbour (the one before, or after when running backwards).
static FramePick pickByRate(const BAnim* anim, double now) {
    int count = anim->FrameCount;
    // The period is taken in whole milliseconds; a rate under 1 ms, zero or NaN gives frame 0 with
    // weight 0.
    int64_t period = (int64_t)(anim->Rate * 1000);
    if (!(anim->Rate > 0) || period <= 0) return {0, 0, 0};
    // Worked example: rate 2 s, 4 frames, 2.75 s since the change: 2750 % 2000 = 750, phase 0.375,
    // incoming 1, neighbour 0, progress 0.5.
    double phase =
        (double)((int64_t)((now - anim->VisibleChange) * 1000) % period) / 1000 / anim->Rate;
    // The int64 remainder keeps the sign of a negative elapsed time, so phase lies in (-1, 0] and
    // adding 1 brings it back into range.
    if (phase < 0) phase += 1; // a clock behind the last change
    if (anim->Reverse) phase = 1 - phase;
    int incoming = (int)(phase * count);
    // Guards phase 1, which reversal produces from phase 0.
    if (incoming >= count) incoming = count - 1;
    int neighbour = incoming + (anim->Reverse ? 1 : -1);
    if (neighbour < 0) neighbour = count - 1;
    if (neighbour >= count) neighbour = 0;
    double progress = phase * count - incoming;
    // Backwards, progress runs down within a step, so it is flipped to keep Weight growing as the
    // incoming frame takes over.
    if (anim->Reverse) progress = 1 - progress;
    return {incoming, neighbour, windowed(progress, anim->Window)};
}

// Value: the frame the value has passed and the next one, weighted by how
// close the value stands to each.
static FramePick pickByValue(const BAnim* anim) {
    int count = anim->FrameCount;
    int next = 0;
    // next becomes the first frame whose Start is not below the value. Example: starts 0, 10, 20
    // and value 15 give next 2, passed 1, progress 0.5.
    while (next < count && anim->Frames[next].Start < anim->Value)
        next++;
    int passed = next > 0 ? next - 1 : 0;
    // A value past the last start, or a single frame, shows the last frame alone.
    if (passed >= count - 1) return {count - 1, count - 1, 1};
    double from = anim->Frames[passed].Start, to = anim->Frames[passed + 1].Start;
    // Equal starts count as fully arrived at the later frame.
    double progress = to != from ? (anim->Value - from) / (to - from) : 1;
    return {passed, passed + 1, 1 - windowed(progress, anim->Window)};
}

static FramePick pickFrames(const BAnim* anim, double now) {
    switch (anim->Mode) {
    case BANIM_RATE:
        return pickByRate(anim, now);
    case BANIM_VALUE:
        return pickByValue(anim);
    case BANIM_MANUAL: {
        // Comparisons with NaN are false, so NaN and negatives select frame 0; 2.7 selects index
        // 2, and anything past the end selects the last frame.
        double value = anim->Value > 0 ? std::floor(anim->Value) : 0; // also NaN
        int frame = value < anim->FrameCount ? (int)value : anim->FrameCount - 1;
        return {frame, frame, 1};
    }
    }
    // Reached only for a mode outside the three, which BAnim_SetMode refuses.
    return {0, 0, 1};
}

int BAnim_Draw(BAnim* anim, Bitmap* target) {
    CHECK_HANDLE(anim, BAnimTag);
    CHECK_POINTER(target);
    // Cleared first so that a hidden or frameless anim reports no motion.
    anim->Moving = 0;
    if (BControl_IsHidden(&anim->Control) || anim->FrameCount == 0) return 1;
    anim->Moving = anim->Mode == BANIM_RATE && anim->Rate > 0 && anim->FrameCount > 1;
    FramePick pick = pickFrames(anim, Time_Seconds());
    BObject_SetTransitionMode(anim->Composite, TRANSITION_SAWTOOTH);
    BObject_SetBlendMode(anim->Composite, anim->Blend);
    BObject_Blend(anim->Composite, anim->Frames[pick.First].Object,
                  anim->Frames[pick.Second].Object, pick.Weight);
    // A composite without an image draws nothing and still counts as success.
    if (!BObject_HasImage(anim->Composite)) return 1;
    return BObject_Draw(anim->Composite, target, BControl_WindowX(&anim->Control),
                        BControl_WindowY(&anim->Control));
}

int BAnim_Input(BAnim* anim, const BInput* input) {
    // The anim reacts to no input; only the handle and pointer are checked.
    CHECK_HANDLE(anim, BAnimTag);
    CHECK_POINTER(input);
    return 1;
}

// ---- Query ---------------------------------------------------------------------

int BAnim_GetPosition(const BAnim* anim, int* x, int* y) {
    CHECK_HANDLE(anim, BAnimTag);
    if (x) *x = anim->Control.X;
    if (y) *y = anim->Control.Y;
    return 1;
}

int BAnim_GetFrameCount(const BAnim* anim) {
    CHECK_HANDLE(anim, BAnimTag);
    // Equals the highest frame number set so far, since frames are created up to it.
    return anim->FrameCount;
}
