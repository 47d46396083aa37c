/*
 * Tests the file list that maps a torrent's continuous byte range onto files under a save folder:
 * building it from encoded meta info, piece ranges, reads and writes split at file boundaries,
 * allocation, partial names, refusal of symbolic links, the stop event, erasing and pad files. The
 * fixture wires one list to the engine's storage and cache and keeps one MetaFile for every build.
 * Each test calls build first, then usually FileList_SetFolder, then open, and only after that
 * reads or writes.
 */
#include "BASE/filelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/BASE/torrent_fixture.h"

using namespace fixture;

namespace {

class FileListTest : public testing::Test {
  protected:
    void SetUp() override {
        FileList_Create(&list);
        FileList_SetStorage(list, engine.storage, engine.cache);
        MetaFile_Create(&doc);
    }
    void TearDown() override {
        MetaFile_Delete(&doc);
        FileList_Delete(&list);
    }
    // Resets the list before each build so one test can build twice, as the erase test does; a
    // buffer that fails to parse returns 0 without calling FileList_Build.
    int build(const TorrentSpec& spec) {
        const std::string torrent = encode(spec);
        FileList_Reset(list);
        FileList_SetPieceLength(list, (int)spec.pieceLength);
        if (!MetaFile_LoadBuffer(doc, torrent.data(), (int64_t)torrent.size())) return 0;
        return FileList_Build(list, doc);
    }
    // Walks the list from the first member until FileList_GetNext yields null; the tests rely on
    // the order matching the spec's files, so m[1] is the second file.
    std::vector<FileMember*> members() {
        std::vector<FileMember*> found;
        FileMember* m = nullptr;
        for (FileList_GetFirst(list, &m); m; FileList_GetNext(list, m, &m))
            found.push_back(m);
        return found;
    }
    // FileList_Open reports a progress value and a count of files it found already in place; only
    // the count is handed back, and only when the caller asks.
    int open(int* existing = nullptr) {
        int progress = 0, count = 0;
        int result = FileList_Open(list, &progress, &count);
        if (existing) *existing = count;
        return result;
    }
    TempFolder temp;
    Engine engine;
    FileList* list = nullptr;
    MetaFile* doc = nullptr;
};

// 100 + 200 bytes at a piece length of 128 make three pieces: first covers bytes 0-99 in piece 0,
// and second covers bytes 100-299 across pieces 0 to 2.
TorrentSpec twoFiles() {
    TorrentSpec spec;
    spec.name = "pair";
    spec.pieceLength = 128;
    spec.files = {{{"first"}, 100}, {{"second"}, 200}};
    return spec;
}

TEST_F(FileListTest, MembersKnowTheirOffsetsAndPieces) {
    ASSERT_EQ(build(twoFiles()), 1);
    std::vector<FileMember*> m = members();
    ASSERT_EQ(m.size(), 2u);
    int64_t offset = -1;
    int first = -1, last = -1;
    FileList_GetOffset(list, m[1], &offset);
    EXPECT_EQ(offset, 100);
    FileList_GetPieceRange(list, m[0], &first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    FileList_GetPieceRange(list, m[1], &first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 2);
    char folder[FILELIST_PATH_SIZE];
    FileList_GetFolder(list, folder, sizeof folder);
    EXPECT_STREQ(folder, "pair/");
    FileMember* found = nullptr;
    // Piece 1 (bytes 128-255) lies wholly inside second, while piece 3 starts past the 300-byte
    // total, so no member is found.
    ASSERT_EQ(FileList_FindByPiece(list, 1, &found), 1);
    EXPECT_EQ(found, m[1]);
    EXPECT_EQ(FileList_FindByPiece(list, 3, &found), 0);
}

// A 50-byte write at offset 80 covers bytes 80-129: the last 20 land at the end of first and 30 at
// the start of second, with everything unwritten reading as zeros.
TEST_F(FileListTest, AWriteAcrossTwoFilesSplitsAtTheirBoundary) {
    ASSERT_EQ(build(twoFiles()), 1);
    FileList_SetFolder(list, temp.folder().c_str());
    ASSERT_EQ(open(), 1);
    const std::string data(50, 'w');
    ASSERT_EQ(FileList_Write(list, data.data(), 80, 50), 1);
    FileList_CloseAll(list);
    EXPECT_EQ(readFile(temp / "first"), std::string(80, '\0') + std::string(20, 'w'));
    EXPECT_EQ(readFile(temp / "second"), std::string(30, 'w') + std::string(170, '\0'));
    LogCapture capture(LogCapture::KeepOutputs);
    // 251 + 50 = 301 runs past the 300-byte total and is refused with one log line; a negative
    // offset is refused too, while a zero-length write exactly at the end succeeds.
    EXPECT_EQ(FileList_Write(list, data.data(), 251, 50), 0);
    EXPECT_EQ(capture.printsWith("Location exceeds total size (301 > 300)"), 1);
    EXPECT_EQ(FileList_Read(list, (void*)data.data(), -1, 2), 0);
    EXPECT_EQ(FileList_Write(list, data.data(), 300, 0), 1);
}

// Total 32 bytes at piece length 16 make pieces 0 and 1; a zero-length file sitting on a piece
// boundary (z0 at 0, z2 at 32) gets an empty range with last one below first, while z1 at offset
// 20 gets the piece it falls inside.
TEST_F(FileListTest, ZeroLengthFilesHaveEmptyOrSinglePieceRanges) {
    TorrentSpec spec;
    spec.name = "zeros";
    spec.pieceLength = 16;
    spec.files = {{{"z0"}, 0}, {{"a"}, 20}, {{"z1"}, 0}, {{"b"}, 12}, {{"z2"}, 0}};
    ASSERT_EQ(build(spec), 1);
    std::vector<FileMember*> m = members();
    const int expected[5][2] = {{0, -1}, {0, 1}, {1, 1}, {1, 1}, {2, 1}};
    for (int i = 0; i < 5; i++) {
        int first = 0, last = 0;
        FileList_GetPieceRange(list, m[(size_t)i], &first, &last);
        EXPECT_EQ(first, expected[i][0]) << i;
        EXPECT_EQ(last, expected[i][1]) << i;
    }
    FileList_SetFolder(list, temp.folder().c_str());
    ASSERT_EQ(open(), 1);
    // Zero-length members are still created on disk, and the 32-byte read and write below pass
    // over them without failing.
    for (const char* name : {"z0", "z1", "z2"}) {
        EXPECT_TRUE(fs::exists(temp / name)) << name;
        EXPECT_EQ(fs::file_size(temp / name), 0u);
    }
    std::string data(32, 'd');
    ASSERT_EQ(FileList_Write(list, data.data(), 0, 32), 1);
    ASSERT_EQ(FileList_Read(list, data.data(), 0, 32), 1);
}

// first already has its 100 bytes and is neither rewritten nor counted wrongly; second is 250
// bytes against its member's 200, so the existing count covers only first.
TEST_F(FileListTest, ExistingFilesOfTheRightLengthAreNotTouched) {
    ASSERT_EQ(build(twoFiles()), 1);
    FileList_SetFolder(list, temp.folder().c_str());
    writeFile(temp / "first", std::string(100, 'k'));
    writeFile(temp / "second", std::string(250, 'l'));
    const auto stamp = fs::last_write_time(temp / "first");
    int existing = 0;
    ASSERT_EQ(open(&existing), 1);
    EXPECT_EQ(existing, 1);
    EXPECT_EQ(readFile(temp / "first"), std::string(100, 'k'));
    EXPECT_EQ(fs::last_write_time(temp / "first"), stamp);
    // A longer file is cut to its member's length; its data stays.
    EXPECT_EQ(readFile(temp / "second"), std::string(200, 'l'));
}

// With a partial extension set, missing files are allocated zero-filled under that name, and a
// member is renamed to its final name only once every piece it spans is complete.
TEST_F(FileListTest, MissingFilesAreAllocatedUnderTheirPartialNames) {
    Storage_SetPartialExtension(engine.storage, "partial");
    ASSERT_EQ(build(twoFiles()), 1);
    FileList_SetFolder(list, temp.folder().c_str());
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(readFile(temp / "first.partial"), std::string(100, '\0'));
    EXPECT_EQ(readFile(temp / "second.partial"), std::string(200, '\0'));
    BitField* have = nullptr;
    BitField_Create(&have);
    BitField_SetSize(have, 3);
    BitField_Set(have, 0);
    // Piece 0 alone completes first (bytes 0-99), but second spans pieces 0 to 2, so it keeps its
    // partial name until all three are set.
    FileList_MarkCompleted(list, have, 1, 0);
    EXPECT_TRUE(fs::exists(temp / "first"));
    EXPECT_TRUE(fs::exists(temp / "second.partial"));
    BitField_SetAll(have);
    FileList_MarkCompleted(list, have, 0, 0);
    EXPECT_TRUE(fs::exists(temp / "second"));
    int completed = 0;
    FileList_GetCompleted(list, members()[1], &completed);
    EXPECT_EQ(completed, 1);
    BitField_Delete(&have);
}

// A link placed in the save folder (as a folder, as the file or as its
// partial name) is refused, and nothing is written where it leads.
TEST_F(FileListTest, LinksInsideTheSaveFolderAreRefused) {
    // The link stands in turn for the folder holding second, for the file first, and for first's
    // partial name; each case rebuilds save and outside from scratch.
    const struct {
        const char* link;
        const char* target;
    } cases[] = {
        {"sub", "outside"}, {"first", "outside/victim"}, {"first.partial", "outside/victim"}};
    Storage_SetPartialExtension(engine.storage, "partial");
    TorrentSpec spec = twoFiles();
    spec.files[1].path = {"sub", "second"};
    ASSERT_EQ(build(spec), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(temp / "save");
        fs::remove_all(temp / "outside");
        writeFile(temp / "outside/victim", std::string(50, 'v'));
        fs::create_directories(temp / "save");
        const std::string link = temp / (std::string("save/") + c.link);
        fs::create_symlink(temp / c.target, link);
        FileList_SetFolder(list, (temp / "save/").c_str());
        LogCapture capture(LogCapture::KeepOutputs);
        EXPECT_EQ(open(), 0);
        EXPECT_EQ(capture.printsWith("Symbolic link in the save folder refused [" + link + "]"), 1)
            << capture.all();
        EXPECT_EQ(tree(temp / "outside"), std::vector<std::string>{"victim"});
        EXPECT_EQ(readFile(temp / "outside/victim"), std::string(50, 'v'));
    }
}

// With the stop event already set, open must give up before creating anything, so the temporary
// folder stays empty.
TEST_F(FileListTest, OpenStopsWhenTheStopEventIsSet) {
    ASSERT_EQ(build(twoFiles()), 1);
    FileList_SetFolder(list, temp.folder().c_str());
    FileList_SetStopEvent(list, engine.stop);
    Event_Set(engine.stop, 1);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(capture.printsWith("FileList creation aborted"), 1);
    EXPECT_TRUE(tree(temp.path()).empty());
}

// With no folder set, files go under the torrent's name relative to the working folder, so the
// test moves into the temporary folder and restores the old one at the end.
TEST_F(FileListTest, EraseRemovesItsFilesAndFoldersOnly) {
    TorrentSpec spec;
    spec.name = "own";
    spec.files = {{{"top"}, 10}, {{"d1", "d2", "deep"}, 10}, {{"d1", "x"}, 10}};
    ASSERT_EQ(build(spec), 1);
    // The torrent's own folder, relative to the working folder.
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    ASSERT_EQ(open(), 1);
    writeFile(temp / "beside", "keep");
    // Erase removes the three files and the folders they created, yet leaves the unrelated file
    // beside them.
    ASSERT_EQ(FileList_Erase(list), 1);
    EXPECT_EQ(tree(temp.path()), std::vector<std::string>{"beside"});

    ASSERT_EQ(build(spec), 1);
    FileList_SetFolder(list, (temp / "chosen").c_str());
    ASSERT_EQ(open(), 1);
    // After a chosen folder is erased, that folder itself stays; only what the list placed inside
    // it goes.
    ASSERT_EQ(FileList_Erase(list), 1);
    EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"beside", "chosen"}));
    fs::current_path(previous);
}

