// The download controller in this process: command-line keys, the save
// folder and the set-up's command line from the settings, the demonstration
// cycle, the exit question, commands, a real set-up that loads and checks a
// torrent, completion seen once by racing keyword evaluations, and stopping
// while the set-up thread still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/manager.h"
#include "CLIENT/about.h"
#include "CLIENT/skindl.h"
#include "CLIENT/trnthlpr.h"
#include "CLIENT/winstart.h"
#include "SHARED/mintray.h"
#include "platform/dialog.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/window.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "skin/ffscntnr.h"
#include "skin/skin.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using fixture::TempFolder;

// The document is split around the User section so each test supplies its own User content. The
// Language strings give keywords to expand: a percent, the save path, one string nesting another,
// and one that names itself.
const char SettingsHead[] = R"(<?xml version="1.0"?>
<Application>
  <Option><UniqueName>Skindl Test</UniqueName><Name>Test Download</Name></Option>
  <Language><US><Percent>{Overall.Percent}</Percent><Where>{User.SavePath}</Where>
    <Nested>[{Language.Percent}]</Nested><Loop>{Language.Loop}</Loop></US></Language>
  <Dialog Name="Main"><General><Title>Test</Title></General></Dialog>
  <Script><MainDownloadComplete><Command>Nothing</Command></MainDownloadComplete></Script>
  <User>)";
const char SettingsTail[] = "</User></Application>";

// Makes the folder current for the object's lifetime and restores the previous folder when
// destroyed. The current folder belongs to the whole process, so every thread sees the change.
class WorkingFolder {
  public:
    explicit WorkingFolder(const fs::path& folder) : previous(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous); }

  private:
    fs::path previous;
};

