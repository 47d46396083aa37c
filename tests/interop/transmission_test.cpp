// Our engine and an independent client (Debian's transmission-cli) that
// requires encryption exchange a torrent over 127.0.0.1 in both directions.
// The client runs with its configuration in the test's folder, bound to
// 127.0.0.1, with DHT, local discovery, peer exchange, uTP and port mapping
// off; a scripted tracker tells it where our engine listens. Both sides'
// files are checked byte for byte, and our side's connections must all have
// used the encrypted flow. The client never calls peers at 127.0.0.0/8
// addresses, so where it must dial our engine, the test runs in a private
// network of its own in which our engine has an address outside that range.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "platform/privnet.h"
#include "tests/BASE/peer_engine.h"
#include "tests/interop/processes.h"
#include "tests/support/scripted_tracker.h"

namespace {

namespace fs = std::filesystem;
using fixture::TorrentSpec;
using tracker_test::ScriptedTracker;

const char* const Program = interop::Transmission::Program;
using interop::freePort;

// The client requiring encryption, as a background process of its own.
class Transmission {
  public:
    Transmission(const std::string& folder, const std::string& torrent,
                 const std::string& saveFolder, int port) {
        started = client.start(folder + "transmission/", torrent, saveFolder, port, 2);
    }
    void stop() { client.stop(); }
    std::string log() const { return client.log(); }
    bool started = false;

  private:
    interop::Transmission client;
};

// Every announce hears of our engine at `address`:`port`.
std::string announceReply(int port, const uint8_t* address = peers::Loopback) {
    return tracker_test::announceReply(tracker_test::compactPeer(address, port));
}

TorrentSpec spec(const std::string& announce) {
    TorrentSpec s;
    s.name = "crossing";
    s.pieceLength = 262144;
    s.seed = 23;
    s.files = {{{"first.bin"}, 3 * 1048576 + 1000}, {{"more", "second.bin"}, 700001}};
    s.announce = announce;
    return s;
}

// The flows of our engine's connections that finished their handshake.
struct FlowsSeen {
    int connections = 0;
    int encrypted = 0;
    void sample(BitBase* swarm) {
        BitBaseMember* member = nullptr;
        for (int more = BitBase_FirstMember(swarm, &member); more;
             more = BitBase_NextMember(swarm, member, &member)) {
            BitPeer* peer = nullptr;
            BitBase_GetMemberPeer(swarm, member, &peer);
            if (!peer || !peer->HasPeerID) continue;
            connections++;
            encrypted += peer->Flow == BITPEER_FLOW_PE;
        }
    }
};

class TransmissionTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    std::string ours, theirs;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(Program)) << Program << " is missing (scripts/deps installs it)";
        ours = folder.folder() + "ours/";
        theirs = folder.folder() + "theirs/";
        fs::create_directories(ours);
        fs::create_directories(theirs);
    }
    std::string writeTorrent(const TorrentSpec& s) {
        std::string torrent = folder / "crossing.torrent";
        writeFile(torrent, fixture::encode(s));
        return torrent;
    }
};

TEST_F(TransmissionTest, OurEngineDownloadsFromEncryptingSeed) {
    ScriptedTracker tracker;
    TorrentSpec content = spec(tracker.url());
    std::string torrent = writeTorrent(content);
    fixture::writeContent(content, theirs + content.name + "/");
    peers::TestEngine engine(torrent, ours);
    engine.start();
    int ourPort = engine.port();
    ASSERT_GT(ourPort, 0);
    tracker.answer(announceReply(ourPort));
    int port = freePort();
    Transmission seed(folder.folder(), torrent, theirs, port);
    ASSERT_TRUE(seed.started);
    engine.addPeer(port);
    FlowsSeen flows;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!engine.complete() && std::chrono::steady_clock::now() < until) {
        flows.sample(engine.swarm);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int complete = engine.complete();
    engine.stop();
    seed.stop();
    tracker.stop();
    ASSERT_EQ(complete, 1) << seed.log();
    EXPECT_TRUE(fixture::contentMismatch(content, ours + content.name + "/").empty());
    EXPECT_GT(flows.connections, 0);
    EXPECT_EQ(flows.encrypted, flows.connections);
}

// The client dials our engine, so our engine answers the encrypted handshake.
TEST_F(TransmissionTest, EncryptingClientDownloadsFromOurEngine) {
    const uint8_t engineAddress[4] = {10, 9, 0, 1};
    ASSERT_EQ(Platform_EnterPrivateNetwork(engineAddress), 1) << "cannot make a network namespace";
    ScriptedTracker tracker;
    TorrentSpec content = spec(tracker.url());
    std::string torrent = writeTorrent(content);
    fixture::writeContent(content, ours + content.name + "/");
    peers::TestEngine engine(torrent, ours);
    ASSERT_TRUE(engine.complete());
    Manager_SetBindAddress(engine.manager, engineAddress);
    engine.start();
    int ourPort = engine.port();
    ASSERT_GT(ourPort, 0);
    tracker.answer(announceReply(ourPort, engineAddress));
    Transmission leech(folder.folder(), torrent, theirs, freePort());
    ASSERT_TRUE(leech.started);
    FlowsSeen flows;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool matches = false;
    while (!matches && std::chrono::steady_clock::now() < until) {
        flows.sample(engine.swarm);
        matches = fixture::contentMismatch(content, theirs + content.name + "/").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    leech.stop();
    engine.stop();
    tracker.stop();
    EXPECT_TRUE(matches) << leech.log() << tracker.requestLines().size() << " announces\n"
                         << (tracker.requestLines().empty() ? "" : tracker.requestLines().back());
    EXPECT_GT(flows.connections, 0);
    EXPECT_EQ(flows.encrypted, flows.connections);
    uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    BitBase_GetTotals(engine.swarm, &read, &sent, &confirmed, &corrupt, &discarded);
    EXPECT_GE(sent, (uint64_t)content.total());
}

} // namespace
