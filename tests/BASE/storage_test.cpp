/*
 * Tests Storage, which maps logical file paths to files on disk, keeps a bounded number of files
 * open in slots, and reads, writes, sizes and finalises them. Each test gets a fresh storage. The
 * write and read helpers wrap the C calls, and read returns "<failed>" on failure so that a failed
 * read shows up in the comparison. The cases cover partial names and their finalisation,
 * exact-path identity, least-recently-used slot reuse, the slot bound, allocation, read failures,
 * injected write failures, overlong paths and upgrading read access to write access.
 */
#include "BASE/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/crc32.h"
#include "tests/BASE/torrent_fixture.h"

using fixture::TempFolder;

namespace {

class StorageTest : public testing::Test {
  protected:
    void SetUp() override { Storage_Create(&storage); }
    void TearDown() override {
        Storage_Delete(&storage);
        // This clears any tick source a test installed, so a fake clock cannot reach later tests.
        Platform_SetTickSource(nullptr);
    }
    int write(const std::string& path, int64_t offset, const std::string& data) {
        return Storage_Write(storage, path.c_str(), offset, data.data(), (int64_t)data.size());
    }
    std::string read(const std::string& path, int64_t offset, int64_t length) {
        // The buffer is sized to the full request; a successful read fills all of it.
        std::string data((size_t)length, '\0');
        if (!Storage_Read(storage, path.c_str(), offset, data.data(), length)) return "<failed>";
        return data;
    }
    Storage* storage = nullptr;
    TempFolder temp;
};

TEST_F(StorageTest, ExtensionGetsItsDot) {
    char extension[STORAGE_EXTENSION_SIZE];
    // The extension is stored with its leading dot whether or not one is given.
    for (const char* given : {"partial", ".partial"}) {
        ASSERT_EQ(Storage_SetPartialExtension(storage, given), 1);
        Storage_GetPartialExtension(storage, extension, sizeof extension);
        EXPECT_STREQ(extension, ".partial");
    }
}

TEST_F(StorageTest, PartialFilesTakeTheirFinalNameOnFinalise) {
    Storage_SetPartialExtension(storage, "partial");
    const std::string path = temp / "dir/name.bin";
    char disk[STORAGE_PATH_SIZE];
    int partial = 0;
    // Before finalising, the logical path maps to the same path plus ".partial", and partial is
    // set to 1.
    ASSERT_EQ(Storage_MapPath(storage, path.c_str(), disk, sizeof disk, &partial), 1);
    EXPECT_EQ(std::string(disk), path + ".partial");
    EXPECT_EQ(partial, 1);
    ASSERT_EQ(write(path, 0, "hello"), 1);
    EXPECT_EQ(readFile(path + ".partial"), "hello");
    EXPECT_FALSE(fixture::fs::exists(path));
    // Closing with 1 renames the partial file to its final name; mapping then gives the plain path
    // with partial 0.
    ASSERT_EQ(Storage_Close(storage, path.c_str(), 1), 1);
    EXPECT_EQ(readFile(path), "hello");
    EXPECT_FALSE(fixture::fs::exists(path + ".partial"));
    ASSERT_EQ(Storage_MapPath(storage, path.c_str(), disk, sizeof disk, &partial), 1);
    EXPECT_EQ(std::string(disk), path);
    EXPECT_EQ(partial, 0);
}

TEST_F(StorageTest, AFileUnderItsFinalNameIsUsedDirectly) {
    Storage_SetPartialExtension(storage, ".partial");
    const std::string path = temp / "done.bin";
    // This file exists under its final name before any access, so it is opened in place and no
    // partial file is ever made.
    writeFile(path, "abcdef");
    EXPECT_EQ(read(path, 2, 3), "cde");
    ASSERT_EQ(write(path, 0, "X"), 1);
    ASSERT_EQ(Storage_Close(storage, path.c_str(), 1), 1);
    EXPECT_EQ(readFile(path), "Xbcdef");
    EXPECT_FALSE(fixture::fs::exists(path + ".partial"));
}

// Files are told apart by their exact path; the hash is only a shortcut.
TEST_F(StorageTest, NamesThatDifferInCaseOrShareACrcKeepTheirOwnData) {
    // The two names are asserted to share a CRC-32, and "A.txt" and "a.txt" differ only in case,
    // so files matched by hash alone would mix their data.
    uint32_t first = 0, second = 0;
    Crc32_String("plumless", 1, &first);
    Crc32_String("buckeroo", 1, &second);
    ASSERT_EQ(first, second);
    const std::vector<std::string> names = {"A.txt", "a.txt", "plumless", "buckeroo"};
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_EQ(write(temp / names[i], 0, names[i] + "-data"), 1);
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(read(temp / names[i], 0, (int64_t)names[i].size() + 5), names[i] + "-data");
        EXPECT_EQ(readFile(temp / names[i]), names[i] + "-data");
    }
}

// The tick source reads this counter, so each read below gets a distinct, later use time.
static uint64_t fakeNow = 1000;
static uint64_t fakeTicks() {
    return fakeNow;
}

