// A skin animation: a sequence of frames shown one after another, mixing
// each into the next. In Rate mode the frames cycle once per Rate seconds,
// counted from when the control was last shown or hidden (Reverse runs them
// backwards); in Value mode each frame has a start value and the control's
// value picks the two frames around it and how far it stands between them;
// in Manual mode the value is the frame index. A window below 1 holds each
// frame for that share of its step before mixing toward the next.
#pragma once
#include "skin/bcontrol.h"
#include "skin/bdialog.h"

enum {
    BANIM_RATE = 1,
    BANIM_VALUE = 2,
    BANIM_MANUAL = 3,
    BANIM_MAX_FRAMES = 1024, // a bound on what a skin may ask for
};

struct BAnimFrame {
    BObject* Object;
    double Start; // the value at which this frame shows, in Value mode
};

struct BAnim {
    const char* ClassHandle;
    BControl Control;
    BAnimFrame* Frames; // numbered from 1 outside, indexed from 0 here
    int FrameCount, FrameCapacity;
    double Value;
    int Mode;    // BANIM_*
    double Rate; // seconds a cycle
    int Reverse;
    double Window; // share of a step spent mixing; 1 at creation
    int Blend;
    double VisibleChange; // when the control was last shown or hidden
    BObject* Composite;
    int Moving; // the last draw was of a running Rate cycle
};

// Create and delete
int BAnim_Create(BAnim** anim);
void BAnim_Delete(BAnim** anim);

// Configure
int BAnim_SetName(BAnim* anim, const char* name);
int BAnim_SetDialog(BAnim* anim, BDialog* dialog);
int BAnim_SetNumber(BAnim* anim, int number);
int BAnim_SetPosition(BAnim* anim, int x, int y);
// Showing or hiding restarts a Rate cycle.
int BAnim_SetVisible(BAnim* anim, int visible);
int BAnim_SetDisabled(BAnim* anim, int disabled);
int BAnim_SetValue(BAnim* anim, double value);
int BAnim_SetRate(BAnim* anim, double seconds);
// BANIM_RATE, BANIM_VALUE or BANIM_MANUAL; others are logged and refused.
int BAnim_SetMode(BAnim* anim, int mode);
int BAnim_SetReverse(BAnim* anim, int reverse);
int BAnim_SetWindow(BAnim* anim, double window);
int BAnim_SetBlend(BAnim* anim, int blend);
// Frame numbers count from 1; setting frame N grows the list to N frames.
// Numbers below 1 or above BANIM_MAX_FRAMES, and pictures of another size
// than the animation's, are refused (0).
int BAnim_SetFrameImage(BAnim* anim, int frame, int alpha, const Bitmap* bitmap);
int BAnim_SetFrameStart(BAnim* anim, int frame, double start);

// Operate
int BAnim_Draw(BAnim* anim, Bitmap* target);
// Animations take no input.
int BAnim_Input(BAnim* anim, const BInput* input);

// Query
int BAnim_GetPosition(const BAnim* anim, int* x, int* y);
int BAnim_GetFrameCount(const BAnim* anim);
