/*
 * Exercises torrent content from metadata to disk. Torrents are built by the fixture's encoder or
 * as raw bencoded text, loaded into a Content, and checked for piece geometry, info hash, trackers
 * and flags. Malformed torrents and unsafe paths must fail to load and leave no files behind,
 * which each refusal case checks by listing the temporary folder. After Content_Prepare, blocks
 * are written and read by piece and offset and pieces are checked against their hashes. Tests then
 * check the bytes left, failures, and file names and contents on disk. The fixture holds one
 * Content at a time: load deletes the previous one and TearDown deletes the last.
 */
#include "BASE/content.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BASE/filelist.h"
#include "BASE/urllist.h"
#include "tests/BASE/torrent_fixture.h"

using namespace fixture;

namespace {

// Holds a temporary folder, an engine and at most one loaded Content.
class ContentTest : public testing::Test {
  protected:
    // Content may be null after a failed load, so it is deleted only when present.
    void TearDown() override {
        if (content) Content_Delete(&content);
    }
    // Loads the torrent from "<temp>/<file>"; content lands in "<temp>/save/".
    int load(const std::string& torrent, const std::string& file = "test.torrent") {
        // Any earlier Content is deleted first, so each load starts fresh and a failure leaves
        // content null, which becomes the 0 result.
        if (content) Content_Delete(&content);
        content = loadContent(engine, temp / file, torrent, save());
        return content ? 1 : 0;
    }
    // Ends in a slash so tests can append folder and file names directly.
    std::string save() const { return temp.folder() + "save/"; }
    // 41 characters hold the 40 hex digits of the 20-byte hash plus the terminator.
    std::string infoHash() {
        char text[41];
        Content_GetInfoHashText(content, text, sizeof text);
        return text;
    }
    TempFolder temp;
    Engine engine;
    Content* content = nullptr;
};

// A single-file torrent named "single.bin" whose name and only file agree.
TorrentSpec singleFile(int64_t length, int64_t pieceLength = 16384) {
    TorrentSpec spec;
    spec.name = "single.bin";
    spec.single = true;
    spec.pieceLength = pieceLength;
    spec.files = {{{"single.bin"}, length}};
    return spec;
}

// 10 + 5 + 50 = 65 bytes in 32-byte pieces gives three pieces of 32, 32 and 1 bytes. Piece 0
// covers all of a.bin (0-9), all of sub/b.bin (10-14) and the first 17 bytes of sub/c.bin.
TorrentSpec threeFiles() {
    TorrentSpec spec;
    spec.name = "multi";
    spec.pieceLength = 32;
    spec.files = {{{"a.bin"}, 10}, {{"sub", "b.bin"}, 5}, {{"sub", "c.bin"}, 50}};
    return spec;
}

// ---- Interpretation --------------------------------------------------------------

TEST_F(ContentTest, PieceGeometryOfASingleFile) {
    // 1000000 bytes in 262144-byte pieces is 4 pieces; the last holds 1000000 - 3 * 262144 =
    // 213568 bytes.
    ASSERT_EQ(load(encode(singleFile(1000000, 262144))), 1);
    int count = 0, last = 0, length = 0;
    Content_GetPieceCount(content, &count);
    Content_GetPieceLength(content, &length);
    Content_GetPieceSize(content, 3, &last);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(length, 262144);
    EXPECT_EQ(last, 213568);
    char name[CONTENT_TEXT_SIZE];
    Content_GetFileName(content, name, sizeof name);
    EXPECT_STREQ(name, "single.bin");
    int64_t left = 0;
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 1000000);
}

// The slice starts at the 'd' that opens the info dictionary and drops the root's closing 'e'.
// This relies on info being the last root key in the encoder's output. The digest of those raw
// bytes must equal the reported hash.
TEST_F(ContentTest, InfoHashIsTheDigestOfTheRawInfoBytes) {
    TorrentSpec spec = singleFile(50000);
    const std::string torrent = encode(spec);
    ASSERT_EQ(load(torrent), 1);
    const size_t start = torrent.find("4:infod") + 6;
    const std::string info = torrent.substr(start, torrent.size() - 1 - start);
    EXPECT_EQ(infoHash(), hex(sha1((const uint8_t*)info.data(), info.size())));
    uint8_t hash[20], mask[20];
    ASSERT_EQ(Content_GetInfoHash(content, hash, 20), 1);
    // A buffer shorter than 20 bytes is refused.
    EXPECT_EQ(Content_GetInfoHash(content, hash, 19), 0);
    Content_GetMungeMask(content, mask, 20);
    // The munge mask is checked to be the SHA-1 of the info hash itself.
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + 20), sha1(hash, 20));
}

