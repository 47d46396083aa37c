// Message boxes and choosers of the X11 backend on an X server of the test's
// own: the box answers the keys a person presses; a chooser uses the
// desktop's program when one is on the PATH (here stand-ins that record how
// they were called) and the built-in prompt otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "platform/chooser.h"
#include "platform/dialog.h"
#include "platform/window.h"
#include "tests/support/xserver.h"

namespace {

namespace fs = std::filesystem;

class X11Dialogs : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(false)) << server.error();
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str()));
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        // Only the stand-ins of this test can be found as choosers.
        fs::create_directories(programs());
        setenv("PATH", programs().c_str(), 1);
    }
    void TearDown() override {
        finishPressing();
        setenv("PATH", savedPath.c_str(), 1);
        PlatformUI_Stop();
        server.stop();
    }
    fs::path programs() { return server.folder() / "bin"; }
    fs::path calls() { return server.folder() / "calls.txt"; }

    // A stand-in for a desktop chooser: it writes its arguments, one a line,
    // then prints `answer` and ends with `status`.
    void standIn(const char* name, const char* answer, int status) {
        fs::path script = programs() / name;
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << calls().string() << "'\n";
        if (*answer) out << "echo '" << answer << "'\n";
        out << "exit " << status << "\n";
        out.close();
        chmod(script.c_str(), 0755);
    }
    std::vector<std::string> calledWith() {
        std::ifstream in(calls());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Runs an xdotool command (such as "key" and key names) in the dialog captioned `caption` once
    // it shows and has the keyboard, while the caller runs the dialog.
    void pressWhenShown(const std::string& caption, std::vector<std::string> commands,
                        bool look = false) {
        finishPressing();
        presser = std::thread([this, caption, commands, look] {
            uintptr_t window = server.waitForWindow(caption);
            if (!window || !server.waitForFocus(window)) return;
            if (look) lookAt(window);
            std::vector<std::string> argv = {"/usr/bin/xdotool"};
            argv.insert(argv.end(), commands.begin(), commands.end());
            server.run(argv);
        });
    }
    // Counts the dark (text) and face-grey pixels the box shows.
    void lookAt(uintptr_t window) {
        std::vector<uint32_t> screen;
        int width, height, x, y;
        if (!server.screenshot("box.png", &screen, &width, &height) ||
            !server.windowPosition(window, &x, &y))
            return;
        for (int row = y; row < y + 60 && row < height; row++)
            for (int column = x; column < x + 200 && column < width; column++) {
                uint32_t pixel = screen[(size_t)row * width + column];
                inkPixels += pixel < 0x404040 && (pixel & 0xFF) < 0x40;
                facePixels += pixel == 0xDCDCDC;
            }
    }
    void finishPressing() {
        if (presser.joinable()) presser.join();
    }

    gui::XServer server;
    std::thread presser;
    int inkPixels = 0, facePixels = 0;
    std::string savedPath;
};

TEST_F(X11Dialogs, BoxAnswersTheKeys) {
    struct Case {
        PlatformBoxButtons buttons;
        PlatformBoxAnswer defaultAnswer;
        std::vector<std::string> keys;
        PlatformBoxAnswer expected;
    } cases[] = {
        {PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_NO, {"key", "Return"}, PLATFORM_ANSWER_NO},
        {PLATFORM_BUTTONS_YES_NO,
         PLATFORM_ANSWER_NO,
         {"key", "Tab", "Return"},
         PLATFORM_ANSWER_YES},
        {PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_YES, {"key", "Escape"}, PLATFORM_ANSWER_NO},
        {PLATFORM_BUTTONS_YES_NO_CANCEL,
         PLATFORM_ANSWER_YES,
         {"key", "Escape"},
         PLATFORM_ANSWER_CANCEL},
        {PLATFORM_BUTTONS_OK_CANCEL,
         PLATFORM_ANSWER_OK,
         {"key", "shift+Tab", "space", "Return"},
         PLATFORM_ANSWER_CANCEL},
        {PLATFORM_BUTTONS_OK, PLATFORM_ANSWER_OK, {"key", "Escape"}, PLATFORM_ANSWER_OK},
    };
    int number = 0;
    for (const Case& c : cases) {
        std::string caption = "Question " + std::to_string(++number);
        pressWhenShown(caption, c.keys, number == 1);
        PlatformBoxAnswer answer = Platform_AskBox(
            nullptr, "You are about to overwrite files\nthat do not appear to be the\nsame file.",
            caption.c_str(), PLATFORM_BOX_WARNING, c.buttons, c.defaultAnswer);
        EXPECT_EQ(answer, c.expected) << caption;
    }
    finishPressing();
    // The text is drawn on the box's face.
    EXPECT_GT(facePixels, 1000);
    EXPECT_GT(inkPixels, 100);
    if (getenv("TARN_GUI_KEEP")) printf("box: %s\n", (server.folder() / "box.png").c_str());
}

TEST_F(X11Dialogs, BuiltInPromptTakesTheTypedPath) {
    PlatformSaveRequest request = {};
    request.title = "Save as";
    request.folder = "/data/";
    request.fileName = "x";
    char path[64];
    pressWhenShown("Save as",
                   {"key", "BackSpace", "f", "i", "l", "m", "period", "a", "v", "i", "Return"});
    ASSERT_EQ(Platform_ChooseSaveFile(nullptr, &request, path, sizeof path), PLATFORM_CHOICE_MADE);
    EXPECT_STREQ(path, "/data/film.avi");

    pressWhenShown("Pick a folder", {"key", "Escape"});
    EXPECT_EQ(Platform_ChooseFolder(nullptr, "Pick a folder", nullptr, "/data", path, sizeof path),
              PLATFORM_CHOICE_CANCELLED);
}

TEST_F(X11Dialogs, DesktopChoosersAreRunWithArgumentVectors) {
    standIn("kdialog", "/chosen/folder with space", 0);
    char path[64];
    ASSERT_EQ(
        Platform_ChooseFolder(nullptr, "Where to?", nullptr, "/start; rm -rf x", path, sizeof path),
        PLATFORM_CHOICE_MADE);
    EXPECT_STREQ(path, "/chosen/folder with space");
    EXPECT_EQ(calledWith(),
              (std::vector<std::string>{"--title", "Where to?", "--getexistingdirectory",
                                        "/start; rm -rf x"}));

    // zenity comes first when both are there.
    standIn("zenity", "/chosen/film.avi", 0);
    const char* filters[] = {"Video", "*.avi"};
    PlatformSaveRequest request = {};
    request.title = "Save as";
    request.folder = "/data";
    request.fileName = "film.avi";
    request.filters = filters;
    request.filterCount = 1;
    request.confirmOverwrite = 1;
    ASSERT_EQ(Platform_ChooseSaveFile(nullptr, &request, path, sizeof path), PLATFORM_CHOICE_MADE);
    EXPECT_STREQ(path, "/chosen/film.avi");
    EXPECT_EQ(calledWith(),
              (std::vector<std::string>{"--file-selection", "--save", "--title=Save as",
                                        "--filename=/data/film.avi", "--confirm-overwrite",
                                        "--file-filter=Video | *.avi"}));

    standIn("zenity", "", 1); // the person cancelled
    EXPECT_EQ(Platform_ChooseSaveFile(nullptr, &request, path, sizeof path),
              PLATFORM_CHOICE_CANCELLED);
    standIn("zenity", "/a/path/longer/than/the/buffer/given/to/the/chooser", 0);
    EXPECT_EQ(Platform_ChooseSaveFile(nullptr, &request, path, 16), PLATFORM_CHOICE_FAILED);
}

} // namespace
