// The torrent set-up on real torrents made by the test, with the choosers
// and message boxes answered from scripts, and the stop's auto-delete rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/torrent.h"
#include "CLIENT/trnthlpr.h"
#include "platform/chooser.h"
#include "platform/dialog.h"
#include "runtime/winhelpr.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using fixture::TorrentFile;
using fixture::TorrentSpec;

// A single-file torrent whose one file has an empty path list and the given length. The torrent's
// name becomes the file name.
TorrentSpec singleFile(int64_t length, const std::string& name = "film.avi") {
    TorrentSpec spec;
    spec.name = name;
    spec.single = true;
    spec.files = {TorrentFile{{}, length}};
    return spec;
}

// Two files totalling 50000 bytes, the second one in a "disc" subfolder. Saved under an "album"
// folder.
TorrentSpec multiFile() {
    TorrentSpec spec;
    spec.name = "album";
    spec.files = {TorrentFile{{"one.bin"}, 20000}, TorrentFile{{"disc", "two.bin"}, 30000}};
    return spec;
}

// Answers of the free-space seam, taken in order; the last one repeats.
std::vector<uint64_t> freeSpaceAnswers;
// Each folder the set-up asked the free space of, in the order asked.
std::vector<std::string> freeSpaceFolders;

// Answers with the front of freeSpaceAnswers and drops it only while more than one is left, so the
// last answer repeats for every later call. The call always reports success.
int scriptedFreeSpace(const char* folder, uint64_t* available) {
    freeSpaceFolders.push_back(folder);
    *available = freeSpaceAnswers.front();
    if (freeSpaceAnswers.size() > 1) freeSpaceAnswers.erase(freeSpaceAnswers.begin());
    return 1;
}

// Runs Torrent_Setup against real torrent files written into a temporary folder. The platform's
// chooser and message box answer from queues, and free space comes from scriptedFreeSpace.
class TorrentSetupTest : public testing::Test {
  protected:
    fixture::TempFolder temp;
    Manager* manager = nullptr;
    TorrentOptions options;
    ManagerObject* object = nullptr;
    // Starts at -1 so a test can see that the set-up wrote the existing-data size.
    int64_t existing = -1;

    // The save folder is the temporary folder and no chooser is shown unless a test turns the
    // prompt on. Free space is unlimited until a test scripts it, and the queued chooser and box
    // answers and records start empty.
    void SetUp() override {
        Manager_Create(&manager);
        TorrentOptions_Init(&options);
        String_Copy(options.SaveFolder, temp.folder().c_str(), sizeof options.SaveFolder);
        options.PromptForLocation = 0;
        freeSpaceAnswers = {UINT64_MAX};
        freeSpaceFolders.clear();
        options.FreeSpace = scriptedFreeSpace;
        Platform_BoxReset();
        Platform_ChooserReset();
    }
    // A test that stops its own object sets it to null, so the object is not stopped twice here.
    // The stop happens before the options are released and the manager destroyed.
    void TearDown() override {
        if (object) Torrent_Stop(manager, object, &options);
        TorrentOptions_Release(&options);
        Manager_Destroy(&manager);
        Platform_BoxReset();
        Platform_ChooserReset();
    }

    // Writes the encoded torrent into the temporary folder and returns its full path.
    std::string writeTorrent(const TorrentSpec& spec, const std::string& name = "t.torrent") {
        std::string path = temp / name;
        writeFile(path, fixture::encode(spec));
        return path;
    }
    // The program name comes first, as on a real command line, and the torrent path is quoted.
    // Extra keys are appended as given, so they must begin with a space.
    int setup(const std::string& torrentPath, const std::string& extra = "") {
        std::string line = "drover /MetaFile \"" + torrentPath + "\"" + extra;
        return Torrent_Setup(nullptr, line.c_str(), manager, &options, &object, &existing);
    }
    // Reaches the set-up object's content through its base in the manager.
    Content* content() {
        Base* base = nullptr;
        Manager_GetObjectBase(manager, object, &base);
        return Base_GetContent(base);
    }
    std::string saveFolder() {
        char folder[CONTENT_TEXT_SIZE];
        Content_GetSaveFolder(content(), folder, sizeof folder);
        return folder;
    }
    std::string fileName() {
        char name[CONTENT_TEXT_SIZE];
        Content_GetFileName(content(), name, sizeof name);
        return name;
    }
    int error() {
        int code = 0;
        Torrent_GetError(&code);
        return code;
    }
    // The payload bytes the spec describes, written into a file so that the file matches the
    // torrent's data.
    static std::string content(const TorrentSpec& spec) {
        std::vector<uint8_t> data = spec.content();
        return std::string(data.begin(), data.end());
    }
};

