// Headless windows: each one is an off-screen picture with the state a
// display would keep (place, size, shape, title, icons), so a program runs to
// completion without a display and a test reads back what it would have
// shown. Input comes from tests through PlatformHeadless_Inject.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

#include "platform/ui_backend.h"

namespace {
// The per-window record behind window->native. Its pixel rows are padded to 4 bytes and stored
// bottom-up. A non-empty shape holds 1 for pixels inside the window and 0 for pixels outside.
struct HeadlessWindow {
    std::vector<uint8_t> pixels; // bottom-up 24-bit rows, `stride` apart
    int stride = 0;
    std::vector<uint8_t> shape; // one byte per pixel, top-down; empty: rectangular
    std::string title;
    int iconCount = 0, iconWidth = 0, iconHeight = 0;
    bool moving = false; // following the pointer after BeginMove
    // The grab point and the pointer position are in window coordinates.
    int grabX = 0, grabY = 0;
    int pointerX = 0, pointerY = 0;
};

const int ScreenWidth = 1920, ScreenHeight = 1080;
// Atomic because PlatformHeadless_SetScreenDpi may run on any thread.
std::atomic<int> HeadlessDpi{96};
PlatformWindow* focusedWindow = nullptr; // owner thread only

HeadlessWindow* native(PlatformWindow* window) {
    return (HeadlessWindow*)window->native;
}

// The window's record when it is a live headless window.
HeadlessWindow* headless(PlatformWindow* window) {
    // The window's record is returned only while the headless backend is active and the window is
    // live, so a query on a destroyed window yields null rather than a stale record.
    const PlatformUIOps* ops = PlatformUI_Ops();
    if (!ops || ops->backend != PLATFORM_UI_BACKEND_HEADLESS || !PlatformUI_IsWindow(window))
        return nullptr;
    return native(window);
}

int rowBytes(int width) {
    // Three bytes per pixel, rounded up to a multiple of 4: width 5 gives 15 bytes, padded to 16,
    // and width 4 gives 12.
    return (3 * width + 3) & ~3;
}

void sizePixels(PlatformWindow* window) {
    HeadlessWindow* record = native(window);
    record->stride = rowBytes(window->width);
    // Every size change clears the picture to zero and drops what was painted before.
    record->pixels.assign((size_t)record->stride * window->height, 0);
}

int create(PlatformWindow* window, const PlatformWindowSpec* spec) {
    HeadlessWindow* record = new HeadlessWindow();
    record->title = spec->title ? spec->title : "";
    window->native = record;
    sizePixels(window);
    return 1;
}

void destroy(PlatformWindow* window) {
    // Focus is cleared first, so later focus changes never compare against a freed window.
    if (focusedWindow == window) focusedWindow = nullptr;
    delete native(window);
    window->native = nullptr;
}

void abandon(PlatformWindow* window) {
    destroy(window);
}

int setTitle(PlatformWindow* window, const char* title) {
    native(window)->title = title;
    return 1;
}

int setIcon(PlatformWindow* window, const PlatformWindowIcon* icons, int count) {
    HeadlessWindow* record = native(window);
    record->iconCount = count;
    record->iconWidth = icons[0].width;
    record->iconHeight = icons[0].height;
    return 1;
}

// A null mask makes the window rectangular again. The mask holds one bit per pixel, most
// significant bit first, with stride bytes per row, so x = 10 reads byte 1 under 0x80 >> 2. Window
// pixels the mask does not cover stay outside.
int setShape(PlatformWindow* window, const PlatformMask* mask) {
    HeadlessWindow* record = native(window);
    record->shape.clear();
    if (!mask) return 1;
    record->shape.assign((size_t)window->width * window->height, 0);
    int width = std::min(mask->width, window->width);
    int height = std::min(mask->height, window->height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            record->shape[(size_t)y * window->width + x] =
                (mask->bits[(size_t)y * mask->stride + x / 8] & (0x80 >> (x % 8))) != 0;
    return 1;
}

int setCursor(PlatformWindow*, PlatformCursor) {
    return 1;
}

void deliverSimple(PlatformWindow* window, PlatformMessageKind kind) {
    PlatformMessage message = {};
    message.kind = kind;
    PlatformUI_Deliver(window, &message);
}

int show(PlatformWindow* window, PlatformShowHow how) {
    // Hiding sends nothing. Minimise and restore send their message only when the minimised state
    // would change. The minimised flag is not written here.
    switch (how) {
    case PLATFORM_SHOW_HIDE:
        window->visible = 0;
        break;
    case PLATFORM_SHOW_NORMAL:
        window->visible = 1;
        window->paintPending = 1;
        break;
    case PLATFORM_SHOW_MINIMISED:
        window->visible = 1;
        if (!window->minimised) deliverSimple(window, PLATFORM_MESSAGE_MINIMISED);
        break;
    case PLATFORM_SHOW_RESTORE:
        window->visible = 1;
        if (window->minimised) deliverSimple(window, PLATFORM_MESSAGE_RESTORED);
        window->paintPending = 1;
        break;
    }
    return 1;
}

void moveTo(PlatformWindow* window, int x, int y) {
    // The position fields are not set here; the new place travels in the delivered MOVED message.
    // An unchanged position delivers nothing.
    if (x == window->x && y == window->y) return;
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_MOVED;
    message.x = x;
    message.y = y;
    PlatformUI_Deliver(window, &message);
}

int move(PlatformWindow* window, int x, int y) {
    moveTo(window, x, y);
    return 1;
}

// A shape keeps its pixels where they are: what the window gains lies
// outside it, as on a display.
void resizeShape(HeadlessWindow* record, int oldWidth, int oldHeight, int width, int height) {
    // Only the overlap is copied. Going from 4x3 to 6x2 keeps rows 0 and 1, columns 0 to 3, and
    // the new columns 4 and 5 are outside.
    if (record->shape.empty()) return;
    std::vector<uint8_t> shape((size_t)width * height, 0);
    for (int y = 0; y < std::min(oldHeight, height); y++)
        for (int x = 0; x < std::min(oldWidth, width); x++)
            shape[(size_t)y * width + x] = record->shape[(size_t)y * oldWidth + x];
    record->shape.swap(shape);
}

int resize(PlatformWindow* window, int width, int height) {
    HeadlessWindow* record = native(window);
    // The shape is resized before the width and height are overwritten, because it needs the old
    // sizes to index the old mask.
    resizeShape(record, window->width, window->height, width, height);
    window->width = width;
    window->height = height;
    sizePixels(window);
    window->paintPending = 1;
    return 1;
}

// One window has the focus at a time, as on a display.
void giveFocus(PlatformWindow* window) {
    // The old window hears FOCUS_LOST only if it is still live. Passing null clears the focus and
    // notifies no one.
    if (focusedWindow == window) return;
    if (PlatformUI_IsWindow(focusedWindow))
        deliverSimple(focusedWindow, PLATFORM_MESSAGE_FOCUS_LOST);
    focusedWindow = window;
    if (window) deliverSimple(window, PLATFORM_MESSAGE_FOCUS_GAINED);
}

int raise(PlatformWindow* window, int activate) {
    // Raising without activating changes nothing in this backend.
    if (activate) giveFocus(window);
    return 1;
}

int beginMove(PlatformWindow* window) {
    HeadlessWindow* record = native(window);
    record->moving = true;
    // The grab point is the last known pointer position, which followPointer keeps under the
    // pointer for the rest of the drag.
    record->grabX = record->pointerX;
    record->grabY = record->pointerY;
    return 1;
}

int paint(PlatformWindow* window, const PlatformPixels* picture, int x, int y, int width,
          int height) {
    HeadlessWindow* record = native(window);
    for (int row = y; row < y + height; row++) {
        // The picture and the window are both bottom-up, so row r lies at (height - 1 - r) *
        // stride in each. Column x lies 3 * x bytes into its row.
        const uint8_t* from = picture->bits + (size_t)(picture->height - 1 - row) * picture->stride;
        uint8_t* to = record->pixels.data() + (size_t)(window->height - 1 - row) * record->stride;
        memcpy(to + 3 * x, from + 3 * x, (size_t)3 * width);
    }
    return 1;
}

int pointerPosition(PlatformWindow* window, int* x, int* y) {
    *x = native(window)->pointerX;
    *y = native(window)->pointerY;
    return 1;
}

int capturePointer(PlatformWindow*, int) {
    return 1;
}

int screenSize(int* width, int* height) {
    *width = ScreenWidth;
    *height = ScreenHeight;
    return 1;
}

int screenDpi(void) {
    return HeadlessDpi.load();
}

uintptr_t nativeHandle(PlatformWindow*) {
    return 0;
}

int pump(void) {
    // Nothing is queued in this backend.
    return 0; // injected input arrives as posted work
}

void wait(int wakeDescriptor, int timeoutMs) {
    // The wait ends when the wake descriptor becomes readable or the time runs out. The result is
    // ignored, so the caller checks for itself what woke it.
    pollfd watched = {wakeDescriptor, POLLIN, 0};
    poll(&watched, 1, timeoutMs);
}

// Pointer input moves a window that follows the pointer, keeping the point
// that was grabbed under it, as a window manager would.
void followPointer(PlatformWindow* window, const PlatformMessage* message) {
    HeadlessWindow* record = native(window);
    // This test depends on the pointer kinds from MOVE to RELEASE being contiguous.
    bool pointer = message->kind >= PLATFORM_MESSAGE_POINTER_MOVE &&
                   message->kind <= PLATFORM_MESSAGE_POINTER_RELEASE;
    if (!pointer) return;
    // While moving, the window goes to the pointer's screen position minus the grab point. A
    // window at (100, 50) with grab (10, 5) and the pointer at (30, 20) moves to (120, 65), and
    // the pointer is reset to the grab point. A release ends the drag.
    int screenX = window->x + message->x, screenY = window->y + message->y;
    if (record->moving && message->kind == PLATFORM_MESSAGE_POINTER_MOVE) {
        moveTo(window, screenX - record->grabX, screenY - record->grabY);
        record->pointerX = record->grabX;
        record->pointerY = record->grabY;
        return;
    }
    record->pointerX = message->x;
    record->pointerY = message->y;
    if (message->kind == PLATFORM_MESSAGE_POINTER_RELEASE) record->moving = false;
}

struct Injection {
    PlatformWindow* window;
    PlatformMessage message;
};

// Runs on the owner thread as posted work. Injections aimed at dead windows are dropped, and the
// injection is freed on every path. Focus injections go through giveFocus so the other window is
// told too. A focus loss on a window that lacks focus is ignored.
void inject(void* argument) {
    Injection* injection = (Injection*)argument;
    PlatformWindow* window = injection->window;
    if (headless(window)) {
        PlatformMessageKind kind = injection->message.kind;
        if (kind == PLATFORM_MESSAGE_FOCUS_GAINED || kind == PLATFORM_MESSAGE_FOCUS_LOST) {
            if (kind == PLATFORM_MESSAGE_FOCUS_GAINED)
                giveFocus(window);
            else if (focusedWindow == window)
                giveFocus(nullptr);
            delete injection;
            return;
        }
        bool wasMoving = native(window)->moving;
        followPointer(window, &injection->message);
        // The window manager keeps the moves of a drag to itself.
        if (!(wasMoving && injection->message.kind == PLATFORM_MESSAGE_POINTER_MOVE))
            PlatformUI_Deliver(window, &injection->message);
    }
    delete injection;
}
} // namespace

// The entries follow the order of PlatformUIOps. The tray remove function fills both the remove
// slot and the forget slot.
const PlatformUIOps PlatformHeadlessOps = {
    PLATFORM_UI_BACKEND_HEADLESS,
    create,
    destroy,
    abandon,
    setTitle,
    setIcon,
    setShape,
    setCursor,
    show,
    move,
    resize,
    raise,
    beginMove,
    paint,
    pointerPosition,
    capturePointer,
    screenSize,
    screenDpi,
    nativeHandle,
    pump,
    wait,
    PlatformHeadless_MessageBox,
    PlatformHeadless_ChooseSaveFile,
    PlatformHeadless_ChooseFolder,
    nullptr,
    PlatformHeadless_TrayHostPresent,
    PlatformHeadless_TrayAdd,
    PlatformHeadless_TraySetTip,
    PlatformHeadless_TrayRemove,
    PlatformHeadless_TrayRemove, // nothing outside this process to forget
    PlatformHeadless_TrayNativeHandle,
};

int PlatformHeadless_Inject(PlatformWindow* window, const PlatformMessage* message) {
    if (!window || !message) return 0;
    // The message is copied, so the caller's copy may go at once. If posting fails, the copy is
    // freed and 0 is returned.
    Injection* injection = new Injection{window, *message};
    if (!PlatformUI_PostTask(inject, injection)) {
        delete injection;
        return 0;
    }
    return 1;
}

// The queries run on the owner thread, like every other look at a window.
template <typename Work> static int query(PlatformWindow* window, Work work) {
    struct Call {
        PlatformWindow* window;
        Work* work;
        int result;
    } call = {window, &work, 0};
    // The result is read after PlatformUI_Call returns, and Call lives on this stack. A dead
    // window or one from another backend gives 0 without running the work.
    PlatformUI_Call(
        [](void* argument) {
            Call* c = (Call*)argument;
            HeadlessWindow* record = headless(c->window);
            c->result = record ? (*c->work)(c->window, record) : 0;
        },
        &call);
    return call.result;
}

int PlatformHeadless_GetPixels(PlatformWindow* window, uint8_t* buffer, int size, int* width,
                               int* height) {
    if (!buffer || !width || !height) return 0;
    return query(window, [&](PlatformWindow* w, HeadlessWindow* record) {
        // The buffer must hold the whole padded picture, stride times height bytes, bottom-up as
        // stored.
        if ((size_t)size < record->pixels.size()) return 0;
        memcpy(buffer, record->pixels.data(), record->pixels.size());
        *width = w->width;
        *height = w->height;
        return 1;
    });
}

int PlatformHeadless_Inside(PlatformWindow* window, int x, int y) {
    return query(window, [&](PlatformWindow* w, HeadlessWindow* record) {
        // Points outside the window are outside the shape. A window with no shape contains all of
        // its own points.
        if (x < 0 || y < 0 || x >= w->width || y >= w->height) return 0;
        return record->shape.empty() ? 1 : (int)record->shape[(size_t)y * w->width + x];
    });
}

int PlatformHeadless_HasShape(PlatformWindow* window) {
    return query(window, [&](PlatformWindow*, HeadlessWindow* record) {
        return (int)!record->shape.empty();
    });
}

int PlatformHeadless_GetTitle(PlatformWindow* window, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    return query(window, [&](PlatformWindow*, HeadlessWindow* record) {
        // Room is needed for the terminator, so "abc" needs size 4.
        if (record->title.size() + 1 > (size_t)size) return 0;
        memcpy(buffer, record->title.c_str(), record->title.size() + 1);
        return 1;
    });
}

int PlatformHeadless_GetIcon(PlatformWindow* window, int* count, int* width, int* height) {
    if (!count || !width || !height) return 0;
    return query(window, [&](PlatformWindow*, HeadlessWindow* record) {
        *count = record->iconCount;
        *width = record->iconWidth;
        *height = record->iconHeight;
        return 1;
    });
}

int PlatformHeadless_IsMoving(PlatformWindow* window) {
    return query(window,
                 [&](PlatformWindow*, HeadlessWindow* record) { return (int)record->moving; });
}

void PlatformHeadless_SetScreenDpi(int dpi) {
    // A dpi of zero or less restores the default of 96.
    HeadlessDpi = dpi > 0 ? dpi : 96;
}
