/*
 * Runs a skin dialog: its background images, its list of controls, a back buffer, and its binding
 * to a platform window. Controls are drawn in the order they were added, over the Normal image,
 * and composing happens under Lock. BDialog_Touch bumps an atomic change counter from any thread,
 * so the next refresh knows something changed. Binding replaces the window's procedure: paints,
 * the refresh timer, focus changes and input are handled here, and everything else goes to the
 * procedure it replaced. Input becomes BInput for the buttons, and a pointer press on the drag
 * area moves the window instead.
 */
#include "skin/bdialog.h"

#include <algorithm>
#include <atomic>

#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bprogress.h"
#include "skin/bstatic.h"

static const char BDialogTag[] = "bdialog.cpp";
CLASS_HANDLE_FIRST(BDialog);

int BDialog_Create(BDialog** dialog) {
    CHECK_POINTER(dialog);
    BDialog* created = MEMORY_NEW(BDialog);
    created->ClassHandle = BDialogTag;
    Mutex_Create(&created->Lock);
    // The back buffer stays empty until the first dialog image sizes it, so painting returns 0
    // before that.
    created->RefreshMs = BDIALOG_REFRESH_MS;
    created->Scale = 1;
    for (BObject*& image : created->Images)
        BObject_Create(&image);
    Bitmap_Create(&created->BackBuffer);
    // As if it lost the focus long ago: an unfocused window starts grey.
    created->FocusChangeTime = TIME_NEVER;
    *dialog = created;
    return 1;
}

// Each entry is deleted through the type it was created with; an unknown type is left alone.
static void deleteControl(BDialogControl* entry) {
    switch (entry->Type) {
    case BCONTROL_STATIC:
        BStatic_Delete((BStatic**)&entry->Object);
        break;
    case BCONTROL_BUTTON:
        BButton_Delete((BButton**)&entry->Object);
        break;
    case BCONTROL_PROGRESS:
        BProgress_Delete((BProgress**)&entry->Object);
        break;
    case BCONTROL_ANIM:
        BAnim_Delete((BAnim**)&entry->Object);
        break;
    }
}

void BDialog_Delete(BDialog** dialog) {
    CHECK_POINTER(dialog);
    CHECK_HANDLE(*dialog, BDialogTag);
    BDialog* doomed = *dialog;
    // Unbinding first restores the window's own procedure, so no message reaches the dialog while
    // it is torn down.
    BDialog_Unbind(doomed);
    for (int i = 0; i < doomed->ControlCount; i++)
        deleteControl(&doomed->Controls[i]);
    if (doomed->Controls)
        MEMORY_FREE(doomed->Controls, doomed->ControlCapacity * sizeof(BDialogControl));
    for (BObject*& image : doomed->Images)
        BObject_Delete(&image);
    Bitmap_Destroy(&doomed->BackBuffer);
    Mutex_Delete(&doomed->Lock);
    *dialog = (BDialog*)MEMORY_FREE(doomed, sizeof(BDialog));
}

// ---- Configure -----------------------------------------------------------------

int BDialog_SetName(BDialog* dialog, const char* name) {
    CHECK_HANDLE(dialog, BDialogTag);
    CHECK_POINTER(name);
    String_Copy(dialog->Name, name, sizeof(dialog->Name));
    return 1;
}

int BDialog_SetRefresh(BDialog* dialog, int milliseconds) {
    CHECK_HANDLE(dialog, BDialogTag);
    // Zero or negative periods are refused. The timer is reset only when bound and the period
    // really changed; an unbound dialog uses the new period at its next bind.
    if (milliseconds <= 0) {
        Debug_Print("Refresh period refused (%d) for dialog [%s]\n", milliseconds, dialog->Name);
        return 0;
    }
    int changed = milliseconds != dialog->RefreshMs;
    dialog->RefreshMs = milliseconds;
    if (changed && dialog->Window)
        PlatformWindow_SetTimer(dialog->Window, BDIALOG_TIMER_ID, milliseconds);
    return 1;
}

int BDialog_SetFocusRate(BDialog* dialog, double seconds) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->FocusRate = seconds;
    BDialog_Touch(dialog);
    return 1;
}