// Waits for the condition while answering the window thread's messages.
template <typename Condition> bool waitFor(Condition condition, int seconds = 20) {
    // Checks the condition, pumps pending platform messages and sleeps 5 ms, repeating until the
    // limit. One last check after the deadline counts a condition met during the final sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        Platform_PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Each test gets a fresh controller whose context holds a manager using the BitBase_ManagerOps
// peer operations and bound to 127.0.0.1. The recorded message-box state is also reset.
class Controller : public testing::Test {
  protected:
    TempFolder temp;
    // Set by load. It is reset last in TearDown, so the working folder is restored only after the
    // container is closed.
    std::unique_ptr<WorkingFolder> inside;
    Manager* engine = nullptr;
    SkinDL* controller = nullptr;

    void SetUp() override {
        ASSERT_TRUE(SkinDL_Create(&controller));
        Manager_Create(&engine);
        Manager_SetPeerOps(engine, BitBase_ManagerOps());
        const uint8_t loopback[4] = {127, 0, 0, 1};
        Manager_SetBindAddress(engine, loopback);
        SkinDLContext context = {engine};
        SkinDL_SetContext(controller, &context);
        Platform_BoxReset();
    }
    // TearDown is also called by hand before SetUp in the save-folder test, then again by the
    // framework, so it runs more than once per test.
    void TearDown() override {
        SkinDL_Destroy(&controller);
        Manager_Destroy(&engine);
        FFS_Close();
        inside.reset();
    }
    // Loads a skin whose User section holds `user`.
    void load(const std::string& user) {
        // settings.xml is written into skin/ and that folder is made current. The container is
        // then opened with an empty name and the settings loaded by their bare file name.
        writeFile(temp.path() / "skin" / "settings.xml", SettingsHead + user + SettingsTail);
        inside = std::make_unique<WorkingFolder>(temp.path() / "skin");
        ASSERT_TRUE(FFS_Open("", 0, 1));
        ASSERT_TRUE(SkinDL_LoadSettings(controller, nullptr, "settings.xml"));
    }
    // Dereferences Transfer, so it is called only after SkinDL_Setup has succeeded.
    TorrentOptions* options() { return controller->Transfer->Options; }
    // Evaluates a Main-dialog string by name. The buffer starts empty, so a string that expands to
    // nothing comes back as "".
    std::string expand(const char* name) {
        char text[SKIN_TEXT_SIZE] = "";
        Skin_GetString(SkinDL_GetSkin(controller), "Main", name, text, sizeof text);
        return text;
    }
    std::string special(PlatformFolder folder) {
        char path[SKIN_TEXT_SIZE] = "";
        // A failed lookup is recorded as a test failure, but the case goes on with an empty path.
        EXPECT_TRUE(Platform_SpecialFolder(folder, path, sizeof path));
        return path;
    }
    // A torrent of two files whose data is complete in `folder` (under the
    // torrent's own folder, "movie/"); its path.
    std::string writeTorrent(const std::string& folder) {
        fixture::TorrentSpec spec;
        spec.name = "movie";
        spec.announce = "";
        // The sizes are 5*16384+77 = 81997 and 3*16384 = 49152 bytes. The first file is not a
        // whole multiple of 16384.
        spec.files = {{{"part one.bin"}, 5 * 16384 + 77}, {{"part two.bin"}, 3 * 16384}};
        // The data is written under folder/movie/, the folder the torrent's name gives its files.
        fixture::writeContent(spec, folder + "movie/");
        // Named as the torrent names itself, "movie".
        std::string path = temp / "movie";
        writeFile(path, fixture::encode(spec));
        return path;
    }
    std::string override(const char* name) {
        char value[SKINDL_VALUE_SIZE] = "";
        return SkinDL_GetOverride(controller, name, value, sizeof value) ? value : "<none>";
    }
};

TEST_F(Controller, CommandLineKeysBecomeOverrides) {
    struct Case {
        const char* line;
        std::vector<std::pair<const char*, const char*>> expected;
    };
    // The cases show these rules: a key takes the next field as its value, even when that field is
    // itself a key, which is then read as a key too. A key at the end gets an empty value, and
    // keys match in any letter case. Fields starting with - or / set nothing, and a lone URL
    // becomes User.Torrent, but not when it is taken as SavePath's value.
    const Case cases[] = {
        {"drover SavePath D:\\Downloads Port 7000 NoPeer",
         {{"User.SavePath", "D:\\Downloads"}, {"User.Port", "7000"}, {"User.NoPeer", ""}}},
        {"drover Port", {{"User.Port", ""}}},
        {"drover SavePath Port 7000", {{"User.SavePath", "Port"}, {"User.Port", "7000"}}},
        {"drover savepath x maxpeers 9 upthrottle 5 downthrottle 6 noreliable",
         {{"User.SavePath", "x"},
          {"User.MaxPeers", "9"},
          {"User.UpThrottle", "5"},
          {"User.DownThrottle", "6"},
          {"User.NoReliable", ""}}},
        {"drover -Port 7000 /NoPeer", {{"User.Port", "<none>"}, {"User.NoPeer", "<none>"}}},
        {"drover https://127.0.0.1/a.torrent", {{"User.Torrent", "https://127.0.0.1/a.torrent"}}},
        {"drover SavePath https://127.0.0.1/a.torrent", {{"User.Torrent", "<none>"}}},
    };
    for (const Case& c : cases) {
        // Each line gets a new controller, so overrides from the previous line cannot carry over.
        SkinDL_Destroy(&controller);
        ASSERT_TRUE(SkinDL_Create(&controller));
        EXPECT_TRUE(WinStart_ApplyCommandLine(controller, c.line));
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(override(name), value) << c.line << " / " << name;
    }
}

TEST_F(Controller, TorrentFileOnTheCommandLineIsMadeAbsolute) {
    // The quotes keep the space inside one field. missing.torrent does not exist and does not
    // replace the override, which becomes the existing file's absolute path under temp.
    writeFile(temp.path() / "named file.torrent", "d4:infoe");
    WorkingFolder here(temp.path());
    EXPECT_TRUE(
        WinStart_ApplyCommandLine(controller, "drover \"named file.torrent\" missing.torrent"));
    EXPECT_EQ(override("User.Torrent"), (temp.path() / "named file.torrent").string());
}

TEST_F(Controller, LongFieldStopsTheScanWithItsNumber) {
    LogCapture log;
    // Fields count from zero: drover is 0, Port 1, the value 1 is 2, and the long run of x's, 10
    // characters over WINSTART_FIELD_SIZE, is field 3. The scan stops there and returns false, so
    // NoPeer after it is never set.
    std::string line = "drover Port 1 " + std::string(WINSTART_FIELD_SIZE + 10, 'x') + " NoPeer";
    EXPECT_FALSE(WinStart_ApplyCommandLine(controller, line.c_str()));
    EXPECT_TRUE(log.has("Couldn't get field (3)"));
    EXPECT_EQ(override("User.NoPeer"), "<none>");
}

TEST_F(Controller, SaveFolderFollowsTheSettings) {
    // When prompting is off, the expected save folder is the system temporary folder.
    char temporary[SKIN_TEXT_SIZE];
    ASSERT_TRUE(System_GetTempFolder(temporary, sizeof temporary));
    struct Case {
        const char* name;
        std::string user;
        const char* savePath; // override, or null
        std::string folder;
        int prompt;
        const char* logged;
    };
    // These cases show the rules. With prompting off, the temporary folder is used, and prompting
    // is on when unset. {UserDesktop} or {UserMusic} becomes that special folder, and backslashes
    // become slashes with a trailing slash added. An unknown {name} falls back to the desktop with
    // a log line, and a SavePath override wins and turns the prompt off.
    const Case cases[] = {
        {"no prompt: the temporary folder", "<PromptForOutput>FALSE</PromptForOutput>", nullptr,
         temporary, 0, nullptr},
        {"desktop and a folder",
         "<SuggestedOutputPath>{UserDesktop}Downloads</SuggestedOutputPath>"
         "<PromptForOutput>true</PromptForOutput>",
         nullptr, special(PLATFORM_FOLDER_DESKTOP) + "Downloads/", 1, nullptr},
        {"backslashes from the skin", "<SuggestedOutputPath>{UserMusic}a\\b</SuggestedOutputPath>",
         nullptr, special(PLATFORM_FOLDER_MUSIC) + "a/b/", 1, nullptr},
        {"unknown folder", "<SuggestedOutputPath>{Somewhere}x</SuggestedOutputPath>", nullptr,
         special(PLATFORM_FOLDER_DESKTOP), 1, "Unknown special folder"},
        {"save path override", "<PromptForOutput>TRUE</PromptForOutput>", "/data/saved",
         "/data/saved/", 0, nullptr},
    };
    for (const Case& c : cases) {
        // TearDown then SetUp gives each case a fresh controller, engine and container, and
        // restores the working folder before load changes it again.
        TearDown();
        SetUp();
        // x.torrent does not exist. Set-up still succeeds because FakeDownload is on.
        load("<Torrent>x.torrent</Torrent><FakeDownload>TRUE</FakeDownload>" + c.user);
        if (c.savePath) SkinDL_SetOverride(controller, "User.SavePath", c.savePath);
        LogCapture log;
        ASSERT_TRUE(SkinDL_Setup(controller)) << c.name;
        EXPECT_EQ(std::string(options()->SaveFolder), c.folder) << c.name;
        EXPECT_EQ(options()->PromptForLocation, c.prompt) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << c.name;
        }
    }
}

