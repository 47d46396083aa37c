// A seed's upload slots between choke evaluations: a freed slot goes to a
// waiting peer at once, an idle one is taken back, and a peer that reached us
// is never dialled at the port it came from. The engine runs pass by pass on
// a clock of the test's, so no evaluation falls due unless the test says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/iplist.h"
#include "tests/BASE/engine_support.h"
#include "tests/BASE/scripted_peer.h"

namespace {

using namespace peers;
using fixture::TorrentSpec;

const uint32_t ChokeIntervalMs = 30000;

// A downloader played by the test, following what the engine tells it.
struct Leecher {
    std::unique_ptr<ScriptedPeer> peer;
    bool unchoked = false;
    bool choked = false; // a choke came after an unchoke
    // Reads whatever has arrived.
    void drain() {
        for (;;) {
            Message m = peer->next();
            if (m.id == -2) {
                peer->timedOut = false;
                return;
            }
            if (m.id == PEER_UNCHOKE) unchoked = true;
            if (m.id == PEER_CHOKE && unchoked) {
                unchoked = false;
                choked = true;
            }
        }
    }
};

class UploadSlotsTest : public testing::Test {
  protected:
    FakeClock clock{0};
    fixture::TempFolder folder;
    TorrentSpec spec;
    uint8_t hash[20];
    std::unique_ptr<TestEngine> engine;

    void SetUp() override {
        spec.name = "slots.bin";
        spec.single = true;
        spec.pieceLength = 16384;
        spec.files = {{{"slots.bin"}, 16384 * 8}};
        std::string torrent = folder / "slots.torrent";
        writeFile(torrent, fixture::encode(spec));
        std::string save = folder.folder() + "seed/";
        std::filesystem::create_directories(save);
        fixture::writeContent(spec, save);
        engine = std::make_unique<TestEngine>(torrent, save);
        Content_GetInfoHash(Base_GetContent(engine->base), hash, 20);
        Manager_SetAllowLocalIP(engine->manager, 1);
        BitBase_SetUploadSlots(engine->swarm, 4);
        engine->startManual();
        engine->step();
    }
    void TearDown() override { engine.reset(); }

    // Connects a downloader that has nothing and is interested.
    Leecher join() {
        int port = 0;
        Manager_GetListenPort(engine->manager, &port);
        Leecher leecher{std::make_unique<ScriptedPeer>(port)};
        leecher.peer->sendHandshake(hash, false);
        engine->step(3);
        EXPECT_EQ(leecher.peer->read(68).size(), 68u);
        Socket_SetTimeouts(leecher.peer->socket, 50, 50, 50);
        leecher.peer->send(message(PEER_INTERESTED));
        engine->step(3);
        return leecher;
    }
    // `count` downloaders, each told what the engine answered.
    std::vector<Leecher> joinAll(int count) {
        std::vector<Leecher> leechers;
        for (int i = 0; i < count; i++)
            leechers.push_back(join());
        settle(leechers);
        return leechers;
    }
    void settle(std::vector<Leecher>& leechers) {
        engine->step(3);
        for (Leecher& leecher : leechers)
            leecher.drain();
    }
    static int countUnchoked(const std::vector<Leecher>& leechers) {
        int count = 0;
        for (const Leecher& leecher : leechers)
            count += leecher.unchoked ? 1 : 0;
        return count;
    }
};

// Six interested peers, four slots: when an unchoked peer leaves, one of the
// two waiting is unchoked on the next pass, long before the next evaluation.
TEST_F(UploadSlotsTest, AFreedSlotGoesToAWaitingPeerAtOnce) {
    std::vector<Leecher> leechers = joinAll(6);
    ASSERT_EQ(countUnchoked(leechers), 4);
    ASSERT_FALSE(leechers[4].unchoked || leechers[5].unchoked);

    clock.advance(1000);
    leechers.erase(leechers.begin()); // the first one leaves
    settle(leechers);
    EXPECT_EQ(countUnchoked(leechers), 4);
    EXPECT_TRUE(leechers[3].unchoked || leechers[4].unchoked);
    EXPECT_LT(clock.get(), ChokeIntervalMs);
}

// Four unchoked peers ask for nothing; a fifth waits. Before the idle time it
// stays choked; once it has passed, one idle slot is taken back and given to
// it, still before the next evaluation.
TEST_F(UploadSlotsTest, AnIdleSlotIsTakenBackForAWaitingPeer) {
    std::vector<Leecher> leechers = joinAll(4);
    ASSERT_EQ(countUnchoked(leechers), 4);
    clock.advance(2000);
    leechers.push_back(join());
    settle(leechers);
    EXPECT_FALSE(leechers[4].unchoked);

    clock.advance((uint64_t)(BITBASE_IDLE_SLOT_SECONDS * 1000) - 3000);
    settle(leechers);
    EXPECT_FALSE(leechers[4].unchoked) << "no slot is idle yet";

    clock.advance(1500);
    settle(leechers);
    EXPECT_TRUE(leechers[4].unchoked);
    EXPECT_EQ(countUnchoked(leechers), 4);
    int takenBack = 0;
    for (int i = 0; i < 4; i++)
        takenBack += leechers[i].choked ? 1 : 0;
    EXPECT_EQ(takenBack, 1);
    EXPECT_LT(clock.get(), ChokeIntervalMs);
}

// A peer that asks keeps its slot however long it has been unchoked.
TEST_F(UploadSlotsTest, APeerThatAsksKeepsItsSlot) {
    std::vector<Leecher> leechers = joinAll(4);
    leechers.push_back(join());
    for (int round = 0; round < 8; round++) {
        clock.advance(3000);
        for (int i = 0; i < 4; i++)
            leechers[i].peer->send(message(PEER_REQUEST, {(uint32_t)round, 0, 1024}));
        settle(leechers);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(leechers[i].choked) << "peer " << i;
    EXPECT_FALSE(leechers[4].unchoked);
}

// A peer that connected to us and left is not dialled back at the port it
// came from; one named with its listening port is.
TEST_F(UploadSlotsTest, APeerThatCameInIsNotDialledAtItsSourcePort) {
    LogCapture log;
    IPList* candidates = Base_GetIPList(engine->base);
    IPList_SetRetryInterval(candidates, 1);
    int sourcePort = 0;
    {
        Leecher visitor = join();
        uint8_t address[4];
        Socket_GetLocalAddress(visitor.peer->socket, address, &sourcePort);
    }
    engine->step(5);
    ASSERT_EQ(engine->connectionCount(), 0);

    Socket* listener = nullptr;
    Socket_Create(&listener);
    Socket_Open(listener, 1);
    Socket_Bind(listener, Loopback, 0);
    Socket_Listen(listener);
    uint8_t address[4];
    int listening = 0;
    Socket_GetLocalAddress(listener, address, &listening);
    IPListMember* named = nullptr;
    ASSERT_EQ(IPList_Add(candidates, &named, IPLIST_PEER, Loopback, listening), 1);
    IPList_SetOrigin(candidates, named, IPLIST_FROM_TRACKER);
    for (int pass = 0; pass < 10; pass++) {
        clock.advance(ChokeIntervalMs);
        engine->step(2);
    }
    Socket_Destroy(&listener);
    std::string port = ":" + std::to_string(sourcePort) + "]";
    EXPECT_FALSE(log.has("Contacting peer [127.0.0.1" + port)) << log.all();
    EXPECT_TRUE(log.has("Contacting peer [127.0.0.1:" + std::to_string(listening) + "]"));
}

} // namespace