int BDialog_SetFocusPercent(BDialog* dialog, double percent) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->FocusPercent = percent;
    BDialog_Touch(dialog);
    return 1;
}

// No touch: MoveAll changes only what BDialog_IsDragArea answers, not the picture.
int BDialog_SetMoveAll(BDialog* dialog, int moveAll) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->MoveAll = moveAll ? 1 : 0;
    return 1;
}

int BDialog_SetDisabled(BDialog* dialog, int disabled) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->Disabled = disabled ? 1 : 0;
    BDialog_Touch(dialog);
    return 1;
}

int BDialog_SetPrepaint(BDialog* dialog, BDialogPrepaint handler, void* context) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->Prepaint = handler;
    dialog->PrepaintContext = context;
    return 1;
}

int BDialog_SetScale(BDialog* dialog, int scale) {
    CHECK_HANDLE(dialog, BDialogTag);
    // Only scales 1 and 2 are accepted. The touch recomposes because every control's window
    // position is its skin position times this scale.
    if (scale != 1 && scale != 2) {
        Debug_Print("Unknown scale (%d) for dialog [%s]\n", scale, dialog->Name);
        return 0;
    }
    dialog->Scale = scale;
    BDialog_Touch(dialog);
    return 1;
}

// Without a capture handler, BDialog_CapturePointer falls back to the bound window.
int BDialog_SetCaptureHandler(BDialog* dialog, BDialogCapture handler, void* context) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->Capture = handler;
    dialog->CaptureContext = context;
    return 1;
}

int BDialog_SetWindowFocus(BDialog* dialog, int hasFocus) {
    CHECK_HANDLE(dialog, BDialogTag);
    dialog->WindowHasFocus = hasFocus ? 1 : 0;
    BDialog_Touch(dialog);
    return 1;
}

// ---- Controls ------------------------------------------------------------------

static void* createControl(BDialog* dialog, int number, int type, const char* id) {
    // Every new control learns its dialog and takes the id as its name and the number as its
    // number; an unknown type yields null.
    switch (type) {
    case BCONTROL_STATIC: {
        BStatic* text;
        BStatic_Create(&text);
        BStatic_SetDialog(text, dialog);
        BStatic_SetName(text, id);
        BStatic_SetNumber(text, number);
        return text;
    }
    case BCONTROL_BUTTON: {
        BButton* button;
        BButton_Create(&button);
        BButton_SetDialog(button, dialog);
        BButton_SetName(button, id);
        BButton_SetNumber(button, number);
        return button;
    }
    case BCONTROL_PROGRESS: {
        BProgress* progress;
        BProgress_Create(&progress);
        BProgress_SetDialog(progress, dialog);
        BProgress_SetName(progress, id);
        BProgress_SetNumber(progress, number);
        return progress;
    }
    case BCONTROL_ANIM: {
        BAnim* anim;
        BAnim_Create(&anim);
        BAnim_SetDialog(anim, dialog);
        BAnim_SetName(anim, id);
        BAnim_SetNumber(anim, number);
        return anim;
    }
    }
    return nullptr;
}

// Grows by doubling from 16 entries, so the 17th control moves the list to 32. Entries are copied
// by value, and the controls they point to stay where they are. The caller holds Lock, so a paint
// never walks a freed array.
static void growControls(BDialog* dialog) {
    if (dialog->ControlCount < dialog->ControlCapacity) return;
    int capacity = dialog->ControlCapacity ? 2 * dialog->ControlCapacity : 16;
    auto* grown = (BDialogControl*)MEMORY_ALLOC(capacity * sizeof(BDialogControl));
    std::copy(dialog->Controls, dialog->Controls + dialog->ControlCount, grown);
    if (dialog->Controls)
        MEMORY_FREE(dialog->Controls, dialog->ControlCapacity * sizeof(BDialogControl));
    dialog->Controls = grown;
    dialog->ControlCapacity = capacity;
}

