// X11 windows: creation with the hints a skin-drawn window needs, pictures
// put with XPutImage (or XShmPutImage when the server shares memory with
// us), shapes from masks, moving by the pointer, and the events turned into
// messages.
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/ipc.h>
#include <string>
#include <sys/shm.h>

#include "platform/x11/x11.h"

static Display* display(void) {
    return X11.display;
}

// ---- Window manager requests -----------------------------------------------------

// Whether the running window manager lists the atom as supported; asked each
// time, since a window manager may start or change after us.
static bool wmSupports(Atom atom) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display(), X11.root, X11.atoms.netSupported, 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &after, &data) != Success ||
        !data)
        return false;
    bool found = false;
    // The loop ends at the first match.
    for (unsigned long i = 0; i < count && !found; i++)
        found = ((Atom*)data)[i] == atom;
    XFree(data);
    return found;
}

// Builds a format-32 client message about window and sends it to the root with the substructure
// masks, which is where a window manager receives such requests; unused arguments are passed as 0.
static void sendToRoot(Window window, Atom type, long a, long b, long c, long d, long e) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    long values[5] = {a, b, c, d, e};
    for (int i = 0; i < 5; i++)
        event.xclient.data.l[i] = values[i];
    XSendEvent(display(), X11.root, False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
}

// ---- Create and delete ------------------------------------------------------------

static void setWindowType(Window window, const PlatformWindowSpec* spec) {
    // Only dialogs get the dialog type; pop-ups and every other kind get the normal type here, and
    // pop-ups are override-redirect anyway (see create).
    Atom type = spec->type == PLATFORM_WINDOW_DIALOG ? X11.atoms.netWmWindowTypeDialog
                                                     : X11.atoms.netWmWindowTypeNormal;
    XChangeProperty(display(), window, X11.atoms.netWmWindowType, XA_ATOM, 32, PropModeReplace,
                    (unsigned char*)&type, 1);
    // The transient and modal hints need the owner's X window, so a dialog whose owner has no
    // native record is typed as a dialog but left unowned.
    if (spec->type == PLATFORM_WINDOW_DIALOG && spec->owner && spec->owner->native) {
        XSetTransientForHint(display(), window, X11_Native(spec->owner)->window);
        // Set before mapping: the window manager keeps it above its owner.
        XChangeProperty(display(), window, X11.atoms.netWmState, XA_ATOM, 32, PropModeReplace,
                        (unsigned char*)&X11.atoms.netWmStateModal, 1);
    }
}

// A skin draws its own frame; without this hint window managers add theirs.
static void removeFrame(Window window) {
    // Motif hints: the first long is the flags field, and flag 2 says the third long, the
    // decorations field, is valid; leaving decorations at 0 asks for none.
    enum { DecorationsFlag = 2 };
    long hints[5] = {DecorationsFlag, 0, 0, 0, 0};
    XChangeProperty(display(), window, X11.atoms.motifWmHints, X11.atoms.motifWmHints, 32,
                    PropModeReplace, (unsigned char*)hints, 5);
}

// Everything here is a property on a window that create has not yet mapped, so the manager reads
// it all when the window first appears.
static void setHints(Window window, PlatformWindow* platformWindow,
                     const PlatformWindowSpec* spec) {
    XSizeHints* size = XAllocSizeHints();
    // USPosition marks x and y as the user's choice, so window managers that respect it keep that
    // place rather than choosing their own.
    size->flags = USPosition | PPosition | PSize;
    size->x = platformWindow->x;
    size->y = platformWindow->y;
    size->width = platformWindow->width;
    size->height = platformWindow->height;
    XSetWMNormalHints(display(), window, size);
    XFree(size);

    XWMHints* wm = XAllocWMHints();
    wm->flags = InputHint | StateHint;
    wm->input = True;
    wm->initial_state = NormalState;
    XSetWMHints(display(), window, wm);
    XFree(wm);

    // res_name and res_class get the same string; an absent or empty className falls back to the
    // fixed name.
    const char* className = spec->className && *spec->className ? spec->className : "Tarn";
    XClassHint* classHint = XAllocClassHint();
    classHint->res_name = (char*)className;
    classHint->res_class = (char*)className;
    XSetClassHint(display(), window, classHint);
    XFree(classHint);

    // Registering WM_DELETE_WINDOW makes a close request arrive as a ClientMessage, which
    // X11_HandleEvent turns into PLATFORM_MESSAGE_CLOSE.
    XSetWMProtocols(display(), window, &X11.atoms.wmDeleteWindow, 1);
    setWindowType(window, spec);
    if (!spec->frame) removeFrame(window);
}