// The buffer is loaded into a second Content given the same save folder, so it can be compared
// with the file-loaded one. Dropping the last byte leaves the root unclosed and the load fails.
TEST_F(ContentTest, LoadsFromMemoryAsFromAFile) {
    const std::string torrent = encode(threeFiles());
    ASSERT_EQ(load(torrent), 1);
    Content* fromMemory = nullptr;
    Content_Create(&fromMemory);
    Content_SetSaveFolder(fromMemory, save().c_str());
    ASSERT_EQ(Content_LoadBuffer(fromMemory, torrent.data(), (int64_t)torrent.size()), 1);
    char text[41];
    Content_GetInfoHashText(fromMemory, text, sizeof text);
    EXPECT_EQ(text, infoHash());
    int files = 0;
    Content_GetFileCount(fromMemory, &files);
    EXPECT_EQ(files, 3);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Content_LoadBuffer(fromMemory, torrent.data(), (int64_t)torrent.size() - 1), 0);
    EXPECT_EQ(capture.printsWith("Unable to load meta buffer"), 1);
    Content_Delete(&fromMemory);
}

// Only the info bytes may feed the hash: a new announce URL and an extra unsorted root key keep
// it, and renaming the file inside info changes it.
TEST_F(ContentTest, InfoHashIgnoresRootKeysButNotInfoBytes) {
    TorrentSpec spec = singleFile(50000);
    ASSERT_EQ(load(encode(spec)), 1);
    const std::string original = infoHash();
    spec.announce = "http://127.0.0.1:1/other";
    ASSERT_EQ(load(encode(spec)), 1);
    EXPECT_EQ(infoHash(), original);
    // The same info behind extra root keys, written unsorted.
    std::string torrent = encode(spec);
    // Dropping the leading 'd' and writing a new one first puts "comment" ahead of the encoded
    // keys, out of sorted order.
    torrent = "d7:comment5:hello" + torrent.substr(1);
    ASSERT_EQ(load(torrent), 1);
    EXPECT_EQ(infoHash(), original);
    spec.name = "single.bim";
    spec.files[0].path = {"single.bim"};
    ASSERT_EQ(load(encode(spec)), 1);
    EXPECT_NE(infoHash(), original);
}

// The encode callback adds "private" and "closed" switches inside info. The raw root keys are then
// spliced in front of the encoded ones.
TEST_F(ContentTest, TrackersReliablesAndSwitchesAreRead) {
    TorrentSpec spec = singleFile(20000);
    std::string torrent = encode(spec, [](MetaFile* doc, MetaMember* info) {
        MetaMember* m = nullptr;
        MetaFile_AddString(doc, info, nullptr, "private", &m);
        MetaFile_AddInteger(doc, info, nullptr, 1, &m);
        MetaFile_AddString(doc, info, nullptr, "closed", &m);
        MetaFile_AddInteger(doc, info, nullptr, 1, &m);
    });
    // Bencodes a string as its length, a colon and the text.
    auto b = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
    // Two announce tiers of one URL each, a creation date, one reliable with its id, and a
    // reliable list with its own id list.
    const std::string extra =
        b("announce-list") + "ll" + b("http://127.0.0.1:6969/announce") + "el" +
        b("http://127.0.0.1:2/ann") + "ee" + b("creation date") + "i1000000000e" + b("reliable") +
        b("http://127.0.0.1:3/r") + b("reliable-id") + b("r-1") + b("reliable-list") + "ll" +
        b("http://127.0.0.1:4/s") + "ee" + b("reliable-list-id") + "ll" + b("id1") + "ee";
    torrent = "d" + extra + torrent.substr(1);
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(load(torrent), 1);
    URLList* trackers = nullptr;
    URLList* reliables = nullptr;
    Content_GetTrackers(content, &trackers);
    Content_GetReliables(content, &reliables);
    int count = 0;
    URLList_GetCount(trackers, &count);
    EXPECT_EQ(count, 2);
    URLList_GetCount(reliables, &count);
    EXPECT_EQ(count, 2);
    URLListEntry* entry = nullptr;
    const char* text = nullptr;
    URLList_GetFirst(reliables, &entry);
    URLList_GetExtra(reliables, entry, &text);
    EXPECT_STREQ(text, "id1");
    char first[CONTENT_TEXT_SIZE];
    Content_GetFirstReliable(content, first, sizeof first);
    EXPECT_STREQ(first, "http://127.0.0.1:3/r");
    int flag = 0;
    Content_IsPrivate(content, &flag);
    EXPECT_EQ(flag, 1);
    Content_IsClosed(content, &flag);
    EXPECT_EQ(flag, 1);
    int64_t date = 0;
    Content_GetCreationDate(content, &date);
    EXPECT_EQ(date, 1000000000);
    // The creation date is logged with its value and its readable time.
    EXPECT_EQ(capture.printsWith("Creation date set to 1000000000 (Sun Sep  9 01:46:40 2001)"), 1);
}

