/*
 * Tests resume files that record which pieces of a torrent are present, along with file names,
 * sizes, modification times, info hash and output folder, so that a later prepare can skip the
 * hash scan. The fixture loads a two-file torrent into a temporary resume folder. prepareComplete
 * writes real data, scans it and closes the content, which leaves a resume file for later steps to
 * reload or tamper with. A parameterized table changes the disk or the file in one way per case
 * and expects the named log line followed by a full scan. Other tests cover saving on completion,
 * write failures, the engine-wide manager file, and saves made under a file-size limit.
 */
#include "BASE/kickstrt.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/BASE/torrent_fixture.h"

using namespace fixture;

namespace {

class KickstartTest : public testing::Test {
  public:
    // Every test starts with resume files enabled and pointed at a folder inside the temporary
    // tree. The files total 70000 bytes, so at 16384 bytes per piece there are 5 pieces: four full
    // ones and a last one of 70000 - 65536 = 4464 bytes.
    void SetUp() override {
        Kickstart_SetFolder(engine.kickstart, (temp / "resume").c_str());
        Kickstart_Enable(engine.kickstart, 1);
        spec.name = "kick";
        spec.pieceLength = 16384;
        spec.files = {{{"one.bin"}, 40000}, {{"dir", "two.bin"}, 30000}};
    }
    void TearDown() override {
        // Content_Delete also writes or skips the resume file, so a test that already closed its
        // content leaves the pointer null and nothing happens here.
        if (content) Content_Delete(&content);
    }
    std::string save() const { return temp.folder() + "save/"; }
    // A multi-file torrent places its files in a subfolder named after spec.name, which gives
    // save/kick/.
    std::string folder() const { return save() + "kick/"; }
    // Any open content is closed first, so each reload starts fresh and the previous close gets
    // its chance to write the resume file. Returns 1 when loadContent gave a non-null content.
    int load() {
        if (content) Content_Delete(&content);
        content = loadContent(engine, temp / "kick.torrent", encode(spec), save());
        return content ? 1 : 0;
    }
    // The name depends on the content, so this must be called while content is loaded.
    std::string resumeFile() {
        char path[KICKSTART_PATH_SIZE];
        Kickstart_GetFileName(engine.kickstart, content, path, sizeof path);
        return path;
    }
    // Data on disk, scanned, then the content closed: a resume file is left.
    void prepareComplete() {
        writeContent(spec, folder());
        ASSERT_EQ(load(), 1);
        ASSERT_EQ(Content_Prepare(content, 1), 1);
        ASSERT_EQ(haveCount(content), 5);
        // The path is taken before the delete because resumeFile needs the live content; the
        // delete is the step that writes the file.
        const std::string path = resumeFile();
        Content_Delete(&content);
        ASSERT_TRUE(fs::exists(path));
    }
    // Builds one character per piece index, '1' when the piece is present, so five pieces read as
    // "11111" when complete.
    std::string have() {
        BitField* field = nullptr;
        Content_GetHave(content, &field);
        std::string bits;
        int size = 0;
        BitField_GetSize(field, &size);
        for (int i = 0; i < size; i++)
            bits += BitField_Get(field, i) ? '1' : '0';
        return bits;
    }
    TempFolder temp;
    Engine engine;
    TorrentSpec spec;
    Content* content = nullptr;
};

TEST_F(KickstartTest, ARoundTripSkipsTheScan) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    // The accelerator line together with no "Check block" lines shows that the pieces came from
    // the resume file rather than from hashing.
    EXPECT_EQ(capture.printsWith("Base accelerator used"), 1) << capture.all();
    EXPECT_EQ(capture.printsWith("Check block"), 0);
    EXPECT_EQ(have(), "11111");
    int64_t left = -1;
    Content_GetLeft(content, &left);
    EXPECT_EQ(left, 0);
    // Complete content keeps its resume file.
    EXPECT_EQ(capture.printsWith("Autodeletion skipped due to completed content"), 1);
    EXPECT_TRUE(fs::exists(resumeFile()));
}

TEST_F(KickstartTest, PadFilesAreLeftOutAndTheRoundTripHolds) {
    // Each pad brings the following file to a piece boundary: 20000 + 12768 = 32768 = 2 × 16384,
    // and 32768 + 32768 = 65536. c.bin then fills the fifth piece, so the count stays at 5 while
    // the pad entries stay out of the file.
    spec.files = {{{"a.bin"}, 20000},
                  {{".pad", "12768"}, 12768, "p"},
                  {{"b.bin"}, 20000},
                  {{".pad", "12768"}, 12768, "p"},
                  {{"c.bin"}, 5000}};
    prepareComplete();
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(readFile(resumeFile()).find(".pad"), std::string::npos);
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    EXPECT_EQ(capture.printsWith("Base accelerator used"), 1) << capture.all();
    EXPECT_EQ(have(), "11111");
}