int BDialog_AddControl(BDialog* dialog, int number, int type, const char* id, void** object) {
    CHECK_HANDLE(dialog, BDialogTag);
    CHECK_POINTER(id);
    // The control is built before the lock is taken. Numbers are not checked for duplicates;
    // BDialog_GetControl returns the first entry with a given number.
    if (dialog->ControlCount >= BDIALOG_MAX_CONTROLS) {
        Debug_Print("Too many controls for dialog [%s]\n", dialog->Name);
        return 0;
    }
    void* created = createControl(dialog, number, type, id);
    if (!created) {
        Debug_Print("Unknown control type (%d)\n", type);
        return 0;
    }
    MUTEX_LOCK(dialog->Lock);
    growControls(dialog);
    BDialogControl* entry = &dialog->Controls[dialog->ControlCount++];
    String_Copy(entry->Id, id, sizeof(entry->Id));
    entry->Number = number;
    entry->Type = type;
    entry->Object = created;
    MUTEX_UNLOCK(dialog->Lock);
    BDialog_Touch(dialog);
    if (object) *object = created;
    return 1;
}

// A linear search in the order controls were added, without taking the lock. type and object may
// be null to ask only whether the number exists.
int BDialog_GetControl(BDialog* dialog, int number, int* type, void** object) {
    CHECK_HANDLE(dialog, BDialogTag);
    for (int i = 0; i < dialog->ControlCount; i++) {
        if (dialog->Controls[i].Number != number) continue;
        if (type) *type = dialog->Controls[i].Type;
        if (object) *object = dialog->Controls[i].Object;
        return 1;
    }
    return 0;
}

// ---- Images --------------------------------------------------------------------

static const char* modeName(int mode) {
    switch (mode) {
    case BDIALOG_MODE_NORMAL:
        return "Normal";
    case BDIALOG_MODE_MOVE:
        return "Move";
    case BDIALOG_MODE_PULSE:
        return "Pulse";
    }
    return "Unknown";
}

// The first picture fixes the dialog's size and sizes the back buffer.
static void fitWindow(BDialog* dialog);

// The first picture of any mode also sizes the back buffer; if that resize fails, the picture is
// refused and the dialog stays unsized.
static int fitsDialog(BDialog* dialog, const Bitmap* bitmap) {
    if (dialog->Width == 0 && dialog->Height == 0) {
        if (!Bitmap_Resize(dialog->BackBuffer, bitmap->Width, bitmap->Height)) return 0;
        dialog->Width = bitmap->Width;
        dialog->Height = bitmap->Height;
        dialog->Stride = bitmap->Stride;
        return 1;
    }
    return bitmap->Width == dialog->Width && bitmap->Height == dialog->Height &&
           bitmap->Stride == dialog->Stride;
}

int BDialog_SetImage(BDialog* dialog, int mode, int alpha, const Bitmap* bitmap) {
    CHECK_HANDLE(dialog, BDialogTag);
    if (mode < 0 || mode >= BDIALOG_MODES) {
        Debug_Print("Unknown mode (%d) for dialog\n", mode);
        return 0;
    }
    if (bitmap && !Bitmap_HasImage(bitmap)) bitmap = nullptr; // an empty picture clears
    MUTEX_LOCK(dialog->Lock);
    // sized notes whether this call is the one that fixed the dialog's size; the window is then
    // fitted after the lock is released.
    int result, sized = dialog->Width == 0;
    if (bitmap && !fitsDialog(dialog, bitmap)) {
        Debug_Print("Size mismatch on dialog mode [%s (%s)]\n", modeName(mode),
                    alpha ? "Alpha" : "Normal");
        result = 0;
    } else {
        BObject* image = dialog->Images[mode];
        result = alpha ? BObject_SetMask(image, bitmap, 0) : BObject_SetImage(image, bitmap);
    }
    sized = sized && dialog->Width > 0;
    MUTEX_UNLOCK(dialog->Lock);
    BDialog_Touch(dialog);
    if (sized) fitWindow(dialog);
    return result;
}

// ---- Painting ------------------------------------------------------------------

