// A peer played by the test over a plain socket against one engine: the
// fast extension's cases, hostile messages and request floods.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "BASE/stream.h"
#include "net/socket.h"
#include "tests/BASE/peer_engine.h"
#include "tests/BASE/scripted_peer.h"

namespace {

using fixture::TorrentSpec;
using namespace peers;

// With these values each piece holds four blocks of Block bytes, and the content is pieceLength
// times Pieces bytes.
const int PieceLength = 65536, Pieces = 40, Block = 16384;

// Each test starts one engine with startEngine; pieceLength can be changed before that call.
class ScriptedPeerTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    TorrentSpec spec;
    std::string torrent;
    uint8_t hash[20];
    std::unique_ptr<peers::TestEngine> engine;

    int pieceLength = PieceLength;
    // Each start gets its own torrent file and save folder, so a second start within one test
    // never reuses the first one's files.
    int runs = 0;
    // A seed gets the full content written before the engine opens it. Local addresses are allowed
    // because every scripted peer connects from loopback, and hash is read back for the
    // handshakes.
    void startEngine(bool seed, int suppression = 0) {
        spec.name = "data.bin";
        spec.single = true;
        spec.pieceLength = pieceLength;
        spec.files = {{{"data.bin"}, (int64_t)pieceLength * Pieces}};
        std::string run = std::to_string(++runs);
        torrent = folder / ("t" + run + ".torrent");
        writeFile(torrent, fixture::encode(spec));
        std::string save = folder.folder() + "save" + run + "/";
        std::filesystem::create_directories(save);
        if (seed) fixture::writeContent(spec, save);
        engine = std::make_unique<peers::TestEngine>(torrent, save);
        Manager_SetAllowLocalIP(engine->manager, 1);
        BitBase_SetHaveSuppression(engine->swarm, suppression);
        Content_GetInfoHash(Base_GetContent(engine->base), hash, 20);
        engine->start();
        ASSERT_GT(engine->port(), 0);
    }
    // Safe to call again: the engine is reset after stopping, so a second call finds nothing to
    // stop.
    void TearDown() override {
        if (engine) engine->stop();
        engine.reset();
    }
    std::vector<int> expectedFastSet() {
        const uint8_t address[4] = {127, 0, 0, 1};
        std::vector<int> set(16);
        int count = 0;
        BitPeer_ComputeFastSet(address, hash, Pieces, BITPEER_FAST_SET_SIZE, set.data(), 16,
                               &count);
        set.resize((size_t)count);
        return set;
    }
    // Connects, shakes hands and reads the greeting up to the last allowed-fast.
    std::unique_ptr<ScriptedPeer> join(std::vector<int>* allowed = nullptr) {
        // Other greeting messages are skipped; if fewer than 16 allowed-fast arrive, the loop ends
        // only when a read times out or the connection closes.
        auto peer = std::make_unique<ScriptedPeer>(engine->port());
        EXPECT_TRUE(peer->connected);
        peer->handshake(hash, true);
        EXPECT_EQ(peer->reply.size(), 68u);
        std::vector<int> seen;
        while (seen.size() < 16) {
            Message m = peer->nextOf({PEER_ALLOW_FAST});
            if (m.id == -2) break;
            seen.push_back((int)m.at(0));
        }
        if (allowed) *allowed = seen;
        return peer;
    }
    // Slices the spec's content at index times pieceLength plus offset, so offsets are relative to
    // the piece.
    std::string blockOf(int index, int offset, int length) {
        std::vector<uint8_t> data = spec.content();
        return std::string((const char*)data.data() + (size_t)index * pieceLength + offset,
                           (size_t)length);
    }
};

