/*
 * Keeps a skin button's flags and ten state images, turns pointer and space-bar input into presses
 * and clicks, and composes the picture shown on each paint. Input changes Pressed, Hover and
 * Checked, and touches the dialog only when one of them moved. BButton_Draw then picks a state
 * from those flags and starts a switch when it differs from the remembered one. It mixes Previous
 * and the state image into Current, or pulses Normal toward Pulse, and lays the focus overlay on
 * top. Current is the mix target, and it is copied into Previous when a switch begins; Moving asks
 * the dialog to keep recomposing.
 */
#include "skin/bbutton.h"

#include <algorithm>
#include <cstdint>

static const char BButtonTag[] = "bbutton.cpp";
CLASS_HANDLE_FIRST(BButton);

// Visibility starts unset through BControl_Init, so a new button draws but takes no presses until
// the skin sets it. Previous and Current are created here because every draw mixes into them.
int BButton_Create(BButton** button) {
    CHECK_POINTER(button);
    BButton* created = MEMORY_NEW(BButton);
    created->ClassHandle = BButtonTag;
    BControl_Init(&created->Control);
    for (BObject*& image : created->Images)
        BObject_Create(&image);
    BObject_Create(&created->Previous);
    BObject_Create(&created->Current);
    created->Kind = BBUTTON_NORMAL;
    created->SwitchTransition = TRANSITION_TRIANGLE;
    created->SwitchBlend = BLEND_NONE;
    created->PulseBlend = BLEND_NONE;
    created->SwitchStart = created->PulseStart = created->OverlayChange = TIME_NEVER;
    *button = created;
    return 1;
}

// Deletes every object Create made, the ten images and the two mix pictures, then frees the record
// and stores MEMORY_FREE's result in the caller's pointer.
void BButton_Delete(BButton** button) {
    CHECK_POINTER(button);
    CHECK_HANDLE(*button, BButtonTag);
    BButton* doomed = *button;
    for (BObject*& image : doomed->Images)
        BObject_Delete(&image);
    BObject_Delete(&doomed->Previous);
    BObject_Delete(&doomed->Current);
    *button = (BButton*)MEMORY_FREE(doomed, sizeof(BButton));
}

// ---- Configure -----------------------------------------------------------------

int BButton_SetName(BButton* button, const char* name) {
    CHECK_HANDLE(button, BButtonTag);
    BControl_SetName(&button->Control, name);
    return 1;
}

int BButton_SetDialog(BButton* button, BDialog* dialog) {
    CHECK_HANDLE(button, BButtonTag);
    button->Control.Dialog = dialog;
    return 1;
}

int BButton_SetNumber(BButton* button, int number) {
    CHECK_HANDLE(button, BButtonTag);
    button->Control.Number = number;
    return 1;
}

int BButton_SetPosition(BButton* button, int x, int y) {
    CHECK_HANDLE(button, BButtonTag);
    button->Control.X = x;
    button->Control.Y = y;
    BControl_Touch(&button->Control);
    return 1;
}

// Touches only on a real change, so repeating the same flag does not force the dialog to compose
// again; any non-zero argument is stored as 1.
int BButton_SetVisible(BButton* button, int visible) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->Control.Visible != (visible ? 1 : 0)) BControl_Touch(&button->Control);
    button->Control.Visible = visible ? 1 : 0;
    return 1;
}

int BButton_SetDisabled(BButton* button, int disabled) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->Control.Disabled != (disabled ? 1 : 0)) BControl_Touch(&button->Control);
    button->Control.Disabled = disabled ? 1 : 0;
    return 1;
}

// Only push buttons and check boxes are accepted; any other value is logged and Kind keeps its old
// value.
int BButton_SetKind(BButton* button, int kind) {
    CHECK_HANDLE(button, BButtonTag);
    if (kind != BBUTTON_NORMAL && kind != BBUTTON_CHECKBOX) {
        Debug_Print("Unknown button type (%d) for button [%s]\n", kind, button->Control.Name);
        return 0;
    }
    button->Kind = kind;
    BControl_Touch(&button->Control);
    return 1;
}

