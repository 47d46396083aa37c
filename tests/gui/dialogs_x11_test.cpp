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
    void pressWhenShown(const std::string& caption, std::vector<std::string> commands) {
        finishPressing();
        presser = std::thread([this, caption, commands] {
            uintptr_t window = server.waitForWindow(caption);
            if (!window || !server.waitForFocus(window)) return;
            std::vector<std::string> argv = {"/usr/bin/xdotool"};
            argv.insert(argv.end(), commands.begin(), commands.end());
            server.run(argv);
        });
    }
    void finishPressing() {
        if (presser.joinable()) presser.join();
    }

    gui::XServer server;
    std::thread presser;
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
        pressWhenShown(caption, c.keys);
        PlatformBoxAnswer answer = Platform_AskBox(
            nullptr, "You are about to overwrite files\nthat do not appear to be the\nsame file.",
            caption.c_str(), PLATFORM_BOX_WARNING, c.buttons, c.defaultAnswer);
        EXPECT_EQ(answer, c.expected) << caption;
    }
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
