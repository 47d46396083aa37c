// The swarm's rules for blocks, against scripted seeds: source counts for
// the picker, requests in flight before a rate is known and a peer's queue
// limit, the end game, and a piece that fails its check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "BASE/iplist.h"
#include "BASE/piece.h"
#include "tests/BASE/engine_support.h"
#include "tests/BASE/scripted_peer.h"

namespace {

using namespace peers;
using fixture::TorrentSpec;

const int Block = 16384;

// A torrent of one-block pieces, an engine driven pass by pass, and seeds
// played by the test.
class SwarmBlocksTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    TorrentSpec spec;
    std::vector<uint8_t> data;
    std::string save;
    uint8_t hash[20];
    std::unique_ptr<TestEngine> engine;
    std::atomic<bool> driving{false};
    std::thread driver;

    void SetUp() override { create(20); }
    void TearDown() override {
        stopDriving();
        engine.reset();
    }
    void create(int pieces) {
        engine.reset();
        spec.name = "blocks.bin";
        spec.single = true;
        spec.pieceLength = Block;
        spec.files = {{{"blocks.bin"}, (int64_t)Block * pieces}};
        data = spec.content();
        std::string torrent = folder / "blocks.torrent";
        writeFile(torrent, fixture::encode(spec));
        save = folder.folder() + "save" + std::to_string(pieces) + "/";
        std::filesystem::create_directories(save);
        engine = std::make_unique<TestEngine>(torrent, save);
        Content_GetInfoHash(Base_GetContent(engine->base), hash, 20);
        engine->startManual();
        engine->step();
    }
    // A seed that has connected and exchanged handshakes.
    std::unique_ptr<ScriptedPeer> connect(bool fast = false) {
        int port = 0;
        Manager_GetListenPort(engine->manager, &port);
        auto seed = std::make_unique<ScriptedPeer>(port);
        seed->sendHandshake(hash, fast);
        engine->step(5);
        EXPECT_EQ(seed->read(68).size(), 68u);
        return seed;
    }
    // The seed has every piece and unchokes us.
    void offerAll(ScriptedPeer& seed) {
        int pieces = (int)(spec.total() / Block);
        std::string field((size_t)(pieces + 7) / 8, '\0');
        for (int i = 0; i < pieces; i++)
            field[(size_t)i / 8] |= (char)(0x80 >> (i % 8));
        seed.send(message(5, {}, field));
        seed.send(message(1));
    }
    std::string blockFor(const Message& request, bool corrupt = false) {
        std::string block((const char*)data.data() + (size_t)request.at(0) * Block + request.at(1),
                          request.at(2));
        if (corrupt) block[100] ^= 1;
        return message(7, {request.at(0), request.at(1)}, block);
    }
    void answer(ScriptedPeer& seed, const Message& request, bool corrupt = false) {
        seed.send(blockFor(request, corrupt));
    }
    // From here on the engine runs on a thread of the test's, so that the
    // test may wait on its seeds.
    void startDriving() {
        driving = true;
        driver = std::thread([this] {
            while (driving)
                engine->step();
        });
    }
    void stopDriving() {
        driving = false;
        if (driver.joinable()) driver.join();
    }
    template <typename Done> bool stepUntil(Done done) {
        for (int i = 0; i < 2000 && !done(); i++)
            engine->step();
        return done();
    }
    int sources(int index) {
        int count = -1;
        PiecePicker_GetSources(Base_GetPiecePicker(engine->base), index, &count);
        return count;
    }
};

// The picker counts the pieces of every open peer, from its bit field and
// haves, and forgets them when the peer leaves.
TEST_F(SwarmBlocksTest, PickerCountsThePiecesOfOpenPeers) {
    auto peer = connect();
    peer->send(message(5, {}, std::string("\xC0\x00\x00", 3))); // pieces 0 and 1
    peer->send(message(4, {2}));
    peer->send(message(4, {2})); // a repeated have counts once
    peer->send(message(4, {3}));
    ASSERT_TRUE(stepUntil([&] { return sources(3) == 1; }));
    EXPECT_EQ(sources(0), 1);
    EXPECT_EQ(sources(1), 1);
    EXPECT_EQ(sources(2), 1);
    EXPECT_EQ(sources(4), 0);
    peer->send(message(5, {}, std::string("\x04\x00\x00", 3))); // adds piece 5
    ASSERT_TRUE(stepUntil([&] { return sources(5) == 1; }));
    EXPECT_EQ(sources(0), 1) << "a later bit field adds to the earlier one";
    peer.reset();
    ASSERT_TRUE(stepUntil([&] { return engine->connectionCount() == 0; }));
    for (int index : {0, 1, 2, 3, 5})
        EXPECT_EQ(sources(index), 0) << index;
}