int BButton_SetChecked(BButton* button, int checked) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->Checked != (checked ? 1 : 0)) BControl_Touch(&button->Control);
    button->Checked = checked ? 1 : 0;
    return 1;
}

int BButton_SetFocused(BButton* button, int focused) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->Focused != (focused ? 1 : 0)) BControl_Touch(&button->Control);
    button->Focused = focused ? 1 : 0;
    return 1;
}

// A rate of 0 or below turns pulsing off, since pulsing() requires PulseRate above 0.
int BButton_SetPulseRate(BButton* button, double seconds) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->PulseRate != seconds) BControl_Touch(&button->Control);
    button->PulseRate = seconds;
    return 1;
}

// Shared by both blend setters: accepts 0 up to BLEND_COUNT - 1 and logs anything else.
static int isBlend(int blend) {
    if (blend >= 0 && blend < BLEND_COUNT) return 1;
    Debug_Print("Unknown blending mode (%d)\n", blend);
    return 0;
}

int BButton_SetPulseBlend(BButton* button, int blend) {
    CHECK_HANDLE(button, BButtonTag);
    if (!isBlend(blend)) return 0;
    button->PulseBlend = blend;
    BControl_Touch(&button->Control);
    return 1;
}

int BButton_SetSwitchRate(BButton* button, double seconds) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->SwitchRate != seconds) BControl_Touch(&button->Control);
    button->SwitchRate = seconds;
    return 1;
}

int BButton_SetSwitchBlend(BButton* button, int blend) {
    CHECK_HANDLE(button, BButtonTag);
    if (!isBlend(blend)) return 0;
    button->SwitchBlend = blend;
    BControl_Touch(&button->Control);
    return 1;
}

int BButton_SetReverse(BButton* button, int reverse) {
    CHECK_HANDLE(button, BButtonTag);
    if (button->Reverse != (reverse ? 1 : 0)) BControl_Touch(&button->Control);
    button->Reverse = reverse ? 1 : 0;
    return 1;
}

// Accepts every value from TRANSITION_SQUARE to TRANSITION_RANDOM inclusive; others are logged and
// the old transition stays.
int BButton_SetTransition(BButton* button, int transition) {
    CHECK_HANDLE(button, BButtonTag);
    if (transition < TRANSITION_SQUARE || transition > TRANSITION_RANDOM) {
        Debug_Print("Unknown transition mode (%d)\n", transition);
        return 0;
    }
    button->SwitchTransition = transition;
    BControl_Touch(&button->Control);
    return 1;
}

// Used only in the size-mismatch log. Focus is reported as Highlight, while Checked, Hover
// Checked, Hit and the unnamed mode all log as Unknown.
static const char* modeName(int mode) {
    switch (mode) {
    case BBUTTON_MODE_NORMAL:
        return "Normal";
    case BBUTTON_MODE_CLICKED:
        return "Clicked";
    case BBUTTON_MODE_DISABLED:
        return "Disabled";
    case BBUTTON_MODE_HOVER:
        return "Hover";
    case BBUTTON_MODE_FOCUS:
        return "Highlight";
    case BBUTTON_MODE_PULSE:
        return "Pulse";
    }
    return "Unknown";
}

// The mode must be 0 to 9. BControl_LoadImage does the size check, the clearing on null or empty
// and the touch, and the first picture of any mode fixes the control's size.
int BButton_SetImage(BButton* button, int mode, int alpha, const Bitmap* bitmap) {
    CHECK_HANDLE(button, BButtonTag);
    if (mode < 0 || mode >= BBUTTON_MODES) {
        Debug_Print("Unknown mode (%d) for button [%s]\n", mode, button->Control.Name);
        return 0;
    }
    return BControl_LoadImage(&button->Control, button->Images[mode], alpha, bitmap, "button",
                              modeName(mode));
}

int BButton_SetClickHandler(BButton* button, BButtonClick handler, void* context) {
    CHECK_HANDLE(button, BButtonTag);
    button->OnClick = handler;
    button->OnClickContext = context;
    return 1;
}

// ---- Drawing -------------------------------------------------------------------