static void drawControl(BDialogControl* entry, Bitmap* target) {
    switch (entry->Type) {
    case BCONTROL_STATIC:
        BStatic_Draw((BStatic*)entry->Object, target);
        break;
    case BCONTROL_BUTTON:
        BButton_Draw((BButton*)entry->Object, target);
        break;
    case BCONTROL_PROGRESS:
        BProgress_Draw((BProgress*)entry->Object, target);
        break;
    case BCONTROL_ANIM:
        BAnim_Draw((BAnim*)entry->Object, target);
        break;
    }
}

// How far toward grey the picture goes now, 0 to 255; *fading while it
// still changes.
static int greyStrength(BDialog* dialog, int focused, double now, int* fading) {
    // The focus flip is detected here, while composing, and the fade clock restarts from that
    // moment.
    if (focused != dialog->Focused) {
        dialog->Focused = focused;
        dialog->FocusChangeTime = now;
    }
    double faded = 1;
    if (dialog->FocusRate > 0)
        faded = std::min(1.0, std::max(0.0, (now - dialog->FocusChangeTime) / dialog->FocusRate));
    // FocusPercent caps the grey and FocusRate sets how long it takes to reach it. Example:
    // FocusPercent 50 gives a cap of 127. With FocusRate 1, the strength is 102 at 0.4 s after
    // losing focus, and 0.4 s after regaining it 0.6 × 255 = 153 is capped to 127. A rate of 0
    // jumps straight to the cap or to 0.
    double percent = std::min(100.0, std::max(0.0, dialog->FocusPercent)); // NaN gives 0
    int limit = (int)(percent / 100 * 255);
    *fading = faded < 1 && limit > 0;
    // Gaining focus turns the fraction around, so grey drains away as time passes.
    if (focused) faded = 1 - faded;
    return std::min((int)(faded * 255), limit);
}

static void greyOut(Bitmap* picture, int strength) {
    for (int y = 0; y < picture->Height; y++) {
        uint8_t* pixel = Bitmap_PixelAt(picture, 0, y);
        for (int x = 0; x < picture->Width; x++, pixel += 3) {
            // Each pixel is 3 bytes; channel 2 weighs half and the other two a quarter each in the
            // grey. Example: strength 128, grey 100, channel 200 gives (12800 + 127 × 200) >> 8 =
            // 149.
            int grey = (pixel[2] + (pixel[0] + pixel[1]) / 2) / 2;
            for (int i = 0; i < 3; i++)
                pixel[i] = (uint8_t)((strength * grey + (255 - strength) * pixel[i]) >> 8);
        }
    }
}

// Only buttons and animations report motion; static text and progress bars recompose only on a
// touch.
static int controlMoving(const BDialogControl* entry) {
    switch (entry->Type) {
    case BCONTROL_BUTTON:
        return ((const BButton*)entry->Object)->Moving;
    case BCONTROL_ANIM:
        return ((const BAnim*)entry->Object)->Moving;
    }
    return 0;
}

static uint32_t changesOf(BDialog* dialog) {
    // atomic_ref lets BDialog_Touch run without the lock, from any thread, while compose reads the
    // counter; the value is only ever compared for inequality.
    return std::atomic_ref<uint32_t>(dialog->Changes).load();
}

void BDialog_Touch(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    std::atomic_ref<uint32_t>(dialog->Changes).fetch_add(1);
}

static int isFocused(const BDialog* dialog) {
    return dialog->WindowHasFocus && !dialog->Disabled;
}

static int needsCompose(BDialog* dialog) {
    // Composes when nothing has been composed yet, when something was still moving or fading, when
    // any touch came since, or when the focus shown no longer matches.
    return !dialog->Composed || dialog->Moving || changesOf(dialog) != dialog->ComposedChanges ||
           isFocused(dialog) != dialog->Focused;
}

