// HTTP sources against a real web server: nginx, started by the test on a
// free port of 127.0.0.1 with its configuration, root, logs and temporary
// files inside the test's own folder, and stopped by it. The engine downloads
// from it alone, from it and a seeding engine together, and from a torrent
// that mktorrent made with a web seed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/webbase.h"
#include "tests/BASE/peer_engine.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/interop/hybrid_album.h"
#include "tests/interop/processes.h"

namespace {

using fixture::TorrentSpec;

// Both tests and SetUp check this path first, so a missing nginx fails instead of skipping.
const char* const NginxProgram = interop::Nginx::Program;
const char MktorrentProgram[] = "/usr/bin/mktorrent";

// nginx serving `root`, each connection held to `rate` bytes per second (0: no limit).
class Nginx {
  public:
    // A rate of 1048576 adds "limit_rate 1048576;" to the server's configuration; 0 adds nothing.
    Nginx(const std::string& folder, const std::string& root, int rate = 0)
        : folder(folder), root(root), rate(rate) {}
    bool start() {
        return server.start(folder, root,
                            rate ? "    limit_rate " + std::to_string(rate) + ";\n" : "");
    }
    std::string url(const std::string& path) const { return server.url(path); }
    std::string accessLog() const { return server.accessLog(); }

  private:
    std::string folder, root;
    int rate;
    interop::Nginx server;
};

// Runs a program to its end within a minute; its exit code (-1: none).
int run(const std::vector<std::string>& argv, const std::string& log) {
    return interop::runToEnd(argv, log, std::chrono::seconds(60));
}

// Files whose pieces span them, a zero-length and a one-byte file, names with
// spaces and "#".
TorrentSpec spanningSpec() {
    // An empty announce, so only the web seed or an added peer supplies data.
    TorrentSpec spec;
    spec.name = "web #set";
    spec.announce = "";
    // With 32768-byte pieces the files, 1472111 bytes in all, need 45 pieces. The 300001-byte file
    // ends inside a piece that also holds the empty file, the one-byte file and the start of
    // second#2.bin.
    spec.pieceLength = 32768;
    spec.files = {{{"first file #1.bin"}, 300001},
                  {{"empty"}, 0},
                  {{"one"}, 1},
                  {{"sub dir", "second#2.bin"}, 1048576 + 77},
                  {{"sub dir", "third 3.bin"}, 123456}};
    spec.seed = 21;
    return spec;
}

// Encodes the torrent and, in the encoder's callback, adds "url-list" then the URL as two strings
// at the root, giving it the web seed.
std::string withUrlList(const TorrentSpec& spec, const std::string& url) {
    return fixture::encode(spec, [&](MetaFile* doc, MetaMember*) {
        MetaMember *root = nullptr, *member = nullptr;
        MetaFile_GetRoot(doc, &root);
        MetaFile_AddString(doc, root, nullptr, "url-list", &member);
        MetaFile_AddString(doc, root, nullptr, url.c_str(), &member);
    });
}

// Rebuilds each file's relative path, e.g. {"sub dir", "second#2.bin"} becomes "sub
// dir/second#2.bin", and compares the saved bytes with the served ones, the empty file included.
void expectSame(const std::string& expectedFolder, const std::string& savedFolder,
                const TorrentSpec& spec) {
    for (const auto& file : spec.files) {
        std::string relative;
        for (size_t i = 0; i < file.path.size(); i++)
            relative += (i ? "/" : "") + file.path[i];
        EXPECT_EQ(readFile(savedFolder + relative), readFile(expectedFolder + relative))
            << relative;
    }
}

// All-zero totals when the base has no part of that kind or the part has no GetTotals.
BaseTotals totalsOf(Base* base, int kind) {
    BaseTotals totals = {};
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    if (Base_GetPart(base, kind, &ops, &part) && ops->GetTotals) ops->GetTotals(part, &totals);
    return totals;
}

class WebSeedNginx : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fixture::fs::exists(NginxProgram)) << "nginx is missing (scripts/deps)";
        root = folder.folder() + "html/";
        fixture::fs::create_directories(root);
    }
    bool startServer(int rate = 0) {
        // Makes a new server object each call; its configuration goes in the nginx/ folder and it
        // serves root.
        server = std::make_unique<Nginx>(folder.folder() + "nginx/", root, rate);
        return server->start();
    }
    std::unique_ptr<peers::TestEngine> engineFor(const std::string& torrent,
                                                 const std::string& name) {
        // The torrent is written to name.torrent, and the engine saves under a folder of the same
        // name.
        std::string path = folder / (name + ".torrent");
        writeFile(path, torrent);
        return std::make_unique<peers::TestEngine>(path, folder.folder() + name + "/");
    }

    fixture::TempFolder folder;
    std::string root;
    std::unique_ptr<Nginx> server;
};

