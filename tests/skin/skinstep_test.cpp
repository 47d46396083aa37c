// Script steps against the real system: programs started with an argument
// vector (no shell ever reads a value), exit codes and branches, a wait that
// leaves the window thread answering, documents and folders handed to a
// stand-in desktop opener, and files deleted now or at the next start.
#include "tests/skin/skin_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

namespace {

using namespace skintest;
using fixture::TempFolder;

// The {T.name} placeholders are filled from `values` by valueOf. The &quot; entities are literal
// double quotes, which group "two words" and the quoted value into single arguments. Each script
// is reached as Main followed by the suffix given to run().
const char StepSettings[] = R"(<Application>
  <Script>
    <MainRecord><Execute Parameters="{T.Out} plain &quot;two words&quot; &quot;{T.Quoted}&quot; {T.Evil}" SuccessScript="Ok" FailureScript="Bad">{T.Recorder}</Execute></MainRecord>
    <MainExit3><Execute SuccessScript="Ok" FailureScript="Bad">{T.Exit3}</Execute></MainExit3>
    <MainExit0><Execute SuccessScript="Ok" FailureScript="Bad">{T.Exit0}</Execute></MainExit0>
    <MainNoWait><Execute WaitForClose="0" SuccessScript="Ok" FailureScript="Bad">{T.Exit3}</Execute></MainNoWait>
    <MainMissing><Execute FailureScript="Bad">{T.Missing}</Execute></MainMissing>
    <MainNoBranch><Execute>{T.Exit3}</Execute><Command>went on</Command></MainNoBranch>
    <MainWait><Execute Parameters="{T.Marker}" SuccessScript="Ok">{T.Waiter}</Execute></MainWait>
    <MainDocument><Execute>{T.Document}</Execute></MainDocument>
    <MainOpen><Open>{T.Url}</Open><Explore>{T.Folder}</Explore></MainOpen>
    <MainTooLong><Execute FailureScript="Bad" Parameters="{T.Long}">{T.Recorder}</Execute></MainTooLong>
    <MainOpenTooLong><Open>{T.Long}</Open><Command>done</Command></MainOpenTooLong>
    <MainDeleteNow><Delete OnReboot="0">{T.Victim}</Delete><Command>done</Command></MainDeleteNow>
    <MainDeleteLater><Delete>{T.Later}</Delete><Command>done</Command></MainDeleteLater>
    <MainOk><Command>ok</Command></MainOk>
    <MainBad><Command>bad</Command></MainBad>
  </Script>
</Application>
)";

// Shared with valueOf and refilled by each SetUp. operator[] turns an unknown name into an empty
// value.
std::map<std::string, std::string> values;

// The callback for the keyword T. It looks up the keyword's name and lets ScriptList_FormatValue
// write the value into output within room, returning what that call returns.
int valueOf(ScriptList*, ScriptKeyword* keyword, const char* argument, void*, char* output,
            int room) {
    char name[SCRIPT_NAME_SIZE];
    ScriptList_GetName(keyword, name, sizeof name);
    return ScriptList_FormatValue(keyword, values[name].c_str(), argument, output, room);
}

// NUL-separated fields as the stand-in programs write them.
std::vector<std::string> fields(const std::string& bytes) {
    // Only NUL-terminated fields are kept. "a\0b\0" gives {"a", "b"}, and trailing bytes with no
    // NUL after them are dropped.
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(bytes.substr(start, end - start));
    return out;
}

class SkinSteps : public testing::Test {
  protected:
    TempFolder temp;
    std::unique_ptr<WorkingFolder> inside;
    Skin* skin = nullptr;
    Commands commands;
    std::string oldPath, oldData;

    // The settings sit in temp/skin, which becomes the working folder before FFS_Open and
    // Skin_Load read them.
    void SetUp() override {
        writeFile(temp.path() / "skin" / "settings.xml", StepSettings);
        inside = std::make_unique<WorkingFolder>(temp.path() / "skin");
        ASSERT_TRUE(FFS_Open("", 0, 1));
        // The recorder truncates the file named by its first argument, then appends each remaining
        // argument followed by a NUL.
        program("recorder", "out=\"$1\"; shift; : > \"$out\"\n"
                            "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n");
        program("exit3", "exit 3\n");
        program("exit0", "exit 0\n");
        // The waiter exits 0 once the marker file exists, or after 600 rounds of 0.05 s, which is
        // 30 s.
        program("waiter", "i=0\nwhile [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; "
                          "i=$((i+1)); done\n");
        // The desktop's opener, first on the PATH: it records what it got.
        program("bin/xdg-open", "printf '%s\\0' \"$@\" >> '" + (temp / "opened") + "'\n");
        oldPath = getenv("PATH");
        // temp/bin comes first on the PATH, so the xdg-open script written there is the one found.
        setenv("PATH", (temp / "bin" + ":" + oldPath).c_str(), 1);
        const char* data = getenv("XDG_DATA_HOME");
        oldData = data ? data : "";
        // Redirects the data folder, so the pending-delete list is created inside the temporary
        // folder.
        setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);