// With 8192-byte pieces the slice is 8192. Setting 4095 is refused, and the log shows the lower
// bound 4096, the value asked for and the upper bound 131072.
TEST_F(ContentTest, SliceSizeNeverExceedsThePieceLength) {
    ASSERT_EQ(load(encode(singleFile(100000, 8192))), 1);
    int slice = 0;
    Content_GetSliceSize(content, &slice);
    EXPECT_EQ(slice, 8192);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Content_SetSliceSize(content, 4095), 0);
    EXPECT_EQ(capture.printsWith("Slice size is invalid (4096 | 4095 | 131072)"), 1);
}

// With no name in a multi-file torrent, the folder comes from the torrent file's name without
// ".torrent".
TEST_F(ContentTest, AMultiFileTorrentWithoutNameSavesUnderTheTorrentFileName) {
    TorrentSpec spec = threeFiles();
    spec.name = "";
    ASSERT_EQ(load(encode(spec), "movie.torrent"), 1);
    char folder[CONTENT_TEXT_SIZE];
    Content_GetSaveFolder(content, folder, sizeof folder);
    EXPECT_EQ(std::string(folder), save() + "movie/");
}

// Torrents are made when the test runs, after the runtime has started.
struct BadTorrent {
    // The name becomes the test name, and message is a fragment the refusal log must contain.
    const char* name;
    std::function<std::string()> torrent;
    const char* message;
};

class ContentRefuses : public ContentTest, public testing::WithParamInterface<BadTorrent> {};

// The listing shows only the torrent file, so the refused load created nothing under the save
// folder.
TEST_P(ContentRefuses, Torrent) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(load(GetParam().torrent()), 0);
    EXPECT_GE(capture.printsWith(GetParam().message), 1) << capture.all();
    // Nothing was created: only the torrent file is there.
    EXPECT_EQ(tree(temp.path()), std::vector<std::string>{"test.torrent"});
}

// Wraps raw info text in a root dictionary that holds only the info key.
std::string withInfo(const std::string& info) {
    return "d4:infod" + info + "ee";
}

// Replaces the path of the second file of threeFiles().
std::string withPath(const std::vector<std::string>& path) {
    TorrentSpec spec = threeFiles();
    spec.files[1].path = path;
    return encode(spec);
}

// Sets the name of a single-file or a three-file torrent.
std::string withName(const std::string& name, bool single) {
    TorrentSpec spec = single ? singleFile(100) : threeFiles();
    spec.name = name;
    return encode(spec);
}

