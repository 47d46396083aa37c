// Tray icons on X11 by the freedesktop system-tray protocol: the tray host
// owns the selection _NET_SYSTEM_TRAY_S<screen>; an icon is a small window
// of ours that asks the host to dock it (embedding it by XEmbed) and then
// draws the icon scaled to the size the host gives. When the host offers a
// 32-bit visual the icon keeps its alpha; otherwise the window shows the
// host's own background and only the icon's opaque pixels are drawn over it.
//
// Pointer events on the icon are posted to the owner window as
// PLATFORM_MESSAGE_TRAY; the tip is a pop-up window of the family shown
// while the pointer rests on the icon. All of it runs on the owner thread.
#include <X11/Xatom.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/font.h"
#include "platform/x11/x11.h"

namespace {

enum {
    RequestDock = 0,     // SYSTEM_TRAY_REQUEST_DOCK
    XEmbedMapped = 1,    // the _XEMBED_INFO flag asking the host to show us
    FirstSide = 24,      // until the host gives a size
    DoubleClickMs = 500, // a second press this soon is a double click
    TipDelayMs = 600,    // the pointer rests this long before the tip shows
    TipTimer = 1,
    TipPadding = 4,
};

const uint32_t TipFace = 0xFFFFE1, TipFrame = 0x767676, TipInk = 0x000000; // 0xRRGGBB

struct TrayWindow {
    PlatformTrayIcon* icon;
    Window window = None;
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = None; // made for a host's 32-bit visual
    int width = FirstSide, height = FirstSide;
    bool alpha = false;             // drawn with its alpha on a 32-bit visual
    int pointerX = 0, pointerY = 0; // where the pointer came in, on the screen
    PlatformWindow* tip = nullptr;
    PlatformFont* tipFont = nullptr;
    std::vector<uint8_t> tipPicture;
};

std::map<Window, TrayWindow*> trays;
// The last left press on an icon, to tell a double click.
Window lastPressWindow = None;
Time lastPressTime = 0;

Display* display(void) {
    return X11.display;
}

Atom atom(const char* name) {
    return XInternAtom(display(), name, False);
}

Window hostWindow(void) {
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", X11.screen);
    return XGetSelectionOwner(display(), atom(name));
}

// The 32-bit visual the host offers for icons with alpha, if any.
bool hostVisual(Window host, XVisualInfo* found) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    X11_BeginTrap(); // the host may go away meanwhile
    int status = XGetWindowProperty(display(), host, atom("_NET_SYSTEM_TRAY_VISUAL"), 0, 1, False,
                                    XA_VISUALID, &type, &format, &count, &after, &data);
    X11_EndTrap();
    if (status != Success || !data) return false;
    VisualID id = count == 1 && format == 32 ? (VisualID)((unsigned long*)data)[0] : 0;
    XFree(data);
    if (!id) return false;
    XVisualInfo wanted = {};
    wanted.visualid = id;
    int matches = 0;
    XVisualInfo* info = XGetVisualInfo(display(), VisualIDMask, &wanted, &matches);
    bool usable = info && matches > 0 && info->depth == 32 && info->c_class == TrueColor;
    if (usable) *found = *info;
    if (info) XFree(info);
    return usable;
}

// ---- Names and tips ---------------------------------------------------------------

std::string utf8FromWindows1252(const char* text) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        uint32_t code = PlatformFont_Unicode(*p);
        if (code < 0x80) {
            out += (char)code;
        } else if (code < 0x800) {
            out += (char)(0xC0 | code >> 6);
            out += (char)(0x80 | (code & 0x3F));
        } else {
            out += (char)(0xE0 | code >> 12);
            out += (char)(0x80 | (code >> 6 & 0x3F));
            out += (char)(0x80 | (code & 0x3F));
        }
    }
    return out;
}