TEST_F(WebSeedNginx, SpanningPiecesFromWebSeedAloneVerify) {
    TorrentSpec spec = spanningSpec();
    fixture::writeContent(spec, root + spec.name + "/");
    ASSERT_TRUE(startServer());
    auto engine = engineFor(withUrlList(spec, server->url("/")), "alone");
    // With peers off, every byte must come from the web seed, so its confirmed total equals the
    // whole content.
    Base_SetBitPeerEnable(engine->base, 0);
    engine->start();
    ASSERT_TRUE(engine->waitComplete(60)) << server->accessLog();
    engine->stop();
    expectSame(root + spec.name + "/", folder.folder() + "alone/" + spec.name + "/", spec);
    BaseTotals web = totalsOf(engine->base, BASE_PART_WEB);
    EXPECT_EQ(web.Confirmed, (uint64_t)spec.total());
    EXPECT_EQ(web.Corrupt, 0u);
    // Spaces and "#" in file names reach the server escaped as %20 and %23.
    EXPECT_NE(server->accessLog().find("first%20file%20%231.bin"), std::string::npos);
}

TEST_F(WebSeedNginx, PeerAndWebSeedTogether) {
    TorrentSpec spec = spanningSpec();
    // A 6 MiB file, which takes the rate-limited web seed several seconds, so the peer gets work
    // too.
    spec.files.push_back({{"big.bin"}, 6 * 1048576});
    fixture::writeContent(spec, root + spec.name + "/");
    // The web seed is slow enough that the seeding peer gets its share.
    ASSERT_TRUE(startServer(1024 * 1024));
    std::string torrent = withUrlList(spec, server->url("/"));
    fixture::writeContent(spec, folder.folder() + "seed/" + spec.name + "/");
    auto seed = engineFor(torrent, "seed");
    // The seed's copy is written before its engine is made, so it starts complete.
    ASSERT_TRUE(seed->complete());
    seed->start();
    auto leech = engineFor(torrent, "leech");
    // The leech is told the seed's port directly, since the torrent has no tracker.
    leech->addPeer(seed->port());
    leech->start();
    ASSERT_TRUE(leech->waitComplete(120)) << server->accessLog();
    leech->stop();
    seed->stop();
    expectSame(root + spec.name + "/", folder.folder() + "leech/" + spec.name + "/", spec);
    BaseTotals web = totalsOf(leech->base, BASE_PART_WEB);
    BaseTotals swarm = totalsOf(leech->base, BASE_PART_SWARM);
    EXPECT_GT(web.Confirmed, 0u);
    EXPECT_GT(swarm.Confirmed, 0u);
    EXPECT_EQ(web.Corrupt + swarm.Corrupt, 0u);
}

// A torrent as libtorrent makes it by default, its web seed on nginx: the
// pad files are never asked for (nginx has none), and the files come in a
// few long ranges.
TEST_F(WebSeedNginx, HybridTorrentWithPadFilesFromNginx) {
    hybrid::writeAlbum(root);
    ASSERT_TRUE(startServer());
    std::string torrent = folder / "album.torrent";
    ASSERT_EQ(hybrid::makeTorrent(root, torrent, server->url("/"), folder / "make.log"), 0)
        << readFile(folder / "make.log");
    peers::TestEngine engine(torrent, folder.folder() + "got/");
    Base_SetBitPeerEnable(engine.base, 0);
    engine.start();
    EXPECT_TRUE(engine.waitComplete(60)) << server->accessLog();
    engine.stop();
    hybrid::expectAlbum(root, folder.folder() + "got/", Base_GetContent(engine.base));
    std::string log = server->accessLog();
    int requests = 0, pieces = 0;
    // Counts the access log's GET requests by their quoted request lines.
    for (size_t at = log.find("\"GET "); at != std::string::npos; at = log.find("\"GET ", at + 1))
        requests++;
    Content_GetPieceCount(Base_GetContent(engine.base), &pieces);
    EXPECT_EQ(log.find(".pad"), std::string::npos) << log;
    EXPECT_GT(requests, 0);
    // Fewer than ten requests per piece shows files are fetched in long ranges and not piece by
    // piece.
    EXPECT_LT(requests, 10 * pieces) << log;
    EXPECT_EQ(totalsOf(engine.base, BASE_PART_WEB).Corrupt, 0u);
}