// Under the lock, after the pre-paint handler.
static void compose(BDialog* dialog) {
    // Read first: a change made while composing then still counts next time.
    uint32_t changes = changesOf(dialog);
    Bitmap* back = dialog->BackBuffer;
    BObject* normal = dialog->Images[BDIALOG_MODE_NORMAL];
    // Without a Normal image the back buffer is not cleared and keeps what the last compose left.
    if (BObject_HasImage(normal)) Bitmap_Copy(normal->Image, back);
    int moving = 0;
    for (int i = 0; i < dialog->ControlCount; i++) {
        drawControl(&dialog->Controls[i], back);
        moving |= controlMoving(&dialog->Controls[i]);
    }
    int fading;
    // Grey is applied after the controls so they fade with the background.
    int strength = greyStrength(dialog, isFocused(dialog), Time_Seconds(), &fading);
    if (strength > 0) greyOut(back, strength);
    dialog->ComposedChanges = changes;
    dialog->Composed = 1;
    // Keeps each refresh composing until every button, animation and focus fade has settled.
    dialog->Moving = moving || fading;
}

static void present(BDialog* dialog);

enum PaintHow { PAINT_COMPOSE, PAINT_IF_CHANGED, PAINT_EXPOSED };

// Compose always, or only when something changed (then put it on the
// window), or for an exposed window: compose when changed, put always.
static int paint(BDialog* dialog, PaintHow how) {
    // Waits at most BDIALOG_PAINT_WAIT_MS for the lock and returns 0 if it cannot get it. The
    // pre-paint handler runs on every paint under the lock, before any composing, so its changes
    // show in this paint.
    if (!Mutex_Lock(dialog->Lock, BDIALOG_PAINT_WAIT_MS, __FILE__, __LINE__)) return 0;
    if (dialog->Prepaint) dialog->Prepaint(dialog, dialog->PrepaintContext);
    // An empty back buffer means no dialog image has sized it yet; nothing is composed and 0 is
    // returned.
    int painted = Bitmap_HasImage(dialog->BackBuffer);
    if (painted) {
        int composing = how == PAINT_COMPOSE || needsCompose(dialog);
        if (composing) compose(dialog);
        // Refresh returns 0 when nothing changed, so its caller can tell whether the window was
        // updated; Paint returns 1 after composing without putting anything on the window.
        if (how == PAINT_EXPOSED || (how == PAINT_IF_CHANGED && composing))
            present(dialog);
        else if (how == PAINT_IF_CHANGED)
            painted = 0;
    }
    MUTEX_UNLOCK(dialog->Lock);
    return painted;
}

int BDialog_Paint(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return paint(dialog, PAINT_COMPOSE);
}

int BDialog_Refresh(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return paint(dialog, PAINT_IF_CHANGED);
}

// ---- Input ---------------------------------------------------------------------

static BButton* buttonAt(BDialog* dialog, int index) {
    BDialogControl* entry = &dialog->Controls[index];
    return entry->Type == BCONTROL_BUTTON ? (BButton*)entry->Object : nullptr;
}

static int takesFocus(const BButton* button) {
    // Unset visibility counts here, unlike BButton_Input, which waits for Visible 1.
    return BButton_GetVisible(button) != 0 && !BButton_GetDisabled(button);
}

// The eligible button after (or before) the focused one, wrapping around.
static void moveFocus(BDialog* dialog, int backwards) {
    // The first loop clears focus on every eligible button and remembers the first one that had
    // it.
    int count = dialog->ControlCount, focused = -1, eligible = 0;
    for (int i = 0; i < count; i++) {
        BButton* button = buttonAt(dialog, i);
        if (!button || !takesFocus(button)) continue;
        eligible++;
        if (focused < 0 && BButton_GetFocused(button)) focused = i;
        BButton_SetFocused(button, 0);
    }
    if (eligible == 0) return;
    // Stepping by count - 1 modulo count moves back by one. With no focused button, Tab lands on
    // the first eligible button and Shift+Tab on the last. Example: five controls, focused 3,
    // backwards: (3 + 4) % 5 = 2. The search always ends because at least one eligible button
    // exists.
    int step = backwards ? count - 1 : 1;
    int start = focused >= 0 ? focused : (backwards ? 0 : count - 1);
    for (int i = (start + step) % count;; i = (i + step) % count) {
        BButton* button = buttonAt(dialog, i);
        if (button && takesFocus(button)) {
            BButton_SetFocused(button, 1);
            return;
        }
    }
}