TEST_F(Controller, SetupCommandLineQuotesItsValues) {
    std::string torrent = "/tmp/my files/a /x.torrent";
    ASSERT_NO_FATAL_FAILURE(
        load("<Torrent>" + torrent + "</Torrent><FakeDownload>TRUE</FakeDownload>"));
    SkinDL_SetOverride(controller, "User.NoPeer", "");
    SkinDL_SetOverride(controller, "User.MaxPeers", "20");
    ASSERT_TRUE(SkinDL_Setup(controller));
    // The line is read back with the same field parser, so a path with spaces counts as one field
    // only if set-up quoted it.
    const char* line = controller->Transfer->CommandLine;
    std::vector<std::string> fields;
    int count = 0;
    CmdLine_CountFields(line, &count);
    for (int i = 0; i < count; i++) {
        char field[SKINDL_COMMAND_SIZE];
        ASSERT_TRUE(CmdLine_GetField(line, i, field, sizeof field));
        fields.push_back(field);
    }
    // NoPeer with an empty value gives only /NOPEER, while MaxPeers gives /MAXPEERS followed by
    // 20. The torrent path, spaces and all, stays one field.
    EXPECT_EQ(fields, (std::vector<std::string>{"Rivulet", "/MetaFile", torrent, "/NOPEER",
                                                "/MAXPEERS", "20"}));
}