struct MadeCase {
    const char* label;
    bool folder;         // a folder of files rather than one file
    const char* urlPath; // the web seed URL after the server's address
};

// The nginx fixture run once for each MadeCase given below.
class WebSeedMktorrent : public WebSeedNginx, public ::testing::WithParamInterface<MadeCase> {};

TEST_P(WebSeedMktorrent, TorrentMadeWithWebSeedDownloads) {
    const MadeCase& c = GetParam();
    ASSERT_TRUE(fixture::fs::exists(MktorrentProgram)) << "mktorrent is missing (scripts/deps)";
    TorrentSpec spec = spanningSpec();
    std::string target;
    if (c.folder) {
        fixture::writeContent(spec, root + spec.name + "/");
        target = root + spec.name;
    } else {
        target = root + "single #file.bin";
        std::vector<uint8_t> data = fixture::bytes(700001, 3);
        writeFile(target, std::string((const char*)data.data(), data.size()));
    }
    ASSERT_TRUE(startServer());
    std::string torrentPath = folder / "made.torrent";
    std::string log = folder / "mktorrent.txt";
    // "-l 15" gives mktorrent 2^15-byte pieces, and "-w" sets the web seed URL. The announce
    // points at port 1 and is not needed, since the engine runs with peers off.
    ASSERT_EQ(run({MktorrentProgram, "-a", "http://127.0.0.1:1/announce", "-l", "15", "-w",
                   server->url(c.urlPath), "-o", torrentPath, target},
                  log),
              0)
        << readFile(log);
    peers::TestEngine engine(torrentPath, folder.folder() + "made/");
    Base_SetBitPeerEnable(engine.base, 0);
    engine.start();
    ASSERT_TRUE(engine.waitComplete(60)) << server->accessLog();
    engine.stop();
    if (c.folder) {
        expectSame(root + spec.name + "/", folder.folder() + "made/" + spec.name + "/", spec);
    } else {
        // For a single file the engine saves the file directly in the save folder, under the
        // file's own name.
        EXPECT_EQ(readFile(folder.folder() + "made/single #file.bin"), readFile(target));
    }
}

// The command-line tool end to end: "tarn make --web-seed", then "tarn get
// --no-peer" from nginx alone.
TEST_F(WebSeedNginx, TarnMakeWebSeedThenGetFromNginxAlone) {
    TorrentSpec spec = spanningSpec();
    fixture::writeContent(spec, root + spec.name + "/");
    ASSERT_TRUE(startServer());
    std::string torrent = folder / "tarn.torrent", out = folder.folder() + "tarn-out/";
    std::string makeLog = folder / "make.txt", getLog = folder / "get.txt";
    ASSERT_EQ(
        run({TARN_BINARY, "make", root + spec.name, "-o", torrent, "--web-seed", server->url("/")},
            makeLog),
        0)
        << readFile(makeLog);
    // "--no-peer" makes the download come from nginx alone; both runs must exit with code 0.
    ASSERT_EQ(run({TARN_BINARY, "get", torrent, "-o", out, "--no-peer"}, getLog), 0)
        << readFile(getLog);
    expectSame(root + spec.name + "/", out + spec.name + "/", spec);
}

// The labels become the test names' suffixes, "Folder" and "FileItself". The single file's URL is
// its own escaped path, while the folder case gives the server root.
INSTANTIATE_TEST_SUITE_P(Made, WebSeedMktorrent,
                         ::testing::Values(MadeCase{"Folder", true, "/"},
                                           MadeCase{"FileItself", false, "/single%20%23file.bin"}),
                         [](const ::testing::TestParamInfo<MadeCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