// WM_NAME is Latin-1 text; what it cannot hold shows as '?'.
static std::string latin1(const char* utf8) {
    // Two-byte sequences decode and are kept when below 0x100: "é" is C3 A9, (0x03 << 6) | 0x29 =
    // 0xE9. A longer character such as "€" (E2 82 AC) gives one '?' for its lead byte, and its
    // continuation bytes are skipped. A lead byte followed by the terminator fails the
    // continuation test, gives '?', and the loop stops at the terminator.
    std::string out;
    for (const unsigned char* p = (const unsigned char*)utf8; *p; p++) {
        if (*p < 0x80) {
            out += (char)*p;
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            unsigned code = (*p & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            out += code < 0x100 ? (char)code : '?';
            p++;
        } else if ((*p & 0xC0) != 0x80) {
            out += '?';
        }
    }
    return out;
}

// title must not be null because of strlen; create passes "" when the spec has none.
static int setTitle(PlatformWindow* window, const char* title) {
    Window w = X11_Native(window)->window;
    XChangeProperty(display(), w, X11.atoms.netWmName, X11.atoms.utf8String, 8, PropModeReplace,
                    (const unsigned char*)title, (int)strlen(title));
    XStoreName(display(), w, latin1(title).c_str());
    XFlush(display());
    return 1;
}

static int create(PlatformWindow* window, const PlatformWindowSpec* spec) {
    XSetWindowAttributes attributes = {};
    attributes.background_pixmap = None; // the picture covers every pixel: no flash of grey
    attributes.border_pixel = 0;
    // NorthWestGravity keeps the old contents at the top left on a resize instead of discarding
    // them, so a resized window shows its earlier pixels until the next paint.
    attributes.bit_gravity = NorthWestGravity;
    attributes.colormap = DefaultColormap(display(), X11.screen);
    // These masks feed X11_HandleEvent: PropertyChangeMask brings the WM_STATE changes that
    // onState reads, and StructureNotifyMask brings the configure, map and unmap events.
    attributes.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask |
                            FocusChangeMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask;
    unsigned long fields = CWBackPixmap | CWBorderPixel | CWBitGravity | CWColormap | CWEventMask;
    if (spec->type == PLATFORM_WINDOW_POPUP) {
        // Menus and tips place themselves; the window manager leaves them alone.
        attributes.override_redirect = True;
        // save_under asks the server to keep what the pop-up covers, so the windows below need not
        // redraw when it goes.
        attributes.save_under = True;
        fields |= CWOverrideRedirect | CWSaveUnder;
    }
    Window w = XCreateWindow(display(), X11.root, window->x, window->y, (unsigned)window->width,
                             (unsigned)window->height, 0, X11.depth, InputOutput, X11.visual,
                             fields, &attributes);
    // Only a zero id is caught here; nothing has been allocated yet, so returning 0 needs no
    // cleanup.
    if (!w) return 0;
    // The record holds the X window, its GC, the cursor and the picture; destroy or abandon
    // deletes it.
    X11Window* record = new X11Window();
    record->window = w;
    record->gc = XCreateGC(display(), w, 0, nullptr);
    window->native = record;
    setHints(w, window, spec);
    setTitle(window, spec->title ? spec->title : "");
    // Registered last, so X11_Find maps events for w to this PlatformWindow only once the record
    // and hints are in place.
    X11_Register(w, window);
    return 1;
}

void X11_ReleaseImage(PlatformWindow* window) {
    X11Window* record = X11_Native(window);
    if (!record->image) return;
    // Order matters: the server detaches, XSync waits until it has, and only then is the segment
    // unmapped here, so the server is never left reading memory this side has dropped.
    if (record->shmAttached) {
        XShmDetach(display(), &record->shmInfo);
        XSync(display(), False);
        shmdt(record->shmInfo.shmaddr);
        record->shmAttached = false;
    }
    record->image->data = nullptr; // not Xlib's to free
    XDestroyImage(record->image);
    record->image = nullptr;
    // Without shared memory the vector held the image data, so it goes with the header.
    record->pixels.clear();
}

// The connection that broke, until its windows are abandoned.
static Display* abandonedDisplay = nullptr;

// The display is gone: only this side's memory is freed.
static void abandon(PlatformWindow* window) {
    X11Window* record = X11_Native(window);
    // The server's attachment went with the connection, so only the local mapping is dropped;
    // attachShared already marked the segment for removal.
    if (record->shmAttached) shmdt(record->shmInfo.shmaddr);
    if (record->image) {
        record->image->data = nullptr;
        XDestroyImage(record->image); // frees client memory only
    }
    // With the connection marked broken Xlib sends nothing; this frees the
    // client's copy of the context.
    XFreeGC(abandonedDisplay, record->gc);
    // Dropped from the registry, so X11_Find no longer maps the id to this window.
    X11_Forget(record->window);
    delete record;
}

static void destroy(PlatformWindow* window) {
    X11Window* record = X11_Native(window);
    X11_ReleaseImage(window);
    // Forgotten before the window is destroyed, so events still queued for it find no
    // PlatformWindow and pass to X11_TrayHandleEvent, which returns false for ids it does not
    // know.
    X11_Forget(record->window);
    XFreeGC(display(), record->gc);
    XDestroyWindow(display(), record->window);
    if (record->cursor) XFreeCursor(display(), record->cursor);
    XFlush(display());
    delete record;
    window->native = nullptr;
}

// ---- Configure -----------------------------------------------------------------------

static int setIcon(PlatformWindow* window, const PlatformWindowIcon* icons, int count) {
    // Format-32 properties travel as longs in Xlib, whatever their size.
    std::vector<long> values;
    // _NET_WM_ICON is one flat list that holds, for each size, the width, the height, and then
    // width*height ARGB pixels. One 16x16 icon gives 2 + 256 = 258 values; count 0 sets an empty
    // list.
    for (int i = 0; i < count; i++) {
        values.push_back(icons[i].width);
        values.push_back(icons[i].height);
        for (int p = 0; p < icons[i].width * icons[i].height; p++)
            values.push_back((long)icons[i].pixels[p]);
    }
    XChangeProperty(display(), X11_Native(window)->window, X11.atoms.netWmIcon, XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char*)values.data(), (int)values.size());
    XFlush(display());
    return 1;
}

