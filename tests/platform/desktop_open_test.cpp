// Opening a target with the desktop: the opener gets the target as one
// argument, whatever characters it holds, and never through a shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

class DesktopOpen : public testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("tarn-open-" + std::to_string(getpid()));
        fs::create_directories(folder);
        // A stand-in opener that writes its arguments, one a line.
        fs::path opener = folder / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << calls().string()
                              << ".part' && mv '" << calls().string() << ".part' '"
                              << calls().string() << "'\n";
        chmod(opener.c_str(), 0755);
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(folder);
    }
    fs::path calls() { return folder / "calls.txt"; }

    // The opener's arguments once it has run.
    std::vector<std::string> calledWith() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(calls()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(calls());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        fs::remove(calls());
        return lines;
    }

    fs::path folder;
    std::string savedPath;
};

TEST_F(DesktopOpen, HandsTheTargetOverAsOneArgument) {
    // A shell would run the command inside; an argument vector keeps it text.
    std::string trap = "http://127.0.0.1/a b?c=1&d=$(touch " + (folder / "x").string() + ")";
    struct {
        std::string target;
        std::string argument;
    } cases[] = {
        {trap, trap},
        {"/home/me/My Films/film.avi", "/home/me/My Films/film.avi"},
        {"--help", "./--help"}, // not an option of the opener
    };
    for (auto c : cases) {
        ASSERT_TRUE(Platform_OpenWithDesktop(c.target.c_str())) << c.target;
        EXPECT_EQ(calledWith(), std::vector<std::string>{c.argument});
    }
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(Platform_OpenWithDesktop(""));
    EXPECT_FALSE(Platform_OpenWithDesktop(nullptr));
}

TEST_F(DesktopOpen, FailsWithoutAnOpener) {
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(Platform_OpenWithDesktop("/tmp"));
}

} // namespace