// ---- Command line ----

TEST(TorrentCommandLineTest, KeysAreReadAsTheirTableSays) {
    TorrentCommandLine keys;
    // Key names match without regard to letter case; both "/NOPEER" and "/MaxPeers"-style
    // spellings are read.
    ASSERT_EQ(1, Torrent_ParseCommandLine(
                     "drover /MetaURL http://127.0.0.1:8/a.torrent /NOPEER /MAXPEERS 20", &keys));
    EXPECT_EQ(CONTENT_SOURCE_URL, keys.SourceKind);
    EXPECT_STREQ("http://127.0.0.1:8/a.torrent", keys.Source);
    EXPECT_EQ(1, keys.NoPeer);
    EXPECT_EQ(20, keys.MaxPeers);
    EXPECT_EQ(0, keys.NoReliable);

    // '-' and 'x' work as key prefixes as well as '/'. RateLimit takes two values and the second
    // becomes RateSecond, and an unknown key is skipped. MaxPeers is back to -1 after the earlier
    // 20, so each parse starts from the defaults.
    ASSERT_EQ(1, Torrent_ParseCommandLine("drover -Order 3 xRateLimit 10 20.5 /Unknown /NoReliable",
                                          &keys));
    EXPECT_EQ(3, keys.Order);
    EXPECT_EQ(1, keys.RateLimitGiven);
    EXPECT_DOUBLE_EQ(20.5, keys.RateSecond);
    EXPECT_EQ(1, keys.NoReliable);
    EXPECT_EQ(-1, keys.MaxPeers);

    // Quoted values keep their spaces. Backslashes become forward slashes, and the path gains a
    // trailing slash.
    ASSERT_EQ(1,
              Torrent_ParseCommandLine(
                  "drover /Path \"D:\\My Films\" /Filename \"my film.avi\" /MetaFile a\\b.torrent",
                  &keys));
    EXPECT_STREQ("D:/My Films/", keys.Path);
    EXPECT_STREQ("my film.avi", keys.FileName);
    EXPECT_STREQ("a/b.torrent", keys.Source);
    EXPECT_EQ(CONTENT_SOURCE_FILE, keys.SourceKind);
}

// A key with no value after it makes the parse fail. Keys read before it, such as NoPeer, keep
// their values, and one line is logged.
TEST(TorrentCommandLineTest, AMissingValueEndsTheScan) {
    TorrentCommandLine keys;
    LogCapture log;
    EXPECT_EQ(0, Torrent_ParseCommandLine("drover /NoPeer /MaxPeers", &keys));
    EXPECT_EQ(1, keys.NoPeer);
    EXPECT_EQ(1, log.count("Couldn't get field (3)\n"));
}

// ---- Single file ----

TEST_F(TorrentSetupTest, AnExistingFileOfTheTorrentsSizeIsTakenWithoutAWarning) {
    // A file already at the target name whose bytes match the torrent is counted as 40000 bytes of
    // existing data, and no warning box is shown.
    TorrentSpec spec = singleFile(40000);
    writeFile(temp / "film.avi", content(spec));
    LogCapture log;
    ASSERT_EQ(1, setup(writeTorrent(spec)));
    EXPECT_EQ(40000, existing);
    PlatformBoxRecord box;
    Platform_BoxLastRequest(&box);
    EXPECT_EQ(0, box.shown);
    EXPECT_EQ(temp.folder(), saveFolder());
    EXPECT_EQ("film.avi", fileName());
    EXPECT_TRUE(log.has("Existing file [" + temp / "film.avi" + "] [40000]\n"));
    EXPECT_TRUE(log.has("Save path [" + temp.folder() + "]\n"));
}

