/*
 * Tests the path, special-folder, temporary-folder, version-text, single-instance lock,
 * file-chooser and delete-at-exit helpers from runtime/winhelpr.h against real folders on disk.
 * Most tests use the SystemTest fixture, which gives each test its own folder under a per-run
 * folder. The fixture saves and restores the environment variables the folder lookups read, and
 * resets the program name, the os-release path and the scripted chooser so no test leaks state
 * into the next. Chooser tests queue an answer with Platform_ChooserQueueAnswer before each call,
 * then read back what was requested with Platform_ChooserLastRequest. Lock and delete-at-exit
 * tests use death tests, whose child processes inherit the run folder through the environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/chooser.h"
#include "platform/system.h"
#include "runtime/winhelpr.h"
#include "tests/support/log_capture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Death-test children run the test body again from its start, so a test's
// folder must have the same name in both: the parent puts the run's folder in
// the environment that the children inherit (their TMPDIR may be the test's).
fs::path runFolder() {
    // A function-local static is computed once per process. A child finds the variable its parent
    // set and reuses that path instead of drawing a new random number.
    static const fs::path folder = [] {
        const char* inherited = getenv("TARN_WINHELPR_TEST_FOLDER");
        fs::path chosen = inherited
                              ? fs::path(inherited)
                              : fs::temp_directory_path() /
                                    ("tarn-winhelpr-" + std::to_string(std::random_device{}()));
        // Overwriting is harmless in a child, which writes back the value it read. In the parent
        // this is what makes later children inherit the choice.
        setenv("TARN_WINHELPR_TEST_FOLDER", chosen.c_str(), 1);
        return chosen;
    }();
    return folder;
}

// Every variable a test here may change. SetUp records whichever are set and TearDown puts back
// exactly that state.
const char* const ENVIRONMENT[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                   "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

// Each test gets its own folder and may change the environment that the
// folder lookups read; both are restored afterwards.
class SystemTest : public testing::Test {
  protected:
    void SetUp() override {
        // The folder takes the test's own name, so tests sharing one run folder never collide.
        folder = runFolder() / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
        // Variables that are unset are simply not recorded. TearDown then finds no entry and
        // unsets them again.
        for (const char* name : ENVIRONMENT)
            if (const char* value = getenv(name)) savedEnvironment[name] = value;
    }
    void TearDown() override {
        for (const char* name : ENVIRONMENT) {
            auto saved = savedEnvironment.find(name);
            // A missing entry passes nullptr, which setEnvironment turns into unsetenv.
            setEnvironment(name, saved == savedEnvironment.end() ? nullptr : saved->second.c_str());
        }
        // Global state some tests change: the program name picks the temp subfolder, the
        // os-release path feeds the version text, and the chooser holds queued answers and the
        // last request.
        System_SetProgramName("tarn");
        Platform_SetOsReleasePath(nullptr);
        Platform_ChooserReset();
        fs::remove_all(folder);
        std::error_code ignored;
        // The error_code overload keeps a non-empty run folder, still holding other tests'
        // folders, from throwing.
        fs::remove(runFolder(), ignored); // only once it is empty
    }
    static void setEnvironment(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Returns a std::string so callers can pass .c_str() to the C API.
    std::string at(const std::string& name) { return (folder / name).string(); }
    // A private temporary folder inside the test's folder.
    void useOwnTemp() {
        fs::create_directory(folder / "tmp");
        // With XDG_RUNTIME_DIR unset, the temp lookup falls back to TMPDIR. Lock files then land
        // under this test's folder, as a tmp/tarn-<digits>/ subfolder per the temp-folder test.
        setEnvironment("XDG_RUNTIME_DIR", nullptr);
        setEnvironment("TMPDIR", at("tmp").c_str());
    }

    fs::path folder;
    std::map<std::string, std::string> savedEnvironment;
};

std::string tempFolder() {
    char buffer[FILE_PATH_SIZE] = "";
    // EXPECT lets the caller go on with whatever the buffer holds; a failed lookup leaves it
    // empty.
    EXPECT_EQ(System_GetTempFolder(buffer, sizeof buffer), 1);
    return buffer;
}

} // namespace

// ---- Paths ----------------------------------------------------------------------

TEST(Path, NormalizeUsesSlashesAndMarksFolders) {
    // Folder 1 ensures exactly one trailing slash, and folder 0 strips one. Backslashes become
    // slashes, an empty path stays empty, and a lone root survives even as a file.
    const struct {
        const char* in;
        int folder;
        const char* out;
    } cases[] = {
        {"c:\\a\\b", 1, "c:/a/b/"},
        {"/a/b/", 0, "/a/b"},
        {"/a/b", 1, "/a/b/"},
        {"/a/b/", 1, "/a/b/"},
        {"", 1, ""},
        {"", 0, ""},
        {"/", 0, "/"},
        {"\\", 1, "/"},
        {"a\\b\\", 0, "a/b"},
    };
    for (const auto& c : cases) {
        // 32 bytes fit every case, so this loop checks conversion, not length limits.
        char path[32];
        strcpy(path, c.in);
        EXPECT_EQ(Path_Normalize(path, sizeof path, c.folder), 1);
        EXPECT_STREQ(path, c.out) << c.in << " as " << (c.folder ? "folder" : "file");
    }
}

TEST(Path, NormalizeRefusesAFolderThatNoLongerFits) {
    // "a\\bcd" fills all 6 bytes with its terminator. As a folder it becomes "a/bcd/", needing 7,
    // so the call fails and clears the buffer. The log shows the text that did not fit.
    char path[6] = "a\\bcd";
    LogCapture log;
    EXPECT_EQ(Path_Normalize(path, sizeof path, 1), 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(log.all(), "Path is too long for its buffer [a/bcd/]\n");
}

TEST(Path, GetFileNameTakesTheLastComponent) {
    // Strip 1 removes only the last extension ("a.b.c" to "a.b"). A leading dot is not treated as
    // one. A trailing slash gives an empty name, and a colon is kept.
    const struct {
        const char* path;
        int strip;
        const char* name;
    } cases[] = {
        {"/x/movie.torrent", 1, "movie"}, {"/x/movie.torrent", 0, "movie.torrent"},
        {"/x/a.b.c", 1, "a.b"},           {"movie", 1, "movie"},
        {"/x/.hidden", 1, ".hidden"},     {"/x/dir/", 0, ""},
        {"/x/Show: 1.mkv", 1, "Show: 1"},
    };
    for (const auto& c : cases) {
        char name[32] = "old";
        EXPECT_EQ(Path_GetFileName(c.path, name, sizeof name, c.strip), 1);
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char small[6] = "old";
    // "longname" needs 9 bytes against a buffer of 6, so the call fails and empties the buffer
    // rather than truncating.
    EXPECT_EQ(Path_GetFileName("/x/longname", small, sizeof small, 0), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(SystemTest, PathExistsIgnoresOneTrailingSlash) {
    fs::create_directory(folder / "d");
    writeFile(folder / "f", "123");
    FileInfo info = {};
    // The trailing slash is accepted and the folder attribute bit is set.
    EXPECT_EQ(Path_Exists((at("d") + "/").c_str(), &info), 1);
    EXPECT_EQ(info.attributes & FILE_ATTRIBUTE_FOLDER, (uint32_t)FILE_ATTRIBUTE_FOLDER);
    EXPECT_EQ(Path_Exists(at("f").c_str(), &info), 1);
    // The size comes from the three bytes written, and a plain file has no attribute bits. A null
    // info pointer is allowed when only existence matters.
    EXPECT_EQ(info.size, 3);
    EXPECT_EQ(info.attributes, 0u);
    EXPECT_EQ(Path_Exists(at("none").c_str(), nullptr), 0);
    EXPECT_EQ(Path_Exists("/", nullptr), 1);
}

TEST_F(SystemTest, CreateFoldersMakesEveryMissingLevel) {
    fs::create_directory(folder / "a");
    LogCapture log;
    // With both flags 1, the last component is a file name and is not created. The log shows the
    // folder checked, then each created level. "a" already existed, so it is not logged.
    EXPECT_EQ(Path_CreateFolders(at("a/b/c/file.txt").c_str(), 1, 1), 1);
    EXPECT_TRUE(fs::is_directory(folder / "a/b/c"));
    EXPECT_FALSE(fs::exists(folder / "a/b/c/file.txt"));
    EXPECT_EQ(log.all(), "Check dir [" + at("a/b/c/") + "]\nCreate Dir = " + at("a/b") +
                             "\nCreate Dir = " + at("a/b/c") + "\n");

    // A trailing slash makes every component a folder, so both levels are created.
    EXPECT_EQ(Path_CreateFolders(at("x/y/").c_str(), 0, 0), 1);
    EXPECT_TRUE(fs::is_directory(folder / "x/y"));
    // An empty path and a bare name have no folder to create and still succeed.
    EXPECT_EQ(Path_CreateFolders("", 0, 0), 1);
    EXPECT_EQ(Path_CreateFolders("name-only", 1, 0), 1);

    writeFile(folder / "plain", "x");
    log.clear();
    // A plain file stands where a folder must go. Creation fails at the first level under it, and
    // the log names that level.
    EXPECT_EQ(Path_CreateFolders(at("plain/sub/deeper").c_str(), 0, 0), 0);
    EXPECT_EQ(log.all().rfind("Unable to create [", 0), 0u) << log.all();
    EXPECT_NE(log.all().find("] Dir = " + at("plain/sub") + "\n"), std::string::npos);
}

// ---- Special and temporary folders ----------------------------------------------

TEST_F(SystemTest, SpecialFoldersFollowTheUserDirectories) {
    std::string home = at("home"), config = at("config");
    fs::create_directories(config);
    setEnvironment("HOME", home.c_str());
    setEnvironment("XDG_CONFIG_HOME", config.c_str());
    // A relative value is ignored, so the data folder falls back to home/.local/share.
    setEnvironment("XDG_DATA_HOME", "relative/is/ignored");
    setEnvironment("XDG_CACHE_HOME", at("cache").c_str());
    // A later, indented Documents line overrides the earlier one. An absolute path is used as
    // given, "$HOME/" means home itself, escaped quotes are undone, and the unquoted Videos value
    // is ignored, falling back to home. Desktop has no line and becomes home/Desktop.
    writeFile(folder / "config/user-dirs.dirs", "# written by the desktop\n"
                                                "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                                "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                                                "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n"
                                                "XDG_VIDEOS_DIR=not-quoted\n"
                                                "  XDG_DOCUMENTS_DIR=\"$HOME/Later Docs\"\n");
    const struct {
        PlatformFolder which;
        std::string path;
    } cases[] = {
        {PLATFORM_FOLDER_HOME, home + "/"},
        {PLATFORM_FOLDER_DOCUMENTS, home + "/Later Docs/"},
        {PLATFORM_FOLDER_DOWNLOAD, "/srv/downloads/"},
        {PLATFORM_FOLDER_MUSIC, home + "/"},
        {PLATFORM_FOLDER_PICTURES, home + "/My \"Pics\"/"},
        {PLATFORM_FOLDER_VIDEOS, home + "/"},
        {PLATFORM_FOLDER_DESKTOP, home + "/Desktop/"},
        {PLATFORM_FOLDER_CONFIG, config + "/"},
        {PLATFORM_FOLDER_DATA, home + "/.local/share/"},
        {PLATFORM_FOLDER_CACHE, at("cache") + "/"},
    };
    for (const auto& c : cases) {
        char buffer[FILE_PATH_SIZE] = "";
        EXPECT_EQ(System_GetSpecialFolder(c.which, buffer, sizeof buffer), 1);
        EXPECT_EQ(buffer, c.path) << c.which;
    }
}

TEST_F(SystemTest, SpecialFoldersFallBackToTheHomeFolder) {
    std::string home = at("home");
    setEnvironment("HOME", home.c_str());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        setEnvironment(name, nullptr);
    const struct {
        PlatformFolder which;
        std::string path;
    } cases[] = {
        {PLATFORM_FOLDER_DOCUMENTS, home + "/"},
        {PLATFORM_FOLDER_DESKTOP, home + "/Desktop/"},
        {PLATFORM_FOLDER_CONFIG, home + "/.config/"},
        {PLATFORM_FOLDER_DATA, home + "/.local/share/"},
        {PLATFORM_FOLDER_CACHE, home + "/.cache/"},
    };
    for (const auto& c : cases) {
        char buffer[FILE_PATH_SIZE] = "";
        EXPECT_EQ(System_GetSpecialFolder(c.which, buffer, sizeof buffer), 1);
        EXPECT_EQ(buffer, c.path) << c.which;
    }
    // Eight bytes cannot hold home + "/", so the call fails, clears the buffer and logs the fixed
    // error text.
    char small[8] = "old";
    LogCapture log;
    EXPECT_EQ(System_GetSpecialFolder(PLATFORM_FOLDER_DOCUMENTS, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(log.all(), "Unable to get special folder (2 : 00000002)\n");
}

TEST_F(SystemTest, TempFolderIsPrivateAndNeverTheSharedOne) {
    fs::create_directory(folder / "run");
    // An owner-only runtime folder is accepted, and a subfolder named after the program is created
    // owner-only inside it.
    fs::permissions(folder / "run", fs::perms::owner_all);
    fs::create_directory(folder / "tmp");
    setEnvironment("TMPDIR", at("tmp").c_str());

    setEnvironment("XDG_RUNTIME_DIR", at("run").c_str());
    EXPECT_EQ(tempFolder(), at("run/tarn/"));
    EXPECT_EQ(fs::status(folder / "run/tarn").permissions(), fs::perms::owner_all);
    // Changing the program name changes the subfolder. The name is set back right away, though
    // TearDown would also reset it.
    ASSERT_EQ(System_SetProgramName("drover"), 1);
    EXPECT_EQ(tempFolder(), at("run/drover/"));
    System_SetProgramName("tarn");

    // A runtime folder others may enter is not used.
    fs::permissions(folder / "run", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_exec);
    std::string shared = tempFolder();
    std::smatch match;
    // Falling back to TMPDIR gives a folder named tarn- plus digits, created owner-only.
    ASSERT_TRUE(std::regex_match(shared, match, std::regex(at("tmp/tarn-") + "([0-9]+)/")))
        << shared;
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_all);

    // Permissions found too open on our own folder are closed.
    setEnvironment("XDG_RUNTIME_DIR", nullptr);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::others_all);
    EXPECT_EQ(tempFolder(), shared);
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_all);

    // A link put in its place is refused.
    fs::remove(shared);
    fs::create_directory(folder / "elsewhere");
    // shared ends with a slash, so parent_path() is the folder itself. A symlink to another folder
    // is put at that exact name.
    fs::create_directory_symlink(folder / "elsewhere", fs::path(shared).parent_path());
    char buffer[FILE_PATH_SIZE] = "old";
    LogCapture log;
    // The link is refused rather than followed, and the buffer is cleared.
    EXPECT_EQ(System_GetTempFolder(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(log.all().rfind("Unable to get temporary folder [", 0), 0u) << log.all();
}

TEST(System, ProgramNamesMustBeOneSafeComponent) {
    // Empty, dot and dot-dot names, slashes, spaces and semicolons are all refused. Each
    // LogCapture collects the refusal message.
    for (const char* name : {"", ".", "..", "a/b", "x y", "semi;colon"}) {
        LogCapture log;
        EXPECT_EQ(System_SetProgramName(name), 0) << name;
    }
    // 65 characters is too long. Letters, digits, dots, hyphens and underscores pass.
    EXPECT_EQ(System_SetProgramName(std::string(65, 'n').c_str()), 0);
    EXPECT_EQ(System_SetProgramName("Drover-0.845_beta"), 1);
    EXPECT_EQ(System_SetProgramName("tarn"), 1);
}

TEST(System, ProgramAndCurrentFolders) {
    char buffer[4096];
    ASSERT_EQ(System_GetProgramFolder(buffer, sizeof buffer), 1);
    // The program folder ends in a slash, so appending the test binary's name yields its path.
    EXPECT_TRUE(fs::exists(std::string(buffer) + "runtime_winhelpr_test")) << buffer;
    ASSERT_EQ(System_GetCurrentFolder(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer, fs::current_path().string() + "/");
    char small[2];
    // Two bytes cannot hold any absolute folder with its slash.
    EXPECT_EQ(System_GetProgramFolder(small, sizeof small), 0);
}

// ---- Version text ---------------------------------------------------------------

TEST_F(SystemTest, VersionTextNamesTheDistributionThenTheKernel) {
    // PRETTY_NAME beats NAME plus VERSION_ID, and the last PRETTY_NAME wins. Single or double
    // quotes are stripped and backslash escapes undone. NAME alone is used when nothing else is
    // given, and an empty file means no distribution at all.
    const struct {
        std::string osRelease, product; // an empty product: the kernel's name
    } cases[] = {
        {"NAME=\"Test OS\"\nVERSION_ID=9\nPRETTY_NAME=\"Test OS 9 (say \\\"hi\\\")\"\n",
         "Test OS 9 (say \"hi\")"},
        {"NAME='Single Quoted'\nVERSION_ID='3.1'\n", "Single Quoted 3.1"},
        {"# comment\nNAME=Plain\n", "Plain"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"", ""},
    };
    for (const auto& c : cases) {
        writeFile(folder / "os-release", c.osRelease);
        Platform_SetOsReleasePath(at("os-release").c_str());
        char shortText[320], longText[320];
        ASSERT_EQ(System_GetVersionText(1, shortText, sizeof shortText), 1);
        ASSERT_EQ(System_GetVersionText(0, longText, sizeof longText), 1);
        // Without a distribution, the expected short text is whatever came back; the long text is
        // then checked to start with it.
        std::string product = c.product.empty() ? shortText : c.product;
        EXPECT_EQ(shortText, product);
        // "<product>, <kernel> <release> on <machine>", or without a distribution
        // "<kernel> <release> on <machine>"
        std::string prefix = c.product.empty() ? "" : product + ", ";
        EXPECT_EQ(std::string(longText).rfind(prefix, 0), 0u) << longText;
        // After the prefix there must be three space-free words, release and machine joined by "
        // on ".
        EXPECT_TRUE(std::regex_match(std::string(longText).substr(prefix.size()),
                                     std::regex("\\S+ \\S+ on \\S+")))
            << longText;
        if (c.product.empty()) {
            EXPECT_EQ(std::string(longText).rfind(product + " ", 0), 0u) << longText;
        }
    }
    // A missing os-release file still succeeds, with the short text a single word.
    Platform_SetOsReleasePath(at("missing").c_str());
    char text[320];
    EXPECT_EQ(System_GetVersionText(1, text, sizeof text), 1);
    EXPECT_TRUE(std::regex_match(std::string(text), std::regex("\\S+"))) << text;
}

// ---- Single instance ------------------------------------------------------------

// The second process is a death-test child. It runs the test body again up to
// its statement, so the lock the parent took is the one it meets there.
TEST_F(SystemTest, ASecondProcessCannotTakeAHeldLock) {
    // Lock files go under this test's folder so the child, rerunning this, uses the same place.
    useOwnTemp();
    int first = Instance_Lock("TarnTest.Held", nullptr, nullptr, 0, 0, 0);
    // With its last argument 1, a lock already held elsewhere makes the child exit with code 1 and
    // log the single-instance message.
    EXPECT_EXIT(std::exit(Instance_Lock("TarnTest.Held", nullptr, nullptr, 200, 0, 1)),
                testing::ExitedWithCode(1), "Only a single instance of this application can run");
    EXPECT_EQ(first, 0);
    // Locking again in the holding process still returns 0.
    EXPECT_EQ(Instance_Lock("TarnTest.Held", nullptr, nullptr, 0, 0, 1), 0) << "held here already";
    EXPECT_EQ(Instance_Unlock("TarnTest.Held"), 1);
    // A second unlock returns 0 because nothing is held anymore.
    EXPECT_EQ(Instance_Unlock("TarnTest.Held"), 0);
    // Once the parent has released it, the child takes the lock and exits 0.
    EXPECT_EXIT(std::exit(Instance_Lock("TarnTest.Held", nullptr, nullptr, 0, 0, 1)),
                testing::ExitedWithCode(0), "");
}

TEST_F(SystemTest, AKilledOwnerLeavesTheLockFree) {
    useOwnTemp();
    // The child takes the lock and dies without unlocking. std::exit(3) is reached only if locking
    // failed, which would fail the expectation.
    EXPECT_EXIT(
        {
            if (Instance_Lock("TarnTest.Killed", nullptr, nullptr, 0, 0, 0) == 0)
                std::raise(SIGKILL);
            std::exit(3);
        },
        testing::KilledBySignal(SIGKILL), "");
    // The owner never unlocked: its lock file is still there.
    EXPECT_TRUE(fs::exists(tempFolder() + "TarnTest.Killed.lock"));
    // The leftover lock file does not block a new owner, so the lock is more than the file's
    // existence.
    EXPECT_EQ(Instance_Lock("TarnTest.Killed", nullptr, nullptr, 0, 0, 1), 0);
    Instance_Unlock("TarnTest.Killed");
}

TEST_F(SystemTest, LockNamesBecomeSafeDistinctFileNames) {
    useOwnTemp();
    // "a/b" and "a_b" would map to the same file. Names that had to change get a hyphen and eight
    // hex digits, so they stay distinct. Slashes and the leading dot of "../../evil" become
    // underscores.
    const char* names[] = {"a/b", "a_b", "../../evil", "Plain.Name-1"};
    for (const char* name : names)
        EXPECT_EQ(Instance_Lock(name, nullptr, nullptr, 0, 0, 0), 0);
    std::string temp = tempFolder();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(temp))
        files.push_back(entry.path().filename().string());
    // ASCII order: "P" before "_" before "a", and "-" before "." puts the suffixed a_b first.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], "Plain.Name-1.lock");
    EXPECT_TRUE(std::regex_match(files[1], std::regex("_\\._\\.\\._evil-[0-9A-F]{8}\\.lock")));
    EXPECT_TRUE(std::regex_match(files[2], std::regex("a_b-[0-9A-F]{8}\\.lock")));
    EXPECT_EQ(files[3], "a_b.lock");
    // The only entry under tmp is the program's temp folder, so no lock file escaped into its
    // parent.
    EXPECT_EQ(fs::directory_iterator(folder / "tmp")->path().string() + "/", temp)
        << "nothing outside the temporary folder";
    for (const char* name : names)
        Instance_Unlock(name);
}

TEST_F(SystemTest, WithoutALockFileTheProgramGoesOnAlone) {
    useOwnTemp();
    // Something that is not a folder stands where the temporary folder goes.
    fs::path own = fs::path(tempFolder()).parent_path();
    fs::remove(own);
    writeFile(own, "x");
    // Failing to make a lock file is not fatal: the child returns 0 and only logs.
    EXPECT_EXIT(std::exit(Instance_Lock("TarnTest.NoFolder", nullptr, nullptr, 0, 0, 1)),
                testing::ExitedWithCode(0), "Unable to lock instance count");
}

// ---- Choosers --------------------------------------------------------------------

TEST_F(SystemTest, SaveChooserAnswersFromTheScript) {
    // Name and pattern pairs; the count 2 passed below is pairs, not strings.
    const char* filters[] = {"Torrent files", "*.torrent", "Text", "*.txt"};
    // ALL_FILES appends an all-files filter, NO_OVERWRITE turns off overwrite confirmation, and
    // MULTIPLE is passed through. A null answer cancels, and an answer ending in a slash has no
    // name, so it is refused.
    const struct {
        int flags;
        const char* answer; // null: cancelled
        int result;
        std::string folder, name, offered;
        int confirmOverwrite, multiple;
    } cases[] = {
        {0, "/srv/dl/My File.bin", 1, "/srv/dl/", "My File.bin",
         "Torrent files|*.torrent;Text|*.txt", 1, 0},
        {SAVE_DIALOG_ALL_FILES | SAVE_DIALOG_NO_OVERWRITE, "C:\\dl\\x.bin", 1, "C:/dl/", "x.bin",
         "Torrent files|*.torrent;Text|*.txt;All Files (*.*)|*.*", 0, 0},
        {SAVE_DIALOG_MULTIPLE, nullptr, 0, "/start/", "proposed.torrent",
         "Torrent files|*.torrent;Text|*.txt", 1, 1},
        {0, "/srv/dl/", 0, "/start/", "proposed.torrent", "Torrent files|*.torrent;Text|*.txt", 1,
         0},
    };
    for (const auto& c : cases) {
        char folderBuffer[FILE_PATH_SIZE] = "/start/";
        char name[FILE_PATH_SIZE] = "proposed.torrent";
        // One queued answer serves one chooser call.
        Platform_ChooserQueueAnswer(c.answer);
        LogCapture log;
        EXPECT_EQ(System_SaveFileDialog(nullptr, "Save as", folderBuffer, sizeof folderBuffer, name,
                                        sizeof name, c.flags, 2, filters),
                  c.result);
        EXPECT_EQ(folderBuffer, c.folder);
        EXPECT_EQ(name, c.name);
        PlatformChooserRecord shown;
        Platform_ChooserLastRequest(&shown);
        EXPECT_EQ(shown.kind, PLATFORM_CHOOSER_SAVE);
        EXPECT_STREQ(shown.title, "Save as");
        // The request shows the buffers' starting contents. The default extension comes from the
        // first filter's pattern.
        EXPECT_STREQ(shown.folder, "/start/");
        EXPECT_STREQ(shown.fileName, "proposed.torrent");
        EXPECT_EQ(shown.filters, c.offered);
        EXPECT_STREQ(shown.defaultExtension, "torrent");
        EXPECT_EQ(shown.confirmOverwrite, c.confirmOverwrite);
        EXPECT_EQ(shown.multiple, c.multiple);
    }
    char folderBuffer[FILE_PATH_SIZE] = "/start/", name[FILE_PATH_SIZE] = "n";
    // With no answer queued, the call returns 0 just like a cancel.
    EXPECT_EQ(System_SaveFileDialog(nullptr, "Nothing queued", folderBuffer, sizeof folderBuffer,
                                    name, sizeof name, 0, 0, nullptr),
              0);
}

TEST_F(SystemTest, SaveChooserRefusesAChoiceThatDoesNotFit) {
    char folderBuffer[16] = "/start/", name[16] = "n";
    // The first answer's folder and the second's name each exceed 16 bytes. Neither buffer
    // changes, so both parts are checked before either is written.
    const char* answers[] = {"/a/much/longer/folder/name/file", "/a/name-much-longer-than-16"};
    for (const char* answer : answers) {
        Platform_ChooserQueueAnswer(answer);
        LogCapture log;
        EXPECT_EQ(System_SaveFileDialog(nullptr, "t", folderBuffer, sizeof folderBuffer, name,
                                        sizeof name, 0, 0, nullptr),
                  0);
        EXPECT_STREQ(folderBuffer, "/start/");
        EXPECT_STREQ(name, "n");
        EXPECT_NE(log.all().find("Chosen file does not fit"), std::string::npos);
    }
}

TEST_F(SystemTest, FolderChooserAnswersFromTheScript) {
    const struct {
        const char* answer;
        int result;
        std::string folder;
    } cases[] = {{"/data/films", 1, "/data/films/"},
                 {"D:\\films\\", 1, "D:/films/"},
                 {nullptr, 0, "/data/"}};
    for (const auto& c : cases) {
        char folderBuffer[FILE_PATH_SIZE] = "/data/";
        Platform_ChooserQueueAnswer(c.answer);
        EXPECT_EQ(System_BrowseFolderDialog(nullptr, "Pick", folderBuffer, sizeof folderBuffer,
                                            "/data/films/"),
                  c.result);
        EXPECT_EQ(folderBuffer, c.folder);
        PlatformChooserRecord shown;
        Platform_ChooserLastRequest(&shown);
        EXPECT_EQ(shown.kind, PLATFORM_CHOOSER_FOLDER);
        EXPECT_STREQ(shown.title, "Pick");
        // The root shown is the buffer's starting value; the folder shown is the last argument
        // without its trailing slash.
        EXPECT_STREQ(shown.root, "/data/");
        EXPECT_STREQ(shown.folder, "/data/films");
    }
    char small[8] = "/data/";
    Platform_ChooserQueueAnswer("/a/long/answer");
    LogCapture log;
    // "/a/long/answer/" needs 16 bytes against 8, so the call fails and keeps the old contents.
    EXPECT_EQ(System_BrowseFolderDialog(nullptr, "Pick", small, sizeof small, ""), 0);
    EXPECT_STREQ(small, "/data/");
}

// ---- Deleting at the end ----------------------------------------------------------

TEST_F(SystemTest, PendingDeletesGoOnRequest) {
    writeFile(folder / "file", "x");
    fs::create_directory(folder / "empty");
    for (const char* name : {"file", "empty", "missing"})
        EXPECT_EQ(System_DeleteAtReboot(at(name).c_str()), 1);
    LogCapture log;
    // One failed delete makes the call return 0, yet the others are still removed. The log names
    // the missing path first.
    EXPECT_EQ(System_DeletePending(), 0);
    EXPECT_FALSE(fs::exists(folder / "file"));
    EXPECT_FALSE(fs::exists(folder / "empty"));
    EXPECT_EQ(log.all().rfind("Unable to delete at exit [" + at("missing") + "] [", 0), 0u)
        << log.all();
    // Nothing is left to delete, so the call succeeds.
    EXPECT_EQ(System_DeletePending(), 1) << "the list was emptied";
}

TEST_F(SystemTest, PendingDeletesGoWhenTheProcessExits) {
    writeFile(folder / "at-exit", "x");
    // Registered only inside the child. Its std::exit runs the deletion, which the parent then
    // sees on disk.
    EXPECT_EXIT(
        {
            System_DeleteAtReboot(at("at-exit").c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(folder / "at-exit"));
}