int BDialog_MoveFocus(BDialog* dialog, int backwards) {
    CHECK_HANDLE(dialog, BDialogTag);
    MUTEX_LOCK(dialog->Lock);
    moveFocus(dialog, backwards);
    MUTEX_UNLOCK(dialog->Lock);
    return 1;
}

static void routeToButtons(BDialog* dialog, const BInput* input, int focusedOnly) {
    for (int i = 0; i < dialog->ControlCount; i++) {
        BButton* button = buttonAt(dialog, i);
        if (button && (!focusedOnly || BButton_GetFocused(button))) BButton_Input(button, input);
    }
}

int BDialog_Input(BDialog* dialog, const BInput* input) {
    CHECK_HANDLE(dialog, BDialogTag);
    CHECK_POINTER(input);
    // An unfocused or disabled dialog ignores all input and returns 0.
    if (!dialog->WindowHasFocus || dialog->Disabled) return 0;
    MUTEX_LOCK(dialog->Lock);
    switch (input->Kind) {
    case BINPUT_KEY_DOWN:
        // Tab moves the focus, backwards with Shift. Other keys go only to the focused button,
        // while pointer events go to every button so each can update its hover and pressed state.
        if (input->Key == BKEY_TAB)
            moveFocus(dialog, input->Shift);
        else
            routeToButtons(dialog, input, 1);
        break;
    case BINPUT_KEY_UP:
        routeToButtons(dialog, input, 1);
        break;
    default:
        routeToButtons(dialog, input, 0);
        break;
    }
    MUTEX_UNLOCK(dialog->Lock);
    return 1;
}

void BDialog_CapturePointer(BDialog* dialog, int capture) {
    CHECK_HANDLE(dialog, BDialogTag);
    // A capture handler, when set, replaces the window's own capture.
    if (dialog->Capture)
        dialog->Capture(dialog, capture, dialog->CaptureContext);
    else if (dialog->Window)
        PlatformWindow_CapturePointer(dialog->Window, capture);
}

// ---- Query ---------------------------------------------------------------------

static int onAnyButton(BDialog* dialog, int x, int y) {
    for (int i = 0; i < dialog->ControlCount; i++) {
        BButton* button = buttonAt(dialog, i);
        if (button && BButton_HitTest(button, x, y)) return 1;
    }
    return 0;
}

int BDialog_IsDragArea(BDialog* dialog, int x, int y) {
    CHECK_HANDLE(dialog, BDialogTag);
    // Width and Height are read before the lock is taken. A button under the point wins; otherwise
    // MoveAll, or a Move image whose channel 0 is above 126 there, makes it a drag area, and a
    // null pixel counts as no drag.
    if (x < 0 || y < 0 || x >= dialog->Width || y >= dialog->Height) return 0;
    MUTEX_LOCK(dialog->Lock);
    int drags = 0;
    if (!onAnyButton(dialog, x, y)) {
        const uint8_t* bright = Bitmap_PixelAt(dialog->Images[BDIALOG_MODE_MOVE]->Image, x, y);
        drags = dialog->MoveAll || (bright && bright[0] > 126);
    }
    MUTEX_UNLOCK(dialog->Lock);
    return drags;
}

PlatformWindow* BDialog_GetWindow(const BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return dialog->Window;
}

const char* BDialog_GetName(const BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return dialog->Name;
}

int BDialog_GetScale(const BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return dialog->Scale;
}

int BDialog_GetRefresh(const BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return dialog->RefreshMs;
}

Bitmap* BDialog_GetBackBuffer(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    return dialog->BackBuffer;
}

// ---- Window ------------------------------------------------------------------

// Puts the back buffer on the bound window.
static void present(BDialog* dialog) {
    Bitmap* back = dialog->BackBuffer;
    if (!dialog->Window || !Bitmap_HasImage(back)) return;
    // Puts the whole back buffer at the window's origin; paint calls it under Lock.
    PlatformPixels picture = {back->Bits, back->Width, back->Height, back->Stride};
    PlatformWindow_Paint(dialog->Window, &picture, 0, 0, back->Width, back->Height);
}

