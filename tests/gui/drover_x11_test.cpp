// The packed desktop program end to end on an X server of the test's own,
// with openbox and trayer as the tray host: it downloads from a tarn seed
// found through opentracker on 127.0.0.1, pauses and goes on when its
// buttons are pressed, hides into the tray and comes back, refuses a second
// copy of itself with a message box, switches to web servers only from its
// about box while nginx goes on serving, shows its demonstration without any
// network, and exits 0 when its window is closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skin/bitmap.h"
#include "tests/interop/processes.h"
#include "tests/support/drover_programs.h"
#include "tests/support/xserver.h"

namespace {

namespace fs = std::filesystem;
using interop::Clock;
using interop::milliseconds;
using interop::seconds;

using drover_programs::Bare;
using drover_programs::hashWord;
using drover_programs::Pack;
using drover_programs::SampleSkin;
using drover_programs::Tarn;

const auto StepLimit = seconds(60);
const char MainTitle[] = "Sample Download";

// Centres of the sample skin's controls, in window pixels at scale 1.
struct Point {
    int x, y;
};
const Point AboutButton = {336, 22};
const Point MinimiseButton = {366, 22};
const Point CloseButton = {396, 22};
const Point PauseOrStartButton = {374, 84}; // they share one place
const Point HttpOnlySwitch = {34, 178};     // in the about box
// The progress bar: its place in the window and its size.
const Point BarPlace = {20, 134};
const Point BarSize = {380, 14};

const int Block = 16384;

// How many of the pixels (0xRRGGBB rows of the image's size) show the skin's
// image `name`, within a small difference of each colour.
int matchingPixels(const std::vector<uint32_t>& pixels, const std::string& name) {
    Bitmap* image = nullptr;
    Bitmap_Create(&image);
    std::string file = readFile(fs::path(SampleSkin) / name);
    int width = 0, height = 0, stride = 0, matching = 0;
    if (Bitmap_DecodeBMP(image, (const uint8_t*)file.data(), (int64_t)file.size()) &&
        Bitmap_GetSize(image, &width, &height, &stride) && pixels.size() == (size_t)width * height)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const uint8_t* bgr = Bitmap_PixelAt(image, x, y);
                uint32_t shown = pixels[(size_t)y * width + x];
                bool near = std::abs((int)(shown >> 16 & 255) - bgr[2]) <= 8 &&
                            std::abs((int)(shown >> 8 & 255) - bgr[1]) <= 8 &&
                            std::abs((int)(shown & 255) - bgr[0]) <= 8;
                matching += near;
            }
    Bitmap_Destroy(&image);
    return matching;
}

// What a seed listening on `port` has sent over its established connections
// (the kernel's count of bytes the other side acknowledged), and how many
// connections those are.
struct Sent {
    int connections = -1;
    int64_t bytes = 0;
};

Sent sentFrom(int port) {
    interop::TempFolder folder("drover-ss-");
    std::string log = (folder / "ss.log").string();
    Sent sent;
    if (interop::runToEnd(
            {"ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"},
            log, seconds(10)) != 0)
        return sent;
    sent.connections = 0;
    std::istringstream words(readFile(log));
    std::string word;
    while (words >> word) {
        if (word.find("127.0.0.1:" + std::to_string(port)) == 0) sent.connections++;
        if (word.rfind("bytes_acked:", 0) == 0) sent.bytes += std::stoll(word.substr(12));
    }
    return sent;
}