TEST_F(Controller, WithoutTorrentTheSkinHearsOfANetworkError) {
    ASSERT_NO_FATAL_FAILURE(load(""));
    LogCapture log;
    // Without a Torrent setting, set-up fails and the state stays created. The network-error
    // script lookup is awaited while messages are pumped.
    EXPECT_FALSE(SkinDL_Setup(controller));
    EXPECT_TRUE(waitFor([&] { return log.has("Locating script [MainNetworkError]"); }));
    EXPECT_EQ(SkinDL_GetState(controller), SKINDL_STATE_CREATED);
}

TEST_F(Controller, DemonstrationCyclesThroughTheStatesOnTheTicks) {
    ASSERT_NO_FATAL_FAILURE(load("<Torrent>x.torrent</Torrent><FakeDownload>true</FakeDownload>"));
    // Registering the handler lets the Main dialog's commands and keywords reach the controller.
    Skin_SetCommandHandler(SkinDL_GetSkin(controller), "Main", controller, SkinDL_Command);
    ASSERT_TRUE(SkinDL_Setup(controller));
    // Ticks until the state matches, at most 5000 times, and returns the count. A result of 5000
    // means the state was never reached.
    auto ticksUntil = [&](int state) {
        int ticks = 0;
        while (SkinDL_GetState(controller) != state && ticks < 5000) {
            SkinDL_Tick(controller);
            ticks++;
        }
        return ticks;
    };
    EXPECT_EQ(SkinDL_GetState(controller), SKINDL_STATE_CHECKING);
    // 10 ms a tick: about 2.5 s checking, 10 s downloading, 2.5 s complete.
    EXPECT_EQ(ticksUntil(SKINDL_STATE_DOWNLOADING), 251);
    // At the first downloading tick the percent still reads 0.0. It reads 100.0 once complete,
    // after which the cycle returns to checking.
    EXPECT_EQ(expand("Percent"), "0.0");
    // Each count is one tick more than the period at 10 ms a tick: 2.5 s is 250 ticks, giving 251,
    // and 10 s is 1000 ticks, giving 1001.
    EXPECT_EQ(ticksUntil(SKINDL_STATE_COMPLETE), 1001);
    EXPECT_EQ(expand("Percent"), "100.0");
    EXPECT_EQ(ticksUntil(SKINDL_STATE_CHECKING), 251);
}

TEST_F(Controller, ExitAsksOnlyWhileTheDownloadIsUnfinished) {
    ASSERT_NO_FATAL_FAILURE(load("<Torrent>x.torrent</Torrent><FakeDownload>true</FakeDownload>"
                                 "<PromptOnExit>1</PromptOnExit>"));
    ASSERT_TRUE(SkinDL_Setup(controller));
    // The queued No is what the headless box returns. ConfirmExit then answers false, meaning stay
    // open.
    Platform_BoxQueueAnswer(PLATFORM_ANSWER_NO);
    EXPECT_FALSE(SkinDL_ConfirmExit(controller));
    PlatformBoxRecord box = {};
    Platform_BoxLastRequest(&box);
    ASSERT_EQ(box.shown, 1);
    EXPECT_STREQ(box.text, "Are you sure you want to exit?");
    // The caption is the UniqueName, "Skindl Test", not the Name. The box offers Yes and No with
    // No as the default.
    EXPECT_STREQ(box.caption, "Skindl Test");
    EXPECT_EQ(box.buttons, PLATFORM_BUTTONS_YES_NO);
    EXPECT_EQ(box.defaultAnswer, PLATFORM_ANSWER_NO);
    Platform_BoxReset();
    // After the reset, a box would show again as a new request. Marking the download complete must
    // therefore leave shown at 0. The result itself is not checked.
    SkinDL_SetState(controller, SKINDL_STATE_COMPLETE);
    SkinDL_ConfirmExit(controller);
    Platform_BoxLastRequest(&box);
    EXPECT_EQ(box.shown, 0) << "a finished download closes without asking";
}