// Before any rate is measured (the clock stands still here), each block that
// arrives lets one more request out: what is in flight doubles every round
// trip instead of staying at the floor of three.
TEST_F(SwarmBlocksTest, RequestsInFlightDoubleEachRoundTripUntilARateIsMeasured) {
    FakeClock clock(0);
    auto seed = connect();
    startDriving();
    offerAll(*seed);
    std::vector<int> rounds;
    for (int answered = 0; answered < 20;) {
        int round = answered == 0 ? 3 : std::min(2 * rounds.back(), 20 - answered);
        std::vector<Message> requests;
        for (int i = 0; i < round; i++) {
            Message m = seed->nextOf({6});
            if (m.id != 6) break;
            requests.push_back(m);
        }
        rounds.push_back((int)requests.size());
        if ((int)requests.size() < round) break;
        for (const Message& r : requests)
            answer(*seed, r);
        answered += round;
    }
    stopDriving();
    EXPECT_EQ(rounds, (std::vector<int>{3, 6, 11}));
}

// A seed with the fast extension that queues at most 300 requests rejects
// the rest: the engine learns the limit from the first rejects and stays
// within it, instead of being refused over and over.
TEST_F(SwarmBlocksTest, RejectsForAFullQueueSetThePeersLimit) {
    FakeClock clock(0); // no rate is measured: what is in flight doubles each round
    create(1200);
    auto seed = connect(true);
    startDriving();
    seed->send(message(14)); // have all
    seed->send(message(1));
    // The seed answers whenever the engine pauses, up to 300 queued.
    Socket_SetTimeouts(seed->socket, 20, 20, 20);
    std::vector<Message> queued;
    int rejects = 0;
    for (int idle = 0; !engine->complete() && idle < 250 && rejects < 1000;) {
        Message r = seed->next();
        if (r.id == -2 && !seed->timedOut) break;
        if (r.id == -2) {
            seed->timedOut = false;
            idle++;
            for (const Message& q : queued)
                answer(*seed, q);
            queued.clear();
            continue;
        }
        idle = 0;
        if (r.id != 6) continue;
        if (queued.size() < 300) {
            queued.push_back(r);
            continue;
        }
        rejects++;
        seed->send(message(16, {r.at(0), r.at(1), r.at(2)}));
    }
    stopDriving();
    ASSERT_TRUE(engine->complete());
    EXPECT_GT(rejects, 0);
    // Rounds double until one passes 300: its rejects set the limit, and later
    // rounds stay within it (how rounds split depends on the speed of the
    // build). Without the limit the rejects never end (the loop stops at 1000).
    EXPECT_LT(rejects, 500) << "the limit was learnt";
}