class DroverX11 : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(Bare[0], '\0') << "drover is not part of this build";
        ASSERT_TRUE(fs::exists(interop::OpenTracker::Program)) << "scripts/deps installs it";
        ASSERT_TRUE(server.start(true)) << server.error();
        ASSERT_TRUE(server.startTrayHost()) << server.error();
        fs::create_directories(folder / "home");
    }

    // Two files of random bytes in seed/album.
    void makeAlbum(size_t first, size_t second) {
        interop::writeRandomFile(seedFolder / "album" / "one.bin", first, 11);
        interop::writeRandomFile(seedFolder / "album" / "two.bin", second, 12);
    }

    // The torrent of the album naming opentracker (started here) and any extra
    // `tarn make` arguments.
    void makeTorrent(const std::vector<std::string>& extra = {}) {
        int trackerPort = interop::freePort();
        torrent = (folder / "album").string(); // named as the torrent names itself
        std::vector<std::string> argv = {Tarn,
                                         "make",
                                         (seedFolder / "album").string(),
                                         "-o",
                                         torrent,
                                         "--tracker",
                                         "http://127.0.0.1:" + std::to_string(trackerPort) +
                                             "/announce"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_EQ(interop::runToEnd(argv, (folder / "make.log").string(), StepLimit), 0)
            << readFile(folder / "make.log");
        std::string hash = hashWord(readFile(folder / "make.log"));
        ASSERT_EQ(hash.size(), 40u);
        ASSERT_TRUE(tracker.start(folder / "tracker", {hash}, trackerPort)) << tracker.log();
    }

    // A tarn seed of the album, sending at most `upKiB` KiB/s.
    void startSeed(int upKiB) {
        seedPort = interop::freePort();
        ASSERT_TRUE(seed.start({Tarn, "get", torrent, "-o", seedFolder.string(), "--seed",
                                "--allow-local", "--bind", "127.0.0.1", "--port",
                                std::to_string(seedPort), "--up", std::to_string(upKiB)},
                               (folder / "seed.log").string()));
        ASSERT_NE(seed.waitLine("tarn: seeding", StepLimit), "") << seed.output();
    }

    // The sample skin packed into a copy of the program in its own folder, with
    // this test's torrent, save folder and single-instance name.
    std::string pack(const std::string& name, const std::vector<std::string>& settings = {}) {
        fs::path place = folder / name;
        fs::create_directories(place);
        std::string program = (place / "drover").string();
        std::vector<std::string> argv = {Pack,     SampleSkin,
                                         "-o",     program,
                                         "--from", Bare,
                                         "--set",  "User.Torrent=" + torrent,
                                         "--set",  "User.SavePath=" + saveFolder.string(),
                                         "--set",  "User.AllowLocalIP=TRUE",
                                         "--set",  "User.PromptOnExit=0",
                                         "--set",  "User.Scale=1",
                                         "--set",  "Option.MinimizeToTray=TRUE",
                                         "--set",  "Option.UniqueName=" + uniqueName};
        for (const std::string& setting : settings)
            argv.insert(argv.end(), {"--set", setting});
        int packed = interop::runToEnd(argv, (place / "pack.log").string(), StepLimit);
        EXPECT_EQ(packed, 0) << readFile(place / "pack.log");
        return packed == 0 ? program : "";
    }

    bool run(interop::Process& process, const std::string& program) {
        fs::path home = folder / "home";
        return process.start({program, "-debug"}, program + ".out",
                             {"DISPLAY=" + server.display(), "HOME=" + home.string(),
                              "XDG_CONFIG_HOME=" + (home / "config").string(),
                              "XDG_DATA_HOME=" + (home / "data").string(),
                              "XDG_CACHE_HOME=" + (home / "cache").string(),
                              "XDG_RUNTIME_DIR=" + (home / "run").string()});
    }

    // The debug log beside a program, whose folder is writable.
    static std::string logOf(const std::string& program) {
        return readFile(fs::path(program).parent_path() / "debug.log");
    }

    // Waits until `condition` holds while `process` runs.
    bool waitFor(interop::Process& process, const std::function<bool()>& condition,
                 Clock::duration limit = StepLimit) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until && process.running()) {
            if (condition()) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return condition();
    }

    bool waitLog(interop::Process& process, const std::string& program, const std::string& text) {
        return waitFor(process, [&] { return logOf(program).find(text) != std::string::npos; });
    }

    // The visible window of that exact title (of the program's window class
    // unless `anyClass`), 0 when none shows.
    uintptr_t waitWindow(interop::Process& process, const std::string& title,
                         bool anyClass = false) {
        uintptr_t found = 0;
        waitFor(process, [&] {
            std::istringstream ids(server.capture(
                {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
            unsigned long id = 0;
            while (ids >> id)
                if (anyClass ||
                    server.textProperty(id, "WM_CLASS").find("DroverGotClass") != std::string::npos)
                    found = id;
            return found != 0;
        });
        return found;
    }

    // A left click at a point of the window. The pointer rests there first:
    // a skin button takes a press only once it has seen the pointer arrive.
    bool click(uintptr_t window, Point at) {
        if (server.run({"xdotool", "mousemove", "--window", std::to_string(window),
                        std::to_string(at.x), std::to_string(at.y)}) != 0)
            return false;
        std::this_thread::sleep_for(milliseconds(300));
        return server.run({"xdotool", "click", "1"}) == 0;
    }

    // A screenshot of the screen kept in the X server's folder (LOOK AT it
    // with TARN_INTEROP_KEEP=1); the window's part of it as 0xRRGGBB rows.
    std::vector<uint32_t> windowPixels(uintptr_t window, const std::string& file, Point place,
                                       Point size) {
        std::vector<uint32_t> screen, part;
        int width = 0, height = 0, left = 0, top = 0;
        if (!server.screenshot(file, &screen, &width, &height) ||
            !server.windowPosition(window, &left, &top))
            return part;
        for (int y = top + place.y; y < top + place.y + size.y && y < height; y++)
            for (int x = left + place.x; x < left + place.x + size.x && x < width; x++)
                part.push_back(screen[(size_t)y * width + x]);
        return part;
    }

    // The tray icon trayer docked for us: a viewable window of the tray's name
    // that was not there before.
    uintptr_t dockedIcon(const std::vector<uintptr_t>& before) {
        uintptr_t root = server.parentOf(mainWindow);
        while (root && server.parentOf(root) != 0)
            root = server.parentOf(root);
        for (uintptr_t window : server.descendants(root))
            if (std::find(before.begin(), before.end(), window) == before.end() &&
                server.viewable(window) && server.textProperty(window, "_NET_WM_NAME") == MainTitle)
                return window;
        return 0;
    }

    void expectOrderlyExit(interop::Process& process, const std::string& program) {
        ASSERT_TRUE(process.waitExit(StepLimit)) << "still running after its window closed";
        EXPECT_EQ(process.exitCode(), 0) << process.describeEnd() << process.output();
        EXPECT_NE(logOf(program).find("Successful Exit..."), std::string::npos);
    }

    gui::XServer server;
    interop::TempFolder folder{"drover-x11-"};
    fs::path seedFolder = folder / "seed", saveFolder = folder / "saved";
    std::string torrent;
    std::string uniqueName = "drover-x11-test-" + std::to_string(getpid()) + "-" +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
    interop::OpenTracker tracker;
    interop::Process seed;
    int seedPort = 0;
    uintptr_t mainWindow = 0;
};

TEST_F(DroverX11, DownloadsPausesGoesOnDocksInTheTrayAndCloses) {
    makeAlbum(40 * 1048576 + 4321, 24 * 1048576 - 4321); // 64 MiB
    ASSERT_NO_FATAL_FAILURE(makeTorrent());
    ASSERT_NO_FATAL_FAILURE(startSeed(3072)); // about 21 s for the whole album
    std::string program = pack("first");
    ASSERT_NE(program, "");
    interop::Process drover;
    ASSERT_TRUE(run(drover, program));
    mainWindow = waitWindow(drover, MainTitle);
    ASSERT_NE(mainWindow, 0u) << drover.describeEnd() << drover.output();
    fs::path album = saveFolder / "album";

    // Under way: the seed sends.
    ASSERT_TRUE(waitFor(drover, [&] { return sentFrom(seedPort).bytes >= 1048576; }))
        << logOf(program);
    ASSERT_TRUE(click(mainWindow, PauseOrStartButton));
    ASSERT_TRUE(waitLog(drover, program, "Command sent [Stop]")) << logOf(program);
    // Paused, the seed, which sends 3 MiB/s when asked, has nothing more to do.
    std::this_thread::sleep_for(seconds(2)); // what was on its way lands
    Sent paused = sentFrom(seedPort);
    std::this_thread::sleep_for(seconds(4));
    Sent later = sentFrom(seedPort);
    EXPECT_EQ(later.connections, paused.connections);
    EXPECT_EQ(later.bytes, paused.bytes);
    // A bar the test below tells from the finished one.
    const int barPixels = BarSize.x * BarSize.y;
    EXPECT_LT(
        matchingPixels(windowPixels(mainWindow, "paused.png", BarPlace, BarSize), "bar_done.bmp"),
        barPixels / 2);
    EXPECT_EQ(logOf(program).find("Locating script [MainDownloadComplete]"), std::string::npos);

    ASSERT_TRUE(click(mainWindow, PauseOrStartButton)); // Start now holds that place
    ASSERT_TRUE(waitLog(drover, program, "Command sent [Start]")) << logOf(program);
    ASSERT_TRUE(waitLog(drover, program, "Locating script [MainDownloadComplete]"))
        << drover.describeEnd() << logOf(program);
    EXPECT_EQ(interop::compareTrees(seedFolder / "album", album), "");
    // The window shows it: the bar is the skin's finished one from end to end.
    std::vector<uint32_t> bar;
    EXPECT_TRUE(waitFor(drover,
                        [&] {
                            bar = windowPixels(mainWindow, "complete.png", BarPlace, BarSize);
                            return matchingPixels(bar, "bar_done.bmp") >= barPixels * 95 / 100;
                        }))
        << matchingPixels(bar, "bar_done.bmp") << " of " << barPixels;
    EXPECT_LT(matchingPixels(bar, "bar_empty.bmp"), barPixels / 2);

    // Minimised, it docks an icon in trayer; a click on the icon brings it back.
    uintptr_t root = server.parentOf(mainWindow);
    while (server.parentOf(root) != 0)
        root = server.parentOf(root);
    std::vector<uintptr_t> before = server.descendants(root);
    ASSERT_TRUE(click(mainWindow, MinimiseButton));
    uintptr_t icon = 0;
    ASSERT_TRUE(waitFor(
        drover, [&] { return !server.viewable(mainWindow) && (icon = dockedIcon(before)) != 0; }));
    EXPECT_NE(server.parentOf(icon), root); // embedded in the host
    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(server.windowPosition(icon, &left, &top));
    ASSERT_TRUE(server.windowSize(icon, &width, &height));
    server.run({"xdotool", "mousemove", std::to_string(left + width / 2),
                std::to_string(top + height / 2), "click", "1"});
    ASSERT_TRUE(waitFor(drover, [&] { return server.viewable(mainWindow); }));

    // A second copy of the same name says so in a box, ends with 0 once the box
    // is answered, and leaves the first as it was.
    std::string second = pack("second");
    interop::Process other;
    ASSERT_TRUE(run(other, second));
    uintptr_t box = waitWindow(other, uniqueName, true); // the box is titled so
    ASSERT_NE(box, 0u) << other.describeEnd() << other.output();
    // The key's release may find the box gone already: xdotool's status says nothing.
    server.run({"xdotool", "key", "--window", std::to_string(box), "Return"});
    ASSERT_TRUE(other.waitExit(StepLimit)) << "the second copy still runs";
    EXPECT_EQ(other.exitCode(), 0) << other.describeEnd();
    EXPECT_NE(logOf(second).find("Another instance of [" + uniqueName + "] runs"),
              std::string::npos);
    EXPECT_TRUE(drover.running());
    EXPECT_TRUE(server.viewable(mainWindow));

    // The close button ends it in order.
    ASSERT_TRUE(click(mainWindow, CloseButton));
    expectOrderlyExit(drover, program);
}

// The about box's switch to web servers only: the seed is left alone while
// nginx goes on serving until the download is complete. The box opens with the
// keyboard's focus, so Escape closes it.
TEST_F(DroverX11, AboutBoxSwitchesToWebServersOnly) {
    makeAlbum(6 * 1048576 + 77, 2 * 1048576 - 77); // 8 MiB
    interop::Nginx web;
    ASSERT_TRUE(web.start(folder / "nginx", seedFolder, "    limit_rate 262144;\n"))
        << web.errorLog();
    ASSERT_NO_FATAL_FAILURE(makeTorrent({"--web-seed", web.url("/")}));
    ASSERT_NO_FATAL_FAILURE(startSeed(256));
    std::string program = pack("first");
    ASSERT_NE(program, "");
    interop::Process drover;
    ASSERT_TRUE(run(drover, program));
    mainWindow = waitWindow(drover, MainTitle);
    ASSERT_NE(mainWindow, 0u) << drover.describeEnd() << drover.output();

    // Both kinds of source send.
    ASSERT_TRUE(waitFor(drover, [&] {
        return sentFrom(seedPort).bytes >= 262144 && !web.accessLog().empty();
    })) << logOf(program);
    ASSERT_TRUE(click(mainWindow, AboutButton));
    uintptr_t about = waitWindow(drover, "About");
    ASSERT_NE(about, 0u) << logOf(program);
    ASSERT_TRUE(click(about, HttpOnlySwitch));
    ASSERT_TRUE(waitLog(drover, program, "Command sent [HTTPOnlyToggle]")) << logOf(program);
    std::this_thread::sleep_for(seconds(2)); // what was on its way lands
    Sent switched = sentFrom(seedPort);
    size_t requests = web.accessLog().size();
    ASSERT_TRUE(waitLog(drover, program, "Locating script [MainDownloadComplete]"))
        << logOf(program);
    EXPECT_EQ(interop::compareTrees(seedFolder / "album", saveFolder / "album"), "");
    Sent done = sentFrom(seedPort);
    EXPECT_EQ(switched.connections, 0);
    EXPECT_EQ(done.connections, 0);
    EXPECT_EQ(done.bytes, 0);
    EXPECT_GT(web.accessLog().size(), requests); // the rest came from nginx

    EXPECT_TRUE(server.waitForFocus(about));
    EXPECT_EQ(server.run({"xdotool", "key", "Escape"}), 0);
    EXPECT_TRUE(waitFor(drover, [&] { return !server.viewable(about); }));
    server.requestClose(mainWindow); // as the window manager's close does
    expectOrderlyExit(drover, program);
}

// The demonstration: made-up progress in the window with no torrent, tracker
// or seed at all.
TEST_F(DroverX11, DemonstrationShowsProgressWithoutNetwork) {
    torrent = (folder / "nowhere.torrent").string(); // never read
    std::string program = pack("first", {"User.FakeDownload=TRUE"});
    ASSERT_NE(program, "");
    interop::Process drover;
    ASSERT_TRUE(run(drover, program));
    mainWindow = waitWindow(drover, MainTitle);
    ASSERT_NE(mainWindow, 0u) << drover.describeEnd() << drover.output();
    ASSERT_TRUE(waitLog(drover, program, "Locating script [MainCheckComplete]"));
    std::vector<uint32_t> first = windowPixels(mainWindow, "demo-1.png", BarPlace, BarSize);
    std::vector<uint32_t> second;
    EXPECT_TRUE(waitFor(drover, [&] {
        second = windowPixels(mainWindow, "demo-2.png", BarPlace, BarSize);
        return second != first;
    }));
    EXPECT_EQ(first.size(), (size_t)BarSize.x * BarSize.y);
    EXPECT_FALSE(fs::exists(saveFolder)); // nothing was fetched or written
    ASSERT_TRUE(click(mainWindow, CloseButton));
    expectOrderlyExit(drover, program);
}

} // namespace