TEST_F(KickstartTest, TheFileRecordsWhatItClaims) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    const std::string text = readFile(resumeFile());
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the XML declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"", 0), 0u) << text;
    EXPECT_NE(text.find("<OutputPath>" + folder() + "</OutputPath>"), std::string::npos);
    EXPECT_NE(text.find("<Name>dir/two.bin</Name>"), std::string::npos);
    EXPECT_NE(text.find("<Size>30000</Size>"), std::string::npos);
    EXPECT_NE(text.find("<Include>TRUE</Include>"), std::string::npos);
    EXPECT_NE(text.find("<BitField Size=\"1\">+A==</BitField>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Modified>0x"), std::string::npos);
}

TEST_F(KickstartTest, ThreeOfFourPiecesSaveAsE0) {
    // 1000000 bytes at 262144 per piece gives 4 pieces. Clearing index 3 leaves three present, and
    // the test pins the encoded field that is saved for that state.
    spec.files = {{{"single.bin"}, 1000000}};
    spec.single = true;
    spec.name = "single.bin";
    spec.pieceLength = 262144;
    // A single-file torrent is written directly into save() with no subfolder.
    writeContent(spec, save());
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    BitField* field = nullptr;
    Content_GetHave(content, &field);
    BitField_Clear(field, 3);
    ASSERT_EQ(Kickstart_SaveBase(engine.kickstart, content), 1);
    EXPECT_NE(readFile(resumeFile()).find("<BitField Size=\"1\">4A==</BitField>"),
              std::string::npos);
}

// Each change on disk or in the file refuses the resume file; the scan runs
// and finds what is really there.
struct Refusal {
    // Used as the generated test name by the name generator at the end of the suite.
    const char* name;
    // Runs after the resume file exists and the content has been reloaded, and damages either the
    // data on disk or the resume file at the given path.
    std::function<void(KickstartTest*, const std::string& resume)> change;
    // The exact log text that must appear exactly once to show which check refused the file.
    const char* message;
};

class KickstartRefuses : public KickstartTest, public testing::WithParamInterface<Refusal> {};