// A bencoded string of count * 20 bytes: room for count 20-byte piece hashes.
std::string hashes(int count) {
    return std::to_string(count * 20) + ":" + std::string((size_t)count * 20, 'h');
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentRefuses,
    testing::Values(
        BadTorrent{"PiecesNotWholeHashes",
                   [] {
                       // 41 bytes of hashes is not a whole number of 20-byte entries.
                       return std::string(
                           withInfo("6:lengthi100e4:name1:x12:piece lengthi64e6:pieces41:" +
                                    std::string(41, 'h')));
                   },
                   "Hash lookup size invalid (41 mod 20)"},
        BadTorrent{
            "EmptyAnnounceList",
            [] { return std::string("d13:announce-listle" + encode(singleFile(100)).substr(1)); },
            "Unable to get child for announce-list"},
        BadTorrent{"PieceLengthZero",
                   [] {
                       // A piece length of 0 is refused.
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi0e6:pieces" + hashes(1)));
                   },
                   "Piece length invalid"},
        BadTorrent{"PieceLengthNegative",
                   [] {
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi-64e6:pieces" + hashes(1)));
                   },
                   "Piece length invalid"},
        BadTorrent{"PieceLengthTooLarge",
                   [] {
                       // This length is refused, while the 64-byte pieces of the other cases load.
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi67108865e6:pieces" + hashes(1)));
                   },
                   "Piece length invalid"},
        BadTorrent{"FileLengthNegative",
                   [] {
                       return std::string(withInfo(
                           "6:lengthi-100e4:name1:x12:piece lengthi64e6:pieces" + hashes(1)));
                   },
                   "File length invalid"},
        BadTorrent{"HugeTotal",
                   [] {
                       // Two files of 999999999999999 bytes cut into 16-byte pieces give more
                       // pieces than are accepted.
                       return std::string(withInfo(
                           "5:filesld6:lengthi999999999999999e4:pathl1:aeed6:lengthi"
                           "999999999999999e4:pathl1:beee4:name1:x12:piece lengthi16e6:pieces" +
                           hashes(1)));
                   },
                   "Too many pieces"},
        BadTorrent{"TooFewHashes",
                   [] {
                       // 100 bytes in 64-byte pieces needs 2 hashes, but 1 is given.
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi64e6:pieces" + hashes(1)));
                   },
                   "Mismatch on partial left [2 != 1]"},
        BadTorrent{"TooManyHashes",
                   [] {
                       // The same 2 pieces with 3 hashes.
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi64e6:pieces" + hashes(3)));
                   },
                   "Mismatch on partial left [2 != 3]"},
        BadTorrent{"NoData",
                   [] {
                       // A total length of 0 is refused even though the hash count of 0 matches.
                       return std::string(
                           withInfo("6:lengthi0e4:name1:x12:piece lengthi64e6:pieces0:"));
                   },
                   "Torrent holds no data"},
        BadTorrent{"DuplicateInfoKey",
                   [] {
                       // The name key appears twice inside info.
                       return std::string(
                           withInfo("6:lengthi100e4:name1:x4:name1:y12:piece lengthi64e6:pieces" +
                                    hashes(2)));
                   },
                   "Duplicate key"},
        BadTorrent{"NoInfo", [] { return std::string("d8:announce3:urle"); },
                   "Unable to find info dictionary"},
        BadTorrent{"InfoNotADictionary", [] { return std::string("d4:info3:abce"); },
                   "Info is not a dictionary"},
        BadTorrent{"RootNotADictionary", [] { return std::string("l4:infoe"); },
                   "Unexpected first member type [4]"},
        BadTorrent{"UnclosedRoot",
                   [] { return std::string(encode(singleFile(100)).substr(0, 60)); },
                   "Unable to load meta file"},
        BadTorrent{"DuplicatePaths",
                   [] {
                       // The third file repeats the first file's path.
                       TorrentSpec spec = threeFiles();
                       spec.files[2].path = {"a.bin"};
                       return encode(spec);
                   },
                   "Duplicate path refused [a.bin]"},
        BadTorrent{"FileIsAlsoAFolder",
                   [] {
                       // The first file is named like the folder that holds b.bin and c.bin, and
                       // appears before them.
                       TorrentSpec spec = threeFiles();
                       spec.files[0].path = {"sub"};
                       return encode(spec);
                   },
                   "Path is also a folder [sub]"},
        BadTorrent{"FolderIsAlsoAFile",
                   [] {
                       // Here the file named like the folder comes after the files inside it, and
                       // is refused as a duplicate path.
                       TorrentSpec spec = threeFiles();
                       spec.files[2].path = {"sub"};
                       return encode(spec);
                   },
                   "Duplicate path refused [sub]"},
        BadTorrent{"PathTooDeep",
                   [] { return withPath(std::vector<std::string>(FILELIST_MAX_DEPTH + 1, "d")); },
                   "Path deeper than 64 components refused"},
        BadTorrent{"PieceShorterThanTheLeast",
                   [] {
                       // 100 bytes in 8-byte pieces is 13 pieces with 13 hashes, so only the piece
                       // size causes the refusal.
                       return std::string(withInfo(
                           "6:lengthi100e4:name1:x12:piece lengthi8e6:pieces" + hashes(13)));
                   },
                   "Unable to use pieces of 8 bytes (at least 16)"},
        BadTorrent{"VersionTwoOnly",
                   [] {
                       // Only version 2 keys describe the files, with no length, files or pieces
                       // keys.
                       return std::string(
                           withInfo("9:file treed1:ad0:d6:lengthi100eeee"
                                    "12:meta versioni2e4:name1:x12:piece lengthi64e"));
                   },
                   "Unable to use a torrent made for BitTorrent v2 only"},
        BadTorrent{"OverlongPath",
                   [] {
                       // Two 200-character components together exceed the space kept for a path.
                       return std::string(withPath({std::string(200, 'p'), std::string(200, 'q')}));
                   },
                   "Out of path space"}),
    [](const testing::TestParamInfo<BadTorrent>& info) { return std::string(info.param.name); });