// The same data under the ".partial" name is found and counted in the same way.
TEST_F(TorrentSetupTest, APartialFileIsFoundAndCounted) {
    TorrentSpec spec = singleFile(40000);
    writeFile(temp / "film.avi.partial", content(spec));
    LogCapture log;
    ASSERT_EQ(1, setup(writeTorrent(spec)));
    EXPECT_EQ(40000, existing);
    EXPECT_TRUE(log.has("Existing file [" + temp / "film.avi.partial" + "] [40000]\n"));
}

// The chooser's answer ends in ".partial". The suffix is removed from the saved name, and the
// folder keeps its trailing slash.
TEST_F(TorrentSetupTest, AChosenPartialNameSavesUnderTheFinalName) {
    options.PromptForLocation = 1;
    Platform_ChooserQueueAnswer((temp / "sub/film.avi.partial").c_str());
    fs::create_directory(temp.path() / "sub");
    LogCapture log;
    ASSERT_EQ(1, setup(writeTorrent(singleFile(40000))));
    EXPECT_EQ("film.avi", fileName());
    EXPECT_EQ(temp / "sub/", saveFolder());
    EXPECT_TRUE(
        log.has("Partial extension removed from save file [film.avi.partial] [film.avi]\n"));
    PlatformChooserRecord asked;
    Platform_ChooserLastRequest(&asked);
    EXPECT_STREQ("Please select the name/location for the downloaded file to be saved in:",
                 asked.title);
}

// A file of 123 unrelated bytes triggers the overwrite warning, with No as the default. Yes keeps
// film.avi and counts its 123 bytes. No asks the chooser again, which names other.avi, and nothing
// existing is counted.
TEST_F(TorrentSetupTest, AnOverwriteWarningDeclinedAsksAgainAndAcceptedKeepsTheFile) {
    const char* warning = "You are about to overwrite files\nthat do not appear to be the\n"
                          "same file you are downloading.\n\nAre you sure?";
    struct Case {
        PlatformBoxAnswer answer;
        const char* savedAs;
        int64_t existing;
    } cases[] = {{PLATFORM_ANSWER_YES, "film.avi", 123}, {PLATFORM_ANSWER_NO, "other.avi", 0}};
    std::string torrent = writeTorrent(singleFile(40000));
    for (const Case& c : cases) {
        writeFile(temp / "film.avi", std::string(123, 'x'));
        Platform_BoxQueueAnswer(c.answer);
        Platform_ChooserQueueAnswer((temp / "other.avi").c_str());
        ASSERT_EQ(1, setup(torrent)) << c.savedAs;
        PlatformBoxRecord box;
        Platform_BoxLastRequest(&box);
        EXPECT_STREQ(warning, box.text);
        EXPECT_EQ(PLATFORM_BOX_WARNING, box.style);
        EXPECT_EQ(PLATFORM_BUTTONS_YES_NO, box.buttons);
        EXPECT_EQ(PLATFORM_ANSWER_NO, box.defaultAnswer);
        EXPECT_EQ(c.savedAs, fileName());
        EXPECT_EQ(c.existing, existing);
        // Each case stops and resets its own object and fakes, so the next case starts fresh and
        // TearDown finds nothing left to stop.
        Torrent_Stop(manager, object, &options);
        object = nullptr;
        Platform_BoxReset();
        Platform_ChooserReset();
    }
}