        // A shell reading Evil would run the touch and create `pwned`. Quoted carries an
        // apostrophe and a newline, and Url a space, a semicolon and $(x).
        values = {{"Out", temp / "argv"},
                  {"Quoted", "it's a\nnew line"},
                  {"Evil", "semi;colon $(touch " + (temp / "pwned") + ") \"q\""},
                  {"Recorder", temp / "recorder"},
                  {"Exit3", temp / "exit3"},
                  {"Exit0", temp / "exit0"},
                  {"Missing", temp / "no-such-program"},
                  {"Marker", temp / "marker"},
                  {"Waiter", temp / "waiter"},
                  {"Document", temp / "notes.txt"},
                  {"Url", "http://127.0.0.1/a b;$(x)"},
                  {"Folder", temp.folder()},
                  {"Long", std::string(400, 'L')},
                  {"Victim", temp / "victim"},
                  {"Later", temp / "later"}};
        Skin_Create(&skin);
        ScriptList* list = nullptr;
        Skin_GetScriptList(skin, &list);
        // The keyword is registered before Skin_Load, so the placeholders in the settings resolve.
        ScriptList_Add(list, "T", "*", SCRIPT_ADD_KEYWORD, valueOf);
        ASSERT_TRUE(Skin_Load(skin, nullptr, "settings.xml"));
        // Command steps of the Main scripts are collected by `commands`, which the tests read.
        Skin_SetCommandHandler(skin, "Main", &commands, Commands::handler);
    }
    void TearDown() override {
        Skin_Delete(&skin);
        FFS_Close();
        inside.reset();
        setenv("PATH", oldPath.c_str(), 1);
        // An empty saved value means the variable was unset, or empty, before the test. Either way
        // it is removed.
        if (oldData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    }
    void program(const std::string& name, const std::string& body) {
        writeFile(temp.path() / name, "#!/bin/sh\n" + body);
        // Only the owner may read, write or run the script.
        fs::permissions(temp.path() / name, fs::perms::owner_all);
    }
    // Runs the script to its end (and the branches it starts).
    void run(const char* suffix) {
        // No window is passed, so the script runs with no window to answer messages.
        ASSERT_TRUE(Skin_RunScript(skin, nullptr, "Main", suffix));
        // Waits until the script and every branch it started have finished.
        ASSERT_TRUE(scriptsEnd(skin));
    }
};

TEST_F(SkinSteps, ExecuteHandsTheProgramAnArgumentVectorWithoutAShell) {
    run("Record");
    EXPECT_TRUE(commands.has("ok"));
    // The first argument names the output file, so it is not recorded. Unquoted, Evil splits at
    // spaces only, and its double quotes are removed.
    std::vector<std::string> expected = {
        "plain", "two words", "it's a\nnew line", "semi;colon", "$(touch", temp / "pwned)", "q"};
    EXPECT_EQ(expected, fields(readFile(temp / "argv")));
    // The file's absence shows that no shell evaluated the arguments.
    EXPECT_FALSE(fs::exists(temp / "pwned"));
}

