// Torrents made by other programs (mktorrent, libtorrent's Python binding)
// read the same here as there: info hash, piece geometry, files, and the
// hashes of the data they were made from.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/interop/processes.h"

using namespace fixture;

namespace {

// Debian's own interpreter, whatever else is first on PATH.
using interop::Python;

// Checks that torrents made by mktorrent and by libtorrent's Python binding read the same in the
// engine as in libtorrent. SetUp writes a small Python script and a tree of generated data into a
// temporary folder. Each test has an outside program make a torrent, then `agree` compares
// libtorrent's printed reading (`describe`) with the engine's (`ours`). `scanPasses` then points
// the engine at the source data and expects every piece to be had. `ours` leaves its loaded
// content in the fixture, so `scanPasses` and `Content_IsPrivate` must come after `agree`.
const char* const Script = R"(import sys, libtorrent as lt
def make(target, out, piece_length, mode):
    fs = lt.file_storage()
    lt.add_files(fs, target)
    flags = lt.create_torrent.v1_only if mode == 'v1' else 0
    t = lt.create_torrent(fs, int(piece_length), flags=flags)
    t.add_tracker('http://127.0.0.1:1/announce')
    lt.set_piece_hashes(t, sys.argv[5])
    open(out, 'wb').write(lt.bencode(t.generate()))
def show(path):
    ti = lt.torrent_info(path)
    print('hash', str(ti.info_hashes().v1))
    print('pieces', ti.num_pieces())
    print('plen', ti.piece_length())
    files = ti.files()
    for i in range(files.num_files()):
        print('file', files.file_size(i), files.file_path(i))
if sys.argv[1] == 'make':
    make(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[6])
else:
    show(sys.argv[2])
)";

// One reading of a torrent. `files` holds size and path pairs in listing order, and since `agree`
// compares the whole vector, order counts too.
struct Description {
    std::string hash;
    int pieces = 0;
    int pieceLength = 0;
    std::vector<std::pair<int64_t, std::string>> files;
};

class TorrentInterop : public testing::Test {
  protected:
    void SetUp() override {
        writeFile(temp / "lt.py", Script);
        const std::string content = temp / "content";
        // The three files add up to 175001 bytes, which no piece length used here divides, so the
        // last piece is short.
        writeFile(content + "/a.bin", std::string((const char*)bytes(100000, 7).data(), 100000));
        writeFile(content + "/sub/b.bin", std::string((const char*)bytes(5000, 8).data(), 5000));
        writeFile(content + "/sub/deeper/c.bin",
                  std::string((const char*)bytes(70001, 9).data(), 70001));
        writeFile(temp / "single.bin", std::string((const char*)bytes(123457, 10).data(), 123457));
    }
    void TearDown() override {
        // `content` is created by `ours`; deleting it here also covers tests that stopped early.
        if (content) Content_Delete(&content);
    }
    // Runs a program to its end; its output goes to out.txt.
    int run(const std::vector<std::string>& argv) {
        // `runToEnd` replaces out.txt, so a caller must read it before the next `run`.
        int status = interop::runToEnd(argv, temp / "out.txt", std::chrono::seconds(60));
        if (status != 0) {
            std::string line;
            for (const std::string& argument : argv)
                line += argument + " ";
            ADD_FAILURE() << line << "\n" << readFile(temp / "out.txt");
        }
        return status;
    }
    Description describe(const std::string& torrent) {
        Description d;
        // A failed run returns an empty reading, which `agree` then stops on at its hash length
        // check.
        if (run({Python, temp / "lt.py", "show", torrent}) != 0) return d;
        std::istringstream lines(readFile(temp / "out.txt"));
        std::string word;
        while (lines >> word) {
            if (word == "hash") {
                // libtorrent's hex is upper-cased before it is compared with the engine's text.
                lines >> d.hash;
                for (char& c : d.hash)
                    c = (char)toupper(c);
            } else if (word == "pieces") {
                lines >> d.pieces;
            } else if (word == "plen") {
                lines >> d.pieceLength;
            } else if (word == "file") {
                int64_t size = 0;
                std::string path;
                lines >> size;
                // `getline` keeps the space after the size, which `substr(1)` drops, so paths with
                // spaces stay whole. For example, "file 5000 content/sub/b.bin" gives 5000 and
                // "content/sub/b.bin".
                std::getline(lines, path);
                d.files.push_back({size, path.substr(1)});
            }
        }
        return d;
    }
    Description ours(const std::string& torrent) {
        Description d;
        // Each call loads afresh, and the content stays loaded for `scanPasses`.
        if (content) Content_Delete(&content);
        content = engine.newContent();
        Content_SetSource(content, CONTENT_SOURCE_FILE, torrent.c_str());
        if (!Content_Load(content)) return d;
        char text[CONTENT_TEXT_SIZE];
        Content_GetInfoHashText(content, text, sizeof text);
        d.hash = text;
        Content_GetPieceCount(content, &d.pieces);
        Content_GetPieceLength(content, &d.pieceLength);
        FileList* files = nullptr;
        Content_GetFileList(content, &files);
        int count = 0;
        FileList_GetCount(files, &count);
        char name[CONTENT_TEXT_SIZE];
        FileList_GetTorrentName(files, name, sizeof name);
        FileMember* m = nullptr;
        for (FileList_GetFirst(files, &m); m; FileList_GetNext(files, m, &m)) {
            int64_t length = 0;
            FileList_GetLength(files, m, &length);
            FileList_GetPath(files, m, text, sizeof text);
            // For a multi-file torrent, engine paths are put under the torrent name to match
            // libtorrent's, so "content" and "sub/b.bin" become "content/sub/b.bin". A single file
            // keeps its path alone.
            d.files.push_back({length, count > 1 ? std::string(name) + "/" + text : text});
        }
        return d;
    }
    // Our scan of the data the torrent was made from passes every piece.
    void scanPasses(const std::string& saveFolder) {
        ASSERT_NE(content, nullptr);
        char folder[CONTENT_TEXT_SIZE];
        Content_GetSaveFolder(content, folder, sizeof folder);
        // The content's own save folder is joined to `saveFolder` as plain strings, so
        // `saveFolder` has to bring any separator.
        Content_SetSaveFolder(content, (saveFolder + folder).c_str());
        ASSERT_EQ(Content_Prepare(content, 1), 1);
        int pieces = 0;
        Content_GetPieceCount(content, &pieces);
        // Every piece must pass, so the count of pieces had must equal the piece count.
        EXPECT_EQ(haveCount(content), pieces);
    }
    void agree(const std::string& torrent) {
        const Description theirs = describe(torrent);
        const Description mine = ours(torrent);
        // Asserting first keeps an empty libtorrent reading from being compared field by field.
        ASSERT_EQ(theirs.hash.size(), 40u);
        EXPECT_EQ(mine.hash, theirs.hash);
        EXPECT_EQ(mine.pieces, theirs.pieces);
        EXPECT_EQ(mine.pieceLength, theirs.pieceLength);
        EXPECT_EQ(mine.files, theirs.files);
    }
    TempFolder temp;
    Engine engine;
    Content* content = nullptr;
};