TEST_F(TorrentSetupTest, TooLittleSpaceShowsTheThreeSizesThenAsksAgain) {
    // 1572964 bytes is 1536 KiB plus 100 bytes, shown as "1,536k". The first free-space answer,
    // 100 KiB, is too little, and the second answer is unlimited.
    TorrentSpec spec = singleFile(1536 * 1024 + 100);
    freeSpaceAnswers = {100 * 1024, UINT64_MAX};
    options.PromptForLocation = 1;
    fs::create_directories(temp.path() / "small");
    fs::create_directories(temp.path() / "large/sub");
    Platform_ChooserQueueAnswer((temp / "small/film.avi").c_str());
    // The second choice lies under a folder that does not exist yet. The save folder keeps that
    // path, but the space is measured on large/sub/.
    Platform_ChooserQueueAnswer((temp / "large/sub/missing/film.avi").c_str());
    ASSERT_EQ(1, setup(writeTorrent(spec)));
    PlatformBoxRecord box;
    Platform_BoxLastRequest(&box);
    EXPECT_STREQ("The selected drive does not have enough free space.\n\n\tTotal "
                 "filesize:\t1,536k\n\tFree space:\t100k\n\tSpace needed:\t1,536k",
                 box.text);
    EXPECT_EQ(PLATFORM_BUTTONS_OK, box.buttons);
    EXPECT_EQ(temp / "large/sub/missing/", saveFolder());
    // The space is asked of the nearest folder that exists.
    ASSERT_EQ(2u, freeSpaceFolders.size());
    EXPECT_EQ(temp / "small/", freeSpaceFolders[0]);
    EXPECT_EQ(temp / "large/sub/", freeSpaceFolders[1]);
}

// The free-space answer of 0 would reject any measured folder. The set-up still succeeds and no
// folder is queried, so the relative path is logged and never measured.
TEST_F(TorrentSetupTest, ARelativeFolderCannotBeMeasuredAndIsAccepted) {
    freeSpaceAnswers = {0};
    LogCapture log;
    ASSERT_EQ(1, setup(writeTorrent(singleFile(1000)), " /Path relative/place"));
    EXPECT_TRUE(log.has("Path is invalid (relative/place/)\n"));
    EXPECT_TRUE(freeSpaceFolders.empty());
}

// The broken file is not a complete torrent and fails to load. A good torrent with the prompt on
// but no chooser answer queued ends as cancelled. Either way the code is kept in both places and
// no object is returned.
TEST_F(TorrentSetupTest, FailuresLeaveTheirCodeAndNoObject) {
    std::string good = writeTorrent(singleFile(1000));
    writeFile(temp / "broken.torrent", "d8:announce3:abce");
    struct Case {
        std::string torrent;
        int prompt;
        int code;
    } cases[] = {{temp / "broken.torrent", 0, TORRENT_ERROR_LOAD},
                 {good, 1, TORRENT_ERROR_CANCELLED}};
    for (const Case& c : cases) {
        options.PromptForLocation = c.prompt;
        EXPECT_EQ(0, setup(c.torrent)) << c.code;
        EXPECT_EQ(nullptr, object);
        EXPECT_EQ(c.code, error());
        EXPECT_EQ(c.code, options.LastError);
    }
}

// Setting up the same torrent again is refused as a duplicate. The first object is restored
// afterwards so TearDown stops it.
TEST_F(TorrentSetupTest, TheSameTorrentTwiceIsRefused) {
    std::string torrent = writeTorrent(singleFile(1000));
    ASSERT_EQ(1, setup(torrent));
    ManagerObject* first = object;
    object = nullptr;
    EXPECT_EQ(0, setup(torrent));
    EXPECT_EQ(TORRENT_ERROR_DUPLICATE, error());
    object = first;
}

// Without a source the set-up fails before any error code is recorded, so LastError stays 0.
TEST_F(TorrentSetupTest, NoSourceFailsWithoutACode) {
    LogCapture log;
    EXPECT_EQ(0, Torrent_Setup(nullptr, "drover /NoPeer", manager, &options, &object, &existing));
    EXPECT_TRUE(log.has("No source specified\n"));
    EXPECT_EQ(0, options.LastError);
}

// A cancel requested before the set-up stops it before the torrent is loaded and leaves the
// cancelled code.
TEST_F(TorrentSetupTest, ACancelledSetupStopsBeforeLoading) {
    Torrent_Cancel(&options);
    EXPECT_EQ(0, setup(writeTorrent(singleFile(1000))));
    EXPECT_EQ(TORRENT_ERROR_CANCELLED, options.LastError);
}