// The end game, seen from two seeds: one answers every request, the other
// none. Once every missing block has been asked for, the fast seed is asked
// for the slow one's blocks too, each copy left at the slow seed is
// cancelled when the block arrives, and nothing arrives twice.
TEST_F(SwarmBlocksTest, EndGameAsksTheFastSeedForTheSlowOnesBlocks) {
    Manager_SetAllowLocalIP(engine->manager, 1);
    auto fast = connect(), slow = connect();
    offerAll(*fast);
    offerAll(*slow);
    startDriving();
    std::set<uint32_t> askedOfSlow, cancelledAtSlow, askedOfFast;
    std::thread slowSeed([&] {
        for (Message m = slow->nextOf({6, 8}); m.id > 0; m = slow->nextOf({6, 8}))
            (m.id == 6 ? askedOfSlow : cancelledAtSlow).insert(m.at(0));
    });
    int requestsToFast = 0;
    while (!engine->complete()) {
        Message r = fast->nextOf({6});
        if (r.id != 6) break;
        askedOfFast.insert(r.at(0));
        requestsToFast++;
        answer(*fast, r);
    }
    for (int i = 0; i < 200 && cancelledAtSlow.size() < askedOfSlow.size(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopDriving();
    Socket_Shutdown(slow->socket);
    slowSeed.join();
    ASSERT_TRUE(engine->complete());
    EXPECT_FALSE(askedOfSlow.empty());
    EXPECT_EQ(cancelledAtSlow, askedOfSlow);
    EXPECT_EQ(askedOfFast.size(), 20u) << "every piece came from the fast seed";
    EXPECT_EQ(requestsToFast, 20) << "and each only once";
}

// Blocks that cross their cancel in the end game are no fault of the peer:
// a seed that sends dozens of them late is not dropped for it.
TEST_F(SwarmBlocksTest, LateBlocksAfterEndGameCancelsAreNoErrors) {
    create(400);
    Manager_SetAllowLocalIP(engine->manager, 1);
    auto fast = connect(), slow = connect();
    offerAll(*slow);
    startDriving();
    // The slow seed answers at first, so that many requests reach it, then
    // holds what it is asked for.
    std::vector<Message> held;
    for (int answered = 0; held.size() < 80;) {
        Message r = slow->nextOf({6});
        ASSERT_EQ(r.id, 6);
        if (answered++ < 100)
            answer(*slow, r);
        else
            held.push_back(r);
    }
    std::atomic<int> cancels{0};
    std::thread slowSeed([&] {
        for (Message m = slow->nextOf({8}); m.id > 0; m = slow->nextOf({8}))
            cancels++;
    });
    // The fast seed serves everything but its first piece, which it keeps
    // back so that the download is still open when the late blocks come.
    offerAll(*fast);
    Message last = fast->nextOf({6});
    ASSERT_EQ(last.id, 6);
    Socket_SetTimeouts(fast->socket, 50, 50, 50);
    for (int idle = 0; cancels < 70 && idle < 100;) {
        Message r = fast->next();
        if (r.id == -2 && !fast->timedOut) break;
        if (r.id == -2) {
            fast->timedOut = false;
            idle++;
        } else if (r.id == 6 && r.at(0) != last.at(0)) {
            answer(*fast, r);
        }
    }
    ASSERT_GE(cancels.load(), 70) << "more than a short memory of cancels holds";
    for (const Message& r : held)
        answer(*slow, r); // each one after its cancel
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine->connectionCount(), 2) << "neither seed was dropped";
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    ASSERT_EQ(Base_GetPart(engine->base, BASE_PART_SWARM, &ops, &part), 1);
    BaseConnection connection;
    for (int at = 0; ops->GetConnection(part, at, &connection); at++)
        EXPECT_EQ(((BitPeer*)connection.Handle)->Errors, 0) << "late blocks are no errors";
    answer(*fast, last);
    // The engine closes the seed as soon as the download completes, so the
    // last answers may find the connection gone.
    for (int idle = 0; !engine->complete() && idle < 100;) {
        Message r = fast->next();
        if (r.id == -2 && !fast->timedOut) break;
        if (r.id == -2) {
            fast->timedOut = false;
            idle++;
        } else if (r.id == 6 && !fast->sendIfOpen(blockFor(r))) {
            break;
        }
    }
    stopDriving();
    Socket_Shutdown(slow->socket);
    slowSeed.join();
    EXPECT_TRUE(engine->complete());
}

// A piece that fails its check (on the hashing thread) is refused and asked
// for again at once; the second, good copy completes the torrent.
TEST_F(SwarmBlocksTest, CorruptPieceIsRefusedAndFetchedAgain) {
    auto seed = connect();
    startDriving();
    offerAll(*seed);
    std::map<uint32_t, int> asked;
    while (!engine->complete()) {
        Message r = seed->nextOf({6});
        if (r.id != 6) break;
        answer(*seed, r, r.at(0) == 7 && asked[7] == 0); // the first copy of piece 7 lies
        asked[r.at(0)]++;
    }
    stopDriving();
    ASSERT_TRUE(engine->complete());
    EXPECT_EQ(asked[7], 2) << "asked again after the bad copy";
    EXPECT_EQ(asked[3], 1);
    uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    BitBase_GetTotals(engine->swarm, &read, &sent, &confirmed, &corrupt, &discarded);
    EXPECT_EQ(corrupt, (uint64_t)Block);
    EXPECT_EQ(readFile(save + "blocks.bin"), std::string((const char*)data.data(), data.size()));
}

// A seed that damages one piece in four is closed and blocked once it alone
// supplied a second failing piece; an honest seed then completes the torrent.
TEST_F(SwarmBlocksTest, ASeedThatAloneSuppliedTwoFailingPiecesIsBlocked) {
    create(32);
    // Both seeds connect from 127.0.0.1: only their ports tell them apart.
    IPList_SetMatchPorts(Base_GetIPList(engine->base), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    auto liar = connect();
    startDriving();
    offerAll(*liar);
    // The engine closes the liar while answers it asked for are on their way.
    int damaged = 0;
    for (;;) {
        Message r = liar->nextOf({6});
        if (r.id != 6) break;
        bool damage = r.at(0) % 4 == 0;
        damaged += damage;
        if (!liar->sendIfOpen(blockFor(r, damage))) break;
    }
    EXPECT_GE(damaged, 2);
    EXPECT_EQ(capture.printsWith("at [Sent corrupt pieces]"), 1) << capture.all();
    EXPECT_FALSE(engine->complete());
    int port = 0;
    Manager_GetListenPort(engine->manager, &port);
    std::thread honest([&] {
        auto seed = std::make_unique<ScriptedPeer>(port);
        seed->sendHandshake(hash, false);
        if (seed->read(68).size() != 68u) return;
        offerAll(*seed);
        for (;;) {
            Message r = seed->nextOf({6});
            if (r.id != 6 || !seed->sendIfOpen(blockFor(r))) break;
        }
    });
    for (int i = 0; i < 3000 && !engine->complete(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopDriving();
    engine.reset();
    honest.join();
    EXPECT_EQ(readFile(save + "blocks.bin"), std::string((const char*)data.data(), data.size()));
}

} // namespace