void setName(TrayWindow* tray) {
    std::string utf8 = utf8FromWindows1252(tray->icon->tip);
    XChangeProperty(display(), tray->window, X11.atoms.netWmName, X11.atoms.utf8String, 8,
                    PropModeReplace, (const unsigned char*)utf8.data(), (int)utf8.size());
    XStoreName(display(), tray->window, tray->icon->tip);
}

void fill(TrayWindow* tray, int stride, int width, int height, int x, int y, int w, int h,
          uint32_t rgb) {
    for (int row = std::max(y, 0); row < std::min(y + h, height); row++)
        for (int column = std::max(x, 0); column < std::min(x + w, width); column++) {
            uint8_t* p = tray->tipPicture.data() + (size_t)(height - 1 - row) * stride + 3 * column;
            p[0] = (uint8_t)rgb;
            p[1] = (uint8_t)(rgb >> 8);
            p[2] = (uint8_t)(rgb >> 16);
        }
}

void paintTip(TrayWindow* tray) {
    int x, y, width, height;
    PlatformWindow_GetRect(tray->tip, &x, &y, &width, &height);
    int stride = (3 * width + 3) & ~3;
    tray->tipPicture.assign((size_t)stride * height, 0);
    fill(tray, stride, width, height, 0, 0, width, height, TipFrame);
    fill(tray, stride, width, height, 1, 1, width - 2, height - 2, TipFace);
    if (tray->tipFont) {
        PlatformSurface surface = {tray->tipPicture.data(), width, height, stride};
        PlatformRect clip = {0, 0, width, height};
        const char* tip = tray->icon->tip;
        PlatformFont_Draw(tray->tipFont, &surface, TipPadding, TipPadding, tip, (int)strlen(tip),
                          TipInk, &clip);
    }
    PlatformPixels pixels = {tray->tipPicture.data(), width, height, stride};
    PlatformWindow_Paint(tray->tip, &pixels, 0, 0, width, height);
}

// The tip sits below the pointer, or above it at the foot of the screen.
void showTip(TrayWindow* tray) {
    const char* tip = tray->icon->tip;
    if (!*tip) return;
    if (!tray->tipFont) {
        PlatformFontRequest request = {};
        request.face = "DejaVu Sans";
        request.height = 15;
        int error = 0;
        if (!PlatformFont_Open(&request, &tray->tipFont, &error))
            PlatformUI_Log("Unable to open the tray tip's font (%d)\n", error);
    }
    int textWidth = 8 * (int)strlen(tip), lineHeight = 15;
    if (tray->tipFont)
        PlatformFont_Measure(tray->tipFont, tip, (int)strlen(tip), &textWidth, &lineHeight);
    int width = textWidth + 2 * TipPadding, height = lineHeight + 2 * TipPadding;
    int screenWidth = 0, screenHeight = 0;
    PlatformUI_ScreenSize(&screenWidth, &screenHeight);
    int x = std::max(0, std::min(tray->pointerX + 8, screenWidth - width));
    int y = tray->pointerY + 20;
    if (y + height > screenHeight) y = std::max(0, tray->pointerY - height - 8);
    PlatformWindow_Resize(tray->tip, width, height);
    PlatformWindow_Move(tray->tip, x, y);
    PlatformWindow_Show(tray->tip);
    PlatformWindow_Invalidate(tray->tip);
}

int tipProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    TrayWindow* tray = (TrayWindow*)context;
    if (message->kind == PLATFORM_MESSAGE_TIMER) {
        PlatformWindow_KillTimer(window, TipTimer);
        showTip(tray);
    } else if (message->kind == PLATFORM_MESSAGE_PAINT) {
        paintTip(tray);
    }
    return 1;
}

void armTip(TrayWindow* tray) {
    if (!tray->tip) {
        PlatformWindowSpec spec = {};
        spec.title = "";
        spec.className = "Tip";
        spec.width = 1;
        spec.height = 1;
        spec.type = PLATFORM_WINDOW_POPUP;
        spec.owner = tray->icon->owner;
        if (!PlatformWindow_Create(&tray->tip, &spec, tipProcedure, tray)) return;
    }
    PlatformWindow_SetTimer(tray->tip, TipTimer, TipDelayMs);
}