// A cancel after the set-up makes the data check fail. DataChecked stays 0.
TEST_F(TorrentSetupTest, ACancelledCheckFailsAndLeavesTheDataUnchecked) {
    TorrentSpec spec = singleFile(40000);
    writeFile(temp / "film.avi", content(spec));
    ASSERT_EQ(1, setup(writeTorrent(spec)));
    Torrent_Cancel(&options);
    EXPECT_EQ(0, Torrent_Check(manager, object, &options));
    EXPECT_EQ(0, options.DataChecked);
    EXPECT_EQ(TORRENT_ERROR_CANCELLED, options.LastError);
}

// ---- Multi-file ----

TEST_F(TorrentSetupTest, AProposalMadeForTheChooserGoesWhenAnotherFolderIsChosen) {
    // The save folder a/b does not exist. The set-up creates a/b/album as the chooser's proposed
    // folder. Choosing another folder saves to elsewhere/album/ and removes every folder the
    // set-up made, deepest first, down to a itself.
    String_Copy(options.SaveFolder, (temp / "a/b").c_str(), sizeof options.SaveFolder);
    options.PromptForLocation = 1;
    fs::create_directory(temp.path() / "elsewhere");
    Platform_ChooserQueueAnswer((temp / "elsewhere").c_str());
    LogCapture log;
    ASSERT_EQ(1, setup(writeTorrent(multiFile())));
    EXPECT_EQ(temp / "elsewhere/album/", saveFolder());
    EXPECT_FALSE(fs::exists(temp.path() / "a"));
    // Deepest first, each folder the set-up made.
    std::string all = log.all();
    size_t album = all.find("Removing temp [" + temp / "a/b/album/" + "]");
    size_t b = all.find("Removing temp [" + temp / "a/b/" + "]");
    size_t a = all.find("Removing temp [" + temp / "a/" + "]");
    ASSERT_NE(std::string::npos, album);
    EXPECT_LT(album, b);
    EXPECT_LT(b, a);
    PlatformChooserRecord asked;
    Platform_ChooserLastRequest(&asked);
    EXPECT_STREQ("Please select the location for the downloaded files to be saved in:",
                 asked.title);
    EXPECT_EQ(temp / "a/b/album", asked.folder);
}

// An album folder that was there before the set-up is never removed, even when another folder is
// chosen.
TEST_F(TorrentSetupTest, TheChosenProposalStaysAndAFolderThatWasThereIsNeverRemoved) {
    fs::create_directory(temp.path() / "album");
    options.PromptForLocation = 1;
    Platform_ChooserQueueAnswer((temp / "other").c_str());
    fs::create_directory(temp.path() / "other");
    ASSERT_EQ(1, setup(writeTorrent(multiFile())));
    EXPECT_TRUE(fs::exists(temp.path() / "album"));

    Torrent_Stop(manager, object, &options);
    object = nullptr;
    // After the folder is removed, the set-up recreates the proposal. Choosing that proposal keeps
    // it as the save folder.
    fs::remove(temp.path() / "album");
    Platform_ChooserQueueAnswer((temp / "album").c_str());
    ASSERT_EQ(1, setup(writeTorrent(multiFile(), "again.torrent")));
    EXPECT_EQ(temp / "album/", saveFolder());
    EXPECT_TRUE(fs::exists(temp.path() / "album"));
}

// The message box handler runs while the proposal exists: a file put there
// keeps its folder when the set-up fails afterwards.
PlatformBoxAnswer dropFileAndAnswer(void* context, PlatformWindow*, const char*, const char*,
                                    PlatformBoxStyle, PlatformBoxButtons, PlatformBoxAnswer) {
    // Writes "kept" at the path passed as context, then answers OK.
    writeFile(*(const std::string*)context, "kept");
    return PLATFORM_ANSWER_OK;
}