// Replaces only the first occurrence. The ASSERT returns from this void helper if the text is
// absent, which makes the test fail instead of writing an unchanged file.
void editFile(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

TEST_P(KickstartRefuses, AndTheScanRuns) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    // The content is loaded again after the change, so the refusal happens during the following
    // Content_Prepare rather than during the load.
    GetParam().change(this, resumeFile());
    ASSERT_EQ(load(), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Content_Prepare(content, 1), 1);
    EXPECT_EQ(capture.printsWith(GetParam().message), 1) << capture.all();
    EXPECT_EQ(capture.printsWith("Base accelerator used"), 0);
    // After a refusal the pieces must come from hashing, so at least one block check is logged.
    EXPECT_GE(capture.printsWith("Check block"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KickstartRefuses,
    testing::Values(
        Refusal{"MovedFile",
                [](KickstartTest* t, const std::string&) {
                    fs::rename(t->folder() + "dir/two.bin", t->folder() + "moved.bin");
                },
                "Unable to stat"},
        Refusal{"OtherSize",
                [](KickstartTest* t, const std::string&) {
                    fs::resize_file(t->folder() + "one.bin", 40001);
                },
                "Actual filesizes don't match [one.bin] (40001 != 40000)"},
        Refusal{"OtherTime",
                [](KickstartTest* t, const std::string&) {
                    const std::string path = t->folder() + "one.bin";
                    // Moving the modification time forward by ten minutes while keeping the size
                    // is enough to refuse the file.
                    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::minutes(10));
                },
                "Last modified does not match on [one.bin]"},
        Refusal{"OtherBitFieldSize",
                [](KickstartTest*, const std::string& resume) {
                    editFile(resume, "Size=\"1\"", "Size=\"2\"");
                },
                "Bit sizes do not match (1 != 2)"},
        Refusal{"OverlongBitField",
                [](KickstartTest*, const std::string& resume) {
                    // Replaces the stored field with 4000 characters, far more than one byte of
                    // bitfield needs.
                    editFile(resume, "+A==", std::string(4000, 'A'));
                },
                "Unable to decode bitfield"},
        Refusal{"OtherInfoHash",
                [](KickstartTest*, const std::string& resume) {
                    const std::string text = readFile(resume);
                    // The offset of 10 is the length of "<InfoHash>". The first four hash
                    // characters are overwritten with a run that differs from the first character,
                    // which guarantees the hash changes.
                    size_t start = text.find("<InfoHash>") + 10;
                    editFile(resume, text.substr(start, 4), text[start] == 'A' ? "BBBB" : "AAAA");
                },
                "Info hash mismatch - skipping accelerator"},
        Refusal{"MissingInfoHash",
                [](KickstartTest*, const std::string& resume) {
                    editFile(resume, "<InfoHash>", "<Other>");
                    editFile(resume, "</InfoHash>", "</Other>");
                },
                "Accelerator incomplete"},
        Refusal{"FileLeftOut",
                [](KickstartTest*, const std::string& resume) {
                    // Both names now read one.bin, so dir/two.bin has no entry to match.
                    editFile(resume, "<Name>dir/two.bin</Name>", "<Name>one.bin</Name>");
                },
                "Unable to find list member for [one.bin]"},
        Refusal{"OtherFolder",
                [](KickstartTest*, const std::string& resume) {
                    // Only the letter case of the folder differs, and that alone is still reported
                    // as a mismatch.
                    editFile(resume, "save/kick/</OutputPath>", "save/KICK/</OutputPath>");
                },
                "Save path mismatch"},
        Refusal{"Unreadable", [](KickstartTest*, const std::string& resume) { fs::remove(resume); },
                "Unable to load base file"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(KickstartTest, BitsBeyondThePieceCountAreCleared) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    // Sets bits past the fifth piece; they must be dropped, so the count stays at 5 instead of
    // growing.
    editFile(resumeFile(), "+A==", "/w==");
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    EXPECT_EQ(capture.printsWith("Base accelerator used"), 1) << capture.all();
    EXPECT_EQ(haveCount(content), 5);
}

TEST_F(KickstartTest, AUsedFileIsDeletedWhilePiecesAreMissing) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    editFile(resumeFile(), "+A==", "yA==");
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    // The edited field marks pieces 2 and 3 as absent. They stay missing, and because the content
    // is incomplete the resume file is deleted once it has been read.
    EXPECT_EQ(have(), "11001");
    EXPECT_EQ(capture.printsWith("Base accelerator cleared (2 pieces remaining)"), 1);
    EXPECT_FALSE(fs::exists(resumeFile()));
}

TEST_F(KickstartTest, WithPerTorrentFilesOffNothingIsSavedOrTaken) {
    // Only the engine-wide file kind is enabled, so per-torrent saving reports success but writes
    // nothing, and loading returns 0.
    Kickstart_SetKinds(engine.kickstart, KICKSTART_ENGINE_FILE);
    writeContent(spec, folder());
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    EXPECT_EQ(Kickstart_SaveBase(engine.kickstart, content), 1);
    EXPECT_FALSE(fs::exists(resumeFile()));
    EXPECT_EQ(Kickstart_LoadBase(engine.kickstart, content), 0);
    EXPECT_EQ(haveCount(content), 5);
    // Starts non-empty so the test can tell that the call really cleared the output.
    char path[KICKSTART_PATH_SIZE] = "x";
    EXPECT_EQ(Kickstart_LoadOutputPath(engine.kickstart, content, path, sizeof path), 1);
    EXPECT_STREQ(path, "");
}

TEST_F(KickstartTest, OutputPathIsReadBack) {
    prepareComplete();
    ASSERT_EQ(load(), 1);
    char path[KICKSTART_PATH_SIZE];
    ASSERT_EQ(Kickstart_LoadOutputPath(engine.kickstart, content, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), folder());
}

// The last piece's arrival writes the resume file, and only once all data
// is on disk; a failed write keeps the piece out and no file is written.
TEST_F(KickstartTest, CompletionWritesTheFileOnlyWithEveryByteOnDisk) {
    // A 1 MiB cache holds written blocks in memory, so storage failures only appear when a piece
    // is authenticated and flushed.
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    std::vector<uint8_t> data = spec.content();
    int failed = 0;
    for (int piece = 0; piece < 5; piece++) {
        int size = 0;
        Content_GetPieceSize(content, piece, &size);
        ASSERT_EQ(Content_WriteBlock(content, data.data() + piece * 16384, piece, 0, size), 1);
        // Injected only before the last piece, which is 4464 bytes. The first four pieces
        // authenticate normally, and the completing piece then fails its flush.
        if (piece == 4) Storage_InjectWriteFailures(engine.storage, 1000);
        LogCapture capture(LogCapture::KeepOutputs);
        int result = Content_AuthenticatePiece(content, piece, &failed);
        if (piece < 4) {
            ASSERT_EQ(result, 1);
            continue;
        }
        EXPECT_EQ(result, 0);
        // failed stays 0, which separates a storage failure from a hash mismatch: the data was
        // correct but could not be written.
        EXPECT_EQ(failed, 0);
    }
    EXPECT_EQ(haveCount(content), 4);
    EXPECT_FALSE(fs::exists(resumeFile()));
    Storage_InjectWriteFailures(engine.storage, 0);
    ASSERT_EQ(Content_AuthenticatePiece(content, 4, &failed), 1);
    EXPECT_EQ(haveCount(content), 5);
    ASSERT_TRUE(fs::exists(resumeFile()));
    // two.bin starts right after the 40000 bytes of one.bin and holds the remaining 30000 bytes of
    // the stream.
    EXPECT_EQ(readFile(folder() + "dir/two.bin"),
              std::string((const char*)data.data() + 40000, 30000));
}

TEST_F(KickstartTest, WriteFailuresStopTheSaveAtClose) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    std::vector<uint8_t> data = spec.content();
    // Only piece 0 reaches the cache, so closing has buffered data to flush, and that flush meets
    // the injected failures.
    ASSERT_EQ(Content_WriteBlock(content, data.data(), 0, 0, 16384), 1);
    Storage_InjectWriteFailures(engine.storage, 1000);
    const std::string path = resumeFile();
    LogCapture capture(LogCapture::KeepOutputs);
    Content_Delete(&content);
    EXPECT_EQ(capture.printsWith("Acceleration skipped due to write failures"), 1) << capture.all();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(KickstartTest, TheEngineFileListsEveryTorrent) {
    ASSERT_EQ(load(), 1);
    const int active = 1;
    ASSERT_EQ(Kickstart_SaveManager(engine.kickstart, &content, &active, 1), 1);
    const std::string text = readFile(temp / "resume/manager.kick");
    EXPECT_NE(text.find("<MetaFile>" + (temp / "kick.torrent") + "</MetaFile>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<OriginalName>dir/two.bin</OriginalName>"), std::string::npos);
    EXPECT_NE(text.find("<Active>TRUE</Active>"), std::string::npos);
    // Masks out special bits and expects exactly owner read, write and execute with no group or
    // other access.
    EXPECT_EQ(fs::status(temp / "resume").permissions() & fs::perms::all, fs::perms::owner_all);
}

// While it lives, no file of the process may grow past a few bytes: a write
// beyond fails as on a full disk.
struct FileSizeLimit {
    // Holds the limits in effect before construction so the destructor can restore them.
    rlimit saved{};
    void (*savedHandler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ means a write past RLIMIT_FSIZE fails with an error instead of
        // terminating the test process.
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        // Only the soft limit changes, which is what lets the destructor raise it back to its
        // earlier value.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        // Restores the limit before the handler so that no write between the two calls can raise
        // an unhandled SIGXFSZ.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedHandler);
    }
};

// A save that cannot be completed leaves the previous file whole.
TEST_F(KickstartTest, AFailedSaveKeepsThePreviousFile) {
    const int active = 1;
    const struct {
        const char* name;
        std::function<int(KickstartTest*)> save;
        std::function<std::string(KickstartTest*)> path;
    } cases[] = {
        {"per torrent",
         [](KickstartTest* t) { return Kickstart_SaveBase(t->engine.kickstart, t->content); },
         [](KickstartTest* t) { return t->resumeFile(); }},
        {"engine",
         [&](KickstartTest* t) {
             // Captures active by reference because the lambda passes its address as a one-element
             // array.
             return Kickstart_SaveManager(t->engine.kickstart, &t->content, &active, 1);
         },
         [](KickstartTest* t) { return t->temp / "resume/manager.kick"; }},
    };
    prepareComplete();
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(Content_Prepare(content, 1), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.save(this), 1);
        const std::string path = c.path(this);
        const std::string before = readFile(path);
        // The earlier file must be larger than the 64-byte limit, so a rewrite under the limit
        // cannot succeed and any partial write would show in the comparison.
        ASSERT_GT(before.size(), 64u);
        int saved = 1;
        {
            FileSizeLimit limit(64);
            saved = c.save(this);
        }
        EXPECT_EQ(saved, 0);
        // The file must be byte-identical to before, and no ".new" file may be left behind beside
        // it.
        EXPECT_EQ(readFile(path), before);
        EXPECT_FALSE(fs::exists(path + ".new"));
        // With room again the save succeeds and leaves no temporary file.
        ASSERT_EQ(c.save(this), 1);
        // With the data unchanged, a successful save gives the same bytes as the first one.
        EXPECT_EQ(readFile(path), before);
        EXPECT_FALSE(fs::exists(path + ".new"));
    }
}

} // namespace