void hideTip(TrayWindow* tray) {
    if (!tray->tip) return;
    PlatformWindow_KillTimer(tray->tip, TipTimer);
    PlatformWindow_Hide(tray->tip);
}

// ---- The icon's picture -------------------------------------------------------------

// The icon averaged down (or repeated up) to the largest square the window
// holds, centred; straight (not premultiplied) 0xAARRGGBB, transparent
// around the square.
std::vector<uint32_t> scaled(const PlatformTrayIcon* icon, int width, int height) {
    std::vector<uint32_t> out((size_t)width * height, 0);
    int side = std::min(width, height);
    int offsetX = (width - side) / 2, offsetY = (height - side) / 2;
    for (int y = 0; y < side; y++) {
        int top = y * icon->height / side;
        int bottom = std::max(top + 1, (y + 1) * icon->height / side);
        for (int x = 0; x < side; x++) {
            int left = x * icon->width / side;
            int right = std::max(left + 1, (x + 1) * icon->width / side);
            uint64_t alpha = 0, red = 0, green = 0, blue = 0, count = 0;
            for (int sy = top; sy < bottom; sy++)
                for (int sx = left; sx < right; sx++, count++) {
                    uint32_t p = icon->pixels[(size_t)sy * icon->width + sx];
                    uint32_t a = p >> 24;
                    alpha += a;
                    red += a * (p >> 16 & 0xFF);
                    green += a * (p >> 8 & 0xFF);
                    blue += a * (p & 0xFF);
                }
            uint32_t pixel = 0;
            if (alpha)
                pixel = (uint32_t)(alpha / count) << 24 | (uint32_t)(red / alpha) << 16 |
                        (uint32_t)(green / alpha) << 8 | (uint32_t)(blue / alpha);
            out[(size_t)(y + offsetY) * width + x + offsetX] = pixel;
        }
    }
    return out;
}

int shiftOf(unsigned long mask) {
    for (int shift = 0; shift < 32; shift += 8)
        if (mask == (0xFFul << shift)) return shift;
    return 0;
}

// A pixel of the window's visual: premultiplied with alpha on a 32-bit
// visual, plain colour otherwise.
uint32_t visualPixel(const TrayWindow* tray, uint32_t argb) {
    uint32_t a = argb >> 24, r = argb >> 16 & 0xFF, g = argb >> 8 & 0xFF, b = argb & 0xFF;
    if (!tray->alpha) return r << X11.redShift | g << X11.greenShift | b << X11.blueShift;
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
    const Visual* v = tray->visual;
    unsigned long colours = v->red_mask | v->green_mask | v->blue_mask;
    int alphaShift = shiftOf(0xFFFFFFFFul & ~colours);
    return a << alphaShift | r << shiftOf(v->red_mask) | g << shiftOf(v->green_mask) |
           b << shiftOf(v->blue_mask);
}

// The opaque half of the icon as a bitmap: without alpha only those pixels
// are drawn, over the host's background.
Pixmap opaqueMask(TrayWindow* tray, const std::vector<uint32_t>& pixels) {
    int stride = (tray->width + 7) / 8;
    std::vector<char> bits((size_t)stride * tray->height, 0);
    for (int y = 0; y < tray->height; y++)
        for (int x = 0; x < tray->width; x++)
            if (pixels[(size_t)y * tray->width + x] >> 24 >= 128)
                bits[(size_t)y * stride + x / 8] |= (char)(1 << (x % 8)); // bitmaps are LSB first
    return XCreateBitmapFromData(display(), tray->window, bits.data(), (unsigned)tray->width,
                                 (unsigned)tray->height);
}

