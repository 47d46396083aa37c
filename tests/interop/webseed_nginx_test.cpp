// HTTP sources against a real web server: nginx, started by the test on a
// free port of 127.0.0.1 with its configuration, root, logs and temporary
// files inside the test's own folder, and stopped by it. The engine downloads
// from it alone, from it and a seeding engine together, and from a torrent
// that mktorrent made with a web seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/webbase.h"
#include "net/socket.h"
#include "runtime/thread.h"
#include "tests/BASE/peer_engine.h"
#include "tests/BASE/torrent_fixture.h"

namespace {

using fixture::TorrentSpec;

const uint8_t Loopback[4] = {127, 0, 0, 1};
const char NginxProgram[] = "/usr/sbin/nginx";
const char MktorrentProgram[] = "/usr/bin/mktorrent";

int freePort() {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_Bind(probe, Loopback, 0);
    uint8_t address[4];
    int port = 0;
    Socket_GetLocalAddress(probe, address, &port);
    Socket_Destroy(&probe);
    return port;
}

bool accepting(int port) {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_SetTimeouts(probe, 500, 500, 500);
    bool connected = Socket_Connect(probe, Loopback, port) == 1;
    Socket_Destroy(&probe);
    return connected;
}

// nginx serving `root`, each connection held to `rate` bytes per second (0: no limit).
class Nginx {
  public:
    Nginx(const std::string& folder, const std::string& root, int rate = 0)
        : folder(folder), root(root), rate(rate) {}
    bool start() {
        fixture::fs::create_directories(folder + "logs");
        fixture::fs::create_directories(folder + "temp");
        for (int tries = 0; tries < 5; tries++) {
            port = freePort();
            fixture::writeFile(folder + "nginx.conf", configuration());
            if (std::system(command("").c_str()) != 0) continue;
            for (int wait = 0; wait < 100 && !accepting(port); wait++)
                Thread_Sleep(50);
            if (accepting(port)) return true;
            stop();
        }
        return false;
    }
    void stop() {
        if (!fixture::fs::exists(folder + "nginx.pid")) return;
        std::system(command(" -s stop").c_str());
        for (int wait = 0; wait < 100 && fixture::fs::exists(folder + "nginx.pid"); wait++)
            Thread_Sleep(50);
    }
    ~Nginx() { stop(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string accessLog() const { return fixture::readFile(folder + "logs/access.log"); }

    int port = 0;

  private:
    std::string command(const std::string& signal) const {
        return std::string(NginxProgram) + " -p " + folder + " -c " + folder + "nginx.conf -e " +
               folder + "logs/error.log" + signal + " >>" + folder + "logs/start.log 2>&1";
    }
    std::string configuration() const {
        const std::string& f = folder;
        std::string text = "daemon on;\nmaster_process off;\npid " + f + "nginx.pid;\n";
        text += "error_log " + f + "logs/error.log;\nevents { worker_connections 64; }\n";
        text += "http {\n  access_log " + f + "logs/access.log;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += std::string("  ") + temp + "_temp_path " + f + "temp/" + temp + ";\n";
        text += "  default_type application/octet-stream;\n  keepalive_timeout 30;\n";
        if (rate) text += "  limit_rate " + std::to_string(rate) + ";\n";
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
        text += "    root " + root + ";\n  }\n}\n";
        return text;
    }

    std::string folder, root;
    int rate;
};

// Files whose pieces span them, a zero-length and a one-byte file, names with
// spaces and "#".
TorrentSpec spanningSpec() {
    TorrentSpec spec;
    spec.name = "web #set";
    spec.announce = "";
    spec.pieceLength = 32768;
    spec.files = {{{"first file #1.bin"}, 300001},
                  {{"empty"}, 0},
                  {{"one"}, 1},
                  {{"sub dir", "second#2.bin"}, 1048576 + 77},
                  {{"sub dir", "third 3.bin"}, 123456}};
    spec.seed = 21;
    return spec;
}

std::string withUrlList(const TorrentSpec& spec, const std::string& url) {
    return fixture::encode(spec, [&](MetaFile* doc, MetaMember*) {
        MetaMember *root = nullptr, *member = nullptr;
        MetaFile_GetRoot(doc, &root);
        MetaFile_AddString(doc, root, nullptr, "url-list", &member);
        MetaFile_AddString(doc, root, nullptr, url.c_str(), &member);
    });
}

void expectSame(const std::string& expectedFolder, const std::string& savedFolder,
                const TorrentSpec& spec) {
    for (const auto& file : spec.files) {
        std::string relative;
        for (size_t i = 0; i < file.path.size(); i++)
            relative += (i ? "/" : "") + file.path[i];
        EXPECT_EQ(fixture::readFile(savedFolder + relative),
                  fixture::readFile(expectedFolder + relative))
            << relative;
    }
}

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
        server = std::make_unique<Nginx>(folder.folder() + "nginx/", root, rate);
        return server->start();
    }
    std::unique_ptr<peers::TestEngine> engineFor(const std::string& torrent,
                                                 const std::string& name) {
        std::string path = folder / (name + ".torrent");
        fixture::writeFile(path, torrent);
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
    Base_SetBitPeerEnable(engine->base, 0);
    engine->start();
    ASSERT_TRUE(engine->waitComplete(60)) << server->accessLog();
    engine->stop();
    expectSame(root + spec.name + "/", folder.folder() + "alone/" + spec.name + "/", spec);
    BaseTotals web = totalsOf(engine->base, BASE_PART_WEB);
    EXPECT_EQ(web.Confirmed, (uint64_t)spec.total());
    EXPECT_EQ(web.Corrupt, 0u);
    EXPECT_NE(server->accessLog().find("first%20file%20%231.bin"), std::string::npos);
}

TEST_F(WebSeedNginx, PeerAndWebSeedTogether) {
    TorrentSpec spec = spanningSpec();
    spec.files.push_back({{"big.bin"}, 6 * 1048576});
    fixture::writeContent(spec, root + spec.name + "/");
    // The web seed is slow enough that the seeding peer gets its share.
    ASSERT_TRUE(startServer(1024 * 1024));
    std::string torrent = withUrlList(spec, server->url("/"));
    fixture::writeContent(spec, folder.folder() + "seed/" + spec.name + "/");
    auto seed = engineFor(torrent, "seed");
    ASSERT_TRUE(seed->complete());
    seed->start();
    auto leech = engineFor(torrent, "leech");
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

struct MadeCase {
    const char* label;
    bool folder;         // a folder of files rather than one file
    const char* urlPath; // the web seed URL after the server's address
};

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
        fixture::writeFile(target, std::string((const char*)data.data(), data.size()));
    }
    ASSERT_TRUE(startServer());
    std::string torrentPath = folder / "made.torrent";
    std::string command = std::string(MktorrentProgram) +
                          " -a http://127.0.0.1:1/announce -l 15 -w '" + server->url(c.urlPath) +
                          "' -o '" + torrentPath + "' '" + target + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    peers::TestEngine engine(torrentPath, folder.folder() + "made/");
    Base_SetBitPeerEnable(engine.base, 0);
    engine.start();
    ASSERT_TRUE(engine.waitComplete(60)) << server->accessLog();
    engine.stop();
    if (c.folder) {
        expectSame(root + spec.name + "/", folder.folder() + "made/" + spec.name + "/", spec);
    } else {
        EXPECT_EQ(fixture::readFile(folder.folder() + "made/single #file.bin"),
                  fixture::readFile(target));
    }
}

// The command-line tool end to end: "tarn make --web-seed", then "tarn get
// --no-peer" from nginx alone.
TEST_F(WebSeedNginx, TarnMakeWebSeedThenGetFromNginxAlone) {
    TorrentSpec spec = spanningSpec();
    fixture::writeContent(spec, root + spec.name + "/");
    ASSERT_TRUE(startServer());
    std::string torrent = folder / "tarn.torrent", out = folder.folder() + "tarn-out/";
    auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    std::string make = std::string(TARN_BINARY) + " make " + quoted(root + spec.name) + " -o " +
                       quoted(torrent) + " --web-seed " + quoted(server->url("/")) +
                       " > /dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::string get = std::string(TARN_BINARY) + " get " + quoted(torrent) + " -o " + quoted(out) +
                      " --no-peer > " + quoted(folder / "get.txt") + " 2>&1";
    ASSERT_EQ(std::system(get.c_str()), 0) << fixture::readFile(folder / "get.txt");
    expectSame(root + spec.name + "/", out + spec.name + "/", spec);
}

INSTANTIATE_TEST_SUITE_P(Made, WebSeedMktorrent,
                         ::testing::Values(MadeCase{"Folder", true, "/"},
                                           MadeCase{"FileItself", false, "/single%20%23file.bin"}),
                         [](const ::testing::TestParamInfo<MadeCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