// Member 0 is 100 bytes: reading 50 at offset 60 would need 110 and is refused, while 50 at offset
// 50 ends exactly at 100.
TEST_F(FileListTest, ReadFileStaysInsideTheFile) {
    ASSERT_EQ(build(twoFiles()), 1);
    FileList_SetFolder(list, temp.folder().c_str());
    ASSERT_EQ(open(), 1);
    std::string buffer(50, ' ');
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(FileList_ReadFile(list, members()[0], buffer.data(), 60, 50), 0);
    EXPECT_EQ(capture.printsWith("Length beyond file size (50 > (100 - 60)"), 1);
    EXPECT_EQ(FileList_ReadFile(list, members()[0], buffer.data(), 50, 50), 1);
}

// A path climbing above the folder and a path already used by the other member are both refused;
// name lookup afterwards is case-sensitive.
TEST_F(FileListTest, RenamingAMemberChecksThePath) {
    ASSERT_EQ(build(twoFiles()), 1);
    FileMember* m = members()[0];
    EXPECT_EQ(FileList_SetPath(list, m, "../escape"), 0);
    EXPECT_EQ(FileList_SetPath(list, m, "second"), 0);
    ASSERT_EQ(FileList_SetPath(list, m, "renamed"), 1);
    char path[FILELIST_PATH_SIZE];
    FileList_GetName(list, m, path, sizeof path);
    EXPECT_STREQ(path, "renamed");
    FileMember* found = nullptr;
    EXPECT_EQ(FileList_FindByName(list, "RENAMED", &found), 0);
    EXPECT_EQ(FileList_FindByName(list, "renamed", &found), 1);
}