TEST_F(Controller, LanguageAndUserKeywords) {
    ASSERT_NO_FATAL_FAILURE(load(""));
    SkinDL_SetOverride(controller, "User.SavePath", "/data/x");
    Skin_SetCommandHandler(SkinDL_GetSkin(controller), "Main", controller, SkinDL_Command);
    // Where expands {User.SavePath} to the override. Nested expands Language.Percent inside
    // brackets, giving [0.0], because nothing has been set up yet.
    EXPECT_EQ(expand("Where"), "/data/x");
    EXPECT_EQ(expand("Nested"), "[0.0]");
    EXPECT_EQ(expand("Loop"), "") << "a string naming itself ends, empty";
}

TEST_F(Controller, RealSetupChecksTheDataAndCompletesOnce) {
    std::string folder = temp.folder() + "saved/";
    std::string torrent = writeTorrent(folder);
    ASSERT_NO_FATAL_FAILURE(load("<Torrent>" + torrent + "</Torrent>"));
    // The save path is the folder holding movie/, so checking finds every piece already present.
    SkinDL_SetOverride(controller, "User.SavePath", folder.c_str());
    Skin_SetCommandHandler(SkinDL_GetSkin(controller), "Main", controller, SkinDL_Command);
    LogCapture log(LogCapture::KeepOutputs);
    ASSERT_TRUE(SkinDL_Setup(controller));
    // States compare as numbers, so this wait also accepts complete. The next assertion requires
    // that it stopped at downloading, because completion must come from the evaluations below.
    ASSERT_TRUE(waitFor([&] { return SkinDL_GetState(controller) >= SKINDL_STATE_DOWNLOADING; }))
        << log.all();
    ASSERT_EQ(SkinDL_GetState(controller), SKINDL_STATE_DOWNLOADING) << log.all();
    // Every piece is there: the first evaluations to see it race; one wins.
    std::vector<std::thread> painters;
    std::atomic<int> hundred{0};
    // Four threads each evaluate Percent 50 times, giving 4 * 50 = 200 evaluations, and all must
    // read a value starting with 100.
    for (int i = 0; i < 4; i++)
        painters.emplace_back([&] {
            for (int j = 0; j < 50; j++)
                if (expand("Percent").rfind("100", 0) == 0) hundred++;
        });
    for (std::thread& painter : painters)
        painter.join();
    // Although 200 evaluations saw 100%, the state is complete and the completion script is looked
    // up exactly once. The lookup is awaited first, since it may come after the evaluations.
    EXPECT_EQ(hundred.load(), 200) << expand("Percent") << log.all();
    EXPECT_EQ(SkinDL_GetState(controller), SKINDL_STATE_COMPLETE);
    EXPECT_TRUE(waitFor([&] { return log.count("Locating script [MainDownloadComplete]") >= 1; }));
    EXPECT_EQ(log.count("Locating script [MainDownloadComplete]"), 1);

    // Commands from the skin, in any letter case.
    Base* base = SkinDL_GetBase(controller);
    int running = 0;
    // stop and start are read back through Base_IsRunning: 0 after stop, 1 after start.
    SkinDL_Command(SkinDL_GetSkin(controller), controller, "stop");
    Base_IsRunning(base, &running);
    EXPECT_EQ(running, 0);
    SkinDL_Command(SkinDL_GetSkin(controller), controller, "start");
    Base_IsRunning(base, &running);
    EXPECT_EQ(running, 1);
    // An unknown command only logs its name in brackets.
    SkinDL_Command(SkinDL_GetSkin(controller), controller, "Bogus");
    EXPECT_TRUE(log.has("Unknown command [Bogus]"));
    int peers = 0;
    // The peers-running flag reads 1 after set-up, and setting it to 0 reads back as 0.
    ASSERT_TRUE(SkinDL_GetPeersRunning(controller, &peers));
    EXPECT_EQ(peers, 1);
    SkinDL_SetPeersRunning(controller, 0);
    SkinDL_GetPeersRunning(controller, &peers);
    EXPECT_EQ(peers, 0);
}