void draw(TrayWindow* tray) {
    std::vector<uint32_t> pixels = scaled(tray->icon, tray->width, tray->height);
    int bytesPerPixel = tray->alpha ? 4 : X11.bytesPerPixel;
    XImage* image = XCreateImage(display(), tray->visual, (unsigned)tray->depth, ZPixmap, 0,
                                 nullptr, (unsigned)tray->width, (unsigned)tray->height, 32, 0);
    if (!image) return;
    std::vector<char> data((size_t)image->bytes_per_line * tray->height, 0);
    image->data = data.data();
    image->byte_order = LSBFirst; // written in this machine's order; Xlib swaps for the server
    for (int y = 0; y < tray->height; y++)
        for (int x = 0; x < tray->width; x++) {
            uint32_t pixel = visualPixel(tray, pixels[(size_t)y * tray->width + x]);
            char* out = image->data + (size_t)y * image->bytes_per_line + (size_t)x * bytesPerPixel;
            for (int b = 0; b < bytesPerPixel; b++)
                out[b] = (char)(pixel >> (8 * b));
        }
    GC gc = XCreateGC(display(), tray->window, 0, nullptr);
    Pixmap mask = None;
    if (!tray->alpha) {
        XClearWindow(display(), tray->window);
        mask = opaqueMask(tray, pixels);
        XSetClipMask(display(), gc, mask);
    }
    XPutImage(display(), tray->window, gc, image, 0, 0, 0, 0, (unsigned)tray->width,
              (unsigned)tray->height);
    XFreeGC(display(), gc);
    if (mask) XFreePixmap(display(), mask);
    image->data = nullptr; // ours
    XDestroyImage(image);
    XFlush(display());
}

// ---- Events -----------------------------------------------------------------------------

void post(TrayWindow* tray, PlatformTrayEvent event, int x, int y) {
    PlatformWindow* owner = tray->icon->owner;
    if (!owner) return;
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_TRAY;
    message.value1 = event;
    message.x = x;
    message.y = y;
    PlatformWindow_Post(owner, &message);
}

void onPress(TrayWindow* tray, XButtonEvent* event) {
    hideTip(tray);
    if (event->button != Button1) return;
    bool second = lastPressWindow == tray->window && event->time - lastPressTime <= DoubleClickMs;
    lastPressWindow = second ? None : tray->window; // a third press starts again
    lastPressTime = event->time;
    if (second) post(tray, PLATFORM_TRAY_LEFT_DOUBLE, event->x_root, event->y_root);
}

void onRelease(TrayWindow* tray, XButtonEvent* event) {
    if (event->button == Button1)
        post(tray, PLATFORM_TRAY_LEFT_UP, event->x_root, event->y_root);
    else if (event->button == Button3)
        post(tray, PLATFORM_TRAY_RIGHT_UP, event->x_root, event->y_root);
}

void onConfigure(TrayWindow* tray, XConfigureEvent* event) {
    if (event->width == tray->width && event->height == tray->height) return;
    tray->width = std::max(1, std::min(event->width, 512));
    tray->height = std::max(1, std::min(event->height, 512));
    draw(tray);
}

void release(TrayWindow* tray) {
    trays.erase(tray->window);
    if (lastPressWindow == tray->window) lastPressWindow = None;
    PlatformWindow_Delete(&tray->tip);
    PlatformFont_Close(&tray->tipFont);
    tray->icon->native = nullptr;
    delete tray;
}

} // namespace

int X11_TrayHostPresent(void) {
    return hostWindow() != None;
}