// Every traversal form, as a path list and as the torrent's name: the load
// fails and nothing appears anywhere.
struct Traversal {
    // Components given as a file's path list; they are also joined with '/' to form a torrent
    // name.
    const char* name;
    std::vector<std::string> path;
};

class ContentTraversal : public ContentTest, public testing::WithParamInterface<Traversal> {};

// The path list is refused first. Then the joined name is tried for a single-file torrent, where
// it is refused, and for a multi-file one. There an empty name falls back to the torrent file's
// name, so that one load succeeds and is prepared. Either way no entry may appear outside the save
// folder.
TEST_P(ContentTraversal, FailsToLoad) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(load(withPath(GetParam().path)), 0);
    EXPECT_GE(capture.printsWith("Path component refused"), 1) << capture.all();
    std::string joined;
    // Joins with '/', adding no slash before the first part: {"a", "", "b"} becomes "a//b" and
    // {""} becomes an empty name.
    for (const auto& part : GetParam().path)
        joined += (joined.empty() && &part == &GetParam().path[0] ? "" : "/") + part;
    EXPECT_EQ(load(withName(joined, true)), 0);
    EXPECT_EQ(load(withName(joined, false)), joined.empty() ? 1 : 0);
    if (content) {
        ASSERT_EQ(Content_Prepare(content, 0), 1);
    }
    // rfind with position 0 tests for the "save" prefix.
    for (const std::string& entry : tree(temp.path()))
        EXPECT_TRUE(entry == "test.torrent" || entry.rfind("save", 0) == 0) << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentTraversal,
    testing::Values(Traversal{"DotDot", {"..", "x"}}, Traversal{"DotDotInName", {"../x"}},
                    Traversal{"Absolute", {"/etc/x"}}, Traversal{"DoubleSlash", {"a//b"}},
                    Traversal{"EmptyComponent", {"a", "", "b"}}, Traversal{"Empty", {""}},
                    Traversal{"Dot", {"."}}, Traversal{"Backslash", {"a\\b"}},
                    Traversal{"Nul", {std::string("a\0b", 3)}}),
    [](const testing::TestParamInfo<Traversal>& info) { return std::string(info.param.name); });

// Many files as deep as allowed, each in folders of its own below a shared
// top: they load, and one repeated path among them is still found.
TEST_F(ContentTest, ManyPathsAtTheDepthCapLoadAndDuplicatesAmongThemAreFound) {
    // 2000 files, each 64 components deep. Component 1 is i % 50, giving 50 shared folders, and
    // component 2 is i, giving each file its own folders below them.
    TorrentSpec spec = threeFiles();
    spec.files.clear();
    for (int i = 0; i < 2000; i++) {
        std::vector<std::string> path(FILELIST_MAX_DEPTH, "d");
        path[1] = std::to_string(i % 50);
        path[2] = std::to_string(i);
        spec.files.push_back({path, 1});
    }
    EXPECT_EQ(load(encode(spec)), 1);
    // Appending a copy of file 1234 must be found: 1234 % 50 = 34, so the log names the path
    // "d/34/1234/d/...".
    spec.files.push_back(spec.files[1234]);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(load(encode(spec)), 0);
    EXPECT_EQ(capture.printsWith("Duplicate path refused [d/34/1234/d/"), 1) << capture.all();
}

TEST_F(ContentTest, FileSizeCapRefusesHugeTorrentFiles) {
    // resize_file makes the file one byte over METAFILE_MAX_INPUT, and the load is refused on that
    // size.
    const std::string path = temp / "huge.torrent";
    writeFile(path, "");
    fs::resize_file(path, (uintmax_t)METAFILE_MAX_INPUT + 1);
    content = engine.newContent();
    Content_SetSource(content, CONTENT_SOURCE_FILE, path.c_str());
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Content_Load(content), 0);
    EXPECT_EQ(capture.printsWith("Datafile size refused"), 1);
}

// A folder source is refused, and an unknown source type is logged with its number.
TEST_F(ContentTest, SourcesOtherThanFilesAreRefused) {
    content = engine.newContent();
    LogCapture capture(LogCapture::KeepOutputs);
    Content_SetSource(content, CONTENT_SOURCE_FOLDER, temp.folder().c_str());
    EXPECT_EQ(Content_Load(content), 0);
    EXPECT_EQ(capture.printsWith("You cannot initialize from a directory"), 1);
    Content_SetSource(content, 7, "x");
    EXPECT_EQ(Content_Load(content), 0);
    EXPECT_EQ(capture.printsWith("Unknown source type (7)"), 1);
}

