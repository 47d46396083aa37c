// The test's own X server and the read-backs the window tests make on a
// connection of their own (see xserver.h).
#include "tests/support/xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace gui {

using namespace interop;

// The header keeps the connection as a void pointer; this casts it back to Xlib's Display at each
// call.
static Display* X(void* connection) {
    return (Display*)connection;
}

// Uses lstat, not stat, so a symbolic link left at the path counts as taken even when the target
// is missing.
static bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

XServer::XServer() = default;

// Calls stop, so a test that returns early still ends Xvfb, openbox and trayer.
XServer::~XServer() {
    stop();
}

void XServer::stop() {
    // The connection is closed first, then the clients, and the server last. Clearing the pointer
    // makes a second call, such as the destructor after an explicit stop, skip XCloseDisplay.
    if (connection) XCloseDisplay(X(connection));
    connection = nullptr;
    trayHost.stop();
    windowManager.stop();
    server.stop();
}

bool XServer::connect() {
    // Uses the ":N" name that startServer has just set. Returns null while Xvfb is not yet
    // accepting connections, so callers poll this.
    connection = XOpenDisplay(name.c_str());
    return connection != nullptr;
}

// A display number is free when neither its socket nor its lock file exists;
// another server may still take it first, so a server that ends at once
// sends the search on to the next number.
bool XServer::startServer(bool sharedMemory) {
    // Tries display numbers 60 to 159 in turn. For example, when /tmp/.X11-unix/X60 exists, 60 is
    // skipped and 61 is tried.
    for (int number = 60; number < 160; number++) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (exists(socket) || exists(lock)) continue;
        name = ":" + std::to_string(number);
        // Each attempt logs to its own file, named after its number, such as xvfb61.log in the
        // temp folder.
        std::string log = (temp / ("xvfb" + std::to_string(number) + ".log")).string();
        std::vector<std::string> argv = {"Xvfb",    name, "-nolisten", "tcp",
                                         "-screen", "0",  "800x600x24"};
        // With "-extension MIT-SHM", Xvfb runs without the shared-memory extension, so clients
        // must send every image over the socket.
        if (!sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
        if (!server.start(argv, log)) continue;
        // Polls every 50 ms for up to 20 s. If Xvfb exits first, having lost the number, the loop
        // ends, the process is stopped and the next number is tried.
        Clock::time_point end = Clock::now() + seconds(20);
        while (Clock::now() < end && server.running()) {
            if (connect()) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        server.stop();
    }
    // Reached only after all 100 numbers have been skipped or have failed.
    failure = "no free display for Xvfb";
    return false;
}

bool XServer::startWindowManager() {
    // spawn sets DISPLAY to this server, so openbox manages this server and no other.
    if (!spawn(windowManager, {"openbox", "--sm-disable"})) {
        failure = "openbox does not start";
        return false;
    }
    // A window manager sets this property on the root window once it has started. It is only an
    // announcement; managesWindows then checks that openbox actually frames windows.
    Atom check = XInternAtom(X(connection), "_NET_SUPPORTING_WM_CHECK", False);
    Clock::time_point end = Clock::now() + seconds(20);
    while (Clock::now() < end && windowManager.running()) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Reads at most one 32-bit item of type WINDOW. A count of 1 means the property is present
        // on the root.
        XGetWindowProperty(X(connection), DefaultRootWindow(X(connection)), check, 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        if (data) XFree(data);
        if (count == 1) return managesWindows();
        std::this_thread::sleep_for(milliseconds(50));
    }
    // Openbox's own output is appended so a failed start shows why.
    failure = "openbox did not take over the display: " + windowManager.output();
    return false;
}

// The window manager announces itself before its loop runs, and a window
// mapped in between stays unmanaged: a probe window that it frames shows that
// it has started. Each probe gets a moment, then a new one is tried.
static bool framed(Display* d, Window window) {
    // A window counts as framed when XQueryTree succeeds and its parent is no longer the root,
    // meaning the window manager has reparented it into a frame.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    bool reparented = XQueryTree(d, window, &root, &parent, &children, &count) && parent != root;
    if (children) XFree(children);
    return reparented;
}

bool XServer::managesWindows() {
    Display* d = X(connection);
    Clock::time_point end = Clock::now() + seconds(20);
    while (Clock::now() < end && windowManager.running()) {
        // Each round maps a new 10x10 probe and checks it up to 10 times, 50 ms apart (about half
        // a second). The probe is then destroyed, and rounds repeat until 20 s pass or openbox
        // exits.
        Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        // XSync makes sure the map request has reached the server before polling starts.
        XSync(d, False);
        bool managed = false;
        for (int i = 0; i < 10 && !managed; i++) {
            std::this_thread::sleep_for(milliseconds(50));
            managed = framed(d, probe);
        }
        // The probe is destroyed and synced before returning, so it is not left among the root's
        // children that waitForWindow scans.
        XDestroyWindow(d, probe);
        XSync(d, False);
        if (managed) return true;
    }
    failure = "openbox does not frame windows: " + windowManager.output();
    return false;
}

bool XServer::start(bool withWindowManager, bool sharedMemory) {
    // The server comes first: the window manager and every read-back need the connection it opens.
    // Without a window manager, start succeeds as soon as Xvfb accepts a connection.
    if (!startServer(sharedMemory)) return false;
    return !withWindowManager || startWindowManager();
}

bool XServer::trayHostPresent() {
    // The tray selection for screen 0. An owner of None means no tray host is running.
    Atom selection = XInternAtom(X(connection), "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(X(connection), selection) != None;
}

bool XServer::startTrayHost() {
    if (!spawn(trayHost, {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                          "--width", "100", "--height", "32"})) {
        failure = "trayer does not start";
        return false;
    }
    Clock::time_point end = Clock::now() + seconds(20);
    // Polls every 50 ms for up to 20 s, and stops early if trayer exits.
    while (Clock::now() < end && trayHost.running()) {
        if (trayHostPresent()) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    failure = "trayer did not take the tray selection: " + trayHost.output();
    return false;
}

void XServer::stopTrayHost() {
    trayHost.stop();
    // After trayer ends, a round trip settles what is pending on this connection before the caller
    // checks for the tray again.
    XSync(X(connection), False);
}

// Asking about a window that is gone is an answer, not an error: Xlib's
// handler (which is the whole process's) is set aside meanwhile.
static int ignoreError(Display*, XErrorEvent*) {
    // Returning 0 makes Xlib drop the error, such as BadWindow, instead of ending the process.
    return 0;
}

template <typename Ask> static bool askQuietly(Display* d, Ask ask) {
    // The first XSync sends earlier errors to the previous handler rather than losing them. The
    // second makes the errors caused by ask arrive while ignoreError is installed. Because the
    // handler covers the whole process, errors from other threads' Xlib calls are dropped too in
    // that window.
    XSync(d, False);
    XErrorHandler previous = XSetErrorHandler(ignoreError);
    bool answered = ask();
    XSync(d, False);
    XSetErrorHandler(previous);
    return answered;
}

uintptr_t XServer::parentOf(uintptr_t window) {
    Window root, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = askQuietly(X(connection), [&] {
        // XQueryTree returns 0 when the window no longer exists, and the quiet handler keeps that
        // from being fatal, so parentOf returns 0. The list of children is not used but must still
        // be freed.
        return XQueryTree(X(connection), (Window)window, &root, &parent, &children, &count) != 0;
    });
    if (children) XFree(children);
    return found ? parent : 0;
}

bool XServer::windowSize(uintptr_t window, int* width, int* height) {
    XWindowAttributes attributes;
    // On failure, width and height are left untouched.
    if (!askQuietly(X(connection), [&] {
            return XGetWindowAttributes(X(connection), (Window)window, &attributes) != 0;
        }))
        return false;
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

int XServer::run(const std::vector<std::string>& argv) {
    Process process;
    // Returns -1 both when the tool does not start and when it has not ended within 30 s; in the
    // second case it is killed first.
    if (!spawn(process, argv)) return -1;
    if (!process.waitExit(seconds(30))) {
        process.stop();
        return -1;
    }
    return process.exitCode();
}

std::string XServer::capture(const std::vector<std::string>& argv) {
    // Each call gets its own numbered log (capture1.log, capture2.log, ...), because that log is
    // the output returned. An empty result cannot tell a failure from a tool that printed nothing.
    std::string log = (temp / ("capture" + std::to_string(++captures) + ".log")).string();
    Process process;
    if (!process.start(argv, log, {"DISPLAY=" + name})) return "";
    bool ended = process.waitExit(seconds(30));
    if (!ended) process.stop();
    return ended && process.exitCode() == 0 ? process.output() : "";
}

bool XServer::spawn(Process& process, const std::vector<std::string>& argv) {
    // The log is named after the program's file name, so "/usr/bin/import" logs to import.log.
    // argv must not be empty.
    std::string log = (temp / (fs::path(argv[0]).filename().string() + ".log")).string();
    return process.start(argv, log, {"DISPLAY=" + name});
}

std::vector<ShapeRectangle> XServer::shapeRectangles(uintptr_t window) {
    std::vector<ShapeRectangle> found;
    int count = 0, ordering = 0;
    // XSync finishes whatever is queued on this connection before the query. If the query fails,
    // count stays 0 and the list is empty.
    XSync(X(connection), False);
    XRectangle* rectangles =
        XShapeGetRectangles(X(connection), (Window)window, ShapeBounding, &count, &ordering);
    for (int i = 0; i < count; i++)
        found.push_back(
            {rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height});
    if (rectangles) XFree(rectangles);
    return found;
}

// Reads a binary PPM with 8-bit samples.
static bool readPpm(const std::string& path, std::vector<uint32_t>* pixels, int* width,
                    int* height) {
    // Reads the header fields as whitespace-separated tokens. in.get() then consumes the one
    // whitespace byte before the pixel data. Only a P6 header with a maximum of 255 is accepted.
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> *width >> *height >> maximum;
    in.get();
    if (!in || magic != "P6" || maximum != 255) return false;
    pixels->assign((size_t)*width * *height, 0);
    for (uint32_t& pixel : *pixels) {
        unsigned char rgb[3];
        if (!in.read((char*)rgb, 3)) return false;
        // Three bytes become one 0xRRGGBB value; for example, 0x12 0x34 0x56 gives 0x123456. A
        // short file returns false with only part of the pixels filled.
        pixel = (uint32_t)rgb[0] << 16 | rgb[1] << 8 | rgb[2];
    }
    return true;
}

bool XServer::screenshot(const std::string& file, std::vector<uint32_t>* pixels, int* width,
                         int* height) {
    // import writes the PNG into the temp folder. convert then writes an 8-bit PPM beside it, so
    // "shot.png" gets "shot.png.ppm". Both tools must exit with 0.
    std::string png = (temp / file).string();
    std::string ppm = png + ".ppm";
    if (run({"/usr/bin/import", "-window", "root", png}) != 0) return false;
    if (run({"/usr/bin/convert", png, "-depth", "8", "ppm:" + ppm}) != 0) return false;
    return readPpm(ppm, pixels, width, height);
}

bool XServer::windowPosition(uintptr_t window, int* x, int* y) {
    Window child;
    // Maps the window's origin (0,0) to root coordinates, which gives its top-left corner on
    // screen even when it sits inside a frame.
    return XTranslateCoordinates(X(connection), (Window)window, DefaultRootWindow(X(connection)), 0,
                                 0, x, y, &child);
}

std::vector<uintptr_t> XServer::descendants(uintptr_t window) {
    std::vector<uintptr_t> found;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // The children are copied out and Xlib's array is freed before recursing, so only one array is
    // held at a time. The order is pre-order: children A and B, where A has A1, give A, A1, B. A
    // window that vanishes during the walk adds nothing.
    bool listed = askQuietly(X(connection), [&] {
        return XQueryTree(X(connection), (Window)window, &root, &parent, &children, &count) != 0;
    });
    std::vector<Window> direct(children, children + (listed ? count : 0));
    if (children) XFree(children);
    for (Window child : direct) {
        found.push_back(child);
        std::vector<uintptr_t> below = descendants(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

bool XServer::viewable(uintptr_t window) {
    XWindowAttributes attributes;
    return askQuietly(X(connection),
                      [&] {
                          // IsViewable needs the window and all its ancestors to be mapped. A
                          // window that no longer exists gives false.
                          return XGetWindowAttributes(X(connection), (Window)window, &attributes) !=
                                 0;
                      }) &&
           attributes.map_state == IsViewable;
}

uintptr_t XServer::waitForWindow(const std::string& title) {
    Display* d = X(connection);
    Clock::time_point end = Clock::now() + seconds(20);
    // Every 20 ms for up to 20 s, scans the root's direct children and takes the first viewable
    // one whose _NET_WM_NAME equals title exactly. Returns 0 on timeout.
    while (Clock::now() < end) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        uintptr_t found = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
            for (unsigned i = 0; i < count && !found; i++)
                if (viewable(children[i]) && textProperty(children[i], "_NET_WM_NAME") == title)
                    found = children[i];
        if (children) XFree(children);
        if (found) return found;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return 0;
}

bool XServer::waitForFocus(uintptr_t window) {
    Clock::time_point end = Clock::now() + seconds(20);
    // Polls every 20 ms for up to 20 s. The focus must be this exact window, not a child of it.
    while (Clock::now() < end) {
        Window focus;
        int revert;
        XGetInputFocus(X(connection), &focus, &revert);
        if (focus == (Window)window) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

void XServer::requestClose(uintptr_t window) {
    XEvent event = {};
    // A WM_PROTOCOLS client message carries WM_DELETE_WINDOW in data.l[0] and a timestamp in
    // data.l[1]. Sent to the window with an empty event mask, it reaches the client that created
    // the window.
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window)window;
    event.xclient.message_type = XInternAtom(X(connection), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(X(connection), "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(X(connection), (Window)window, False, NoEventMask, &event);
    // XFlush sends the request now, because nothing else on this connection may flush it soon.
    XFlush(X(connection));
}

std::vector<unsigned long> XServer::icon(uintptr_t window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom property = XInternAtom(X(connection), "_NET_WM_ICON", False);
    std::vector<unsigned long> values;
    // Asks for up to 1 << 20 items of type CARDINAL from offset 0; a longer icon is cut off there.
    // On a 64-bit build, a pixel of 0xFF000000 comes back from the mask as 0xFF000000, not
    // 0xFFFFFFFFFF000000.
    if (XGetWindowProperty(X(connection), (Window)window, property, 0, 1 << 20, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands 32-bit items over as longs, sign-extended.
        for (unsigned long i = 0; i < count; i++)
            values.push_back(((unsigned long*)data)[i] & 0xFFFFFFFFul);
        XFree(data);
    }
    return values;
}

std::string XServer::textProperty(uintptr_t window, const char* property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string text;
    // Accepts any property type but keeps only 8-bit data, at most 1 << 16 32-bit units (256 KiB).
    // An empty result covers a missing, non-8-bit or empty property alike. count is passed to
    // assign, so embedded NULs survive, such as the separator inside WM_CLASS.
    if (XGetWindowProperty(X(connection), (Window)window,
                           XInternAtom(X(connection), property, False), 0, 1 << 16, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 8) text.assign((const char*)data, count);
        XFree(data);
    }
    return text;
}

} // namespace gui