// With four blocks per piece, three requests are read first, one of them is rejected and must come
// back unchanged, and the fourth arrives once the others are served.
TEST_F(ScriptedPeerTest, RejectRemovesExactlyThatRequestWhichIsAskedForAgain) {
    startEngine(false);
    std::vector<int> allowed;
    auto peer = join(&allowed);
    EXPECT_EQ(allowed, expectedFastSet());
    peer->send(message(PEER_HAVE_ALL));
    EXPECT_EQ(peer->nextOf({PEER_INTERESTED}).id, PEER_INTERESTED);
    // Choked but allowed piece 5: only its blocks are asked for.
    peer->send(message(PEER_ALLOW_FAST, {5}));
    std::vector<Message> requests;
    for (int i = 0; i < 3; i++)
        requests.push_back(peer->nextOf({PEER_REQUEST}));
    for (const Message& r : requests) {
        ASSERT_EQ(r.id, PEER_REQUEST);
        EXPECT_EQ(r.at(0), 5u);
    }
    // A reject for a request never made closes nothing; a reject of one
    // request brings exactly that request again.
    peer->send(message(PEER_REJECT, {7, 0, Block}));
    peer->send(message(PEER_REJECT, {requests[1].at(0), requests[1].at(1), requests[1].at(2)}));
    Message again = peer->nextOf({PEER_REQUEST});
    ASSERT_EQ(again.id, PEER_REQUEST);
    EXPECT_EQ(again.payload, requests[1].payload);
    // Serving the piece completes it; the connection is still there.
    std::set<uint32_t> offsets;
    for (const Message& r : {requests[0], requests[2], again})
        offsets.insert(r.at(1));
    for (uint32_t offset : offsets)
        peer->send(message(PEER_PIECE, {5, offset}, blockOf(5, (int)offset, Block)));
    Message fourth = peer->nextOf({PEER_REQUEST});
    ASSERT_EQ(fourth.id, PEER_REQUEST);
    EXPECT_EQ(fourth.at(0), 5u);
    peer->send(message(PEER_PIECE, {5, fourth.at(1)}, blockOf(5, (int)fourth.at(1), Block)));
    // Polls for up to 2 seconds (200 times 10 ms) while the piece is verified and written.
    for (int i = 0; i < 200 && !BitField_Get(haveOf(engine->base), 5); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(BitField_Get(haveOf(engine->base), 5), 1);
}

// Each case gets its own connection; closedSoon fails on a timeout, so a peer left silent but open
// does not pass.
TEST_F(ScriptedPeerTest, HostileMessagesCloseTheConnection) {
    startEngine(false);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Pieces is one past the last index 39; 0xFFFFFFFF reads as -1 when signed; 40 pieces need 5
    // bytes, so 6 is wrong; the request comes before any Interested.
    const Case cases[] = {
        {"length one above the longest", be32(PEER_MAX_MESSAGE + 1) + std::string(1, (char)7)},
        {"length with the high bit", be32(0x80000010u) + std::string(1, (char)7)},
        {"have past the end", message(PEER_HAVE, {Pieces})},
        {"have of -1", message(PEER_HAVE, {0xFFFFFFFFu})},
        {"suggest past the end", message(PEER_SUGGEST, {Pieces})},
        {"allowed-fast past the end", message(PEER_ALLOW_FAST, {1000})},
        {"bit field of the wrong length", message(PEER_BITFIELD, {}, std::string(6, '\xFF'))},
        {"request from an uninterested peer", message(PEER_REQUEST, {0, 0, Block})},
        {"unknown id", message(99)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = join();
        peer->send(c.bytes);
        EXPECT_TRUE(peer->closedSoon());
    }
}

// Some clients send a bit field again later, in place of several Haves: the
// connection goes on, and the engine asks for pieces of both fields.
TEST_F(ScriptedPeerTest, LaterBitFieldAddsItsPieces) {
    startEngine(false);
    ScriptedPeer peer(engine->port());
    ASSERT_TRUE(peer.connected);
    peer.handshake(hash, false);
    ASSERT_EQ(peer.reply.size(), 68u);
    // (40 + 7) / 8 gives 5 bytes; bits run from the high bit, so 0x10 in byte 0 is piece 3.
    std::string bits((Pieces + 7) / 8, '\0');
    bits[0] = (char)0x10; // piece 3
    peer.send(message(PEER_BITFIELD, {}, bits));
    ASSERT_EQ(peer.nextOf({PEER_INTERESTED}).id, PEER_INTERESTED);
    bits[0] = 0;
    bits[2] = (char)0x01; // piece 23, without piece 3
    peer.send(message(PEER_BITFIELD, {}, bits));
    // The handshake left the fast flag off, so the greeting carries no allowed-fast, and Unchoke
    // lets the engine send requests.
    peer.send(message(PEER_UNCHOKE));
    std::set<uint32_t> asked;
    // Every request is answered with its block so the engine keeps asking; the loop stops after
    // two distinct pieces or 16 requests.
    for (int i = 0; i < 16 && asked.size() < 2; i++) {
        Message r = peer.nextOf({PEER_REQUEST});
        if (r.id != PEER_REQUEST) break;
        asked.insert(r.at(0));
        peer.send(message(PEER_PIECE, {r.at(0), r.at(1)},
                          blockOf((int)r.at(0), (int)r.at(1), (int)r.at(2))));
    }
    EXPECT_EQ(asked, (std::set<uint32_t>{3, 23}));
}

TEST_F(ScriptedPeerTest, SeedServesAllowedFastWhileChokingAndBoundsRequests) {
    startEngine(true);
    // Four peers take the four upload slots at once.
    std::vector<std::unique_ptr<ScriptedPeer>> unchoked;
    for (int i = 0; i < 4; i++) {
        unchoked.push_back(join());
        unchoked.back()->send(message(PEER_INTERESTED));
        ASSERT_EQ(unchoked.back()->nextOf({PEER_UNCHOKE}).id, PEER_UNCHOKE);
    }
    // The fifth stays choked: only its allowed-fast pieces are served.
    std::vector<int> allowed;
    auto choked = join(&allowed);
    ASSERT_FALSE(allowed.empty());
    std::set<int> allowedSet(allowed.begin(), allowed.end());
    // outside is the lowest index not in the allowed set, so it can only be refused.
    int outside = 0;
    while (allowedSet.count(outside))
        outside++;
    choked->send(message(PEER_INTERESTED));
    choked->send(message(PEER_REQUEST, {(uint32_t)allowed[0], 0, Block}));
    choked->send(message(PEER_REQUEST, {(uint32_t)outside, 0, Block}));
    // The reject goes out while the request is read, the block on the write pass.
    Message second = choked->nextOf({PEER_PIECE, PEER_REJECT, PEER_UNCHOKE});
    // The two answers may arrive in either order; the swap puts the block in first and the reject
    // in second.
    Message first = choked->nextOf({PEER_PIECE, PEER_REJECT, PEER_UNCHOKE});
    if (first.id == PEER_REJECT) std::swap(first, second);
    ASSERT_EQ(first.id, PEER_PIECE);
    EXPECT_EQ(first.at(0), (uint32_t)allowed[0]);
    // The piece payload starts with index and offset, eight bytes in all, before the block.
    EXPECT_EQ(first.payload.substr(8), blockOf(allowed[0], 0, Block));
    ASSERT_EQ(second.id, PEER_REJECT);
    EXPECT_EQ(second.payload, be32(outside) + be32(0) + be32(Block));

    // A request cancelled before it is served is answered with a reject.
    ScriptedPeer& canceller = *unchoked[1];
    // Request and cancel go in one write, so the engine reads both before its write pass serves
    // anything.
    canceller.send(message(PEER_REQUEST, {3, 0, Block}) + message(PEER_CANCEL, {3, 0, Block}));
    Message answer = canceller.nextOf({PEER_PIECE, PEER_REJECT});
    EXPECT_EQ(answer.id, PEER_REJECT);

    // A flood beyond the queue's bound is rejected, never ignored.
    ScriptedPeer& flooder = *unchoked[0];
    std::string flood;
    // Request i asks for piece i / 64 at offset (i % 64) * 1024, so i = 130 is piece 2, offset
    // 2048, and every offset stays inside a 65536-byte piece.
    const int total = BITPEER_MAX_THEIR_REQUESTS + 100;
    for (int i = 0; i < total; i++)
        flood += message(PEER_REQUEST, {(uint32_t)(i / 64), (uint32_t)(i % 64 * 1024), 1024});
    flooder.send(flood);
    int pieces = 0, rejects = 0;
    // Counts answers until every request has one; a close ends the loop early and fails the first
    // check below.
    while (pieces + rejects < total) {
        Message m = flooder.nextOf({PEER_PIECE, PEER_REJECT});
        if (m.id == -2) break;
        (m.id == PEER_PIECE ? pieces : rejects)++;
    }
    EXPECT_EQ(pieces + rejects, total);
    EXPECT_GE(rejects, 1);
    EXPECT_LE(pieces, total);

    // An offset that wraps around in 32 bits is refused, never served.
    ScriptedPeer& wrapper = *unchoked[2];
    // 0xFFFFC000 plus 0x8000 is 0x100004000, which wraps to 0x4000 in 32 bits; the request must be
    // rejected and the connection closed.
    wrapper.send(message(PEER_REQUEST, {0, 0xFFFFC000u, 0x8000}));
    Message refused = wrapper.nextOf({PEER_PIECE, PEER_REJECT});
    EXPECT_EQ(refused.id, PEER_REJECT);
    EXPECT_TRUE(wrapper.closedSoon());
}

TEST_F(ScriptedPeerTest, AllowedFastPiecesAreAskedForOnlyOnceThePeerHasThem) {
    startEngine(false);
    auto peer = join();
    // The peer claims no pieces, so allowed-fast piece 5 must not be requested until it announces
    // having it.
    peer->send(message(PEER_HAVE_NONE) + message(PEER_ALLOW_FAST, {5}));
    // A short timeout turns silence into id -2; timedOut tells that silence apart from a closed
    // connection.
    Socket_SetTimeouts(peer->socket, 300, 300, 300);
    EXPECT_EQ(peer->nextOf({PEER_REQUEST}).id, -2);
    EXPECT_TRUE(peer->timedOut);
    Socket_SetTimeouts(peer->socket, 5000, 5000, 5000);
    // The normal timeouts come back first, so the wait for the request is not cut short.
    peer->send(message(PEER_HAVE, {5}));
    Message request = peer->nextOf({PEER_REQUEST});
    ASSERT_EQ(request.id, PEER_REQUEST);
    EXPECT_EQ(request.at(0), 5u);
}

TEST_F(ScriptedPeerTest, SuperSeedingAnnouncesOnlyAFewPieces) {
    pieceLength = Block;
    startEngine(true);
    BitBase_SetSeedingMode(engine->swarm, BITPEER_SEED_SUPER);
    auto peer = std::make_unique<ScriptedPeer>(engine->port());
    peer->handshake(hash, true);
    // Super seeding must not announce everything; a Have None has an empty payload and counts as
    // zero pieces.
    Message first = peer->nextOf({PEER_BITFIELD, PEER_HAVE_ALL, PEER_HAVE_NONE});
    ASSERT_NE(first.id, PEER_HAVE_ALL);
    int announced = 0;
    // Counts the set bits of the bit field payload, which must be at most half the pieces.
    for (char byte : first.payload)
        for (int bit = 0; bit < 8; bit++)
            announced += (byte >> bit) & 1;
    EXPECT_LE(announced, Pieces / 2);
}

TEST_F(ScriptedPeerTest, HavesGoOutSixteenAtATimeAndNotToPeersThatHaveThePiece) {
    // Runs once without and once with have suppression; the first TearDown finds no engine, the
    // second stops the previous pass's engine.
    for (int suppression : {0, 1}) {
        SCOPED_TRACE(suppression);
        TearDown();
        // One block per piece: each block served completes a piece.
        pieceLength = Block;
        startEngine(false, suppression);
        auto lacking = join();
        lacking->send(message(PEER_HAVE_NONE));
        auto source = join();
        source->send(message(PEER_HAVE_ALL) + message(PEER_UNCHOKE));
        int sourceHaves = 0;
        // Haves sent to the source are counted while waiting for its request. After each block the
        // count of verified pieces is polled for up to 1 second (500 times 2 ms), so the next
        // piece starts only after this one is done.
        auto serveOne = [&]() {
            Message request = source->nextOf({PEER_REQUEST, PEER_HAVE});
            while (request.id == PEER_HAVE) {
                sourceHaves++;
                request = source->nextOf({PEER_REQUEST, PEER_HAVE});
            }
            ASSERT_EQ(request.id, PEER_REQUEST);
            int had = haveOf(engine->base)->Count;
            source->send(message(PEER_PIECE, {request.at(0), request.at(1)},
                                 blockOf((int)request.at(0), (int)request.at(1), Block)));
            for (int i = 0; i < 500 && haveOf(engine->base)->Count == had; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        for (int piece = 0; piece < 15; piece++)
            serveOne();
        // Fifteen pieces is one short of a batch of sixteen, so the lacking peer must still hear
        // nothing.
        ASSERT_EQ(haveOf(engine->base)->Count, 15);
        // Fifteen verified pieces: nothing announced yet.
        Socket_SetTimeouts(lacking->socket, 300, 300, 300);
        EXPECT_EQ(lacking->nextOf({PEER_HAVE}).id, -2);
        EXPECT_TRUE(lacking->timedOut);
        Socket_SetTimeouts(lacking->socket, 5000, 5000, 5000);
        // The sixteenth piece completes the batch: sixteen distinct Haves, each naming a piece the
        // engine has verified.
        serveOne();
        std::set<uint32_t> announced;
        for (int i = 0; i < 16; i++) {
            Message have = lacking->nextOf({PEER_HAVE});
            ASSERT_EQ(have.id, PEER_HAVE);
            announced.insert(have.at(0));
        }
        EXPECT_EQ(announced.size(), 16u);
        for (uint32_t index : announced)
            EXPECT_EQ(BitField_Get(haveOf(engine->base), (int)index), 1);
        // The source has every piece: with suppression it hears of none.
        Socket_SetTimeouts(source->socket, 300, 300, 300);
        // Reads the source's remaining Haves until the short timeout ends the loop: sixteen
        // without suppression, none with it, as the source has every piece.
        while (source->nextOf({PEER_HAVE}).id == PEER_HAVE)
            sourceHaves++;
        EXPECT_EQ(sourceHaves, suppression ? 0 : 16);
        // Both peers are closed before the next pass's TearDown stops their engine.
        lacking.reset();
        source.reset();
    }
}

} // namespace
