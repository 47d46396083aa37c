// The swarm's rules for connections, driven pass by pass without the engine
// thread: flows on the wire and stalled handshakes, the engine's flow
// settings, how many candidates a pass contacts, one connection per address,
// taking over, stopping, and connections to ourselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "runtime/sha1.h"
#include "runtime/winhelpr.h"
#include "tests/BASE/engine_support.h"
#include "tests/BASE/scripted_peer.h"

namespace {

using namespace peers;
using fixture::TorrentSpec;

class SwarmRulesTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    TorrentSpec spec;
    uint8_t hash[20], mask[20];
    // Owned by the fixture; create() destroys it before building a new one, so two engines over
    // the same files never exist at once.
    std::unique_ptr<TestEngine> engine;
    void SetUp() override { create(false); }
    // Rebuilds the engine over a fresh single-file torrent of 20 pieces of 16384 bytes (327680
    // bytes in all). With seed set, the content is written into "seed/" before the engine opens
    // it; otherwise "save/" stays empty. The engine is reset first, so the previous one is gone
    // before the torrent file is rewritten.
    void create(bool seed) {
        engine.reset();
        spec.name = "rules.bin";
        spec.single = true;
        spec.pieceLength = 16384;
        spec.files = {{{"rules.bin"}, 16384 * 20}};
        std::string torrent = folder / "rules.torrent";
        writeFile(torrent, fixture::encode(spec));
        std::string save = folder.folder() + (seed ? "seed/" : "save/");
        std::filesystem::create_directories(save);
        if (seed) fixture::writeContent(spec, save);
        engine = std::make_unique<TestEngine>(torrent, save);
        // Read back from the content rather than computed here; the munged openings below are
        // checked and built byte by byte against these two arrays.
        Content_GetInfoHash(Base_GetContent(engine->base), hash, 20);
        Content_GetMungeMask(Base_GetContent(engine->base), mask, 20);
    }
    void TearDown() override { engine.reset(); }
    // Stays 0 if the manager does not fill it in.
    int listenPort() {
        int port = 0;
        Manager_GetListenPort(engine->manager, &port);
        return port;
    }
    // The peer speaks the fast extension, has nothing, and is unchoked by the
    // seed once it says it is interested.
    void becomeUnchokedFastPeer(ScriptedPeer& peer) {
        peer.sendHandshake(hash, true);
        engine->step(3);
        ASSERT_EQ(peer.read(68).size(), 68u);
        peer.send(message(PEER_HAVE_NONE) + message(PEER_INTERESTED));
        engine->step(2);
        ASSERT_EQ(peer.nextOf({PEER_UNCHOKE}).id, PEER_UNCHOKE);
    }
};

// A listener of the test's, standing for a peer the engine contacts.
struct Listener {
    // Bound to port 0 on loopback so the system picks a free port, which GetLocalAddress then
    // reports; the time-outs keep accept() from blocking without end.
    Socket* socket = nullptr;
    int port = 0;
    Listener() {
        Socket_Create(&socket);
        Socket_Open(socket, 1);
        Socket_SetReuseAddress(socket, 1);
        Socket_Bind(socket, Loopback, 0);
        Socket_Listen(socket);
        Socket_SetTimeouts(socket, 2000, 2000, 2000);
        uint8_t address[4];
        Socket_GetLocalAddress(socket, address, &port);
    }
    ~Listener() { Socket_Destroy(&socket); }
    // Returns null when nothing is accepted in time; otherwise the ScriptedPeer takes the accepted
    // socket.
    std::unique_ptr<ScriptedPeer> accept() {
        Socket* accepted = nullptr;
        if (!Socket_Accept(socket, &accepted)) return nullptr;
        return std::make_unique<ScriptedPeer>(accepted);
    }
};