static int toInputKind(PlatformMessageKind kind) {
    switch (kind) {
    case PLATFORM_MESSAGE_KEY_DOWN:
        return BINPUT_KEY_DOWN;
    case PLATFORM_MESSAGE_KEY_UP:
        return BINPUT_KEY_UP;
    case PLATFORM_MESSAGE_POINTER_MOVE:
        return BINPUT_POINTER_MOVE;
    case PLATFORM_MESSAGE_POINTER_PRESS:
        return BINPUT_POINTER_PRESS;
    case PLATFORM_MESSAGE_POINTER_RELEASE:
        return BINPUT_POINTER_RELEASE;
    // Other kinds map to 0; onInput is only reached for the five input kinds.
    default:
        return 0;
    }
}

static int onInput(BDialog* dialog, const PlatformMessage* message) {
    int pointer =
        message->kind != PLATFORM_MESSAGE_KEY_DOWN && message->kind != PLATFORM_MESSAGE_KEY_UP;
    // Presses and releases of other pointer buttons are left to the previous procedure; moves pass
    // whatever message->button holds.
    if (pointer && message->kind != PLATFORM_MESSAGE_POINTER_MOVE &&
        message->button != PLATFORM_BUTTON_LEFT)
        return 0;
    // A press on a drag area starts a window move and never reaches the buttons.
    if (message->kind == PLATFORM_MESSAGE_POINTER_PRESS &&
        BDialog_IsDragArea(dialog, message->x, message->y))
        return PlatformWindow_BeginMove(dialog->Window);
    BInput input = {};
    input.Kind = toInputKind(message->kind);
    input.X = message->x;
    input.Y = message->y;
    input.Key = message->key;
    input.Shift = message->shift;
    BDialog_Input(dialog, &input);
    // Input counts as handled even when the dialog ignored it for lacking focus.
    return 1;
}

// The refresh tick: buttons learn where the pointer is now (it may have left
// the window without a move reaching it), then the picture is renewed.
static void onTimer(BDialog* dialog) {
    int x, y;
    // If the position cannot be read, no move is sent and only the refresh happens.
    if (PlatformWindow_PointerPosition(dialog->Window, &x, &y)) {
        BInput move = {BINPUT_POINTER_MOVE, x, y, 0, 0};
        BDialog_Input(dialog, &move);
    }
    BDialog_Refresh(dialog);
}

static int dialogProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    auto* dialog = (BDialog*)context;
    // Read before the switch, because a close unbinds and that clears these fields.
    PlatformWindowProcedure previous = dialog->PreviousProcedure;
    void* previousContext = dialog->PreviousContext;
    switch (message->kind) {
    case PLATFORM_MESSAGE_PAINT:
        paint(dialog, PAINT_EXPOSED);
        return 1;
    case PLATFORM_MESSAGE_TIMER:
        // Timers with other ids belong to the previous procedure.
        if (message->id != BDIALOG_TIMER_ID) break;
        onTimer(dialog);
        return 1;
    case PLATFORM_MESSAGE_CLOSE:
        BDialog_Unbind(dialog);
        break;
    case PLATFORM_MESSAGE_FOCUS_GAINED:
    case PLATFORM_MESSAGE_FOCUS_LOST:
        BDialog_SetWindowFocus(dialog, message->kind == PLATFORM_MESSAGE_FOCUS_GAINED);
        break;
    case PLATFORM_MESSAGE_POINTER_MOVE:
    case PLATFORM_MESSAGE_POINTER_PRESS:
    case PLATFORM_MESSAGE_POINTER_RELEASE:
    case PLATFORM_MESSAGE_KEY_DOWN:
    case PLATFORM_MESSAGE_KEY_UP:
        if (onInput(dialog, message)) return 1;
        break;
    default:
        break;
    }
    // The procedure it replaced handles the rest (and a close, after unbinding).
    return previous ? previous(window, message, previousContext) : 0;
}

void BDialog_Unbind(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    PlatformWindow* window = dialog->Window;
    if (!window) return;
    Debug_Print("Unbinding skin from %.8X...\n", (unsigned)(uintptr_t)window);
    // The timer is killed and the old procedure restored before the fields are cleared; on an
    // unbound dialog the call does nothing.
    PlatformWindow_KillTimer(window, BDIALOG_TIMER_ID);
    if (dialog->PreviousProcedure)
        PlatformWindow_SetProcedure(window, dialog->PreviousProcedure, dialog->PreviousContext,
                                    nullptr, nullptr);
    dialog->Window = nullptr;
    dialog->PreviousProcedure = nullptr;
    dialog->PreviousContext = nullptr;
}