static int hasImage(const BButton* button, int mode) {
    return BObject_HasImage(button->Images[mode]);
}

// The order is disabled, then pressed, then hover, then checked or normal, and each of the first
// three is taken only when its image exists, so a skin without a Clicked image shows no pressed
// look. Checked counts only for check boxes, and Hover Checked is chosen on the Hover image alone.
// Example: a checked check box under the pointer, not pressed, with Hover loaded, gives
// BBUTTON_MODE_HOVER_CHECKED.
static int pickState(const BButton* button) {
    int checked = button->Kind == BBUTTON_CHECKBOX && button->Checked;
    if (button->Control.Disabled && hasImage(button, BBUTTON_MODE_DISABLED))
        return BBUTTON_MODE_DISABLED;
    if (button->Pressed && hasImage(button, BBUTTON_MODE_CLICKED)) return BBUTTON_MODE_CLICKED;
    if (button->Hover && hasImage(button, BBUTTON_MODE_HOVER))
        return checked ? BBUTTON_MODE_HOVER_CHECKED : BBUTTON_MODE_HOVER;
    return checked ? BBUTTON_MODE_CHECKED : BBUTTON_MODE_NORMAL;
}

// How far an effect that began at `start` has come over `rate` seconds, 0 to 1.
static double progressSince(double start, double rate, double now) {
    // The negated test also sends NaN to 1, so a zero, negative or NaN rate finishes at once.
    // Example: start 10, rate 0.5, now 10.25 gives 0.5; now 11 gives 1.
    if (!(rate > 0)) return 1;
    double progress = (now - start) / rate;
    return progress < 0 ? 0 : progress > 1 ? 1 : progress;
}

// Begins a switch when the state changed; changes to or from Clicked are instant.
static void noteState(BButton* button, int state, double now) {
    // The first paint adopts the state as if it had always been shown, so no mix starts from an
    // empty Previous.
    if (!button->Drawn) {
        button->Drawn = 1;
        button->Remembered = state;
    }
    // Entering Clicked leaves Remembered at the state before the press, so releasing back into
    // that state starts no switch, and the pressed look comes and goes at once. A release that
    // lands on another state, such as a check box turning checked, switches from the pressed
    // picture.
    if (state == button->Remembered || state == BBUTTON_MODE_CLICKED ||
        button->Remembered == BBUTTON_MODE_CLICKED)
        return;
    button->SwitchStart = now;
    button->Remembered = state;
    // The picture last composed becomes the start of the mix, so a switch that interrupts another
    // continues from what was on screen.
    BObject_Copy(button->Current, button->Previous);
}

// Pulsing needs a quiet Normal button: the state and the remembered state are both Normal, any
// switch is finished, the pulse rate is positive and a Pulse image exists.
static int pulsing(const BButton* button, int state, double progress) {
    return state == BBUTTON_MODE_NORMAL && button->Remembered == BBUTTON_MODE_NORMAL &&
           progress == 1 && button->PulseRate > 0 && hasImage(button, BBUTTON_MODE_PULSE);
}

// Normal, toward Pulse and back to Normal once a period.
static void mixPulse(BButton* button, double now) {
    // The period counts from the first pulsing paint. BButton_Draw resets PulseStart whenever the
    // button stops pulsing, so each new run of pulses begins at Normal.
    if (!Time_WasSet(button->PulseStart)) button->PulseStart = now;
    int64_t period = (int64_t)(button->PulseRate * 1000);
    if (period <= 0) period = 1; // rates under a millisecond
    int64_t into = (int64_t)((now - button->PulseStart) * 1000) % period;
    // v falls from 2 toward 0 across each period: above 1 the mix runs from Normal toward Pulse,
    // and below 1 from Pulse back to Normal. Example: PulseRate 2 gives a 2000 ms period; 500 ms
    // in, v = 1.5 and the Normal-to-Pulse mix gets 0.5; 1500 ms in, v = 0.5.
    double v = 2 - 2.0 * (double)into / (button->PulseRate * 1000);
    BObject_SetTransitionMode(button->Current, TRANSITION_SAWTOOTH);
    BObject_SetBlendMode(button->Current, button->PulseBlend);
    BObject* normal = button->Images[BBUTTON_MODE_NORMAL];
    BObject* pulse = button->Images[BBUTTON_MODE_PULSE];
    if (v > 1)
        BObject_Blend(button->Current, normal, pulse, v - 1);
    else
        BObject_Blend(button->Current, pulse, normal, v);
}