// The set-up thread waits in its free-space question until the controller
// stops; stopping must cancel it rather than wait for it to end by itself.
std::atomic<TorrentOptions*> blockedOptions{nullptr};
// These flags are shared between the set-up thread and the test. They are globals, so each test
// that uses them resets them first.
std::atomic<int> sawCancel{0};
std::atomic<int> entered{0};
// Installed as the options' FreeSpace function. It marks entry, polls Cancelled every 5 ms for up
// to 10 s, and records whether the cancel was seen. It then reports 2^40 bytes free and success.
int blockUntilCancelled(const char*, uint64_t* available) {
    entered = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!blockedOptions.load()->Cancelled.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCancel = blockedOptions.load()->Cancelled.load();
    *available = 1ull << 40;
    return 1;
}
// Adapts the thread entry's void* argument to SkinDL_Start.
void startThread(void* controller) {
    SkinDL_Start((SkinDL*)controller);
}

TEST_F(Controller, StoppingCancelsAndJoinsTheSetupThread) {
    std::string folder = temp.folder() + "saved/";
    // The data is written under elsewhere/ while the save path is saved/, so the save folder holds
    // none of the torrent's data.
    std::string torrent = writeTorrent(temp.folder() + "elsewhere/");
    ASSERT_NO_FATAL_FAILURE(
        load("<Torrent>" + torrent + "</Torrent><FakeDownload>TRUE</FakeDownload>"));
    SkinDL_SetOverride(controller, "User.SavePath", folder.c_str());
    // The demonstration prepares the transfer without a thread; the test
    // starts the real set-up itself, with the blocking seam in place.
    ASSERT_TRUE(SkinDL_Setup(controller));
    SkinDL_SetDemo(controller, 0);
    SkinDL_SetState(controller, SKINDL_STATE_CREATED);
    // FreeSpace and blockedOptions are set before the thread starts, because blockUntilCancelled
    // dereferences blockedOptions.
    options()->FreeSpace = blockUntilCancelled;
    blockedOptions = options();
    sawCancel = 0;
    entered = 0;
    LogCapture log(LogCapture::KeepOutputs);
    // The thread is stored in the controller's SetupThread, the field checked after the stop.
    ASSERT_TRUE(Thread_Create(&controller->SetupThread, startThread, controller));
    // Waiting for entry ensures the stop happens while set-up is blocked inside the free-space
    // query.
    ASSERT_TRUE(waitFor([&] { return entered.load() == 1; })) << log.all();
    // Without a cancel, the blocked call would return only after its 10 s with sawCancel at 0.
    // Afterwards both the transfer and the thread handle must be cleared.
    SkinDL_Stop(controller);
    EXPECT_EQ(sawCancel.load(), 1) << "the set-up was waited for instead of cancelled";
    EXPECT_EQ(controller->Transfer, nullptr);
    EXPECT_EQ(controller->SetupThread, nullptr);
    EXPECT_FALSE(log.has("[MainNetworkError]")) << "a cancelled set-up tells the skin nothing";
    EXPECT_FALSE(log.has("[MainClose]"));
}

} // namespace