// The connect time-out is 15 s and the clock only moves 48 s in all, far inside the retry
// interval, so each accept below comes from the next flow of the same attempt and not from a fresh
// retry.
TEST_F(SwarmRulesTest, FlowsAreTriedInOrderAndAStalledHandshakeGivesUp) {
    FakeClock clock(0);
    LogCapture log;
    Listener peer;
    BitBase_SetConnectTimeout(engine->swarm, 15);
    IPList_SetRetryInterval(Base_GetIPList(engine->base), 3600);
    engine->addPeer(peer.port);
    engine->startManual();
    engine->step(5);
    auto first = peer.accept();
    ASSERT_TRUE(first);
    // Only the first 20 bytes are checked: each must be the info hash XOR the mask at the same
    // index.
    std::string munge = first->read(48);
    ASSERT_EQ(munge.size(), 48u);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ((uint8_t)munge[i], hash[i] ^ mask[i]);
    // The peer never answers: the handshake gives up after the connect
    // time-out, long before the 300 s value time-out.
    clock.advance(14000);
    engine->step(3);
    EXPECT_FALSE(log.has("Failed to connect using"));
    clock.advance(2000);
    engine->step(5);
    EXPECT_TRUE(log.has("Failed to connect using [Munge], trying [PE]"));
    // The key exchange starts with a public value of 96 bytes (and a pad).
    auto encrypted = peer.accept();
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->read(96).size(), 96u);
    // Each 16 s advance passes the 15 s time-out of the flow now being tried.
    clock.advance(16000);
    engine->step(5);
    EXPECT_TRUE(log.has("Failed to connect using [PE], trying [Normal]"));
    auto second = peer.accept();
    ASSERT_TRUE(second);
    std::string normal = second->read(68);
    ASSERT_EQ(normal.size(), 68u);
    // Bytes 1 to 19 hold the protocol name and bytes 28 to 47 the plain info hash, with the
    // reserved bytes skipped.
    EXPECT_EQ(normal.substr(1, 19), "BitTorrent protocol");
    EXPECT_EQ(memcmp(normal.data() + 28, hash, 20), 0);
    // After "Normal" nothing is left with TCP alone: the peer is dropped.
    clock.advance(16000);
    engine->step(5);
    EXPECT_EQ(engine->connectionCount(), 0) << log.all();
    // Exactly two fallbacks were logged, Munge to PE and PE to Normal; the failure of Normal drops
    // the peer without a third line.
    EXPECT_EQ(log.count("Failed to connect using"), 2);
}

// With outgoing flows set to PE_BOTH and NORMAL, Munge is never offered; the first attempt opens
// with the 96-byte public value and the only fallback is to the standard handshake. The setter
// returns 1 when it accepts the flows.
TEST_F(SwarmRulesTest, OfferingBothStreamsComesFirstAndFallsBackToTheStandardHandshake) {
    FakeClock clock(0);
    LogCapture log;
    Listener peer;
    ASSERT_EQ(Manager_SetOutgoingFlows(engine->manager, BITPEER_FLOW_PE_BOTH | BITPEER_FLOW_NORMAL),
              1);
    BitBase_SetConnectTimeout(engine->swarm, 15);
    IPList_SetRetryInterval(Base_GetIPList(engine->base), 3600);
    engine->addPeer(peer.port);
    engine->startManual();
    engine->step(5);
    auto encrypted = peer.accept();
    ASSERT_TRUE(encrypted);
    // A public value, not a masked handshake.
    EXPECT_EQ(encrypted->read(96).size(), 96u);
    EXPECT_TRUE(log.has("Attempting connection type [PEBoth]")) << log.all();
    EXPECT_FALSE(log.has("Munge"));
    clock.advance(16000);
    engine->step(5);
    EXPECT_TRUE(log.has("Failed to connect using [PEBoth], trying [Normal]"));
    auto plain = peer.accept();
    ASSERT_TRUE(plain);
    std::string normal = plain->read(68);
    ASSERT_EQ(normal.size(), 68u);
    EXPECT_EQ(normal.substr(1, 19), "BitTorrent protocol");
}

// The flow and state of a swarm's only connection.
struct OnlyConnection {
    int flow = 0, state = 0;
};