// ---- Data -----------------------------------------------------------------------------

TEST_F(ContentTest, APieceThatSpansThreeFilesIsWrittenIntoEach) {
    // Piece 0 is written as one 32-byte block and authenticated. Its bytes land as a.bin, b.bin,
    // and the first 17 bytes of c.bin, and read back whole.
    TorrentSpec spec = threeFiles();
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    std::vector<uint8_t> data = spec.content();
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 32), 1);
    int failed = 0;
    ASSERT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
    const std::string folder = save() + "multi/";
    const std::string bytes((const char*)data.data(), data.size());
    EXPECT_EQ(readFile(folder + "a.bin"), bytes.substr(0, 10));
    EXPECT_EQ(readFile(folder + "sub/b.bin"), bytes.substr(10, 5));
    EXPECT_EQ(readFile(folder + "sub/c.bin").substr(0, 17), bytes.substr(15, 17));
    std::vector<uint8_t> back(32);
    ASSERT_EQ(Content_ReadBlock(content, back.data(), 0, 0, 32), 1);
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 32));
}

// Files whose names differ only in letter case, or share a CRC-32, are
// separate files, with the cache off and on.
class ContentNames : public ContentTest, public testing::WithParamInterface<int64_t> {};

// The parameter is the cache size, 0 or 1 << 20. Four 30000-byte files make 120000 bytes in
// 16384-byte pieces: 7 full pieces and a last one of 5312. Each piece is written whole and
// authenticated, then every file must hold only its own slice.
TEST_P(ContentNames, KeepTheirOwnData) {
    ASSERT_EQ(Cache_SetSize(engine.cache, GetParam()), 1);
    TorrentSpec spec;
    spec.name = "names";
    spec.pieceLength = 16384;
    spec.files = {
        {{"A.txt"}, 30000}, {{"a.txt"}, 30000}, {{"plumless"}, 30000}, {{"buckeroo"}, 30000}};
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    std::vector<uint8_t> data = spec.content();
    int count = 0, failed = 0;
    Content_GetPieceCount(content, &count);
    for (int piece = 0; piece < count; piece++) {
        int size = 0;
        Content_GetPieceSize(content, piece, &size);
        ASSERT_EQ(Content_WriteBlock(content, data.data() + piece * 16384, piece, 0, size), 1);
        ASSERT_EQ(Content_AuthenticatePiece(content, piece, &failed), 1) << piece;
    }
    const std::string bytes((const char*)data.data(), data.size());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(readFile(save() + "names/" + spec.files[(size_t)i].path[0]),
                  bytes.substr((size_t)i * 30000, 30000))
            << i;
}

// Runs the name test with the cache off and with 1 << 20 bytes.
INSTANTIATE_TEST_SUITE_P(CacheOffAndOn, ContentNames, testing::Values(0, 1 << 20));

// 40000 bytes give pieces of 16384, 16384 and 7232. Each refusal crosses a piece: a full-size read
// of the short last piece, a piece past the end, a negative piece, and 16000 + 1000 beyond 16384.
TEST_F(ContentTest, BlocksOutsideThePieceAreRefused) {
    ASSERT_EQ(load(encode(singleFile(40000))), 1);
    ASSERT_EQ(Content_Prepare(content, 0), 1);
    std::vector<uint8_t> buffer(16384);
    EXPECT_EQ(Content_ReadBlock(content, buffer.data(), 2, 0, 16384), 0); // last piece is 7232
    EXPECT_EQ(Content_ReadBlock(content, buffer.data(), 3, 0, 1), 0);
    EXPECT_EQ(Content_WriteBlock(content, buffer.data(), -1, 0, 1), 0);
    EXPECT_EQ(Content_WriteBlock(content, buffer.data(), 0, 16000, 1000), 0);
    EXPECT_EQ(Content_ReadBlock(content, buffer.data(), 2, 0, 7232), 1);
}

