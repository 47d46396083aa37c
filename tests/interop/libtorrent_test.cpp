// Our engine and an independent client (Debian's libtorrent binding, run
// under Debian's python3) exchange a torrent over 127.0.0.1 in both
// directions, in the clear and with the client requiring RC4 encryption;
// both sides' files are checked byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/BASE/peer_engine.h"
#include "tests/interop/hybrid_album.h"
#include "tests/interop/processes.h"

namespace {

namespace fs = std::filesystem;
using fixture::TorrentSpec;

using interop::Python;

// The client as a child process; the test reads the lines it prints.
class Client {
  public:
    Client(const std::string& log, const std::vector<std::string>& arguments) {
        EXPECT_TRUE(process.start(interop::ltPeerCommand(arguments), log)) << process.commandLine();
    }
    // The first line starting with `prefix`; empty when the client ended
    // without it (it gives up by itself after the seconds it was given).
    std::string lineStarting(const std::string& prefix) {
        return process.waitLine(prefix, std::chrono::seconds(180));
    }
    std::string seen() const { return process.output(); }
    interop::Process process;
};

TorrentSpec spec() {
    TorrentSpec s;
    s.name = "interop";
    s.pieceLength = 262144;
    s.seed = 11;
    s.files = {{{"first.bin"}, 3 * 1048576 + 1000}, {{"more", "second.bin"}, 700001}};
    return s;
}

struct LinkCase {
    const char* name;
    bool rc4; // the client requires RC4 encryption both ways
};

class LibtorrentTest : public testing::TestWithParam<LinkCase> {
  protected:
    // The client's flag for the case.
    std::vector<std::string> mode(std::vector<std::string> arguments) const {
        if (GetParam().rc4) arguments.push_back("--rc4");
        return arguments;
    }
    // An encrypted case proves it: the client saw an RC4 connection.
    void expectEncryption(const Client& client) const {
        if (!GetParam().rc4) return;
        EXPECT_NE(client.seen().find("RC4\n"), std::string::npos) << client.seen();
    }
    fixture::TempFolder folder;
    TorrentSpec content = spec();
    std::string torrent, ours, theirs;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(Python));
        torrent = folder / "interop.torrent";
        writeFile(torrent, fixture::encode(content));
        ours = folder.folder() + "ours/";
        theirs = folder.folder() + "theirs/";
        fs::create_directories(ours);
        fs::create_directories(theirs);
    }
};

TEST_P(LibtorrentTest, OurEngineDownloadsFromLibtorrentSeed) {
    fixture::writeContent(content, theirs + content.name + "/");
    Client seed(folder / "seed.log", mode({"seed", torrent, theirs, "150"}));
    std::string port = seed.lineStarting("PORT ");
    ASSERT_FALSE(port.empty()) << seed.seen();
    ASSERT_FALSE(seed.lineStarting("SEEDING").empty()) << seed.seen();

    peers::TestEngine engine(torrent, ours);
    engine.start();
    auto started = std::chrono::steady_clock::now();
    engine.addPeer(std::stoi(port.substr(5)));
    int64_t total = content.total();
    double firstByte = -1;
    while (!engine.complete() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
        if (firstByte < 0 && engine.left() < total)
            firstByte =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(engine.complete());
    engine.stop();
    writeFile(theirs + "stop", "");
    seed.process.waitExit(std::chrono::seconds(10));
    expectEncryption(seed);
    EXPECT_EQ(fixture::contentMismatch(content, ours + content.name + "/"), "");
    RecordProperty("first_byte_seconds", std::to_string(firstByte));
    std::printf("First block from the libtorrent seed after %.2f s (default flows, %s), "
                "complete after %.2f s\n",
                firstByte, GetParam().name, seconds);
}

TEST_P(LibtorrentTest, LibtorrentDownloadsFromOurEngine) {
    fixture::writeContent(content, ours + content.name + "/");
    peers::TestEngine engine(torrent, ours);
    ASSERT_TRUE(engine.complete());
    engine.start();
    int port = engine.port();
    ASSERT_GT(port, 0);
    Client leech(folder / "leech.log",
                 mode({"leech", torrent, theirs, std::to_string(port), "120"}));
    std::string done = leech.lineStarting("DONE ");
    EXPECT_FALSE(done.empty()) << leech.seen();
    leech.process.waitExit(std::chrono::seconds(10));
    expectEncryption(leech);
    engine.stop();
    EXPECT_EQ(fixture::contentMismatch(content, theirs + content.name + "/"), "");
    uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    BitBase_GetTotals(engine.swarm, &read, &sent, &confirmed, &corrupt, &discarded);
    EXPECT_GE(sent, (uint64_t)content.total());
    if (!done.empty())
        std::printf("libtorrent downloaded from our engine in %s s\n", done.c_str() + 5);
}

// A torrent as libtorrent makes it by default: its pad files never reach the
// disk, the files arrive byte for byte, and the executable one stays so.
TEST(LibtorrentHybrid, PadFilesStayOffTheDiskFromALibtorrentSeed) {
    ASSERT_TRUE(fs::exists(Python));
    fixture::TempFolder folder;
    std::string theirs = folder.folder() + "theirs/", ours = folder.folder() + "ours/";
    hybrid::writeAlbum(theirs);
    std::string torrent = folder / "album.torrent";
    ASSERT_EQ(hybrid::makeTorrent(theirs, torrent, "", folder / "make.log"), 0)
        << readFile(folder / "make.log");
    Client seed(folder / "seed.log", {"seed", torrent, theirs, "150"});
    std::string port = seed.lineStarting("PORT ");
    ASSERT_FALSE(port.empty()) << seed.seen();
    ASSERT_FALSE(seed.lineStarting("SEEDING").empty()) << seed.seen();
    peers::TestEngine engine(torrent, ours);
    engine.start();
    engine.addPeer(std::stoi(port.substr(5)));
    EXPECT_TRUE(engine.waitComplete(120));
    engine.stop();
    writeFile(theirs + "stop", "");
    seed.process.waitExit(std::chrono::seconds(10));
    hybrid::expectAlbum(theirs, ours, Base_GetContent(engine.base));
}

INSTANTIATE_TEST_SUITE_P(Links, LibtorrentTest,
                         testing::Values(LinkCase{"Plain", false}, LinkCase{"RequiredRC4", true}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