int X11_TrayAdd(PlatformTrayIcon* icon) {
    Window host = hostWindow();
    if (!host) return 0;
    TrayWindow* tray = new TrayWindow();
    tray->icon = icon;
    XSetWindowAttributes attributes = {};
    unsigned long fields = CWEventMask | CWBorderPixel;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                            LeaveWindowMask | ExposureMask | StructureNotifyMask;
    XVisualInfo info;
    if (hostVisual(host, &info)) {
        tray->alpha = true;
        tray->visual = info.visual;
        tray->depth = 32;
        tray->colormap = XCreateColormap(display(), X11.root, info.visual, AllocNone);
        attributes.colormap = tray->colormap;
        attributes.background_pixel = 0;
        fields |= CWColormap | CWBackPixel;
    } else {
        tray->visual = X11.visual;
        tray->depth = X11.depth;
        attributes.background_pixmap = ParentRelative;
        fields |= CWBackPixmap;
    }
    X11_BeginTrap();
    tray->window = XCreateWindow(display(), X11.root, 0, 0, FirstSide, FirstSide, 0, tray->depth,
                                 InputOutput, tray->visual, fields, &attributes);
    long embedInfo[2] = {0, XEmbedMapped}; // protocol version 0
    Atom embed = atom("_XEMBED_INFO");
    XChangeProperty(display(), tray->window, embed, embed, 32, PropModeReplace,
                    (unsigned char*)embedInfo, 2);
    setName(tray);
    // The host sizes the icon from these hints; without them it may give
    // a sliver of a pixel.
    XSizeHints* size = XAllocSizeHints();
    size->flags = PMinSize | PBaseSize;
    size->min_width = size->base_width = FirstSide;
    size->min_height = size->base_height = FirstSide;
    XSetWMNormalHints(display(), tray->window, size);
    XFree(size);
    XEvent dock = {};
    dock.xclient.type = ClientMessage;
    dock.xclient.window = host;
    dock.xclient.message_type = atom("_NET_SYSTEM_TRAY_OPCODE");
    dock.xclient.format = 32;
    dock.xclient.data.l[0] = CurrentTime;
    dock.xclient.data.l[1] = RequestDock;
    dock.xclient.data.l[2] = (long)tray->window;
    XSendEvent(display(), host, False, NoEventMask, &dock);
    if (X11_EndTrap() != 0) {
        PlatformUI_Log("The tray host refused the icon\n");
        if (tray->window) XDestroyWindow(display(), tray->window);
        if (tray->colormap) XFreeColormap(display(), tray->colormap);
        XFlush(display());
        delete tray;
        return 0;
    }
    trays[tray->window] = tray;
    icon->native = tray;
    return 1;
}

int X11_TraySetTip(PlatformTrayIcon* icon) {
    TrayWindow* tray = (TrayWindow*)icon->native;
    setName(tray);
    if (tray->tip && PlatformWindow_IsVisible(tray->tip)) showTip(tray);
    XFlush(display());
    return 1;
}

// Destroying the window is what takes it out: the host notices and lets go.
void X11_TrayRemove(PlatformTrayIcon* icon) {
    TrayWindow* tray = (TrayWindow*)icon->native;
    XDestroyWindow(display(), tray->window);
    if (tray->colormap) XFreeColormap(display(), tray->colormap);
    XFlush(display());
    release(tray);
}

void X11_TrayAbandon(PlatformTrayIcon* icon) {
    release((TrayWindow*)icon->native);
}

uintptr_t X11_TrayNativeHandle(PlatformTrayIcon* icon) {
    return ((TrayWindow*)icon->native)->window;
}

bool X11_TrayHandleEvent(XEvent* event) {
    auto found = trays.find(event->xany.window);
    if (found == trays.end()) return false;
    TrayWindow* tray = found->second;
    switch (event->type) {
    case Expose:
        if (event->xexpose.count == 0) draw(tray);
        break;
    case MapNotify:
        draw(tray);
        break;
    case ConfigureNotify:
        onConfigure(tray, &event->xconfigure);
        break;
    case EnterNotify:
        tray->pointerX = event->xcrossing.x_root;
        tray->pointerY = event->xcrossing.y_root;
        armTip(tray);
        break;
    case LeaveNotify:
        hideTip(tray);
        break;
    case ButtonPress:
        onPress(tray, &event->xbutton);
        break;
    case ButtonRelease:
        onRelease(tray, &event->xbutton);
        break;
    default:
        break;
    }
    return true;
}