// One flipped bit fails the hash: failed is set, the log shows the expected and computed digests,
// and the failure count rises. With the bit restored the piece passes, and the log reports 2
// pieces and 23k left. A second authentication only reports that it was done already. 23616 bytes
// remain.
TEST_F(ContentTest, AuthenticationAddsOnlyMatchingPieces) {
    TorrentSpec spec = singleFile(40000);
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    std::vector<uint8_t> data = spec.content();
    data[5] ^= 1;
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 16384), 1);
    Content_SetEcho(content, 1);
    LogCapture capture(LogCapture::KeepOutputs);
    int failed = 0;
    EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 0);
    EXPECT_EQ(failed, 1);
    const std::string expected = hex(sha1(spec.content().data(), 16384));
    const std::string computed = hex(sha1(data.data(), 16384));
    EXPECT_EQ(capture.printsWith("Piece failed (0) integrity check [0] [" + expected +
                                 " != " + computed + "]"),
              1)
        << capture.all();
    int failures = 0;
    Content_GetFailures(content, &failures);
    EXPECT_EQ(failures, 1);
    data[5] ^= 1;
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 16384), 1);
    EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(capture.printsWith("Piece passes authentication [0] [2 left] [23k]"), 1);
    EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
    EXPECT_EQ(capture.printsWith("Piece authenticated already [0]"), 1);
    int64_t left = 0;
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 40000 - 16384);
}

// A hybrid torrent as today's makers write it: version 2 keys beside the
// version 1 ones, and a pad file that aligns the second file to a piece.
TEST_F(ContentTest, HybridTorrentWithAPadFileLeavesThePadOutOfDiskAndSizes) {
    // a.bin fills bytes 0-39, the pad takes 40-63, and b.bin fills piece 1 exactly. The total and
    // the bytes left leave the pad out: 40 + 64 = 104.
    TorrentSpec spec;
    spec.name = "hybrid";
    spec.pieceLength = 64;
    spec.files = {{{"a.bin"}, 40}, {{".pad", "24"}, 24, "p"}, {{"b.bin"}, 64}};
    std::string torrent = encode(spec, [](MetaFile* doc, MetaMember* info) {
        MetaMember* member = nullptr;
        MetaFile_AddString(doc, info, nullptr, "meta version", &member);
        MetaFile_AddInteger(doc, info, nullptr, 2, &member);
        MetaFile_AddString(doc, info, nullptr, "file tree", &member);
        MetaFile_AddDictionary(doc, info, nullptr, &member);
    });
    ASSERT_EQ(load(torrent), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    int64_t total = 0, left = 0;
    Content_GetTotalLength(content, &total);
    Content_GetLeft(content, &left);
    EXPECT_EQ(total, 104);
    EXPECT_EQ(left, 104);
    // Whatever a peer sends for the pad, its bytes count as the zeros they are.
    std::vector<uint8_t> data = spec.content();
    // The pad's bytes are overwritten with 0xEE, yet piece 0 still authenticates.
    std::fill(data.begin() + 40, data.begin() + 64, 0xEE);
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 64), 1);
    ASSERT_EQ(Content_WriteBlock(content, data.data() + 64, 1, 0, 64), 1);
    int failed = 0;
    EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
    EXPECT_EQ(Content_AuthenticatePiece(content, 1, &failed), 1);
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 0);
    // No pad file or ".pad" folder is created on disk.
    EXPECT_EQ(tree(temp.path() / "save"),
              (std::vector<std::string>{"hybrid", "hybrid/a.bin", "hybrid/b.bin"}));
}

// The callback gets the context pointer it was registered with and the formatted text; the echo
// line shows only the start of the torrent name.
TEST_F(ContentTest, StatusMessagesReachTheCallbackAndTheEcho) {
    ASSERT_EQ(load(encode(singleFile(40000)), "averylongtorrentname.torrent"), 1);
    struct Seen {
        int count = 0;
        std::string text;
    } seen;
    Content_SetStatusCallback(
        content,
        [](Content*, void* context, int count, const char* text) {
            Seen* s = (Seen*)context;
            s->count = count;
            s->text = text;
        },
        &seen);
    Content_SetEcho(content, 1);
    LogCapture capture(LogCapture::KeepOutputs);
    Content_Message(content, "Hello %d", 7);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.text, "Hello 7");
    EXPECT_EQ(capture.printsWith(" averylong: Hello 7"), 1) << capture.all();
}

// 65 bytes in 16-byte pieces is 5 pieces. With correct data already on disk, the scan claims every
// piece, logging one pass line for each, and nothing is left.
TEST_F(ContentTest, ScanFindsWholeAndDamagedData) {
    TorrentSpec spec = threeFiles();
    spec.pieceLength = 16;
    writeContent(spec, save() + "multi/");
    ASSERT_EQ(load(encode(spec)), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    int count = 0;
    Content_GetPieceCount(content, &count);
    EXPECT_EQ(haveCount(content), count);
    EXPECT_EQ(capture.printsWith("-- Pass"), count);
    int64_t left = -1;
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 0);
    Content_Delete(&content);

    // Damage byte 20: piece 1, in c.bin at 5.
    std::string c = readFile(save() + "multi/sub/c.bin");
    c[5] ^= 0x55;
    writeFile(save() + "multi/sub/c.bin", c);
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    BitField* have = nullptr;
    Content_GetHave(content, &have);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(BitField_Get(have, i), i == 1 ? 0 : 1) << i;
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 16);
    int failures = 0;
    Content_GetFailures(content, &failures);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(readFile(save() + "multi/sub/c.bin"), c);
}