// Each row's runs of inside pixels become one-pixel-high rectangles, handed
// over in batches so no request grows without bound.
static int setShape(PlatformWindow* window, const PlatformMask* mask) {
    // Without the shape extension the call reports failure and the window stays rectangular.
    if (!X11.shape) return 0;
    Window w = X11_Native(window)->window;
    if (!mask) {
        // A null mask drops the bounding shape, so the window is a plain rectangle again.
        XShapeCombineMask(display(), w, ShapeBounding, 0, 0, None, ShapeSet);
        XSync(display(), False); // others see the new shape once this returns
        return 1;
    }
    // An XRectangle is four 16-bit fields, so a full batch is 16000 bytes of rectangles.
    const size_t Batch = 2000;
    std::vector<XRectangle> rectangles;
    // The first batch replaces the shape (ShapeSet) and every later one adds to it (ShapeUnion).
    int operation = ShapeSet;
    auto flush = [&](bool last) {
        // An empty batch is skipped unless nothing has been sent yet: then the final call sets an
        // empty list, and a mask with no inside pixels leaves the window no visible area.
        if (rectangles.empty() && !(last && operation == ShapeSet)) return;
        XShapeCombineRectangles(display(), w, ShapeBounding, 0, 0, rectangles.data(),
                                (int)rectangles.size(), operation, YXBanded);
        operation = ShapeUnion;
        rectangles.clear();
    };
    for (int y = 0; y < mask->height; y++) {
        const uint8_t* row = mask->bits + (size_t)y * mask->stride;
        for (int x = 0; x < mask->width;) {
            // Mask bits run most significant first: pixel x is bit 7 - x%8 of byte x/8. For x = 10
            // the test is byte 1 with 0x80 >> 2 = 0x20.
            if (!(row[x / 8] & (0x80 >> (x % 8)))) {
                x++;
                continue;
            }
            int start = x;
            while (x < mask->width && (row[x / 8] & (0x80 >> (x % 8))))
                x++;
            // A run on row 5 from x = 3 up to, but not including, x = 7 becomes {3, 5, 4, 1}.
            rectangles.push_back({(short)start, (short)y, (unsigned short)(x - start), 1});
            if (rectangles.size() == Batch) flush(false);
        }
    }
    flush(true);
    XSync(display(), False); // others see the new shape once this returns
    return 1;
}

static int setCursor(PlatformWindow* window, PlatformCursor cursor) {
    // shapes is indexed by the PlatformCursor value itself, after the range check.
    static const unsigned shapes[] = {XC_left_ptr, XC_hand2, XC_xterm, XC_watch};
    if (cursor < PLATFORM_CURSOR_ARROW || cursor > PLATFORM_CURSOR_WAIT) return 0;
    X11Window* record = X11_Native(window);
    // The previous font cursor is freed before a new one is made, so the record holds one at most.
    if (record->cursor) XFreeCursor(display(), record->cursor);
    record->cursor = XCreateFontCursor(display(), shapes[cursor]);
    XDefineCursor(display(), record->window, record->cursor);
    XFlush(display());
    return 1;
}

