/*
 * Drives the File record API against real files in a fresh temporary folder per test. FileTest
 * creates one File record in SetUp; tests open it by path and mode, read, write, seek and close
 * it, then compare the disk through std::filesystem. Calls report success as 1 and failure or end
 * of file as 0, and most failures log a message that LogCapture collects for exact or prefix
 * comparison. Parameterised suites cover each open mode and pairs of modes held by two records at
 * once, and death tests cover null handles, foreign records and negative counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/file.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // A random suffix keeps each test's folder apart from folders left by other runs.
        folder = fs::temp_directory_path() / ("tarn-file-" + std::to_string(random()));
        fs::create_directories(folder);
        File_Create(&file);
    }
    void TearDown() override {
        // Some tests delete the record themselves, leaving the pointer null, so it is only deleted
        // when still present.
        if (file) File_Delete(&file);
        fs::remove_all(folder);
    }
    std::string at(const std::string& name) { return (folder / name).string(); }
    int open(const std::string& name, int mode) { return File_Open(file, at(name).c_str(), mode); }
    // Returns -1 when File_Tell fails, after the EXPECT has recorded the failure.
    int64_t tell() {
        int64_t position = -1;
        EXPECT_EQ(File_Tell(file, &position), 1);
        return position;
    }
    std::string readRest() {
        std::string text;
        // A 7-byte block forces several reads and a partial last one; the loop ends when File_Read
        // returns 0 at end of file.
        char block[7];
        int done = 0;
        while (File_Read(file, block, sizeof block, &done))
            text.append(block, done);
        return text;
    }

    fs::path folder;
    File* file = nullptr;
};

} // namespace

// ---- Open modes ---------------------------------------------------------------

struct ModeCase {
    int mode;
    bool existing;       // "hello" is there before the open
    int64_t position;    // where the open leaves the position
    std::string visible; // what reading from there gives (read modes)
    std::string after;   // the file after writing "XY" (write modes)
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c) {
    return out << "mode " << c.mode << (c.existing ? " on an existing file" : " on a new file");
}

class FileModes : public FileTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(FileModes, PlaceThePositionAndKeepOrEmptyTheFile) {
    const ModeCase& c = GetParam();
    if (c.existing) writeFile(folder / "f.txt", "hello");
    ASSERT_EQ(open("f.txt", c.mode), 1);
    EXPECT_EQ(tell(), c.position);
    if (c.mode & FILE_MODE_READ) {
        EXPECT_EQ(readRest(), c.visible);
    }
    if (c.mode & FILE_MODE_WRITE) {
        // Reading moved the position, so write modes seek back to where the open left it. Mode 3
        // on "hello" writes XY over the first two bytes, giving "XYllo", while mode 50 writes
        // after the 5 kept bytes.
        ASSERT_EQ(File_SeekStart(file, c.position), 1);
        int done = 0;
        EXPECT_EQ(File_Write(file, "XY", 2, &done), 1);
        EXPECT_EQ(done, 2);
    }
    EXPECT_EQ(File_Close(file), 1);
    // Read-only modes must leave the file as it was, so their after value is the original "hello".
    EXPECT_EQ(readFile(folder / "f.txt"), c.after);
}

INSTANTIATE_TEST_SUITE_P(AllModes, FileModes,
                         testing::Values(
                             // read, text: XML documents
                             ModeCase{17, true, 0, "hello", "hello"},
                             // write, text: emptied, as when saving XML
                             ModeCase{18, true, 0, "", "XY"}, ModeCase{18, false, 0, "", "XY"},
                             // write, text, at the end: logs
                             ModeCase{50, true, 5, "", "helloXY"}, ModeCase{50, false, 0, "", "XY"},
                             // read, others may read: the resource container
                             ModeCase{65, true, 0, "hello", "hello"},
                             // read, others may read and write: metainfo files
                             ModeCase{193, true, 0, "hello", "hello"},
                             // write only, untranslated: emptied like 18
                             ModeCase{2, true, 0, "", "XY"},
                             // read and write: kept and overwritten in place, created when missing
                             ModeCase{3, true, 0, "hello", "XYllo"},
                             ModeCase{3, false, 0, "", "XY"},
                             // write only at the end: kept
                             ModeCase{34, true, 5, "", "helloXY"},
                             // read and write at the end
                             ModeCase{35, true, 5, "", "helloXY"}));

TEST_F(FileTest, ModesWithNeitherReadNorWriteAreRefused) {
    for (int mode : {0, 0x10, 0x20, 0x40, 0x80, 0xF0}) {
        // A fresh capture per mode makes each message compare exactly, and no file may appear.
        LogCapture log;
        EXPECT_EQ(open("f.txt", mode), 0) << mode;
        EXPECT_EQ(log.all(), "Unknown mode [" + std::to_string(mode) + "]\n");
        EXPECT_FALSE(fs::exists(folder / "f.txt"));
    }
}

TEST_F(FileTest, MissingFileForReadingFailsAfterItsAttempts) {
    LogCapture log;
    EXPECT_EQ(open("absent.xml", 17), 0);
    EXPECT_EQ(File_IsOpen(file), 0);
    // rfind(..., 0) == 0 is a starts-with test.
    EXPECT_EQ(log.all().rfind("Unable to open file [" + at("absent.xml") + "][", 0), 0u)
        << log.all();
    EXPECT_FALSE(fs::exists(folder / "absent.xml"));
}

TEST_F(FileTest, WritingCreatesTheMissingFoldersUnlessSwitchedOff) {
    ASSERT_EQ(open("a/b/c/new.xml", 18), 1);
    // The record is closed before its next open, since an open record refuses a second open.
    File_Close(file);
    EXPECT_TRUE(fs::is_regular_file(folder / "a/b/c/new.xml"));

    // With folder creation off, the same kind of open fails and no folder appears.
    File_SetCreateFolders(file, 0);
    LogCapture log;
    EXPECT_EQ(open("d/e/new.xml", 18), 0);
    EXPECT_FALSE(fs::exists(folder / "d"));
    EXPECT_NE(log.all().find("Unable to open file"), std::string::npos);
}

TEST_F(FileTest, ASecondOpenOnAnOpenRecordIsRefused) {
    ASSERT_EQ(open("one", 18), 1);
    LogCapture log;
    EXPECT_EQ(open("two", 18), 0);
    EXPECT_EQ(log.all(), "Previous file [" + at("one") + "] must be closed before opening [" +
                             at("two") + "]\n");
    EXPECT_FALSE(fs::exists(folder / "two"));
    EXPECT_EQ(File_SetPath(file, at("two").c_str()), 0);
}

TEST_F(FileTest, APathLongerThanTheRecordHoldsIsRefusedNotCut) {
    fs::create_directory(folder / std::string(150, 'd'));
    std::string path = (folder / std::string(150, 'd') / std::string(200, 'n')).string();
    std::string cut = path.substr(0, FILE_PATH_SIZE - 1);
    LogCapture log;
    // The path runs past 350 characters. The open must fail whole rather than create a file at a
    // cut prefix, and nothing may appear in the long folder.
    EXPECT_EQ(File_Open(file, path.c_str(), 18), 0);
    EXPECT_EQ(File_SetPath(file, path.c_str()), 0);
    EXPECT_NE(log.all().find("Path is longer than 319 characters"), std::string::npos);
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_TRUE(fs::is_empty(folder / std::string(150, 'd')));
}

TEST_F(FileTest, AFolderDoesNotOpenAsAFile) {
    fs::create_directory(folder / "sub");
    // One attempt makes each expected failure return at once instead of retrying.
    File_SetAttempts(file, 1);
    for (int mode : {17, 18, 3}) {
        LogCapture log;
        EXPECT_EQ(open("sub", mode), 0) << mode;
        // A write-mode open must not empty or replace the folder either.
        EXPECT_TRUE(fs::is_directory(folder / "sub"));
    }
}

// ---- Sharing ------------------------------------------------------------------

struct SharingCase {
    int first, second;
    bool secondOpens;
};

std::ostream& operator<<(std::ostream& out, const SharingCase& c) {
    return out << "mode " << c.first << " then " << c.second;
}

class FileSharing : public FileTest, public testing::WithParamInterface<SharingCase> {};

TEST_P(FileSharing, SecondOpenerGetsInOnlyWhenBothShare) {
    const SharingCase& c = GetParam();
    writeFile(folder / "shared", "data");
    ASSERT_EQ(open("shared", c.first), 1);
    File* second;
    File_Create(&second);
    // One attempt makes a denied open fail at once; the log capture swallows its message.
    File_SetAttempts(second, 1);
    {
        LogCapture log;
        EXPECT_EQ(File_Open(second, at("shared").c_str(), c.second), c.secondOpens ? 1 : 0);
    }
    // The second record is closed whether or not its open worked. Reopening it once both are
    // closed shows the refusal came from the first holder, not from the mode itself.
    File_Close(second);
    File_Close(file);
    EXPECT_EQ(File_Open(second, at("shared").c_str(), c.second), 1) << "free once the first closed";
    File_Delete(&second);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileSharing,
                         testing::Values(SharingCase{65, 65, true}, SharingCase{65, 193, true},
                                         SharingCase{193, 65, true}, SharingCase{193, 3, false},
                                         SharingCase{3, 65, false}, SharingCase{65, 17, false},
                                         SharingCase{17, 17, false}, SharingCase{50, 50, false},
                                         SharingCase{18, 65, false}));

TEST_F(FileTest, AnOpenWaitsForAnExclusiveHolderToClose) {
    writeFile(folder / "busy", "data");
    ASSERT_EQ(open("busy", 3), 1);
    // The holder thread closes the first record after 300 ms, while File_Open on the second record
    // keeps retrying until it gets in.
    std::thread holder([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        File_Close(file);
    });
    File* second;
    File_Create(&second);
    int opened = File_Open(second, at("busy").c_str(), 3); // 20 attempts, 100 ms apart
    // Joined before checking, so the close has finished and TearDown sees a closed record.
    holder.join();
    EXPECT_EQ(opened, 1);
    File_Delete(&second);
}

// ---- Reading and writing --------------------------------------------------------

TEST_F(FileTest, ReadAtTheEndGivesZeroWithoutAMessage) {
    writeFile(folder / "short", "ab");
    ASSERT_EQ(open("short", 17), 1);
    char buffer[8];
    int done = -1;
    // A short read succeeds with the bytes it got: 2 of 8.
    EXPECT_EQ(File_Read(file, buffer, sizeof buffer, &done), 1);
    EXPECT_EQ(done, 2);
    LogCapture log;
    // At end of file Read returns 0 and logs nothing, which lets readRest use the return value as
    // its loop test.
    EXPECT_EQ(File_Read(file, buffer, sizeof buffer, &done), 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(log.all(), "");
}

TEST_F(FileTest, SeekTellAndTruncate) {
    ASSERT_EQ(open("digits", 3), 1);
    // A null done pointer is accepted.
    ASSERT_EQ(File_Write(file, "0123456789", 10, nullptr), 1);
    const struct {
        FileOrigin origin;
        int64_t offset, position;
        char next;
    } moves[] = {{FILE_ORIGIN_START, 3, 3, '3'},
                 {FILE_ORIGIN_CURRENT, 2, 6, '6'},
                 {FILE_ORIGIN_END, -4, 6, '6'},
                 {FILE_ORIGIN_CURRENT, -7, 0, '0'},
                 {FILE_ORIGIN_END, 0, 10, 0}};
    // Each read moves one byte on. Start 3 gives 3 and the read leaves 4; current +2 reaches 6;
    // end -4 is 6 again and the read leaves 7; current -7 returns to 0; end 0 is 10, where the
    // read gets nothing and next stays 0.
    for (const auto& m : moves) {
        ASSERT_EQ(File_Seek(file, m.offset, m.origin), 1);
        EXPECT_EQ(tell(), m.position);
        char next = 0;
        int done = 0;
        File_Read(file, &next, 1, &done);
        EXPECT_EQ(next, m.next) << m.position;
    }
    LogCapture log;
    // A negative absolute position fails with a log message.
    EXPECT_EQ(File_SeekStart(file, -1), 0);
    EXPECT_EQ(log.all().rfind("Failed to seek [" + at("digits") + "] (0:-1) (", 0), 0u)
        << log.all();

    ASSERT_EQ(File_SeekStart(file, 4), 1);
    // Truncate cuts the file at the current position, 4, leaving "0123".
    EXPECT_EQ(File_Truncate(file), 1);
    EXPECT_EQ(File_Flush(file), 1);
    File_Close(file);
    EXPECT_EQ(readFile(folder / "digits"), "0123");
}

TEST_F(FileTest, SizeIsWhatTheLastOpenOrStatusSaw) {
    writeFile(folder / "grow", "12345");
    ASSERT_EQ(open("grow", 35), 1);
    int64_t size = -1;
    File_GetSize(file, &size);
    EXPECT_EQ(size, 5);
    // GetSize keeps the value read at open; only File_Exists after the close refreshes it, to 5 +
    // 3 = 8.
    File_Write(file, "678", 3, nullptr);
    File_GetSize(file, &size);
    EXPECT_EQ(size, 5) << "not a live value";
    File_Close(file);
    EXPECT_EQ(File_Exists(file, at("grow").c_str()), 1);
    File_GetSize(file, &size);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(File_Exists(file, at("none").c_str()), 0);
    EXPECT_EQ(File_SetPath(file, at("grow").c_str()), 1);
    // SetPath on an existing file returns 1 and stores the full path in the record.
    EXPECT_STREQ(file->path, at("grow").c_str());
}

TEST_F(FileTest, TimeIsTheModificationTimeReadAsUtc) {
    using namespace std::chrono;
    const struct {
        int year, month, day, hour, minute, second;
    } dates[] = {{2008, 3, 1, 0, 0, 0}, {2024, 2, 29, 23, 59, 59}, {1999, 12, 31, 12, 34, 56}};
    writeFile(folder / "dated", "x");
    for (const auto& d : dates) {
        sys_seconds when = sys_days{year{d.year} / d.month / d.day} + hours{d.hour} +
                           minutes{d.minute} + seconds{d.second};
        // from_sys reads the date as UTC, so the stamp must match with no time-zone shift.
        fs::last_write_time(folder / "dated", file_clock::from_sys(when));
        ASSERT_EQ(File_Exists(file, at("dated").c_str()), 1);
        int stamp = 0;
        File_GetTime(file, &stamp);
        // The month is passed zero-based and the year as an offset from 1900.
        EXPECT_EQ(stamp, Time_ToMinutes(d.hour, d.minute, d.month - 1, d.day, d.year - 1900))
            << d.year << "-" << d.month << "-" << d.day;
    }
}

TEST_F(FileTest, PrintFormatsIntoTheFile) {
    ASSERT_EQ(open("log.txt", 50), 1);
    // 2748 is 0xABC, so %.8X pads it to 00000ABC.
    EXPECT_EQ(File_Print(file, "%s=%d [%.8X]\n", "count", 42, 2748u), 1);
    EXPECT_EQ(File_Print(file, "no values\n"), 1);
    File_Close(file);
    EXPECT_EQ(readFile(folder / "log.txt"), "count=42 [00000ABC]\nno values\n");

    LogCapture log;
    // After the close, Print fails and logs the unexpanded format with its arguments left out.
    EXPECT_EQ(File_Print(file, "late %d\n", 1), 0);
    EXPECT_EQ(log.all(), "File not opened for print [" + at("log.txt") + "](late %d\n)\n");
}

TEST_F(FileTest, OperationsOnAClosedFileSayWhy) {
    // The path does not exist, so SetPath returns 0 and the record stays unopened.
    ASSERT_EQ(File_SetPath(file, at("closed").c_str()), 0);
    char buffer[4];
    int64_t position = 7;
    const struct {
        std::function<int()> call;
        std::string message;
    } cases[] = {
        {[&] { return File_Seek(file, 0, FILE_ORIGIN_START); },
         "No file handle is open - cannot seek\n"},
        {[&] { return File_Tell(file, &position); }, "No file handle is open - cannot tell\n"},
        {[&] { return File_Flush(file); }, "No file handle is open - cannot flush\n"},
        {[&] { return File_Read(file, buffer, 4, nullptr); },
         "File not opened for read [" + at("closed") + "](4)\n"},
        {[&] { return File_Write(file, "abc", 3, nullptr); },
         "File not opened for write [" + at("closed") + "](3)\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(log.all(), c.message);
    }
    // The failed Tell still wrote 0 over the 7 the position started with.
    EXPECT_EQ(position, 0);
    // Closing a record that was never opened succeeds.
    EXPECT_EQ(File_Close(file), 1);
}

TEST_F(FileTest, DeletingAnOpenFileClosesIt) {
    ASSERT_EQ(open("left", 18), 1);
    LogCapture log;
    // Delete closes the open file, logs that it was not closed, and nulls the pointer so that
    // TearDown skips it.
    File_Delete(&file);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(log.all(), "File not properly closed on delete [" + at("left") + "]\n");
    File* other;
    File_Create(&other);
    File_SetAttempts(other, 1);
    EXPECT_EQ(File_Open(other, at("left").c_str(), 18), 1) << "the lock went with the close";
    File_Delete(&other);
}

// ---- Erase and rename -----------------------------------------------------------

TEST_F(FileTest, EraseDeletesFilesAndEmptyFolders) {
    writeFile(folder / "file", "x");
    fs::create_directory(folder / "empty");
    fs::create_directories(folder / "full/inside");
    const struct {
        std::string name;
        int result;
        std::string message; // the start of it
    } cases[] = {
        {"file", 1, ""},
        {"empty", 1, ""},
        {"full", 0, "Unable to erase directory [" + at("full") + "] ["},
        {"missing", 0, "Unable to get info to erase [" + at("missing") + "]\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Files and empty folders are erased with result 1 and no log. A folder with contents
        // stays, and a missing path fails with its own message.
        EXPECT_EQ(File_Erase(file, at(c.name).c_str()), c.result) << c.name;
        // Only the start of the log must match, so an empty expected start accepts any log.
        EXPECT_EQ(log.all().substr(0, c.message.size()), c.message);
        EXPECT_EQ(fs::exists(folder / c.name), c.name == "full");
    }
}

TEST_F(FileTest, RenameNeverReplacesAnExistingFile) {
    writeFile(folder / "old", "old");
    writeFile(folder / "taken", "taken");
    fs::create_directory(folder / "emptyFolder");
    for (const char* target : {"taken", "emptyFolder"}) {
        LogCapture log;
        // Both an existing file and an existing empty folder as the target make the rename fail,
        // and neither the target nor the source changes.
        EXPECT_EQ(File_Rename(file, at("old").c_str(), at(target).c_str()), 0) << target;
        EXPECT_EQ(log.all().rfind(
                      "Unable to rename file [" + at("old") + "] to [" + at(target) + "] [", 0),
                  0u)
            << log.all();
    }
    EXPECT_EQ(readFile(folder / "old"), "old");
    EXPECT_EQ(readFile(folder / "taken"), "taken");
    EXPECT_TRUE(fs::is_directory(folder / "emptyFolder"));

    EXPECT_EQ(File_Rename(file, at("old").c_str(), at("new").c_str()), 1);
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_EQ(readFile(folder / "new"), "old");
}

// ---- Programming errors -----------------------------------------------------------

TEST(FileDeath, BadHandlesAndCountsAreFatal) {
    File* none = nullptr;
    // A null record is fatal, and a zeroed File fails the class check.
    EXPECT_EXIT(File_Open(none, "x", 17), testing::ExitedWithCode(1), "Pointer is NULL");
    File notAFile = {};
    EXPECT_EXIT(File_Close(&notAFile), testing::ExitedWithCode(1), "Class mismatch");
    File* file;
    File_Create(&file);
    char buffer[4];
    // A negative count is fatal rather than a failed read.
    EXPECT_EXIT(File_Read(file, buffer, -1, nullptr), testing::ExitedWithCode(1),
                "Negative read count");
    File_Delete(&file);
}