// Eleven files pass through the default slots. Opening f10 takes the slot of f0, which was used
// least recently, so the dump lists f1 to f10 but not f0. The ")" after each path keeps "f1" from
// matching "f10".
TEST_F(StorageTest, TheSlotUsedLeastRecentlyIsReused) {
    Platform_SetTickSource(fakeTicks);
    for (int i = 0; i < 11; i++)
        writeFile(temp / ("f" + std::to_string(i)), "file" + std::to_string(i));
    for (int i = 0; i < 11; i++) {
        fakeNow += 10;
        const std::string expected = "file" + std::to_string(i);
        EXPECT_EQ(read(temp / ("f" + std::to_string(i)), 0, (int64_t)expected.size()), expected);
    }
    int open = 0;
    Storage_GetOpenCount(storage, &open);
    EXPECT_EQ(open, STORAGE_DEFAULT_SLOTS);
    LogCapture capture(LogCapture::KeepOutputs);
    Storage_Dump(storage);
    EXPECT_EQ(capture.printsWith("Storage active (10/10)"), 1);
    EXPECT_EQ(capture.printsWith((temp / "f0") + ")"), 0);
    EXPECT_EQ(capture.printsWith((temp / "f1") + ")"), 1);
    EXPECT_EQ(capture.printsWith((temp / "f10") + ")"), 1);
}

TEST_F(StorageTest, SlotCountIsBounded) {
    // A slot count of 0 still leaves one file open, and writes to three files succeed in turn.
    Storage_SetSlots(storage, 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write(temp / ("g" + std::to_string(i)), 0, "x"), 1);
    int open = 0;
    Storage_GetOpenCount(storage, &open);
    EXPECT_EQ(open, 1);
}

TEST_F(StorageTest, AllocationReadsAsZerosAndNeverShortensAFile) {
    const std::string path = temp / "alloc.bin";
    // The tail of the allocated size reads as zeros. A later, smaller Allocate leaves the size at
    // 100000; only Truncate shrinks the file.
    ASSERT_EQ(Storage_Allocate(storage, path.c_str(), 100000), 1);
    int64_t size = 0;
    ASSERT_EQ(Storage_GetSize(storage, path.c_str(), &size), 1);
    EXPECT_EQ(size, 100000);
    EXPECT_EQ(read(path, 99990, 10), std::string(10, '\0'));
    ASSERT_EQ(Storage_Allocate(storage, path.c_str(), 10), 1);
    Storage_GetSize(storage, path.c_str(), &size);
    EXPECT_EQ(size, 100000);
    ASSERT_EQ(Storage_Truncate(storage, path.c_str(), 10), 1);
    Storage_GetSize(storage, path.c_str(), &size);
    EXPECT_EQ(size, 10);
}

TEST_F(StorageTest, ReadingPastTheEndFails) {
    LogCapture capture(LogCapture::KeepOutputs);
    const std::string path = temp / "short.bin";
    writeFile(path, "12345");
    // The file has 5 bytes, so bytes 3 to 8 run past the end: the read fails and logs, as does a
    // read of a missing file.
    EXPECT_EQ(read(path, 3, 5), "<failed>");
    EXPECT_EQ(capture.printsWith("Read failed"), 1);
    EXPECT_EQ(read(temp / "missing.bin", 0, 1), "<failed>");
}

TEST_F(StorageTest, InjectedWriteFailuresFailThatManyWrites) {
    const std::string path = temp / "w.bin";
    Storage_InjectWriteFailures(storage, 2);
    EXPECT_EQ(write(path, 0, "a"), 0);
    EXPECT_EQ(write(path, 0, "b"), 0);
    EXPECT_EQ(write(path, 0, "c"), 1);
    EXPECT_EQ(readFile(path), "c");
}

TEST_F(StorageTest, OverlongPathsAreRefusedNotCut) {
    LogCapture capture(LogCapture::KeepOutputs);
    const std::string path = temp / std::string(STORAGE_PATH_SIZE, 'x');
    EXPECT_EQ(write(path, 0, "x"), 0);
    Storage_SetPartialExtension(storage, "partial");
    std::string nearly = temp.folder();
    // nearly is STORAGE_PATH_SIZE - 3 characters long, and adding ".partial" makes it five over
    // the buffer, so mapping must refuse the path rather than cut it. The empty tree shows nothing
    // was created.
    nearly += std::string((size_t)(STORAGE_PATH_SIZE - 3 - (int)nearly.size()), 'y');
    char disk[STORAGE_PATH_SIZE];
    EXPECT_EQ(Storage_MapPath(storage, nearly.c_str(), disk, sizeof disk, nullptr), 0);
    EXPECT_EQ(capture.printsWith("Storage path too long"), 1);
    EXPECT_TRUE(fixture::tree(temp.path()).empty());
}

TEST_F(StorageTest, ReadAccessIsUpgradedForWriting) {
    const std::string path = temp / "rw.bin";
    writeFile(path, "abc");
    // The first read opens the file for reading only; the write that follows must upgrade that
    // same slot, and the dump shows it once as "[O:W]".
    EXPECT_EQ(read(path, 0, 3), "abc");
    ASSERT_EQ(write(path, 3, "def"), 1);
    EXPECT_EQ(read(path, 0, 6), "abcdef");
    LogCapture capture(LogCapture::KeepOutputs);
    Storage_Dump(storage);
    EXPECT_EQ(capture.printsWith("[O:W]"), 1);
}

} // namespace