// A non-zero exit takes FailureScript. Not waiting counts as success. A missing program fails.
// With no branch attributes, the script goes on to its next step.
TEST_F(SkinSteps, ExitCodesChooseTheBranch) {
    struct Case {
        const char* Script;
        const char* Command;
    } cases[] = {
        {"Exit3", "bad"},   {"Exit0", "ok"},         {"NoWait", "ok"},
        {"Missing", "bad"}, {"NoBranch", "went on"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so each log check sees only that case's run.
        LogCapture log;
        commands.Seen.clear();
        run(c.Script);
        EXPECT_EQ(std::vector<std::string>{c.Command}, commands.Seen) << c.Script;
        if (std::string(c.Script) == "Exit3") {
            EXPECT_TRUE(log.has("ended with exit code 3"));
            EXPECT_TRUE(log.has("Execute failure script [Bad]\n"));
        }
        if (std::string(c.Script) == "Missing") {
            EXPECT_TRUE(log.has("Unable to execute '" + values["Missing"] + "'"));
        }
    }
}

TEST_F(SkinSteps, WaitingForAProgramLeavesTheWindowThreadAnswering) {
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
    PlatformWindowSpec spec = {};
    spec.width = spec.height = 10;
    PlatformWindow* window = nullptr;
    int answered = 0;
    // The window procedure counts only user messages, in `answered`.
    ASSERT_TRUE(PlatformWindow_Create(
        &window, &spec,
        [](PlatformWindow*, const PlatformMessage* message, void* context) {
            if (message->kind == PLATFORM_MESSAGE_USER) ++*(int*)context;
            return 1;
        },
        &answered));
    // The script waits on its own thread for the waiter, which is blocked until the marker file
    // appears.
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Wait"));
    // All five posted messages are handled while the program is still running.
    for (int i = 0; i < 5; i++) {
        PlatformWindow_PostUser(window, i, 0);
        Platform_PumpMessages();
    }
    EXPECT_EQ(5, answered);
    EXPECT_EQ(1, Skin_GetScriptThreads(skin)); // still waiting for the program
    // The marker lets the waiter exit 0, which leads to Ok.
    writeFile(temp / "marker", "");
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(commands.has("ok"));
    PlatformWindow_Delete(&window);
    PlatformUI_Stop();
}

TEST_F(SkinSteps, DocumentsAddressesAndFoldersGoToTheDesktopsOpener) {
    writeFile(temp / "notes.txt", "not a program");
    // The document is a file that is not a program, so it goes to the opener, as do the address
    // and the folder below.
    run("Document");
    run("Open");
    std::vector<std::string> expected = {temp / "notes.txt", "http://127.0.0.1/a b;$(x)",
                                         temp.folder()};
    // The opener runs detached: wait (bounded) for the last one to write.
    for (int i = 0; i < 400 && fields(readFile(temp / "opened")).size() < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> opened = fields(readFile(temp / "opened"));
    // Both lists are sorted because the detached openers may finish in any order.
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, opened);
}

TEST_F(SkinSteps, AValueThatDoesNotFitFailsTheStepInsteadOfRunningCut) {
    LogCapture log;
    // The 400-character value does not fit: the step fails to Bad, and the recorder never runs, so
    // no argv file appears.
    run("TooLong");
    EXPECT_TRUE(commands.has("bad"));
    EXPECT_FALSE(fs::exists(temp / "argv"));
    // The Open step is skipped without reaching the opener, and the script still goes on to its
    // `done` command.
    run("OpenTooLong");
    EXPECT_TRUE(commands.has("done"));
    EXPECT_FALSE(fs::exists(temp / "opened"));
    EXPECT_TRUE(log.has("Unable to process string"));
}

TEST_F(SkinSteps, DeleteNowOrAtTheNextStart) {
    writeFile(temp / "victim", "x");
    writeFile(temp / "later", "y");
    // OnReboot="0" deletes the file at once.
    run("DeleteNow");
    EXPECT_FALSE(fs::exists(temp / "victim"));

    LogCapture log;
    // Without OnReboot, the file stays and its path is appended to the pending list.
    run("DeleteLater");
    EXPECT_TRUE(fs::exists(temp / "later"));
    EXPECT_TRUE(log.has("is deleted at the next start"));
    char list[SKIN_TEXT_SIZE];
    ASSERT_TRUE(Skin_PendingListPath(list, sizeof list));
    // The list is drover/pending-delete under XDG_DATA_HOME, one path per line, in a folder only
    // the owner may access.
    EXPECT_EQ(temp / "data/drover/pending-delete", list);
    EXPECT_EQ(temp / "later" + "\n", readFile(list));
    struct stat info;
    ASSERT_EQ(0, stat((temp / "data/drover").c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);

    // The next start.
    EXPECT_TRUE(Skin_DeletePending());
    // The pending run removes the listed file and the list itself. A second run with no list still
    // succeeds.
    EXPECT_FALSE(fs::exists(temp / "later"));
    EXPECT_FALSE(fs::exists(list));
    EXPECT_TRUE(Skin_DeletePending()); // nothing left to do
}

} // namespace