// ---- Place and state -------------------------------------------------------------------

static int show(PlatformWindow* window, PlatformShowHow how) {
    Window w = X11_Native(window)->window;
    // The state is noted now so queries agree with the request; the map and
    // unmap events confirm it later.
    switch (how) {
    case PLATFORM_SHOW_HIDE:
        // XWithdrawWindow unmaps the window and also tells the manager it is withdrawn, not merely
        // iconified.
        XWithdrawWindow(display(), w, X11.screen);
        window->visible = 0;
        break;
    case PLATFORM_SHOW_NORMAL:
    case PLATFORM_SHOW_RESTORE:
        // XMapRaised both shows a hidden window and brings back a minimised one, placing it above
        // its siblings.
        XMapRaised(display(), w);
        window->visible = 1;
        break;
    case PLATFORM_SHOW_MINIMISED:
        // A window never shown is mapped first, because iconifying works on a mapped window.
        // visible is left untouched because UnmapNotify keeps it set while WM_STATE says iconic.
        if (!window->visible) XMapWindow(display(), w);
        XIconifyWindow(display(), w, X11.screen);
        break;
    }
    XFlush(display());
    return 1;
}

static int move(PlatformWindow* window, int x, int y) {
    // No position is stored here; the new place is reported only when ConfigureNotify reaches
    // onConfigure.
    XMoveWindow(display(), X11_Native(window)->window, x, y);
    XFlush(display());
    return 1;
}

static int resize(PlatformWindow* window, int width, int height) {
    XResizeWindow(display(), X11_Native(window)->window, (unsigned)width, (unsigned)height);
    // Unlike move, the size is stored at once and a paint is marked pending, so makeImage builds
    // an image of the new size on the next paint.
    window->width = width;
    window->height = height;
    window->paintPending = 1;
    XFlush(display());
    return 1;
}

static bool viewable(Window w) {
    XWindowAttributes attributes;
    // A failed XGetWindowAttributes returns 0, which counts as not viewable.
    return XGetWindowAttributes(display(), w, &attributes) && attributes.map_state == IsViewable;
}

static int raise(PlatformWindow* window, int activate) {
    Window w = X11_Native(window)->window;
    XRaiseWindow(display(), w);
    if (activate) {
        // Activation goes through the window manager when it supports the active-window request,
        // with source 1 marking an application. Otherwise focus is set directly, but only on a
        // viewable window, because X rejects focus on an unviewable one.
        if (wmSupports(X11.atoms.netActiveWindow))
            sendToRoot(w, X11.atoms.netActiveWindow, 1, CurrentTime, 0, 0, 0);
        else if (viewable(w))
            XSetInputFocus(display(), w, RevertToParent, CurrentTime);
    }
    XFlush(display());
    return 1;
}

static int rootPointer(int* x, int* y) {
    Window rootReturn, child;
    int windowX, windowY;
    unsigned mask;
    // The result is false when the pointer is on another screen; x and y are root coordinates.
    return XQueryPointer(display(), X11.root, &rootReturn, &child, x, y, &windowX, &windowY, &mask);
}