int BDialog_Bind(BDialog* dialog, PlatformWindow* window) {
    CHECK_HANDLE(dialog, BDialogTag);
    // Binding the same window does nothing; another window first unbinds the current one, and null
    // only unbinds.
    if (window == dialog->Window) return 1;
    BDialog_Unbind(dialog);
    if (!window) return 1;
    Debug_Print("Binding skin to %.8X...\n", (unsigned)(uintptr_t)window);
    // SetProcedure stores the replaced procedure and its context straight into the dialog. On
    // failure Window stays null.
    if (!PlatformWindow_SetProcedure(window, dialogProcedure, dialog, &dialog->PreviousProcedure,
                                     &dialog->PreviousContext)) {
        Debug_Print("Failed to bind skin to %.8X\n", (unsigned)(uintptr_t)window);
        return 0;
    }
    dialog->Window = window;
    // Focus is read once here; later changes arrive as focus messages.
    dialog->WindowHasFocus = PlatformWindow_HasFocus(window);
    PlatformWindow_SetTimer(window, BDIALOG_TIMER_ID, dialog->RefreshMs);
    return 1;
}

// Rows of non-black pixels of the Normal mask, as a top-down 1-bit mask.
static void buildMask(Bitmap* mask, uint8_t* bits, int stride) {
    // Only sets bits, so the buffer must start cleared. Bits run most significant first: x = 10
    // lands in byte 1 under 0x80 >> 2 = 0x20.
    for (int y = 0; y < mask->Height; y++) {
        const uint8_t* pixel = Bitmap_PixelAt(mask, 0, y);
        for (int x = 0; x < mask->Width; x++, pixel += 3)
            if (pixel[0] | pixel[1] | pixel[2])
                bits[y * stride + x / 8] |= (uint8_t)(0x80 >> (x % 8));
    }
}

int BDialog_Shape(BDialog* dialog) {
    CHECK_HANDLE(dialog, BDialogTag);
    PlatformWindow* window = dialog->Window;
    if (!window || dialog->Width <= 0 || dialog->Height <= 0) return 0;
    // Example: width 100 gives a stride of 13 bytes, and only 4 bits of the last byte are used.
    int width = dialog->Width, height = dialog->Height, stride = (width + 7) / 8;
    uint8_t* bits = nullptr;
    MUTEX_LOCK(dialog->Lock);
    BObject* normal = dialog->Images[BDIALOG_MODE_NORMAL];
    // Without a Normal mask the window is only resized, and shaped counts as success.
    if (BObject_HasMask(normal)) {
        // The size is computed in 64 bits so stride × height cannot overflow int.
        bits = (uint8_t*)MEMORY_ALLOC((int64_t)stride * height);
        buildMask(normal->Mask, bits, stride);
    }
    MUTEX_UNLOCK(dialog->Lock);
    // Window calls wait for the owner thread, so none happens under the lock.
    int shaped = 1;
    if (bits) {
        PlatformMask mask = {bits, width, height, stride};
        shaped = PlatformWindow_SetShape(window, &mask);
        MEMORY_FREE(bits, (int64_t)stride * height);
    }
    return PlatformWindow_Resize(window, width, height) && shaped;
}

// The first picture sizes the window around its old centre.
static void fitWindow(BDialog* dialog) {
    int x, y, width, height;
    if (!dialog->Window || !PlatformWindow_GetRect(dialog->Window, &x, &y, &width, &height)) return;
    // Example: a 400×300 window at (100, 100) around a 200×100 dialog moves to (200, 200), keeping
    // its centre at (300, 250).
    PlatformWindow_Move(dialog->Window, x + (width - dialog->Width) / 2,
                        y + (height - dialog->Height) / 2);
    PlatformWindow_Resize(dialog->Window, dialog->Width, dialog->Height);
}