namespace {

// The about box on the headless backend: Escape closes it and runs its
// shutdown script; its command handler knows "Close" without complaint.
TEST_F(Controller, AboutBoxClosesOnEscapeAndOnItsCloseCommand) {
    // The document closes User early, adds an About dialog and an AboutShutdown script, then
    // reopens User so SettingsTail still closes the document.
    writeFile(temp.path() / "skin" / "settings.xml",
              std::string(SettingsHead) +
                  "</User><Dialog Name=\"About\"><General><Title>About</Title></General>"
                  "</Dialog><Script><AboutShutdown><Command>Nothing</Command></AboutShutdown>"
                  "</Script><User>" +
                  SettingsTail);
    inside = std::make_unique<WorkingFolder>(temp.path() / "skin");
    ASSERT_TRUE(FFS_Open("", 0, 1));
    ASSERT_TRUE(SkinDL_LoadSettings(controller, nullptr, "settings.xml"));
    // The headless backend supplies the windows and messages for the about box. It is stopped
    // after both closers have run.
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
    struct Closer {
        const char* name;
        void (*close)(PlatformWindow* box);
    };
    const Closer closers[] = {
        {"Escape",
         [](PlatformWindow* box) {
             PlatformMessage key = {};
             key.kind = PLATFORM_MESSAGE_KEY_DOWN;
             key.key = PLATFORM_KEY_ESCAPE;
             // A key-down for Escape is injected straight into the about window.
             PlatformHeadless_Inject(box, &key);
         }},
        {"the Close command",
         [](PlatformWindow* box) {
             SkinDL_Command(nullptr, nullptr, "ignored"); // no controller: nothing happens
             Skin* skin = nullptr;
             (void)skin;
             PlatformMessage close = {};
             close.kind = PLATFORM_MESSAGE_CLOSE;
             // The close message is posted to the window rather than injected.
             PlatformWindow_Post(box, &close);
         }},
    };
    for (const Closer& closer : closers) {
        LogCapture log(LogCapture::KeepOutputs);
        // About_Open is expected to return only once the box has closed, so a second thread waits
        // up to 10 s for the window and then closes it. After the join, the window is gone and the
        // shutdown script has been looked up.
        std::thread person([&] {
            if (waitFor([] { return About_GetWindow() != nullptr; }, 10))
                closer.close(About_GetWindow());
        });
        EXPECT_TRUE(About_Open(controller, nullptr)) << closer.name;
        person.join();
        EXPECT_EQ(About_GetWindow(), nullptr);
        EXPECT_TRUE(waitFor([&] { return log.has("Locating script [AboutShutdown]"); }))
            << closer.name;
    }
    PlatformUI_Stop();
}

} // namespace

namespace {

// The tray's menu and tool tip come from the document's ContextMenu section;
// the tip shows only while downloading, its lines after the first expanded.
TEST_F(Controller, TrayMenuAndToolTipFromTheDocument) {
    // The ContextMenu section sits between two User sections, as in the about test. Its peer
    // limits appear out of order: 10, 100, 25.
    ASSERT_NO_FATAL_FAILURE(
        load("<Torrent>x.torrent</Torrent><FakeDownload>TRUE</FakeDownload></User>"
             "<ContextMenu><Enabled>1</Enabled>"
             "<PeerLimit><Enabled>1</Enabled><MenuItems><MenuItem>10</MenuItem>"
             "<MenuItem>100</MenuItem><MenuItem>25</MenuItem></MenuItems></PeerLimit>"
             "<ToolTip><Enabled>1</Enabled><TextList><Text>Percent</Text></TextList></ToolTip>"
             "</ContextMenu><User>"));
    Skin_SetCommandHandler(SkinDL_GetSkin(controller), "Main", controller, SkinDL_Command);
    ASSERT_TRUE(SkinDL_Setup(controller));
    std::vector<std::string> peers;
    int checked = 0;
    // Walks the peer-limit menu from its first item, collecting each text and the value of the
    // checked item.
    for (MinTrayMenuItemStruct* item =
             MinTray_FirstItem(controller->Tray, controller->PeerLimitMenu);
         item; item = MinTray_NextItem(item)) {
        peers.push_back(item->Text);
        if (item->Checked) checked = (int)item->Value;
    }
    // The menu holds the document's three values plus 50, in ascending order. 50, which the
    // document does not list, is the checked item.
    EXPECT_EQ(peers, (std::vector<std::string>{"10", "25", "50", "100"}));
    EXPECT_EQ(checked, 50);
    char tip[SKINDL_TOOLTIP_SIZE];
    SkinDL_GetToolTip(controller, tip, sizeof tip);
    // While checking, the tip is empty.
    EXPECT_STREQ(tip, "") << "no tip while checking";
    // After reaching downloading, 100 more ticks are 1 s of the 10 s download.
    while (SkinDL_GetState(controller) != SKINDL_STATE_DOWNLOADING)
        SkinDL_Tick(controller);
    for (int i = 0; i < 100; i++)
        SkinDL_Tick(controller);
    SkinDL_GetToolTip(controller, tip, sizeof tip);
    // The first line starts with the Option Name. The second is the Percent string expanded, 10.0
    // after 100 of the 1000 download ticks.
    EXPECT_STREQ(tip, "Test Download 0.845\n10.0");
}

} // namespace