TEST_F(TorrentInterop, MktorrentMultiFile) {
    const std::string torrent = temp / "mk.torrent";
    // mktorrent's `-l` takes a power of two, so 15 gives 32768-byte pieces.
    ASSERT_EQ(run({"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-c", "comment",
                   "-o", torrent, temp / "content"}),
              0);
    agree(torrent);
    scanPasses(temp.folder());
}

TEST_F(TorrentInterop, MktorrentSingleFilePrivate) {
    const std::string torrent = temp / "mk1.torrent";
    ASSERT_EQ(run({"mktorrent", "-p", "-a", "http://127.0.0.1:1/announce", "-l", "16", "-o",
                   torrent, temp / "single.bin"}),
              0);
    agree(torrent);
    int isPrivate = 0;
    // This reads the content that `agree` left loaded through `ours`.
    Content_IsPrivate(content, &isPrivate);
    EXPECT_EQ(isPrivate, 1);
    scanPasses(temp.folder());
}

struct LibtorrentCase {
    const char* name;
    const char* mode;
    const char* target;
    int pieceLength;
};

class LibtorrentMade : public TorrentInterop, public testing::WithParamInterface<LibtorrentCase> {};

TEST_P(LibtorrentMade, Torrents) {
    const std::string torrent = temp / "lt.torrent";
    // The arguments follow the script's order: target, output, piece length, the folder
    // `set_piece_hashes` reads from, then the mode.
    ASSERT_EQ(run({Python, temp / "lt.py", "make", temp / GetParam().target, torrent,
                   std::to_string(GetParam().pieceLength), temp.path().string(), GetParam().mode}),
              0);
    agree(torrent);
    scanPasses(temp.folder());
}

// Any mode other than "v1" passes no flags, leaving libtorrent's default layout, while `describe`
// still prints only the v1 hash.
INSTANTIATE_TEST_SUITE_P(Table, LibtorrentMade,
                         testing::Values(LibtorrentCase{"V1MultiFile", "v1", "content", 16384},
                                         LibtorrentCase{"HybridMultiFile", "hybrid", "content",
                                                        32768},
                                         LibtorrentCase{"V1SingleFile", "v1", "single.bin", 65536}),
                         [](const testing::TestParamInfo<LibtorrentCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
