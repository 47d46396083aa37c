// The program as a person runs it, headless: the demonstration mode starts
// its cycle without any network and closes on SIGTERM; a damaged container, a
// skin without settings and a program without a skin end with status 1 and
// a message; a second instance ends quietly with 0 while the first goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "tests/interop/processes.h"
#include "tests/support/drover_programs.h"

namespace {

namespace fs = std::filesystem;
using interop::Clock;
using interop::seconds;

using drover_programs::Bare;
using drover_programs::Pack;
using drover_programs::SampleSkin;

// This single limit bounds every step: packing, each wait for a log line and each wait for an
// exit. A step that overruns fails.
const auto StepLimit = seconds(60);

class Program : public testing::Test {
  public: // the failure cases prepare the program through these
    interop::TempFolder folder{"drover-test-"};
    std::string program = (folder / "drover").string();
    // The process id makes this name differ between test processes. Both instances in the
    // single-instance test share it because they run the same packed program.
    std::string uniqueName = "Option.UniqueName=drover-test-" + std::to_string(getpid());

    // An empty Bare means drover was not built, so every test in this fixture fails here.
    void SetUp() override { ASSERT_NE(Bare[0], '\0') << "drover is not part of this build"; }

    void pack(const std::string& skin, const std::vector<std::string>& settings) {
        // Packs the skin into a new file at `program`, starting from the bare program. Each
        // setting is appended as a --set pair after the fixed arguments.
        std::vector<std::string> argv = {Pack, skin, "-o", program, "--from", Bare};
        for (const std::string& setting : settings)
            argv.insert(argv.end(), {"--set", setting});
        // ASSERT inside a helper returns only from the helper. Callers therefore wrap it in
        // ASSERT_NO_FATAL_FAILURE or check HasFatalFailure.
        ASSERT_EQ(interop::runToEnd(argv, (folder / "pack.log").string(), StepLimit), 0)
            << readFile(folder / "pack.log");
    }
    std::vector<std::string> environment() {
        fs::create_directories(folder / "home");
        // The empty DISPLAY leaves no X display to connect to. The XDG folders point inside the
        // temporary folder, so configuration, data and cache never touch the real home; home
        // itself is created first because it is the runtime folder.
        return {"DISPLAY=", "XDG_CONFIG_HOME=" + (folder / "home" / "config").string(),
                "XDG_DATA_HOME=" + (folder / "home" / "data").string(),
                "XDG_CACHE_HOME=" + (folder / "home" / "cache").string(),
                "XDG_RUNTIME_DIR=" + (folder / "home").string()};
    }
    bool start(interop::Process* process, const std::string& name) {
        // The process's own output goes to <name>.log. The checks read debug.log from the test
        // folder, which -debug is meant to produce.
        return process->start({program, "-debug"}, (folder / (name + ".log")).string(),
                              environment());
    }
    std::string debugLog() { return readFile(folder / "debug.log"); }
    // Rereads the whole debug log every 50 ms until the text appears, the limit passes or the
    // process ends. The final read after the loop catches a line written just before an exit.
    bool waitLog(const std::string& text, interop::Process* process) {
        auto until = Clock::now() + StepLimit;
        while (Clock::now() < until && process->running()) {
            if (debugLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(interop::milliseconds(50));
        }
        return debugLog().find(text) != std::string::npos;
    }
    // SIGTERM must end the program normally: exit status 0 and the "Successful Exit..." line in
    // the debug log.
    void closeWithSigterm(interop::Process* process) {
        process->signal(SIGTERM);
        ASSERT_TRUE(process->waitExit(StepLimit));
        EXPECT_EQ(process->exitCode(), 0) << process->describeEnd();
        EXPECT_NE(debugLog().find("Successful Exit..."), std::string::npos);
    }
};

TEST_F(Program, DemonstrationRunsItsCycleWithoutNetwork) {
    // FakeDownload selects the demonstration cycle, so no torrent or network is needed.
    ASSERT_NO_FATAL_FAILURE(pack(SampleSkin, {"User.FakeDownload=TRUE", uniqueName}));
    interop::Process drover;
    ASSERT_TRUE(start(&drover, "demo"));
    ASSERT_TRUE(waitLog("Locating script [MainInitializeComplete]", &drover)) << debugLog();
    ASSERT_TRUE(waitLog("Locating script [MainCheckComplete]", &drover)) << debugLog();
    // The absence of the manager thread's line is the evidence that no engine was started.
    EXPECT_EQ(debugLog().find("Manager thread running"), std::string::npos)
        << "the demonstration starts no engine";
    closeWithSigterm(&drover);
}

TEST_F(Program, SecondInstanceEndsQuietlyAndTheFirstGoesOn) {
    ASSERT_NO_FATAL_FAILURE(pack(SampleSkin, {"User.FakeDownload=TRUE", uniqueName}));
    interop::Process first, second;
    ASSERT_TRUE(start(&first, "first"));
    ASSERT_TRUE(waitLog("Locating script [MainInitializeComplete]", &first)) << debugLog();
    // The second one writes its own log over the first's: keep the first's lines apart.
    ASSERT_TRUE(second.start({program}, (folder / "second.log").string(), environment()));
    // With the same program and unique name the second instance finds the first. It must end by
    // itself with status 0 and say so in its output, while the first stays up and still closes
    // cleanly.
    ASSERT_TRUE(second.waitExit(StepLimit));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_NE(second.output().find("Only a single instance"), std::string::npos) << second.output();
    EXPECT_TRUE(first.running());
    closeWithSigterm(&first);
}

TEST_F(Program, FailuresEndWithStatusOneAndAMessage) {
    // Each case has a name for failure messages, a function that prepares the program file through
    // the fixture, and the message expected in both the output and the debug log.
    struct Case {
        const char* name;
        void (*prepare)(Program* test);
        const char* message;
    };
    // The first case copies the bare program unchanged, so it carries no skin at all.
    const Case cases[] = {
        {"no skin at all", [](Program* test) { fs::copy_file(Bare, test->program); },
         "has been corrupted, please re-install to correct the problem (r2)."},
        {"a damaged container",
         [](Program* test) {
             // A properly packed program is damaged afterwards, so only the container's integrity
             // is at fault.
             test->pack(SampleSkin, {test->uniqueName});
             std::fstream file(test->program, std::ios::in | std::ios::out | std::ios::binary);
             // The write position is 100 bytes before the end. The two bytes replace what is
             // there, and because the stream is opened for input as well as output, the file is
             // neither truncated nor grown.
             file.seekp(-100, std::ios::end);
             file.put('\x5A').put('\xA5');
         },
         "has been corrupted, please re-install to correct the problem (r2)."},
        {"a skin without settings",
         [](Program* test) {
             // A skin folder holding only a text file packs without error but has no settings.xml.
             fs::create_directories(test->folder / "empty-skin");
             writeFile(test->folder / "empty-skin" / "readme.txt", "no settings here");
             test->pack((test->folder / "empty-skin").string(), {});
         },
         "settings.xml is missing or cannot be read"},
    };
    for (const Case& c : cases) {
        // Each case starts with no program and no debug log, so the previous case's file or log
        // lines cannot satisfy this case's checks. Removing a missing file is harmless.
        fs::remove(program);
        fs::remove(folder / "debug.log");
        c.prepare(this);
        // An ASSERT that fails inside pack() only leaves the lambda, so the fatal failure is
        // caught here and named by case.
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        interop::Process drover;
        ASSERT_TRUE(start(&drover, "failing")) << c.name;
        ASSERT_TRUE(drover.waitExit(StepLimit)) << c.name;
        // Every failure must give status 1, show the message on the console and in the debug log,
        // and never reach the successful-exit line.
        EXPECT_EQ(drover.exitCode(), 1) << c.name << ": " << drover.describeEnd();
        EXPECT_NE(drover.output().find(c.message), std::string::npos) << c.name << drover.output();
        EXPECT_NE(debugLog().find(c.message), std::string::npos) << c.name;
        EXPECT_EQ(debugLog().find("Successful Exit..."), std::string::npos) << c.name;
    }
}

} // namespace
