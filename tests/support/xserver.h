// An X server of the test's own: Xvfb on a free display number, refusing TCP,
// optionally with a window manager, stopped (by the exact processes it
// started) when the XServer goes out of scope. Beside it, what the window
// tests read back from the server on a connection of their own: shape
// rectangles, pixels of the screen, the focus; and the X tools they drive
// (xdotool, import) run with DISPLAY set to this server.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "tests/interop/processes.h"

namespace gui {

// Runs the calling thread's window loop until the condition holds; false
// when it does not come (the limit only keeps a broken run from hanging).
template <typename Condition> bool pumpUntil(Condition condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        Platform_PumpMessages();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct ShapeRectangle {
    int x, y, width, height;
    bool operator==(const ShapeRectangle&) const = default;
};

class XServer {
  public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts Xvfb (a 24-bit screen of 800 x 600) and, when asked, openbox;
    // waits until the server accepts connections and the window manager has
    // taken over. A server without shared memory is like a remote one to its
    // clients. False with the reason in `error()`.
    bool start(bool windowManager, bool sharedMemory = true);
    void stop();
    // Starts trayer as the screen's tray host (a strip at the top right) and
    // waits until it owns the tray selection; stopTrayHost ends it.
    bool startTrayHost();
    void stopTrayHost();
    // Whether a tray host owns the screen's tray selection now.
    bool trayHostPresent();
    const std::string& display() const { return name; }
    const std::string& error() const { return failure; }
    // The folder for logs and screenshots.
    const interop::fs::path& folder() const { return temp.path(); }

    // Runs an X tool to its end with DISPLAY set; its exit code.
    int run(const std::vector<std::string>& argv);
    // Runs an X tool to its end with DISPLAY set; what it printed (empty
    // when it failed).
    std::string capture(const std::vector<std::string>& argv);
    // Starts an X tool in the background with DISPLAY set.
    bool spawn(interop::Process& process, const std::vector<std::string>& argv);
    // Runs an X tool while the calling thread's loop serves its windows,
    // until the tool has ended (with status 0) and the condition holds.
    template <typename Condition>
    bool drive(const std::vector<std::string>& tool, Condition condition) {
        interop::Process process;
        if (!spawn(process, tool)) return false;
        bool done = pumpUntil([&] { return !process.running() && condition(); });
        return done && process.exitCode() == 0;
    }

    // The window's bounding shape as the server holds it (XShapeGetRectangles).
    std::vector<ShapeRectangle> shapeRectangles(uintptr_t window);
    // A screenshot of the root window by `import`, saved as `file` (PNG) and
    // read back from a PPM twin: 0xRRGGBB per pixel, rows top-down.
    bool screenshot(const std::string& file, std::vector<uint32_t>* pixels, int* width,
                    int* height);
    // The window's position on the screen as the server sees it.
    bool windowPosition(uintptr_t window, int* x, int* y);
    // Every window below `window`, depth first.
    std::vector<uintptr_t> descendants(uintptr_t window);
    // Whether the window is mapped and viewable.
    bool viewable(uintptr_t window);
    // Waits for a viewable top-level window of that title (_NET_WM_NAME);
    // 0 when none shows within the limit.
    uintptr_t waitForWindow(const std::string& title);
    // Waits until the window has the keyboard focus.
    bool waitForFocus(uintptr_t window);
    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    void requestClose(uintptr_t window);
    // The window's _NET_WM_ICON as the server holds it: width, height, pixels...
    std::vector<unsigned long> icon(uintptr_t window);
    // The window's parent (the root for a top-level window without a frame); 0
    // when the window does not exist.
    uintptr_t parentOf(uintptr_t window);
    // The window's size as the server holds it.
    bool windowSize(uintptr_t window, int* width, int* height);
    // A text property (such as "_NET_WM_NAME" or "WM_CLASS") of the window.
    std::string textProperty(uintptr_t window, const char* property);

  private:
    bool startServer(bool sharedMemory);
    bool startWindowManager();
    bool managesWindows();
    bool connect();
    interop::TempFolder temp{"tarn-gui-"};
    interop::Process server, windowManager, trayHost;
    std::string name, failure;
    int captures = 0;
    void* connection = nullptr; // our own Display
};

} // namespace gui