// Two files, each aligned to a piece by a pad file of the same size (same path).
TorrentSpec paddedFiles() {
    TorrentSpec spec;
    spec.name = "padded";
    spec.pieceLength = 128;
    spec.files = {{{"a.bin"}, 100},          {{".pad", "28"}, 28, "p"}, {{"b.bin"}, 100},
                  {{".pad", "28"}, 28, "p"}, {{"tool"}, 50, "x"},       {{"link"}, 0, "l"}};
    return spec;
}

// Pads are never created on disk, and the two of them add up to 56 bytes.
TEST_F(FileListTest, PadFilesAreNeverStoredAndReadAsZeros) {
    TorrentSpec spec = paddedFiles();
    ASSERT_EQ(build(spec), 1) << "pads of one size share one path";
    FileList_SetFolder(list, temp.folder().c_str());
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"a.bin", "b.bin", "link", "tool"}));
    int64_t pads = 0;
    FileList_GetPadLength(list, &pads);
    EXPECT_EQ(pads, 56);
    // A write over a file and its pad keeps only the file's bytes; the pad reads as zeros.
    std::string written(228, 'w');
    // Bytes 0-99 go to a.bin, the pad bytes 100-127 are dropped, and bytes 128-227 go to b.bin, so
    // reading back yields zeros in the gap.
    ASSERT_EQ(FileList_Write(list, written.data(), 0, 228), 1);
    std::string read(228, 'r');
    ASSERT_EQ(FileList_Read(list, read.data(), 0, 228), 1);
    EXPECT_EQ(read, std::string(100, 'w') + std::string(28, '\0') + std::string(100, 'w'));
    struct Case {
        int64_t offset, length;
        int padding;
    } cases[] = {{100, 28, 1}, {110, 10, 1}, {99, 2, 0}, {100, 29, 0}, {228, 28, 1}, {0, 100, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(FileList_IsPadding(list, c.offset, c.length), c.padding) << c.offset;
    BitField* have = nullptr;
    BitField_Create(&have);
    BitField_SetSize(have, 3);
    BitField_SetAll(have);
    // Completing every piece marks every member complete, pads included, yet the tree is
    // unchanged, so completion never creates the pads.
    FileList_MarkCompleted(list, have, 0, 0);
    BitField_Delete(&have);
    for (FileMember* m : members()) {
        int completed = 0;
        FileList_GetCompleted(list, m, &completed);
        EXPECT_EQ(completed, 1);
    }
    EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"a.bin", "b.bin", "link", "tool"}));
    // "x" gives the finished file the executable bit; "l" stays an ordinary file.
    auto perms = fs::status(temp / "tool").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(temp / "a.bin").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "link")));
    ASSERT_EQ(FileList_Erase(list), 1);
    EXPECT_TRUE(tree(temp.path()).empty());
}