TEST_F(TorrentSetupTest, AFolderThatGainedAFileIsKeptWhenTheSetupFails) {
    // The free space stays at 10 bytes for every query, so the space box is shown. The box handler
    // drops a file into folder a while the proposal exists. The set-up then ends as cancelled;
    // album is gone, but the dropped file and its folder remain.
    String_Copy(options.SaveFolder, (temp / "a").c_str(), sizeof options.SaveFolder);
    std::string dropped = temp / "a/note.txt";
    options.MessageBox = dropFileAndAnswer;
    options.MessageBoxContext = &dropped;
    freeSpaceAnswers = {10};
    EXPECT_EQ(0, setup(writeTorrent(multiFile())));
    EXPECT_EQ(TORRENT_ERROR_CANCELLED, error());
    EXPECT_FALSE(fs::exists(temp.path() / "a/album"));
    EXPECT_TRUE(fs::exists(dropped));
}

// A partial first file of 20000 bytes is found and counted, and because its size differs, the
// warning is shown. The log gives the torrent's 50000 bytes as 48k and the existing 20000 bytes as
// 19k.
TEST_F(TorrentSetupTest, ExistingMultiFileDataOfAnotherSizeIsWarnedAbout) {
    TorrentSpec spec = multiFile();
    writeFile(temp / "album/one.bin.partial", std::string(20000, 'x'));
    LogCapture log;
    Platform_BoxQueueAnswer(PLATFORM_ANSWER_YES);
    ASSERT_EQ(1, setup(writeTorrent(spec)));
    EXPECT_EQ(20000, existing);
    PlatformBoxRecord box;
    Platform_BoxLastRequest(&box);
    EXPECT_EQ(1, box.shown);
    EXPECT_TRUE(log.has("Save space [48k] [19k]\n"));
}

// ---- Stop ----

TEST_F(TorrentSetupTest, AutoDeleteNeedsAFinishedCheck) {
    // DeleteWhenEmpty is on and the file holds 40000 junk bytes of the right size. The same
    // autodelete test line is logged whether or not a check ran. The file is deleted only after
    // Torrent_Check has finished.
    TorrentSpec spec = singleFile(40000);
    options.DeleteWhenEmpty = 1;
    std::string junk(40000, 'j');
    struct Case {
        bool check;
        bool deleted;
    } cases[] = {{false, false}, {true, true}};
    for (const Case& c : cases) {
        writeFile(temp / "film.avi", junk);
        ASSERT_EQ(1, setup(writeTorrent(spec)));
        if (c.check) {
            EXPECT_EQ(1, Torrent_Check(manager, object, &options));
        }
        LogCapture log;
        Torrent_Stop(manager, object, &options);
        object = nullptr;
        EXPECT_TRUE(log.has("Autodelete test (3/0:1)[0 < 0]\n")) << log.all();
        EXPECT_EQ(c.deleted, log.has("Autodelete activated\n"));
        EXPECT_EQ(!c.deleted, fs::exists(temp.path() / "film.avi")) << c.check;
    }
}

// A torrent file in the system's temporary folder counts as fetched and is deleted after a
// successful check and stop. The one in the test's own folder is kept, and so is the downloaded
// file.
TEST_F(TorrentSetupTest, OnlyAFetchedTorrentFileIsDeletedOnSuccess) {
    TorrentSpec spec = singleFile(40000);
    writeFile(temp / "film.avi", content(spec));
    options.DeleteTorrentOnSuccess = 1;
    char tempFolder[320];
    ASSERT_TRUE(System_GetTempFolder(tempFolder, sizeof tempFolder));
    std::string fetched = std::string(tempFolder) + "fetched-by-test.torrent";
    std::string own = writeTorrent(spec);
    writeFile(fetched, fixture::encode(spec));
    for (const std::string& torrent : {own, fetched}) {
        ASSERT_EQ(1, setup(torrent));
        ASSERT_EQ(1, Torrent_Check(manager, object, &options));
        Torrent_Stop(manager, object, &options);
        object = nullptr;
    }
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(fs::exists(fetched));
    EXPECT_TRUE(fs::exists(temp.path() / "film.avi"));
}

} // namespace