// The window manager moves the window when it can (it knows about edges and
// other windows); otherwise the window follows the pointer itself.
static int beginMove(PlatformWindow* window) {
    X11Window* record = X11_Native(window);
    int x, y;
    if (!rootPointer(&x, &y)) return 0;
    if (wmSupports(X11.atoms.netWmMoveResize)) {
        // In the move-resize request, direction 8 is a move by the pointer and source 1 an
        // application; the arguments are the pointer's root position, the button held, and the
        // source.
        enum { MoveDirection = 8, SourceApplication = 1 };
        // The implicit grab from the button press is released first; otherwise the manager cannot
        // grab the pointer to carry out the move.
        XUngrabPointer(display(), CurrentTime);
        sendToRoot(record->window, X11.atoms.netWmMoveResize, x, y, MoveDirection, Button1,
                   SourceApplication);
        XFlush(display());
        return 1;
    }
    // The fallback keeps the pointer's offset from the window's corner; onMotion moves the window
    // to hold that offset and onButton ends the drag on release. A pointer at (500, 300) over a
    // window at (400, 250) gives grab (100, 50).
    record->dragging = true;
    record->grabX = x - window->x;
    record->grabY = y - window->y;
    XGrabPointer(display(), record->window, False, ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    return 1;
}

static int pointerPosition(PlatformWindow* window, int* x, int* y) {
    Window rootReturn, child;
    int rootX, rootY;
    unsigned mask;
    // x and y are relative to the window; the result is 0 when the pointer is on another screen.
    return XQueryPointer(display(), X11_Native(window)->window, &rootReturn, &child, &rootX, &rootY,
                         x, y, &mask)
               ? 1
               : 0;
}

// A pop-up gets no focus from the window manager: it takes the keyboard
// with the pointer, so Escape reaches it.
static int capturePointer(PlatformWindow* window, int on) {
    bool popup = window->type == PLATFORM_WINDOW_POPUP;
    if (!on) {
        XUngrabPointer(display(), CurrentTime);
        if (popup) XUngrabKeyboard(display(), CurrentTime);
        XFlush(display());
        return 1;
    }
    Window w = X11_Native(window)->window;
    int pointer =
        XGrabPointer(display(), w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    // The keyboard grab's result is not checked: only the pointer grab decides the return value.
    if (popup) XGrabKeyboard(display(), w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    return pointer == GrabSuccess;
}

static int screenSize(int* width, int* height) {
    *width = DisplayWidth(display(), X11.screen);
    *height = DisplayHeight(display(), X11.screen);
    return 1;
}

// The desktop's choice lives in the resource database as "Xft.dpi: N".
static int screenDpi(void) {
    // XResourceManagerString gives the resource text that Xlib read when the display was opened,
    // so later changes to it are not seen here.
    const char* resources = XResourceManagerString(display());
    if (!resources) return 0;
    static const char Key[] = "Xft.dpi:";
    // Only a key at the start of a line matches, and the lines are walked by newline.
    // "Xft.dpi:\t144" gives 144, because strtol skips the tab; 0, a negative value or anything at
    // or above 10000 gives 0, meaning unknown.
    for (const char* line = resources; line && *line;) {
        if (strncmp(line, Key, sizeof Key - 1) == 0) {
            long dpi = strtol(line + sizeof Key - 1, nullptr, 10);
            return dpi > 0 && dpi < 10000 ? (int)dpi : 0;
        }
        line = strchr(line, '\n');
        if (line) line++;
    }
    return 0;
}

static uintptr_t nativeHandle(PlatformWindow* window) {
    return X11_Native(window)->window;
}

// ---- Painting ------------------------------------------------------------------------------

// Shared memory when the server is on this machine and agrees; anything else
// (a remote display, a refused attach) falls back to a plain image.
static bool attachShared(X11Window* record, int width, int height) {
    // XShmCreateImage only makes the header; the segment is then sized from its bytes_per_line and
    // attached here and on the server.
    record->image = XShmCreateImage(display(), X11.visual, (unsigned)X11.depth, ZPixmap, nullptr,
                                    &record->shmInfo, (unsigned)width, (unsigned)height);
    if (!record->image) return false;
    size_t bytes = (size_t)record->image->bytes_per_line * height;
    // Mode 0600 limits the segment to reading and writing by this user.
    record->shmInfo.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (record->shmInfo.shmid >= 0) {
        // A failed shmat returns (char*)-1, which is tested next; data and shmaddr are set in one
        // step so the image's pixels are the shared memory.
        record->shmInfo.shmaddr = record->image->data =
            (char*)shmat(record->shmInfo.shmid, nullptr, 0);
        if (record->shmInfo.shmaddr != (char*)-1) {
            record->shmInfo.readOnly = False;
            // The attach is trapped because a server that cannot or will not share memory answers
            // with an X error instead of failing the call.
            X11_BeginTrap();
            XShmAttach(display(), &record->shmInfo);
            bool attached = X11_EndTrap() == 0;
            shmctl(record->shmInfo.shmid, IPC_RMID, nullptr); // gone once both sides detach
            if (attached) {
                record->shmAttached = true;
                return true;
            }
            // A refused attach unmaps the segment locally; since it is already marked for removal,
            // this frees it.
            shmdt(record->shmInfo.shmaddr);
        } else {
            shmctl(record->shmInfo.shmid, IPC_RMID, nullptr);
        }
    }
    // The header is destroyed without its data, which is shared memory or nothing, not Xlib's.
    record->image->data = nullptr;
    XDestroyImage(record->image);
    record->image = nullptr;
    X11.shm = false; // one refusal is enough to know
    PlatformUI_Log("Shared-memory images refused: pictures go over the connection\n");
    return false;
}

static bool makeImage(PlatformWindow* window) {
    X11Window* record = X11_Native(window);
    // The image is reused while its size matches the window, so after a resize paint always writes
    // into a full-size image.
    if (record->image && record->image->width == window->width &&
        record->image->height == window->height)
        return true;
    X11_ReleaseImage(window);
    // Shared memory is tried on each new image until one refusal clears X11.shm.
    if (X11.shm && attachShared(record, window->width, window->height)) {
        record->image->byte_order = LSBFirst;
        return true;
    }
    // With 4-byte pixels each row is padded to 32 bits, otherwise to 8 bits, and XCreateImage
    // computes bytes_per_line from that; 3-byte pixels give exactly width * 3.
    int pad = X11.bytesPerPixel == 4 ? 32 : 8;
    record->image = XCreateImage(display(), X11.visual, (unsigned)X11.depth, ZPixmap, 0, nullptr,
                                 (unsigned)window->width, (unsigned)window->height, pad, 0);
    if (!record->image) return false;
    // Zero-filled, so pixels never painted hold pixel value 0.
    record->pixels.assign((size_t)record->image->bytes_per_line * window->height, 0);
    record->image->data = record->pixels.data();
    // Pixels are written in this machine's order; Xlib swaps them when the
    // server wants the other.
    record->image->byte_order = LSBFirst;
    return true;
}

// Source rows are bottom-up, 3 bytes each in blue, green, red order: window row r reads picture
// row height-1-r, so with a 100-row picture row 0 reads row 99. Each pixel is then written least
// significant byte first, to match the LSBFirst image.
static void convertRows(const PlatformPixels* picture, XImage* image, int x, int y, int width,
                        int height) {
    for (int row = y; row < y + height; row++) {
        const uint8_t* from =
            picture->bits + (size_t)(picture->height - 1 - row) * picture->stride + 3 * x;
        uint8_t* to = (uint8_t*)image->data + (size_t)row * image->bytes_per_line;
        for (int column = x; column < x + width; column++, from += 3) {
            uint32_t pixel = (uint32_t)from[2] << X11.redShift |
                             (uint32_t)from[1] << X11.greenShift |
                             (uint32_t)from[0] << X11.blueShift;
            uint8_t* out = to + (size_t)column * X11.bytesPerPixel;
            for (int b = 0; b < X11.bytesPerPixel; b++)
                out[b] = (uint8_t)(pixel >> (8 * b));
        }
    }
}

static int paint(PlatformWindow* window, const PlatformPixels* picture, int x, int y, int width,
                 int height) {
    if (!makeImage(window)) return 0;
    X11Window* record = X11_Native(window);
    // Only the given rectangle is converted and sent; the rest of the image keeps its earlier
    // pixels.
    convertRows(picture, record->image, x, y, width, height);
    if (record->shmAttached) {
        XShmPutImage(display(), record->window, record->gc, record->image, x, y, x, y,
                     (unsigned)width, (unsigned)height, False);
        XSync(display(), False); // the next paint rewrites the shared pixels
    } else {
        XPutImage(display(), record->window, record->gc, record->image, x, y, x, y, (unsigned)width,
                  (unsigned)height);
        XFlush(display());
    }
    return 1;
}

// ---- Events ---------------------------------------------------------------------------------

static int keyCode(XKeyEvent* event, uint32_t* character) {
    char text[8];
    KeySym typed = NoSymbol;
    // XLookupString gives both the text and the keysym after modifiers; only a single printable
    // byte of text becomes the character.
    int length = XLookupString(event, text, sizeof text, &typed, nullptr);
    *character = length == 1 ? (uint8_t)text[0] : 0; // Latin-1 is the start of Unicode
    if (*character < 32 || *character == 127) *character = 0;
    // Letters and digits come from the unshifted keysym at index 0, so Shift+a still returns 'A'
    // and Shift+1 returns '1'. The other keys use the modified keysym, which is why ISO_Left_Tab
    // (Shift+Tab) also maps to Tab.
    KeySym base = XLookupKeysym(event, 0);
    if (base >= XK_a && base <= XK_z) return 'A' + (int)(base - XK_a);
    if (base >= XK_0 && base <= XK_9) return '0' + (int)(base - XK_0);
    switch (typed) {
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return PLATFORM_KEY_TAB;
    case XK_Return:
    case XK_KP_Enter:
        return PLATFORM_KEY_ENTER;
    case XK_Escape:
        return PLATFORM_KEY_ESCAPE;
    case XK_space:
        return PLATFORM_KEY_SPACE;
    case XK_BackSpace:
        return PLATFORM_KEY_BACKSPACE;
    case XK_Delete:
        return PLATFORM_KEY_DELETE;
    case XK_Left:
        return PLATFORM_KEY_LEFT;
    case XK_Right:
        return PLATFORM_KEY_RIGHT;
    case XK_Up:
        return PLATFORM_KEY_UP;
    case XK_Down:
        return PLATFORM_KEY_DOWN;
    case XK_Home:
        return PLATFORM_KEY_HOME;
    case XK_End:
        return PLATFORM_KEY_END;
    default:
        return PLATFORM_KEY_OTHER;
    }
}

// Messages go straight to PlatformUI_Deliver in event order, while the event is being handled.
static void deliver(PlatformWindow* window, PlatformMessageKind kind, int x = 0, int y = 0) {
    PlatformMessage message = {};
    message.kind = kind;
    message.x = x;
    message.y = y;
    PlatformUI_Deliver(window, &message);
}

static void onKey(PlatformWindow* window, XKeyEvent* event) {
    PlatformMessage message = {};
    message.kind = event->type == KeyPress ? PLATFORM_MESSAGE_KEY_DOWN : PLATFORM_MESSAGE_KEY_UP;
    message.key = keyCode(event, &message.character);
    // Only Shift is reported; the character already reflects any modifier.
    message.shift = (event->state & ShiftMask) != 0;
    PlatformUI_Deliver(window, &message);
}

static void onButton(PlatformWindow* window, XButtonEvent* event) {
    X11Window* record = X11_Native(window);
    if (event->button < Button1 || event->button > Button3) return; // wheels
    // The release that ends a fallback drag lets go of the pointer grab, and is then delivered
    // like any other release.
    if (record->dragging && event->type == ButtonRelease) {
        record->dragging = false;
        XUngrabPointer(display(), CurrentTime);
    }
    PlatformMessage message = {};
    message.kind = event->type == ButtonPress ? PLATFORM_MESSAGE_POINTER_PRESS
                                              : PLATFORM_MESSAGE_POINTER_RELEASE;
    // With wheels filtered out above, every button other than 1 and 2 is button 3.
    message.button = event->button == Button1   ? PLATFORM_BUTTON_LEFT
                     : event->button == Button2 ? PLATFORM_BUTTON_MIDDLE
                                                : PLATFORM_BUTTON_RIGHT;
    message.x = event->x;
    message.y = event->y;
    PlatformUI_Deliver(window, &message);
}

static void onMotion(PlatformWindow* window, XMotionEvent* event) {
    // Only the latest position of a burst matters.
    XEvent next;
    // Only motion for this window is taken from the queue, so later events for other windows keep
    // their order.
    while (XCheckTypedWindowEvent(display(), event->window, MotionNotify, &next))
        *event = next.xmotion;
    X11Window* record = X11_Native(window);
    if (record->dragging) {
        // A pointer at (620, 410) with grab (100, 50) puts the window at (520, 360).
        int x = event->x_root - record->grabX, y = event->y_root - record->grabY;
        XMoveWindow(display(), record->window, x, y);
        deliver(window, PLATFORM_MESSAGE_MOVED, x, y);
        return;
    }
    deliver(window, PLATFORM_MESSAGE_POINTER_MOVE, event->x, event->y);
}

static void onConfigure(PlatformWindow* window, XConfigureEvent* event) {
    int x = event->x, y = event->y;
    if (!event->send_event) { // real events are relative to a window manager's frame
        Window child;
        // Translating the window's origin to root coordinates gives its true place on the screen;
        // synthetic events from the manager already carry root coordinates.
        XTranslateCoordinates(display(), X11_Native(window)->window, X11.root, 0, 0, &x, &y,
                              &child);
    }
    // A size change only marks a repaint and sends no message; the next paint rebuilds the image
    // through makeImage.
    if (event->width != window->width || event->height != window->height) {
        window->width = event->width;
        window->height = event->height;
        window->paintPending = 1;
    }
    if (x != window->x || y != window->y) deliver(window, PLATFORM_MESSAGE_MOVED, x, y);
}

static long wmState(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The first long of WM_STATE is the state; no property, an empty one or a failed read counts
    // as withdrawn.
    long state = WithdrawnState;
    if (XGetWindowProperty(display(), w, X11.atoms.wmState, 0, 2, False, X11.atoms.wmState, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (count > 0) state = ((long*)data)[0];
        XFree(data);
    }
    return state;
}

static void onState(PlatformWindow* window) {
    // Only a disagreement between WM_STATE and window->minimised delivers anything; withdrawn and
    // other states deliver nothing.
    long state = wmState(X11_Native(window)->window);
    if (state == IconicState && !window->minimised) deliver(window, PLATFORM_MESSAGE_MINIMISED);
    if (state == NormalState && window->minimised) deliver(window, PLATFORM_MESSAGE_RESTORED);
}

static void onFocus(PlatformWindow* window, XFocusChangeEvent* event) {
    // Grabs (a window manager moving the window) and the pointer's own focus
    // do not move the keyboard away.
    if (event->detail == NotifyPointer || event->detail == NotifyInferior ||
        event->mode == NotifyGrab || event->mode == NotifyUngrab)
        return;
    bool gained = event->type == FocusIn;
    // A focus message goes out only when the event disagrees with window->focused, so a FocusIn
    // for a window already focused is dropped.
    if (gained != (window->focused != 0))
        deliver(window, gained ? PLATFORM_MESSAGE_FOCUS_GAINED : PLATFORM_MESSAGE_FOCUS_LOST);
}

void X11_HandleEvent(XEvent* event) {
    PlatformWindow* window = X11_Find(event->xany.window);
    if (!window) {
        // Events for ids with no registered window go to the tray code, including late events for
        // windows already forgotten.
        X11_TrayHandleEvent(event);
        return;
    }
    switch (event->type) {
    case Expose:
        // Expose only marks the window, so a burst of exposes becomes one paint by whoever reads
        // paintPending.
        window->paintPending = 1;
        break;
    case ConfigureNotify:
        onConfigure(window, &event->xconfigure);
        break;
    case MapNotify:
        window->visible = 1;
        window->paintPending = 1;
        break;
    case UnmapNotify:
        // An unmap caused by minimising keeps visible set, since the window still exists as an
        // icon; WM_STATE is read at once to tell the two cases apart.
        if (!window->minimised && wmState(event->xunmap.window) != IconicState) window->visible = 0;
        break;
    case PropertyNotify:
        if (event->xproperty.atom == X11.atoms.wmState) onState(window);
        break;
    case FocusIn:
    case FocusOut:
        onFocus(window, &event->xfocus);
        break;
    case KeyPress:
    case KeyRelease:
        onKey(window, &event->xkey);
        break;
    case ButtonPress:
    case ButtonRelease:
        onButton(window, &event->xbutton);
        break;
    case MotionNotify:
        onMotion(window, &event->xmotion);
        break;
    case ClientMessage:
        // Among client messages only the protocols message carrying WM_DELETE_WINDOW is acted on;
        // the rest are ignored.
        if (event->xclient.message_type == X11.atoms.wmProtocols &&
            (Atom)event->xclient.data.l[0] == X11.atoms.wmDeleteWindow)
            deliver(window, PLATFORM_MESSAGE_CLOSE);
        break;
    default:
        break;
    }
}

// Once the connection broke, the windows go on headless; the dead
// connection is left alone (closing it would talk to the server again).
static void checkConnection(void) {
    if (!X11.lost) return;
    // X11 is reset before PlatformUI_LoseDisplay, so calls made during it see no display, while
    // abandonedDisplay keeps the old pointer just long enough for abandon to free the GCs.
    abandonedDisplay = X11.display;
    X11 = {};
    PlatformUI_LoseDisplay();
    abandonedDisplay = nullptr;
}

static int pump(void) {
    int count = 0;
    // The loop stops as soon as X11.lost is set, so no further call reaches a broken connection;
    // the count tells the caller whether anything was handled.
    while (!X11.lost && XPending(display())) {
        XEvent event;
        XNextEvent(display(), &event);
        X11_HandleEvent(&event);
        count++;
    }
    checkConnection();
    return count;
}

static void wait(int wakeDescriptor, int timeoutMs) {
    if (X11.lost) return; // the next pump hands over
    // Queued requests are flushed first, so the replies and events the caller waits for can
    // arrive.
    XFlush(display());
    // Events already read into Xlib's queue return at once, because polling the socket would not
    // see them.
    if (X11.lost || XEventsQueued(display(), QueuedAlready)) return;
    pollfd watched[2] = {{ConnectionNumber(display()), POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    // Otherwise the call sleeps until the connection or the wake descriptor is readable, or the
    // timeout passes.
    poll(watched, 2, timeoutMs);
}

static void stop(void) {
    X11_Close();
}

// Positional initialisation: each entry fills the PlatformUIOps field in the same place, so the
// order must follow that structure.
const PlatformUIOps X11Ops = {
    PLATFORM_UI_BACKEND_X11,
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
    X11_MessageBox,
    X11_ChooseSaveFile,
    X11_ChooseFolder,
    stop,
    X11_TrayHostPresent,
    X11_TrayAdd,
    X11_TraySetTip,
    X11_TrayRemove,
    X11_TrayAbandon,
    X11_TrayNativeHandle,
};
