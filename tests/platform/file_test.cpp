/*
 * Tests the platform file layer against the real temporary folder: each test gets a fresh folder
 * with a random name and at most one fixture file handle, and checks results through the platform
 * calls and again through std::filesystem and the readFile and writeFile helpers. Most calls
 * return 1 on success and 0 on failure, and an optional int pointer receives an error code, which
 * the tests mostly check only for being non-zero. TearDown closes the fixture handle before
 * removing the folder, so a test may leave it open. The lock cases reuse the fixture through a
 * parameterised subclass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Names the folder with a random_device number so the fixture folders and the /dev/shm folder of
// separate tests don't meet; create_directories does not fail when the folder already exists, so a
// repeated number would share it.
fs::path freshFolder(const fs::path& parent) {
    std::random_device random;
    fs::path folder = parent / ("tarn-platform-file-" + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

class PlatformFileTest : public testing::Test {
  protected:
    void SetUp() override { folder = freshFolder(fs::temp_directory_path()); }
    void TearDown() override {
        // Runs even when no file was opened; closing before remove_all also releases any lock the
        // handle still holds.
        Platform_FileClose(&file);
        fs::remove_all(folder);
    }
    std::string at(const std::string& name) { return (folder / name).string(); }
    // ASSERT_EQ inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed open.
    void openReadWrite(const std::string& name) {
        int error = 0;
        ASSERT_EQ(Platform_FileOpen(at(name).c_str(),
                                    PLATFORM_OPEN_READ | PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE,
                                    &file, &error),
                  1)
            << error;
    }
    int64_t position() {
        // Starts at -1 so a tell that never writes the value shows as a wrong position rather than
        // a lucky 0.
        int64_t where = -1;
        EXPECT_EQ(Platform_FileTell(file, &where, nullptr), 1);
        return where;
    }

    fs::path folder;
    PlatformFile file = PLATFORM_FILE_NONE;
};

} // namespace

TEST_F(PlatformFileTest, PositionedTransferLeavesThePositionAlone) {
    // The sequential write leaves the position at 6; WriteAt then overwrites bytes 2 and 3, giving
    // abXYef, without moving it.
    openReadWrite("f");
    ASSERT_EQ(Platform_FileWrite(file, "abcdef", 6, nullptr), 1);
    size_t moved = 0;
    EXPECT_EQ(Platform_FileWriteAt(file, 2, "XY", 2, &moved, nullptr), 1);
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(position(), 6);

    // Each read is clipped at the end of the 6-byte file: {4, 10} yields the two bytes ef, and
    // reads at or past the end (6 and 100) succeed with count 0 instead of failing.
    const struct {
        int64_t offset;
        size_t asked;
        std::string got;
    } reads[] = {{1, 4, "bXYe"}, {4, 10, "ef"}, {6, 3, ""}, {100, 3, ""}};
    for (const auto& r : reads) {
        char buffer[16] = {};
        // Starts at 99 so a read that leaves count unset can't pass as an empty read.
        size_t count = 99;
        EXPECT_EQ(Platform_FileReadAt(file, r.offset, buffer, r.asked, &count, nullptr), 1);
        EXPECT_EQ(std::string(buffer, count), r.got) << r.offset;
    }
    EXPECT_EQ(position(), 6);

    // One byte at offset 10 past the 6-byte end makes the file 11 bytes long, and offsets 6 to 9
    // read back as four zero bytes.
    EXPECT_EQ(Platform_FileWriteAt(file, 10, "Z", 1, &moved, nullptr), 1);
    EXPECT_EQ(readFile(folder / "f"), std::string("abXYef\0\0\0\0Z", 11))
        << "a hole reads as zeros";
}

TEST_F(PlatformFileTest, SeekFromEachOrigin) {
    openReadWrite("f");
    Platform_FileWrite(file, "0123456789", 10, nullptr);
    // Each move starts from where the last one left off: start + 3 = 3, current + 4 = 7, end - 2 =
    // 8, and end + 5 = 15, past the 10-byte end, which still succeeds and reports 15.
    const struct {
        int64_t offset;
        PlatformSeekOrigin origin;
        int64_t expected;
    } moves[] = {{3, PLATFORM_SEEK_START, 3},
                 {4, PLATFORM_SEEK_CURRENT, 7},
                 {-2, PLATFORM_SEEK_END, 8},
                 {5, PLATFORM_SEEK_END, 15}};
    for (const auto& m : moves) {
        int64_t reported = -1;
        EXPECT_EQ(Platform_FileSeek(file, m.offset, m.origin, &reported, nullptr), 1);
        EXPECT_EQ(reported, m.expected);
        EXPECT_EQ(position(), m.expected);
    }
    int error = 0;
    // End - 20 is -10, before the start, so this seek fails and sets an error.
    EXPECT_EQ(Platform_FileSeek(file, -20, PLATFORM_SEEK_END, nullptr, &error), 0);
    EXPECT_NE(error, 0);
}

TEST_F(PlatformFileTest, TruncateAllocateAndStatus) {
    openReadWrite("f");
    Platform_FileWrite(file, "0123456789", 10, nullptr);
    PlatformFileInfo info = {};
    // Truncate cuts 10 bytes to 4; Allocate to 1 << 20 grows the size, and a later Allocate of 16
    // succeeds without shrinking, as file_size still shows.
    EXPECT_EQ(Platform_FileTruncate(file, 4, nullptr), 1);
    EXPECT_EQ(Platform_FileStatus(file, &info, nullptr), 1);
    EXPECT_EQ(info.size, 4);
    EXPECT_EQ(Platform_FileAllocate(file, 1 << 20, nullptr), 1);
    EXPECT_EQ(Platform_FileStatus(file, &info, nullptr), 1);
    EXPECT_EQ(info.size, 1 << 20);
    EXPECT_EQ(Platform_FileAllocate(file, 16, nullptr), 1) << "never shrinks";
    EXPECT_EQ(fs::file_size(folder / "f"), 1u << 20);
    // Byte 4 reads zero, so truncate really dropped bytes 4 to 9 and the growth after them came
    // back as zeros.
    EXPECT_EQ(readFile(folder / "f").substr(0, 5), std::string("0123\0", 5));
    EXPECT_EQ(info.isFolder, 0);
}

TEST_F(PlatformFileTest, PathStatusReportsSizeTimeAndKind) {
    using namespace std::chrono;
    writeFile(folder / "f", "12345");
    // The time is set through file_clock::from_sys, so info.modified must equal that same moment
    // counted in seconds since the epoch.
    sys_seconds when = sys_days{year{2010} / 6 / 15} + hours{8};
    fs::last_write_time(folder / "f", file_clock::from_sys(when));
    fs::create_directory(folder / "d");
    PlatformFileInfo info = {};
    ASSERT_EQ(Platform_PathStatus(at("f").c_str(), &info, nullptr), 1);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.modified, when.time_since_epoch().count());
    EXPECT_EQ(info.isFolder, 0);
    EXPECT_EQ(info.isReadOnly, 0);
    // Only the owner's write bit goes, which makes isReadOnly 1; TearDown can still delete the
    // file, since removal needs write on the folder, not the file.
    fs::permissions(folder / "f", fs::perms::owner_read);
    ASSERT_EQ(Platform_PathStatus(at("f").c_str(), &info, nullptr), 1);
    EXPECT_EQ(info.isReadOnly, 1);
    ASSERT_EQ(Platform_PathStatus(at("d").c_str(), &info, nullptr), 1);
    EXPECT_EQ(info.isFolder, 1);
    int error = 0;
    EXPECT_EQ(Platform_PathStatus(at("none").c_str(), &info, &error), 0);
    EXPECT_NE(error, 0);
}

TEST_F(PlatformFileTest, AFolderIsNotOpenedAsAFile) {
    fs::create_directory(folder / "d");
    int error = 0;
    // Opening a folder fails and leaves the handle PLATFORM_FILE_NONE.
    EXPECT_EQ(Platform_FileOpen(at("d").c_str(), PLATFORM_OPEN_READ, &file, &error), 0);
    EXPECT_EQ(file, PLATFORM_FILE_NONE);
    EXPECT_NE(error, 0);
}

// first is taken on the fixture handle and second is tried on a separate read-only handle of the
// same file; secondTakes says whether the two kinds may coexist.
struct LockCase {
    PlatformLockKind first, second;
    bool secondTakes;
};

class PlatformLocks : public PlatformFileTest, public testing::WithParamInterface<LockCase> {};

// A refused lock must fail at once with an error that Platform_ErrorIsLocked recognises; once the
// first handle closes, the same lock on the other handle is granted.
TEST_P(PlatformLocks, ConflictingLocksAreRefusedAtOnce) {
    const LockCase& c = GetParam();
    openReadWrite("locked");
    ASSERT_EQ(Platform_FileLock(file, c.first, nullptr), 1);
    PlatformFile other;
    ASSERT_EQ(Platform_FileOpen(at("locked").c_str(), PLATFORM_OPEN_READ, &other, nullptr), 1);
    int error = 0;
    EXPECT_EQ(Platform_FileLock(other, c.second, &error), c.secondTakes ? 1 : 0);
    if (!c.secondTakes) {
        EXPECT_EQ(Platform_ErrorIsLocked(error), 1);
    }
    // Unlocks whether or not the second lock took, so the retry below starts from no lock on
    // other.
    Platform_FileUnlock(other);
    Platform_FileClose(&file); // closing drops the first lock
    EXPECT_EQ(Platform_FileLock(other, c.second, nullptr), 1);
    Platform_FileClose(&other);
}

// Only shared with shared coexists; every pairing that includes an exclusive lock is refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PlatformLocks,
    testing::Values(LockCase{PLATFORM_LOCK_SHARED, PLATFORM_LOCK_SHARED, true},
                    LockCase{PLATFORM_LOCK_SHARED, PLATFORM_LOCK_EXCLUSIVE, false},
                    LockCase{PLATFORM_LOCK_EXCLUSIVE, PLATFORM_LOCK_SHARED, false},
                    LockCase{PLATFORM_LOCK_EXCLUSIVE, PLATFORM_LOCK_EXCLUSIVE, false}));

// Each refused pair has an existing target, a file or an empty folder, for either kind of source;
// the rename fails with an error and both sides stay as they were, while renames to the unused
// names c and emptyC succeed.
TEST_F(PlatformFileTest, RenameNeverReplaces) {
    writeFile(folder / "a", "a");
    writeFile(folder / "b", "b");
    fs::create_directory(folder / "emptyA");
    fs::create_directory(folder / "emptyB");
    const struct {
        const char *from, *to;
    } refused[] = {{"a", "b"}, {"a", "emptyB"}, {"emptyA", "emptyB"}, {"emptyA", "b"}};
    for (const auto& r : refused) {
        int error = 0;
        EXPECT_EQ(Platform_PathRename(at(r.from).c_str(), at(r.to).c_str(), &error), 0)
            << r.from << " -> " << r.to;
        EXPECT_NE(error, 0);
    }
    EXPECT_EQ(readFile(folder / "a"), "a");
    EXPECT_EQ(readFile(folder / "b"), "b");
    EXPECT_TRUE(fs::is_directory(folder / "emptyA"));
    EXPECT_TRUE(fs::is_directory(folder / "emptyB"));

    EXPECT_EQ(Platform_PathRename(at("a").c_str(), at("c").c_str(), nullptr), 1);
    EXPECT_EQ(Platform_PathRename(at("emptyA").c_str(), at("emptyC").c_str(), nullptr), 1);
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_EQ(readFile(folder / "c"), "a");
    EXPECT_TRUE(fs::is_directory(folder / "emptyC"));
}

// /dev/shm is a file system of its own on most machines: there the move is a
// copy, which must keep the content, the permissions and the time.
TEST_F(PlatformFileTest, MoveToAnotherFileSystemKeepsTheFile) {
    // ASSERT stops the test before anything is made where /dev/shm is missing.
    ASSERT_TRUE(fs::is_directory("/dev/shm"));
    fs::path other = freshFolder("/dev/shm");
    std::string content(200000, 'q');
    writeFile(folder / "big", content);
    // Owner read and write only, and a time five hours back, so a copy that took default
    // permissions or the copy's own time would be caught.
    fs::permissions(folder / "big", fs::perms::owner_read | fs::perms::owner_write);
    auto stamp = fs::last_write_time(folder / "big") - std::chrono::hours(5);
    fs::last_write_time(folder / "big", stamp);
    writeFile(other / "taken", "taken");

    // The move across file systems must refuse an existing target too, leaving both files in
    // place.
    EXPECT_EQ(Platform_PathRename(at("big").c_str(), (other / "taken").c_str(), nullptr), 0);
    EXPECT_EQ(readFile(other / "taken"), "taken");
    EXPECT_TRUE(fs::exists(folder / "big"));

    EXPECT_EQ(Platform_PathRename(at("big").c_str(), (other / "moved").c_str(), nullptr), 1);
    EXPECT_FALSE(fs::exists(folder / "big"));
    EXPECT_EQ(readFile(other / "moved"), content);
    EXPECT_EQ(fs::status(other / "moved").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Times are compared in whole seconds, so a copy that keeps only second precision still
    // passes.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  fs::last_write_time(other / "moved").time_since_epoch()),
              std::chrono::duration_cast<std::chrono::seconds>(stamp.time_since_epoch()));
    // TearDown removes only the fixture folder, so the /dev/shm folder is removed here.
    fs::remove_all(other);
}

TEST_F(PlatformFileTest, FoldersAreMadeWithTheirModeAndRemovedWhenEmpty) {
    writeFile(folder / "file", "x");
    int error = 0;
    // The mode 0700 must arrive exactly as owner_all; a second create reports EXISTED, and a name
    // held by a file or a missing parent gives FAILED.
    EXPECT_EQ(Platform_FolderCreate(at("private").c_str(), 0700, &error), PLATFORM_FOLDER_CREATED);
    EXPECT_EQ(fs::status(folder / "private").permissions(), fs::perms::owner_all);
    EXPECT_EQ(Platform_FolderCreate(at("private").c_str(), 0700, &error), PLATFORM_FOLDER_EXISTED);
    EXPECT_EQ(Platform_FolderCreate(at("file").c_str(), 0700, &error), PLATFORM_FOLDER_FAILED);
    EXPECT_EQ(Platform_FolderCreate(at("no/parent").c_str(), 0700, &error), PLATFORM_FOLDER_FAILED);

    writeFile(folder / "private/x", "x");
    // Removing a folder that still holds x is refused; FileDelete on a name that is already gone
    // returns 0.
    EXPECT_EQ(Platform_FolderRemove(at("private").c_str(), &error), 0);
    EXPECT_EQ(Platform_FileDelete(at("private/x").c_str(), &error), 1);
    EXPECT_EQ(Platform_FolderRemove(at("private").c_str(), &error), 1);
    EXPECT_FALSE(fs::exists(folder / "private"));
    EXPECT_EQ(Platform_FileDelete(at("private/x").c_str(), &error), 0);
}

TEST_F(PlatformFileTest, FreeSpaceOfTheFileSystem) {
    uint64_t available = 0, total = 0;
    ASSERT_EQ(Platform_FreeSpace(folder.c_str(), &available, &total, nullptr), 1);
    EXPECT_GT(total, 0u);
    // available can't exceed total; a missing path fails with an error instead of reporting some
    // other file system.
    EXPECT_LE(available, total);
    int error = 0;
    EXPECT_EQ(Platform_FreeSpace(at("missing").c_str(), &available, &total, &error), 0);
    EXPECT_NE(error, 0);
}