// Returns zero flow and state when the swarm has no member. Otherwise it reads the first member's
// peer and then releases the member, pairing the FirstMember call. Only the first member is looked
// at, so the result is meaningful while the swarm holds a single connection.
OnlyConnection onlyConnection(BitBase* swarm) {
    OnlyConnection found;
    BitBaseMember* member = nullptr;
    if (!BitBase_FirstMember(swarm, &member)) return found;
    BitPeer* peer = nullptr;
    BitBase_GetMemberPeer(swarm, member, &peer);
    BitPeer_GetFlow(peer, &found.flow);
    BitPeer_GetState(peer, &found.state);
    BitBase_ReleaseMember(swarm, member);
    return found;
}

struct ChoiceCase {
    const char* name;
    int seedIncoming; // the seed's incoming flows
    int expected;     // the stream both ends use
};

class OfferingBoth : public SwarmRulesTest, public testing::WithParamInterface<ChoiceCase> {};

// Two engines run in this test: the fixture's engine is rebuilt as a seed with the case's incoming
// flows, and a second engine is the leech offering PE_BOTH only. Both are stepped in turn, up to
// 200 rounds until each side reports GOOD, and both must have settled on the same expected flow.
// Then up to 2000 more rounds must finish the download over that stream.
TEST_P(OfferingBoth, TheReceiversChoiceCarriesTheTransfer) {
    create(true);
    ASSERT_EQ(Manager_SetIncomingFlows(engine->manager, GetParam().seedIncoming), 1);
    std::string save = folder.folder() + "leech/";
    std::filesystem::create_directories(save);
    TestEngine leech(folder / "rules.torrent", save);
    ASSERT_EQ(Manager_SetOutgoingFlows(leech.manager, BITPEER_FLOW_PE_BOTH), 1);
    engine->startManual();
    engine->step();
    leech.addPeer(listenPort());
    leech.startManual();
    OnlyConnection ours, theirs;
    for (int i = 0; i < 200 && (ours.state != BITPEER_GOOD || theirs.state != BITPEER_GOOD); i++) {
        leech.step();
        engine->step();
        ours = onlyConnection(leech.swarm);
        theirs = onlyConnection(engine->swarm);
    }
    ASSERT_EQ(ours.state, BITPEER_GOOD);
    ASSERT_EQ(theirs.state, BITPEER_GOOD);
    EXPECT_EQ(ours.flow, GetParam().expected);
    EXPECT_EQ(theirs.flow, GetParam().expected);
    for (int i = 0; i < 2000 && !leech.complete(); i++) {
        leech.step();
        engine->step();
    }
    EXPECT_EQ(leech.complete(), 1);
}