// From the picture before the switch into the state's image.
static void mixSwitch(BButton* button, int state, double progress) {
    BObject_SetTransitionMode(button->Current, button->SwitchTransition);
    BObject_SetBlendMode(button->Current, button->SwitchBlend);
    // Reverse makes Previous the first source and passes 1 - progress instead of progress;
    // progress reaches 1 when the switch is over.
    BObject* image = button->Images[state];
    if (button->Reverse)
        BObject_Blend(button->Current, button->Previous, image, 1 - progress);
    else
        BObject_Blend(button->Current, image, button->Previous, progress);
}

// The Focus image over the picture, fading in and out over the switch rate.
static void mixFocusOverlay(BButton* button, double now) {
    // The overlay counts as on only while focused with a Focus image. Each flip restarts
    // OverlayChange, apart from SwitchStart, so focus can fade while a state switch is also
    // running.
    int on = button->Focused && hasImage(button, BBUTTON_MODE_FOCUS);
    if (on != button->OverlayOn) {
        button->OverlayOn = on;
        button->OverlayChange = now;
    }
    double shown = progressSince(button->OverlayChange, button->SwitchRate, now);
    // Counts as motion while the fade runs, so the dialog keeps composing; without a Focus image
    // there is nothing to fade.
    if (shown < 1 && hasImage(button, BBUTTON_MODE_FOCUS)) button->Moving = 1;
    // shown rises from 0 to 1 after turning on and is turned around after turning off, so it then
    // falls from 1 to 0; once fully faded out, nothing is laid over.
    if (!on) {
        if (shown >= 1 || !hasImage(button, BBUTTON_MODE_FOCUS)) return;
        shown = 1 - shown;
    }
    BObject_SetTransitionMode(button->Current, TRANSITION_SAWTOOTH);
    BObject_SetBlendMode(button->Current, BLEND_ALPHA_OVER);
    // Current is both target and source here, so this must follow the switch or pulse mix that
    // filled it.
    BObject_Blend(button->Current, button->Images[BBUTTON_MODE_FOCUS], button->Current, 1 - shown);
}

int BButton_Draw(BButton* button, Bitmap* target) {
    CHECK_HANDLE(button, BButtonTag);
    CHECK_POINTER(target);
    // Cleared before the hidden test, so a hidden button never keeps the dialog recomposing. Only
    // Visible 0 counts as hidden; an unset visibility still draws.
    button->Moving = 0;
    if (BControl_IsHidden(&button->Control)) return 1;
    double now = Time_Seconds();
    int state = pickState(button);
    // The state is noted before progress is read, because noteState may restart SwitchStart and a
    // new switch must begin at progress 0.
    noteState(button, state, now);
    double progress = progressSince(button->SwitchStart, button->SwitchRate, now);
    if (pulsing(button, state, progress)) {
        button->Moving = 1;
        mixPulse(button, now);
    } else {
        button->Moving = progress < 1;
        // Cleared whenever the button is not pulsing, so the next pulse restarts its period.
        button->PulseStart = TIME_NEVER;
        mixSwitch(button, state, progress);
    }
    mixFocusOverlay(button, now);
    // When the mixes left Current without an image, nothing is drawn and the draw still reports
    // success.
    if (!BObject_HasImage(button->Current)) return 1;
    // Drawn at the control's window position, which is its skin position times the dialog scale.
    return BObject_Draw(button->Current, target, BControl_WindowX(&button->Control),
                        BControl_WindowY(&button->Control));
}

// ---- Input ---------------------------------------------------------------------