// Only piece 2 is held, and piece 1 is not wanted: the pad in piece 0 (bytes 100-127) is wanted
// and missing, and the pad in piece 1 (bytes 228-255) is skipped.
TEST_F(FileListTest, PadBytesLeaveTheCountsOfMissingAndSkippedPieces) {
    ASSERT_EQ(build(paddedFiles()), 1);
    BitField *have = nullptr, *wanted = nullptr;
    BitField_Create(&have);
    BitField_Create(&wanted);
    BitField_SetSize(have, 3);
    BitField_SetSize(wanted, 3);
    BitField_SetAll(wanted);
    BitField_Clear(wanted, 1);
    BitField_Set(have, 2);
    int64_t left = 0, skipped = 0;
    ASSERT_EQ(FileList_GetPadCounts(list, have, wanted, &left, &skipped), 1);
    EXPECT_EQ(left, 28);    // piece 0, wanted and missing
    EXPECT_EQ(skipped, 28); // piece 1, not wanted
    BitField_Delete(&have);
    BitField_Delete(&wanted);
}

// Dump prints one line per member, here second with its piece range 0 to 2, its length 200 and its
// name, and then a total line where 300 bytes shows as 0M.
TEST_F(FileListTest, DumpListsEveryMember) {
    ASSERT_EQ(build(twoFiles()), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    FileList_Dump(list);
    EXPECT_EQ(capture.printsWith("  2 1:[     0 -      2] [     3] [200] second"), 1)
        << capture.all();
    EXPECT_EQ(capture.printsWith("Total: 0M (2 files)"), 1);
}

} // namespace