// The case names become the test names. The seed given -1 lets plain text be chosen, while the
// seed allowing only PE forces RC4.
INSTANTIATE_TEST_SUITE_P(
    Choices, OfferingBoth,
    testing::Values(ChoiceCase{"PlainTextWhenAllowed", -1, BITPEER_FLOW_PLAINTEXT},
                    ChoiceCase{"RC4WhenRequired", BITPEER_FLOW_PE, BITPEER_FLOW_PE}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// Two lowercase hex digits per byte, high nibble first; for example 0xA5 gives "a5" and {0x00,
// 0x1F} gives "001f".
std::string hexOf(const uint8_t* bytes, int count) {
    std::string text;
    for (int i = 0; i < count; i++) {
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

// What a peer opens with when the engine requires RC4 on incoming
// connections; each must be refused.
enum class Opening { Standard, Masked, EncryptedPlainTextOnly };

struct RefusalCase {
    const char* name;
    Opening opening;
};

class RequiringRC4 : public SwarmRulesTest, public testing::WithParamInterface<RefusalCase> {};

// The engine accepts only PE on incoming connections. Every opening must be refused and must leave
// no connection behind.
TEST_P(RequiringRC4, RefusesEveryOtherIncomingHandshake) {
    ASSERT_EQ(Manager_SetIncomingFlows(engine->manager, BITPEER_FLOW_PE), 1);
    engine->startManual();
    engine->step();
    int port = listenPort();
    if (GetParam().opening == Opening::EncryptedPlainTextOnly) {
        // An independent initiator providing plain text only; it exits 0
        // when we hang up.
        std::string command = std::string("/usr/bin/python3 ") + TARN_TEST_SOURCE_DIR +
                              "/fixtures/keyxchg_peer.py --role initiator --provide 1"
                              " --expect-refusal --port " +
                              std::to_string(port) + " --info-hash " + hexOf(hash, 20);
        int status = -1;
        std::atomic<bool> done{false};
        // std::system blocks, so the script runs on its own thread while this thread keeps
        // stepping the engine, for up to 5000 passes or until the script ends. The join comes
        // before status is read, so the write made on the other thread is seen.
        std::thread initiator([&] {
            status = std::system(command.c_str());
            done = true;
        });
        for (int i = 0; i < 5000 && !done; i++)
            engine->step();
        initiator.join();
        EXPECT_EQ(status, 0) << command;
    } else {
        ScriptedPeer peer(port);
        if (GetParam().opening == Opening::Standard) {
            peer.sendHandshake(hash, false);
        } else {
            // A 48-byte opening is built here. Bytes 0 to 19 hold the hash XOR the mask, bytes 20
            // to 27 hold the first eight mask bytes, and bytes 28 to 47 hold 'p' XOR the mask.
            std::string masked(48, '\0');
            for (int i = 0; i < 20; i++) {
                masked[i] = (char)(hash[i] ^ mask[i]);
                masked[28 + i] = (char)('p' ^ mask[i]);
            }
            for (int i = 0; i < 8; i++)
                masked[20 + i] = (char)mask[i];
            peer.send(masked);
        }
        engine->step(5);
        EXPECT_TRUE(peer.closedSoon());
    }
    EXPECT_EQ(engine->connectionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Openings, RequiringRC4,
    testing::Values(RefusalCase{"Standard", Opening::Standard},
                    RefusalCase{"Masked", Opening::Masked},
                    RefusalCase{"EncryptedPlainTextOnly", Opening::EncryptedPlainTextOnly}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- Contact passes -------------------------------------------------------------

const int Candidates = 8;

// Each -1 leaves that setting at the engine's default. firstPass and secondPass are the connection
// counts expected after the first and second step, with no clock advance in between.
struct ContactCase {
    const char* name;
    int interval, perPass, maxConnecting; // -1: the engine's default
    int firstPass, secondPass;            // connections after each pass, the clock still
};

class ContactPass : public SwarmRulesTest, public testing::WithParamInterface<ContactCase> {};

// Eight loopback listeners are added as candidates before the engine starts. Each step is one
// contact pass, and the fake clock never moves, so a second pass only contacts more candidates
// when the contact interval is 0.
TEST_P(ContactPass, OpensAsManyAsTheSettingsAllow) {
    const ContactCase& c = GetParam();
    FakeClock clock(0);
    // Candidates told apart by port, all on the loopback address.
    Manager_SetAllowLocalIP(engine->manager, 1);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < Candidates; i++) {
        listeners.push_back(std::make_unique<Listener>());
        engine->addPeer(listeners.back()->port);
    }
    if (c.interval >= 0) {
        ASSERT_EQ(Manager_SetContactInterval(engine->manager, c.interval), 1);
    }
    if (c.perPass >= 0) {
        ASSERT_EQ(Manager_SetContactsPerPass(engine->manager, c.perPass), 1);
    }
    if (c.maxConnecting >= 0) {
        ASSERT_EQ(Manager_SetMaxConnecting(engine->manager, c.maxConnecting), 1);
    }
    engine->startManual();
    engine->step();
    EXPECT_EQ(engine->connectionCount(), c.firstPass);
    engine->step();
    EXPECT_EQ(engine->connectionCount(), c.secondPass);
}

// For example, in ThreePerPassEveryPass the first pass opens 3 of the 8 candidates and the second
// opens 3 more, giving 6. In AsManyAsPending the cap of 20 is above the 8 candidates, so all 8
// open at once.
INSTANTIATE_TEST_SUITE_P(Settings, ContactPass,
                         testing::Values(
                             // One per pass, and no second pass within the contact interval.
                             ContactCase{"EngineDefaults", -1, -1, -1, 1, 1},
                             ContactCase{"ThreePerPass", -1, 3, -1, 3, 3},
                             ContactCase{"ThreePerPassEveryPass", 0, 3, -1, 3, 6},
                             // Every candidate at once while the cap allows.
                             ContactCase{"AsManyAsPending", 0, 0, 20, Candidates, Candidates},
                             // A new attempt starts while no more than the cap are connecting;
                             // connected ones (at once on loopback) no longer count.
                             ContactCase{"CappedAtTwo", 0, 0, 2, 3, 6}),
                         [](const testing::TestParamInfo<ContactCase>& info) {
                             return std::string(info.param.name);
                         });

// limit + 1 handshakes put the count above the limit. Five passes then contact nobody and log the
// limit line only once. After one removal the count equals the limit and a contact goes out, so
// only a count above the limit blocks. Two more additions block again and log a second line, one
// per time the limit is hit, not one per pass.
TEST_F(SwarmRulesTest, TooManyHandshakesStopContactsWithOneLineEachTime) {
    LogCapture log;
    Listener peer;
    ASSERT_EQ(Manager_SetContactInterval(engine->manager, 0), 1);
    int limit = Manager_GetMaxHandshakes(engine->manager);
    for (int i = 0; i <= limit; i++)
        Manager_AddHandshake(engine->manager);
    engine->addPeer(peer.port);
    engine->startManual();
    engine->step(5);
    EXPECT_EQ(engine->connectionCount(), 0);
    EXPECT_EQ(log.count("Handshake connects limit hit"), 1);
    Manager_RemoveHandshake(engine->manager);
    engine->step();
    EXPECT_EQ(engine->connectionCount(), 1);
    for (int i = 0; i < 2; i++)
        Manager_AddHandshake(engine->manager);
    engine->step(5);
    EXPECT_EQ(log.count("Handshake connects limit hit"), 2);
}

// Both peers come from 127.0.0.1. The first is established once its handshake is answered, so the
// second is refused with the logged line and closed, and the count stays at 1.
TEST_F(SwarmRulesTest, SecondConnectionFromAnEstablishedAddressIsRefused) {
    LogCapture log;
    engine->startManual();
    engine->step();
    ScriptedPeer one(listenPort());
    one.sendHandshake(hash, false);
    engine->step(5);
    ASSERT_EQ(one.read(68).size(), 68u);
    ScriptedPeer two(listenPort());
    two.sendHandshake(hash, false);
    engine->step(5);
    EXPECT_TRUE(log.has("Already connected [127.0.0.1:"));
    EXPECT_TRUE(two.closedSoon());
    EXPECT_EQ(engine->connectionCount(), 1);
}

// Our outgoing contact to the full listener and the incoming peer share 127.0.0.1. The incoming
// one must replace the contacting one and inherit its peer record, so there is still one
// connection and the incoming side gets a handshake back.
TEST_F(SwarmRulesTest, IncomingConnectionOverridesOneStillInContact) {
    LogCapture log;
    // A listener whose accept queue is full: our connect to it stays in Contact.
    Listener full;
    // The listener is reopened on its own port so the backlog of 1 is set before Listen. Three
    // clients then connect and are held in fillers for the whole test, so the queue stays full and
    // the engine's connect cannot complete.
    Socket_Close(full.socket);
    Socket_Open(full.socket, 1);
    Socket_SetReuseAddress(full.socket, 1);
    Socket_Bind(full.socket, Loopback, full.port);
    Socket_SetBacklog(full.socket, 1);
    Socket_Listen(full.socket);
    std::vector<std::unique_ptr<ScriptedPeer>> fillers;
    for (int i = 0; i < 3; i++) {
        Socket* client = nullptr;
        Socket_Create(&client);
        Socket_Open(client, 1);
        // Short time-outs keep each filler's connect from blocking long when the queue is already
        // full.
        Socket_SetTimeouts(client, 300, 300, 300);
        Socket_Connect(client, Loopback, full.port);
        fillers.push_back(std::make_unique<ScriptedPeer>(client));
    }
    engine->addPeer(full.port);
    engine->startManual();
    engine->step(3);
    ASSERT_EQ(engine->connectionCount(), 1);
    char letters[64];
    BitBase_GetStateLetters(engine->swarm, letters, sizeof letters);
    // The state letters are compared as a whole string; a single "C" is the one connection still
    // in Contact.
    ASSERT_STREQ(letters, "C");
    ScriptedPeer incoming(listenPort());
    incoming.sendHandshake(hash, false);
    engine->step(3);
    EXPECT_TRUE(log.has("Overriding existing connection [127.0.0.1:")) << log.all();
    EXPECT_TRUE(log.has("Inheriting peer"));
    EXPECT_EQ(incoming.read(68).size(), 68u);
    EXPECT_EQ(engine->connectionCount(), 1);
}

TEST_F(SwarmRulesTest, StopFromAnotherThreadClosesOnTheNextPass) {
    LogCapture log;
    engine->startManual();
    engine->step();
    ScriptedPeer peer(listenPort());
    peer.sendHandshake(hash, false);
    engine->step(5);
    ASSERT_EQ(peer.read(68).size(), 68u);
    ASSERT_EQ(engine->connectionCount(), 1);
    // The thread is joined before any check, so the stop request has fully returned before the log
    // is read.
    std::thread application([&] { Base_SetRunning(engine->base, 0); });
    application.join();
    // Nothing was closed on the application's thread...
    EXPECT_FALSE(log.has("Closing at [Close all]"));
    // ...the engine's next pass does it.
    engine->step(2);
    EXPECT_EQ(engine->connectionCount(), 0);
    EXPECT_TRUE(peer.closedSoon());
}

TEST_F(SwarmRulesTest, ConnectionToOurselvesIsDropped) {
    LogCapture log;
    // Told apart by port, so that only the peer id shows who answers.
    Manager_SetAllowLocalIP(engine->manager, 1);
    engine->startManual();
    engine->step();
    engine->addPeer(listenPort());
    engine->step(40);
    IPListMember* member = nullptr;
    ASSERT_EQ(
        IPList_Find(Base_GetIPList(engine->base), &member, IPLIST_PEER, Loopback, listenPort()), 1);
    int state = 0;
    IPList_GetState(Base_GetIPList(engine->base), member, &state);
    EXPECT_EQ(state, MemberClosed) << log.all();
    EXPECT_EQ(engine->connectionCount(), 0);
}

// The seed unchokes a fast peer, takes 100 requests of 1024 bytes, and after one pass is made to
// choke it. Every PIECE must come before the CHOKE and every REJECT after it, and both must occur.
TEST_F(SwarmRulesTest, ChokingAFastPeerRejectsWhatItHadAskedFor) {
    create(true);
    engine->startManual();
    engine->step();
    ScriptedPeer peer(listenPort());
    ASSERT_NO_FATAL_FAILURE(becomeUnchokedFastPeer(peer));
    // A hundred requests arrive; one pass serves some of them.
    const int total = 100;
    std::string requests;
    for (int i = 0; i < total; i++)
        requests += message(PEER_REQUEST, {(uint32_t)(i % 20), (uint32_t)(i / 20 * 1024), 1024});
    peer.send(requests);
    engine->step();
    BitBaseMember* member = nullptr;
    ASSERT_EQ(BitBase_FirstMember(engine->swarm, &member), 1);
    BitPeer* connection = nullptr;
    BitBase_GetMemberPeer(engine->swarm, member, &connection);
    ASSERT_EQ(BitPeer_SetFlag(connection, BITPEER_CHOKE), 1);
    BitBase_ReleaseMember(engine->swarm, member);
    int pieces = 0, rejects = 0, choked = 0;
    while (pieces + rejects < total) {
        Message m = peer.nextOf({PEER_PIECE, PEER_REJECT, PEER_CHOKE});
        // An id of -2 from nextOf ends the test at once, instead of looping while pieces and
        // rejects are still short of total.
        ASSERT_NE(m.id, -2);
        if (m.id == PEER_CHOKE) {
            choked = 1;
        } else if (m.id == PEER_PIECE) {
            EXPECT_EQ(choked, 0);
            pieces++;
        } else {
            EXPECT_EQ(choked, 1);
            rejects++;
        }
    }
    EXPECT_GT(pieces, 0);
    EXPECT_GT(rejects, 0);
}

TEST_F(SwarmRulesTest, SpareBitsOfAReceivedBitFieldAreIgnored) {
    engine->startManual();
    engine->step();
    ScriptedPeer peer(listenPort());
    peer.sendHandshake(hash, false);
    engine->step(3);
    ASSERT_EQ(peer.read(68).size(), 68u);
    // Twenty pieces take three bytes; the last four bits are spare.
    peer.send(message(PEER_BITFIELD, {}, std::string(3, '\xFF')));
    engine->step(3);
    EXPECT_EQ(peer.nextOf({PEER_INTERESTED}).id, PEER_INTERESTED);
    char letters[64];
    BitBase_GetStateLetters(engine->swarm, letters, sizeof letters);
    EXPECT_STREQ(letters, "gX-l--");
}

// Per-peer logs are turned on before the peer connects. The file's name comes from the
// connection's Link pointer, which is read while the member is held and used after release. The
// stop closes the connection, and the log is then read back from the program folder.
TEST_F(SwarmRulesTest, PerPeerLogHoldsTheConnectionsStoryAndSummary) {
    BitBase_SetPeerLogs(engine->swarm, 1);
    engine->startManual();
    engine->step();
    ScriptedPeer peer(listenPort());
    peer.sendHandshake(hash, false);
    engine->step(3);
    ASSERT_EQ(peer.read(68).size(), 68u);
    peer.send(message(PEER_INTERESTED));
    engine->step(2);
    Transport* link = nullptr;
    BitBaseMember* member = nullptr;
    ASSERT_EQ(BitBase_FirstMember(engine->swarm, &member), 1);
    BitPeer* connection = nullptr;
    BitBase_GetMemberPeer(engine->swarm, member, &connection);
    link = connection->Link;
    BitBase_ReleaseMember(engine->swarm, member);
    Base_SetRunning(engine->base, 0);
    engine->step(2);
    char folder[320];
    ASSERT_EQ(System_GetProgramFolder(folder, sizeof folder), 1);
    char name[64];
    // The pointer is printed as eight uppercase hex digits under "peers/".
    String_Format(name, sizeof name, "peers/%.8X.log", link);
    std::string path = std::string(folder) + name;
    std::string text = readFile(path);
    // The file is removed before any check, so a failing expectation leaves no log behind.
    std::filesystem::remove(path);
    EXPECT_NE(text.find(" : BitPeer State changed from (Select to Negotiate)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[Read]  Interested (Successful 1:0:4)"), std::string::npos);
    EXPECT_NE(text.find("Bit Performance summary [Overall R:"), std::string::npos);
    EXPECT_NE(text.find("Piece results [Good:0 Corrupt:0 Bad:0] Errors=0"), std::string::npos);
    EXPECT_NE(text.find("Closing at [Close all]"), std::string::npos);
}

} // namespace

namespace {

// A request asked twice is served once and never rejected: the queued one
// answers both, and a reject would say that the block is not coming.
TEST_F(SwarmRulesTest, ADuplicateRequestIsServedOnceAndNotRejected) {
    create(true);
    engine->startManual();
    engine->step();
    ScriptedPeer peer(listenPort());
    ASSERT_NO_FATAL_FAILURE(becomeUnchokedFastPeer(peer));
    std::string request = message(PEER_REQUEST, {3, 0, 16384});
    peer.send(request + request + message(PEER_REQUEST, {4, 0, 16384}));
    engine->step(3);
    // With a short time-out on the peer's socket, nextOf stops yielding a positive id once the
    // seed has nothing more to send, which ends the loop.
    Socket_SetTimeouts(peer.socket, 300, 300, 300);
    int pieces = 0, rejects = 0;
    for (Message m = peer.nextOf({PEER_PIECE, PEER_REJECT}); m.id > 0;
         m = peer.nextOf({PEER_PIECE, PEER_REJECT}))
        (m.id == PEER_PIECE ? pieces : rejects)++;
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(rejects, 0);
}

} // namespace