int BButton_HitTest(const BButton* button, int x, int y) {
    CHECK_HANDLE(button, BButtonTag);
    const BControl* control = &button->Control;
    // The rectangle uses the scaled window position and the control's Width and Height, which are
    // already in window pixels; int64_t keeps left + Width from overflowing.
    int64_t left = BControl_WindowX(control), top = BControl_WindowY(control);
    if (x < left || x >= left + control->Width || y < top || y >= top + control->Height) return 0;
    // Without a Hit mask the whole rectangle counts; with one, channel 0 of the mask pixel must be
    // at least 127. Example: at scale 2 with X = 10, window x 25 reads mask column 5.
    Bitmap* hit = button->Images[BBUTTON_MODE_HIT]->Mask;
    if (!Bitmap_HasImage(hit)) return 1;
    const uint8_t* pixel = Bitmap_PixelAt(hit, (int)(x - left), (int)(y - top));
    return pixel && pixel[0] >= 127;
}

static void click(BButton* button) {
    // The check box flips before the handler runs, so a handler reading BButton_GetChecked sees
    // the new state.
    if (button->Kind == BBUTTON_CHECKBOX) button->Checked = !button->Checked;
    if (button->OnClick)
        button->OnClick(button->Control.Dialog, button->Control.Number, button->OnClickContext);
}

static void capturePointer(BButton* button, int capture) {
    if (button->Control.Dialog) BDialog_CapturePointer(button->Control.Dialog, capture);
}

static void onKey(BButton* button, const BInput* input) {
    // Only the space bar acts. A key down presses, repeats included, and the key up clicks only if
    // a press is pending.
    if (input->Key != BKEY_SPACE) return;
    if (input->Kind == BINPUT_KEY_DOWN) {
        button->Pressed = 1;
    } else if (button->Pressed) {
        button->Pressed = 0;
        click(button);
    }
}

static void onPointer(BButton* button, const BInput* input) {
    int on = BButton_HitTest(button, input->X, input->Y);
    if (input->Kind == BINPUT_POINTER_MOVE) {
        button->Hover = on;
    } else if (input->Kind == BINPUT_POINTER_PRESS) {
        // A press off the button, or a second press while one is pending, is ignored. The pointer
        // is captured so the release still reaches this button wherever it happens.
        if (!on || button->Pressed) return;
        button->Pressed = 1;
        capturePointer(button, 1);
    } else if (button->Pressed) {
        // Released off the button, the press is discarded.
        capturePointer(button, 0);
        button->Pressed = 0;
        if (on) click(button);
    }
}

int BButton_Input(BButton* button, const BInput* input) {
    CHECK_HANDLE(button, BButtonTag);
    CHECK_POINTER(input);
    // An unset visibility still draws, but presses wait for the skin to say.
    if (button->Control.Visible != 1 || button->Control.Disabled) return 1;
    // The three flags are taken before the input and compared after it, so only input that changes
    // what is shown touches the dialog; a pointer move that keeps the hover state costs nothing.
    int before[] = {button->Pressed, button->Hover, button->Checked};
    switch (input->Kind) {
    case BINPUT_KEY_DOWN:
    case BINPUT_KEY_UP:
        onKey(button, input);
        break;
    case BINPUT_POINTER_MOVE:
    case BINPUT_POINTER_PRESS:
    case BINPUT_POINTER_RELEASE:
        onPointer(button, input);
        break;
    }
    int after[] = {button->Pressed, button->Hover, button->Checked};
    if (!std::equal(before, before + 3, after)) BControl_Touch(&button->Control);
    return 1;
}

// ---- Query ---------------------------------------------------------------------

int BButton_GetPosition(const BButton* button, int* x, int* y) {
    // Returns skin pixels, not window pixels; either output may be null.
    CHECK_HANDLE(button, BButtonTag);
    if (x) *x = button->Control.X;
    if (y) *y = button->Control.Y;
    return 1;
}

int BButton_GetChecked(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Checked;
}

int BButton_GetFocused(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Focused;
}

int BButton_GetVisible(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Control.Visible;
}

int BButton_GetDisabled(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Control.Disabled;
}

BDialog* BButton_GetDialog(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Control.Dialog;
}

int BButton_GetNumber(const BButton* button) {
    CHECK_HANDLE(button, BButtonTag);
    return button->Control.Number;
}