// Without the switch no existing data is claimed, and the scan position already equals the piece
// count: 40000 bytes is 3 pieces.
TEST_F(ContentTest, ScanWithoutTheSwitchLeavesExistingDataUnclaimed) {
    TorrentSpec spec = singleFile(40000);
    writeContent(spec, save());
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 0), 1);
    EXPECT_EQ(haveCount(content), 0);
    int position = 0;
    Content_GetScanPosition(content, &position);
    EXPECT_EQ(position, 3);
}

// With the stop event set, a scan aborts at position 0, and a prepare that asks for a scan fails
// too. The event is cleared afterwards.
TEST_F(ContentTest, AScanStopsWhenTheStopEventIsSet) {
    TorrentSpec spec = singleFile(40000);
    writeContent(spec, save());
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 0), 1);
    Event_Set(engine.stop, 1);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Content_Scan(content), 0);
    EXPECT_EQ(capture.printsWith("Content scan aborted"), 1);
    int position = -1;
    Content_GetScanPosition(content, &position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Content_Prepare(content, 1), 0);
    Event_Set(engine.stop, 0);
}

// A partial extension is set, and two empty files are added. "first.empty" sits at offset 0, a
// piece boundary, and "mid.empty" sits at offset 10, inside piece 0. Files are created under their
// partial names until complete.
TEST_F(ContentTest, FilesTakeTheirFinalNamesAsTheyComplete) {
    Storage_SetPartialExtension(engine.storage, "partial");
    TorrentSpec spec = threeFiles();
    spec.files.insert(spec.files.begin() + 1, {{"mid.empty"}, 0});
    spec.files.insert(spec.files.begin(), {{"first.empty"}, 0});
    ASSERT_EQ(load(encode(spec)), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    const std::string folder = save() + "multi/";
    EXPECT_EQ(readFile(folder + "a.bin.partial"), std::string(10, '\0'));
    EXPECT_EQ(readFile(folder + "sub/c.bin.partial"), std::string(50, '\0'));
    // Zero-length files are made; one at a piece boundary completes at once,
    // one inside a piece with that piece.
    EXPECT_TRUE(fs::exists(folder + "first.empty"));
    EXPECT_TRUE(fs::exists(folder + "mid.empty.partial"));
    std::vector<uint8_t> data = spec.content();
    int failed = 0;
    // Piece 0 covers a.bin, mid.empty and b.bin entirely, so all three take their final names.
    // c.bin runs to piece 2 and keeps its partial name.
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 32), 1);
    ASSERT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
    EXPECT_TRUE(fs::exists(folder + "a.bin"));
    EXPECT_TRUE(fs::exists(folder + "mid.empty"));
    EXPECT_EQ(fs::file_size(folder + "mid.empty"), 0u);
    EXPECT_TRUE(fs::exists(folder + "sub/b.bin"));
    EXPECT_TRUE(fs::exists(folder + "sub/c.bin.partial"));
    // Pieces 1 and 2, of 32 bytes and 1 byte, finish c.bin, which is then renamed.
    for (int piece = 1; piece < 3; piece++) {
        int size = 0;
        Content_GetPieceSize(content, piece, &size);
        ASSERT_EQ(Content_WriteBlock(content, data.data() + piece * 32, piece, 0, size), 1);
        ASSERT_EQ(Content_AuthenticatePiece(content, piece, &failed), 1);
    }
    const std::string bytes((const char*)data.data(), data.size());
    EXPECT_EQ(readFile(folder + "sub/c.bin"), bytes.substr(15));
    EXPECT_FALSE(fs::exists(folder + "sub/c.bin.partial"));
}

// The cast pointer only serves as a non-null parent; setting a parent twice must end the process
// with exit code 1.
TEST(ContentDeath, ASecondParentIsAProgrammingError) {
    EXPECT_EXIT(
        {
            Content* content = nullptr;
            Content_Create(&content);
            Content_SetParent(content, (Base*)&content);
            Content_SetParent(content, (Base*)&content);
        },
        testing::ExitedWithCode(1), "");
}

} // namespace
