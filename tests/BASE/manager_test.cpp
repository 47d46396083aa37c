#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "net/socket.h"
#include "platform/socket.h"
#include "runtime/crc32.h"
#include "tests/BASE/base_fixture.h"
#include "tests/BASE/engine_support.h"
#include "tests/support/scripted_tracker.h"

namespace {

// Address for every test socket and for the manager's listeners.
const uint8_t Loopback[4] = {127, 0, 0, 1};

// ---- Sockets on the test's side -------------------------------------------------------

Socket* openSocket() {
    // Every test socket is TCP with timeouts of 5000 set, so a blocking connect or read is bounded
    // instead of hanging the test.
    Socket* socket = nullptr;
    Socket_Create(&socket);
    EXPECT_EQ(Socket_Open(socket, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetTimeouts(socket, 5000, 5000, 5000);
    return socket;
}

// A listener on 127.0.0.1 that keeps a port taken; port 0 takes a free one.
struct Occupied {
    // Member initializers run before the constructor body, so the socket exists before Bind is
    // called.
    Socket* socket = openSocket();
    int port = 0;
    explicit Occupied(int wanted = 0) {
        // With the default wanted of 0 the system picks a free port.
        EXPECT_EQ(Socket_Bind(socket, Loopback, wanted), 1);
        EXPECT_EQ(Socket_Listen(socket), 1);
        uint8_t address[4];
        // Reads back the bound port so tests know which port is taken.
        Socket_GetLocalAddress(socket, address, &port);
    }
    // The port stays taken for as long as this object lives.
    ~Occupied() { Socket_Destroy(&socket); }
};

struct Clients {
    std::vector<Socket*> sockets;
    // Opens count connections and keeps them; the manager accepts them on its following steps.
    void connect(int port, int count = 1) {
        for (int i = 0; i < count; i++) {
            Socket* socket = openSocket();
            EXPECT_EQ(Socket_Connect(socket, Loopback, port), 1);
            sockets.push_back(socket);
        }
    }
    // 1 when the manager closed the connection (a read sees the end).
    int closedByPeer(size_t at) {
        // Resets the timeouts so the read waits a bounded time for the manager to act.
        Socket_SetTimeouts(sockets[at], 5000, 5000, 5000);
        char byte;
        int received = -1;
        int ok = Socket_Read(sockets[at], &byte, 1, &received);
        // A failed read with no recorded error counts as an orderly close by the manager; a
        // timeout or any other error gives 0.
        return !ok && Socket_GetLastError(sockets[at]) == 0 ? 1 : 0;
    }
    void send(size_t at, const char* text) {
        int sent = 0;
        Socket_Write(sockets[at], text, (int)strlen(text), &sent);
    }
    ~Clients() {
        for (Socket*& s : sockets)
            Socket_Destroy(&s);
    }
};

// ---- The manager ------------------------------------------------------------------------

class ManagerTest : public testing::Test {
  protected:
    // Parts attached to the manager's torrents outlive the manager.
    engine::FakePart swarm;
    engine::FakeTracker tracker;
    Manager* manager = nullptr;
    // Binding to loopback keeps the listeners reachable by the Clients sockets.
    void SetUp() override {
        Manager_Create(&manager);
        Manager_SetBindAddress(manager, Loopback);
    }
    void TearDown() override {
        // Tests that destroy the manager themselves leave the pointer null, and this guard then
        // skips a second destroy.
        if (manager) Manager_Destroy(&manager);
    }
    // Starts at -1 so a getter that writes nothing shows up as a wrong count.
    int pending() {
        int count = -1;
        Manager_GetPendingCount(manager, &count);
        return count;
    }
    // 0 means no listener is up yet.
    int listenPort() {
        int port = 0;
        Manager_GetListenPort(manager, &port);
        return port;
    }
    // Adds a torrent and returns its Base; the object handle is also handed out when asked for, so
    // the test can remove or release it later.
    Base* addTorrent(ManagerObject** object = nullptr) {
        ManagerObject* added = nullptr;
        Manager_AddObject(manager, &added);
        if (object) *object = added;
        Base* base = nullptr;
        Manager_GetObjectBase(manager, added, &base);
        return base;
    }
};

TEST_F(ManagerTest, ConfiguredPortBusyFallsBackToTheSystemsChoice) {
    Occupied taken;
    // Asks for the port that the Occupied listener holds, so the bind must fail.
    Manager_SetPort(manager, taken.port);
    LogCapture log;
    ASSERT_EQ(Manager_Step(manager), 1);
    std::string failure =
        "Unable to TCP bind for listen (127.0.0.1:" + std::to_string(taken.port) + ") [";
    // Exactly one failure line: a configured port is tried once, then the system's choice is used
    // with no random attempts.
    EXPECT_EQ(log.count(failure), 1) << log.all();
    EXPECT_FALSE(log.has("- attempt")) << "no random ports for a configured one";
    int port = 0;
    // The manager writes the port it actually bound back into its port setting.
    Manager_GetPort(manager, &port);
    EXPECT_NE(port, taken.port);
    EXPECT_EQ(port, listenPort());
    EXPECT_TRUE(log.has("Manager Listening on TCP, 127.0.0.1:" + std::to_string(port) + "\n"));
}

TEST_F(ManagerTest, ThreeRandomPortsBusyThenTheSystemsChoice) {
    Occupied taken;
    // A random range of one busy port makes every random attempt fail.
    Manager_SetRandomPortRange(manager, taken.port, taken.port);
    LogCapture log;
    Manager_Step(manager);
    // Each of the three random attempts is expected to log the bind failure together with its
    // attempt number.
    for (int attempt = 1; attempt <= 3; attempt++)
        EXPECT_TRUE(log.has("Unable to TCP bind for listen (127.0.0.1:" +
                            std::to_string(taken.port) + ") [") &&
                    log.has("- attempt " + std::to_string(attempt) + "\n"))
            << log.all();
    EXPECT_EQ(log.count("- attempt"), 3);
    int port = 0;
    Manager_GetPort(manager, &port);
    EXPECT_GT(port, 0);
    EXPECT_NE(port, taken.port);
    EXPECT_EQ(port, listenPort()) << "the setting names the port actually bound";
    // A second step with unchanged settings must not set the listener up again.
    log.clear();
    Manager_Step(manager);
    EXPECT_FALSE(log.has("Manager Listening")) << "set up once while the settings hold";
}

TEST_F(ManagerTest, ListenerSetUpRetriedWhileItFails) {
    const uint8_t foreign[4] = {192, 0, 2, 1}; // not an address of this host
    Manager_SetBindAddress(manager, foreign);
    LogCapture log;
    Manager_Step(manager);
    Manager_Step(manager);
    // Every step retries the setup and logs its final failure, so two steps give two lines of each
    // kind.
    EXPECT_EQ(log.count("- final\n"), 2) << log.all();
    EXPECT_EQ(log.count("Listen initialization failed\n"), 2);
    EXPECT_EQ(listenPort(), 0);
    // Once the address is valid, the next step succeeds in opening a listener.
    Manager_SetBindAddress(manager, Loopback);
    Manager_Step(manager);
    EXPECT_GT(listenPort(), 0);
}

TEST_F(ManagerTest, ElevenAcceptsInAPassAndTheTwelfthWaits) {
    // A torrent must exist, or accepted sockets are closed at once, as
    // AcceptWithoutTorrentIsClosed shows.
    addTorrent();
    Manager_Step(manager);
    Clients clients;
    // Twelve connections wait in the listen queue before the manager steps.
    clients.connect(listenPort(), 12);
    LogCapture log;
    // One pass accepts at most eleven connections, logging one Accept line for each and one
    // queue-size line for the batch.
    Manager_Step(manager);
    EXPECT_EQ(pending(), 11);
    EXPECT_TRUE(log.has("Accept queue size of (11)\n")) << log.all();
    EXPECT_EQ(log.count(": Accept [127.0.0.1:"), 11);
    // The twelfth is accepted on the next pass; a pass that accepts only one logs no queue-size
    // line.
    Manager_Step(manager);
    EXPECT_EQ(pending(), 12);
    EXPECT_FALSE(log.has("Accept queue size of (1)")) << "a single cycle is not reported";
}

TEST_F(ManagerTest, FilteredAcceptIsClosed) {
    addTorrent();
    ASSERT_EQ(IPFilter_Add(Manager_GetFilter(manager), Loopback, Loopback, IPFILTER_DENY, "test"),
              1);
    Manager_Step(manager);
    Clients clients;
    clients.connect(listenPort());
    LogCapture log;
    Manager_Step(manager);
    // The connection is accepted, then closed by the filter instead of joining the pending list.
    EXPECT_TRUE(log.has(": Socket filtered by IP rule\n")) << log.all();
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(clients.closedByPeer(0), 1);
}

TEST_F(ManagerTest, AcceptWithoutTorrentIsClosed) {
    // No torrent is added, so an accepted connection has no base object to belong to.
    Manager_Step(manager);
    Clients clients;
    clients.connect(listenPort());
    LogCapture log;
    Manager_Step(manager);
    EXPECT_TRUE(log.has(": No base object set\n"));
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(clients.closedByPeer(0), 1);
}

TEST_F(ManagerTest, HandshakeTimesOutAfterThirtySeconds) {
    // Time starts at 0, so the connection accepted two steps later is stamped at 0.
    FakeClock clock(0);
    addTorrent();
    Manager_Step(manager);
    Clients clients;
    clients.connect(listenPort());
    Manager_Step(manager);
    ASSERT_EQ(pending(), 1);
    // 29999 is one short of the 30000 limit, so the connection stays pending.
    clock.advance(29999);
    Manager_Step(manager);
    EXPECT_EQ(pending(), 1) << "still within its time";
    // At 30000 the next step closes it.
    clock.advance(1);
    Manager_Step(manager);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(clients.closedByPeer(0), 1);
}

TEST_F(ManagerTest, PendingConnectionsAreCapped) {
    addTorrent();
    Manager_Step(manager);
    Clients clients;
    // Five connections more than the cap are opened.
    clients.connect(listenPort(), MANAGER_MAX_PENDING + 5);
    LogCapture log;
    // Thirty passes give the accept loop room to reach every connection: at eleven per pass, 205
    // connections need at least 19 passes.
    for (int pass = 0; pass < 30; pass++)
        Manager_Step(manager);
    EXPECT_EQ(pending(), MANAGER_MAX_PENDING);
    // Each of the five connections over the cap is expected to log the limit once.
    EXPECT_EQ(log.count("Pending incoming limit hit (200)\n"), 5);
}

// ---- Incoming handshakes through the peer module's operations ---------------------------

struct FakePeer {
    // Holds what the handshake callback needs: the manager to look up a torrent and the transport
    // to read from.
    Manager* manager;
    Transport* transport;
};
// Read by the inherit callback; tests set it to make handing a peer to a torrent succeed or fail.
int inheritAnswer = 1;
// Counts calls of the destroy callback.
int peersDestroyed = 0;

// Five callbacks in the order ManagerPeerOps declares them: create a peer for an accepted
// transport, advance its handshake, hand it to a torrent, write a name for log lines, and destroy
// it. The table is static so the returned pointer stays valid.
const ManagerPeerOps* fakePeerOps() {
    static const ManagerPeerOps ops = {
        [](Manager* manager, Transport* transport) -> void* {
            return new FakePeer{manager, transport};
        },
        [](void* peer, ManagerObject** object) {
            FakePeer* fake = (FakePeer*)peer;
            char text[5] = {0};
            int received = 0;
            // Reads up to four bytes: "bad!" fails the handshake, "good" matches it to the
            // manager's first torrent, and anything else, including nothing yet, keeps it waiting.
            Transport_Read(fake->transport, text, 4, &received);
            if (!strcmp(text, "bad!")) return (int)MANAGER_PEER_FAILED;
            if (strcmp(text, "good")) return (int)MANAGER_PEER_WAITING;
            Manager_FirstObject(fake->manager, object);
            return (int)MANAGER_PEER_MATCHED;
        },
        [](void* peer, Base*) {
            FakePeer* fake = (FakePeer*)peer;
            // Returning 0 makes the manager log the refusal and destroy the peer through the last
            // callback.
            if (!inheritAnswer) return 0;
            // The swarm takes the peer and its transport; here they just end.
            Transport_Close(fake->transport);
            Transport_Destroy(&fake->transport);
            delete fake;
            return 1;
        },
        [](void*, char* text, int capacity) { return String_Copy(text, "Munge", capacity); },
        [](void** peer) {
            delete (FakePeer*)*peer;
            *peer = nullptr;
            peersDestroyed++;
        },
    };
    return &ops;
}

TEST_F(ManagerTest, IncomingHandshakesAreMatchedOrClosed) {
    // The ops are set before any connection is accepted, so every accepted socket gets a fake
    // peer.
    Manager_SetPeerOps(manager, fakePeerOps());
    Base* base = addTorrent();
    Manager_Step(manager);
    Clients clients;
    clients.connect(listenPort(), 3);
    Manager_Step(manager);
    ASSERT_EQ(pending(), 3);
    LogCapture log;
    inheritAnswer = 1;
    peersDestroyed = 0;
    // Client 0 will match, client 1 will fail, and client 2 stays silent for now.
    clients.send(0, "good");
    clients.send(1, "bad!");
    // Steps until one connection is left pending, bounded at 100 passes, with short sleeps so the
    // sent bytes can arrive.
    for (int pass = 0; pass < 100 && pending() > 1; pass++) {
        Manager_Step(manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(pending(), 1) << "the silent one waits";
    EXPECT_TRUE(log.has("Inheriting peer [127.0.0.1:")) << log.all();
    EXPECT_TRUE(log.has("[Munge]"));
    // The failed handshake is tagged and closed, and its peer is destroyed once.
    EXPECT_TRUE(log.has(": Tagged to close/remove [127.0.0.1:"));
    EXPECT_EQ(peersDestroyed, 1);

    // Next, a matching handshake whose torrent refuses to inherit the peer.
    inheritAnswer = 0;
    clients.send(2, "good");
    for (int pass = 0; pass < 100 && pending() > 0; pass++) {
        Manager_Step(manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(log.has("Unable to inherit peer [127.0.0.1:"));
    EXPECT_EQ(peersDestroyed, 2);
    // The refused peer's connection is closed, and the destroy count reaches 2.
    EXPECT_EQ(clients.closedByPeer(2), 1);
    (void)base;
}

// ---- Status lines -------------------------------------------------------------------------

TEST_F(ManagerTest, StatusLinesOnlyWhileATorrentRuns) {
    FakeClock clock(0);
    // The expected lines divide each rate by 1024 and drop the fraction: 2048 gives 2, 1024 gives
    // 1 and 4096.9 gives 4.
    swarm.readRates = {2048.0, 1024.0, 4096.9};
    swarm.incoming = 2;
    Base* base = addTorrent();
    Base_AttachPart(base, BASE_PART_SWARM, engine::fakePartOps(), &swarm);
    LogCapture log;
    Manager_Step(manager);
    clock.advance(1500);
    // 1.5 seconds have passed, but no torrent runs, so no status lines appear.
    Manager_Step(manager);
    EXPECT_FALSE(log.has("Active connections")) << "no torrent runs";
    Base_SetRunning(base, 1);
    clock.advance(500);
    // Only 500 ms after the step at 1500; the step at 2600 is 1100 ms after it and does log.
    Manager_Step(manager);
    EXPECT_FALSE(log.has("Active connections")) << "at most once a second";
    clock.advance(600);
    Manager_Step(manager);
    EXPECT_EQ(log.count("Active connections [In: 2] [Out: 0]\n"), 1) << log.all();
    EXPECT_TRUE(log.has("Bandwidth Incoming [Cur: 2] [Avg: 1] [Max: 4]\n"));
    EXPECT_TRUE(log.has("Bandwidth Outgoing [Cur: 0] [Avg: 0] [Max: 0]\n"));
    // The swarm's peer-state logging runs once along with the status lines.
    EXPECT_EQ(swarm.peerStateLogs, 1);
    // With the torrent stopped, no lines appear even though more than a second has passed.
    Base_SetRunning(base, 0);
    clock.advance(1100);
    log.clear();
    Manager_Step(manager);
    EXPECT_FALSE(log.has("Active connections"));
}

// ---- Objects, removal and shutdown ----------------------------------------------------------

TEST_F(ManagerTest, ObjectIterationSkipsRemovedOnes) {
    ManagerObject *a, *b, *c;
    addTorrent(&a);
    addTorrent(&b);
    addTorrent(&c);
    // A value stored on an object is read back unchanged.
    Manager_SetObjectValue(manager, b, (void*)this);
    void* value = nullptr;
    Manager_GetObjectValue(manager, b, &value);
    EXPECT_EQ(value, (void*)this);
    // b is marked removed but stays counted while its creator's reference holds it.
    Manager_RemoveObject(manager, b);
    std::vector<ManagerObject*> seen;
    ManagerObject* object = nullptr;
    // The walk skips b even though it still exists.
    for (int more = Manager_FirstObject(manager, &object); more;
         more = Manager_NextObject(manager, object, &object))
        seen.push_back(object);
    EXPECT_EQ(seen, (std::vector<ManagerObject*>{a, c}));
    int count = 0;
    Manager_GetObjectCount(manager, &count);
    EXPECT_EQ(count, 3) << "creator references keep all three";
    // The loop variable is a copy, so releasing through it leaves a, b and c themselves unchanged.
    for (ManagerObject* o : {a, b, c})
        Manager_ReleaseObject(manager, &o);
    // The next step drops b, now removed and unreferenced; a and c remain.
    Manager_Step(manager);
    Manager_GetObjectCount(manager, &count);
    EXPECT_EQ(count, 2) << "the removed one goes once unreferenced";
}

TEST_F(ManagerTest, RemovedTorrentLingersUntilItsTrackerFinishes) {
    // The test expects the fake tracker's stopped announce to end on the third step.
    tracker.stopPasses = 3;
    ManagerObject* object = nullptr;
    Base* base = addTorrent(&object);
    Base_AttachTracker(base, engine::fakeTrackerOps(), &tracker);
    Base_SetRunning(base, 1);
    // Removed and released at once, so only the tracker's unfinished stop keeps the torrent
    // counted.
    Manager_RemoveObject(manager, object);
    Manager_ReleaseObject(manager, &object);
    int count = 0;
    for (int pass = 0; pass < 2; pass++) {
        Manager_Step(manager);
        Manager_GetObjectCount(manager, &count);
        EXPECT_EQ(count, 1) << "pass " << pass;
    }
    Manager_Step(manager); // the announce ends in this pass
    Manager_GetObjectCount(manager, &count);
    EXPECT_EQ(count, 0);
}

TEST_F(ManagerTest, ForcedCloseAtShutdown) {
    tracker.stopPasses = -1; // its "stopped" announce never ends
    ManagerObject* object = nullptr;
    Base* base = addTorrent(&object);
    Base_AttachTracker(base, engine::fakeTrackerOps(), &tracker);
    Base_SetRunning(base, 1);
    Manager_ReleaseObject(manager, &object);
    LogCapture log;
    // Destroying the manager while the announce is still open forces the torrent closed and logs
    // that.
    Manager_Destroy(&manager);
    EXPECT_TRUE(log.has("-- Forced close on [")) << log.all();
}

TEST_F(ManagerTest, ThreadWaitsForTrackersWithinABound) {
    FakeClock clock(0);
    tracker.stopPasses = -1;
    ManagerObject* object = nullptr;
    Base* base = addTorrent(&object);
    Base_AttachTracker(base, engine::fakeTrackerOps(), &tracker);
    // Starts the manager's own thread.
    ASSERT_EQ(Manager_SetRunning(manager, 1), 1);
    Base_SetRunning(base, 1);
    Manager_RemoveObject(manager, object);
    Manager_ReleaseObject(manager, &object);
    LogCapture log;
    // Stopping blocks while the thread waits for the tracker, so the stop runs on another thread.
    std::thread stopper([&] { Manager_SetRunning(manager, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 50 ms of real time have passed but the fake clock has not moved, so the wait goes on.
    EXPECT_EQ(Manager_IsRunning(manager), 1) << "still waiting for the tracker";
    // Advancing the fake clock by the bound, given in seconds, ends the wait with a forced close.
    clock.advance(MANAGER_TRACKER_WAIT * 1000);
    stopper.join();
    EXPECT_TRUE(log.has("-- Forced close on [")) << log.all();
    EXPECT_TRUE(log.has("Manager thread shut down successful\n"));
    int count = -1;
    Manager_GetObjectCount(manager, &count);
    // The removed torrent is gone once the thread has shut down.
    EXPECT_EQ(count, 0);
}

TEST_F(ManagerTest, RunningThreadAcceptsAtOnceAndStopsCleanly) {
    // The stop finishes within five passes, so the thread does not need to force anything closed.
    tracker.stopPasses = 5;
    Base* base = addTorrent();
    Base_AttachTracker(base, engine::fakeTrackerOps(), &tracker);
    Base_SetRunning(base, 1);
    LogCapture log;
    ASSERT_EQ(Manager_SetRunning(manager, 1), 1);
    EXPECT_EQ(Manager_IsRunning(manager), 1);
    // While the thread runs, a manual Step does nothing and returns 0.
    EXPECT_EQ(Manager_Step(manager), 0) << "no passes of one's own while the thread runs";
    // Polls for up to about five seconds until the thread has opened its listener.
    for (int i = 0; i < 5000 && listenPort() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(listenPort(), 0);
    Clients clients;
    clients.connect(listenPort());
    for (int i = 0; i < 5000 && pending() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pending(), 1);
    // A burst larger than one pass takes: the rest follow on the next passes.
    clients.connect(listenPort(), 29);
    for (int i = 0; i < 5000 && pending() < 30; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pending(), 30);
    // Stopping the thread closes every pending connection and stops the torrent.
    ASSERT_EQ(Manager_SetRunning(manager, 0), 1);
    EXPECT_EQ(Manager_IsRunning(manager), 0);
    EXPECT_TRUE(log.has("Initializing objects (1)\n"));
    EXPECT_TRUE(log.has("Manager thread running\n"));
    EXPECT_TRUE(log.has("Manager thread shut down successful\n"));
    EXPECT_FALSE(log.has("-- Forced close")) << "the tracker finished in time";
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(clients.closedByPeer(0), 1);
    EXPECT_EQ(clients.closedByPeer(29), 1);
    int running = 1;
    Base_IsRunning(base, &running);
    EXPECT_EQ(running, 0) << "the loop stopped the torrent";
    // The manager can be started again after a stop.
    ASSERT_EQ(Manager_SetRunning(manager, 1), 1) << "a stopped manager starts again";
    ASSERT_EQ(Manager_SetRunning(manager, 0), 1);
}

// ---- UDT is not in the build: TCP keeps listening, UDT is retried later ----------------------

TEST_F(ManagerTest, UdtFailureKeepsTcpAndBacksOff) {
    FakeClock clock(0);
    // Asks for both TCP and UDT listeners.
    Manager_SetTransports(manager, TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT);
    LogCapture log;
    Manager_Step(manager);
    int port = listenPort();
    ASSERT_GT(port, 0);
    // The UDT bind fails on the same port that TCP got.
    EXPECT_TRUE(log.has("Unable to UDT bind for listen (127.0.0.1:" + std::to_string(port) +
                        ") [UDT transport not available]"))
        << log.all();
    EXPECT_TRUE(log.has("UDT listener retried in 5 seconds; TCP keeps listening\n"));
    log.clear();
    // The failure at time 0 schedules a retry 5 seconds later, so steps at 0 and 4000 do not touch
    // UDT.
    Manager_Step(manager);
    clock.advance(4000);
    Manager_Step(manager);
    EXPECT_FALSE(log.has("UDT")) << "not before its time";
    // At 5000 the retry fails again and the delay doubles to 10 seconds.
    clock.advance(1000);
    Manager_Step(manager);
    EXPECT_TRUE(log.has("UDT listener retried in 10 seconds"));
    // The retry leaves the working TCP listener and its port untouched.
    EXPECT_FALSE(log.has("Manager Listening on TCP")) << "the TCP listener is left alone";
    EXPECT_EQ(listenPort(), port);
}

// ---- Identity ----------------------------------------------------------------------------------

const uint8_t TestMAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Interface source for the identity test: one up hardware adapter named eth9 with the six TestMAC
// bytes. With no room in list it reports zero interfaces and still returns 1.
int oneAdapter(PlatformInterface* list, int capacity, int* count) {
    *count = 0;
    if (capacity < 1) return 1;
    PlatformInterface& entry = list[0];
    memset(&entry, 0, sizeof entry);
    String_Copy(entry.name, "eth9", sizeof entry.name);
    entry.up = 1;
    entry.family = PLATFORM_INTERFACE_HARDWARE;
    memcpy(entry.bytes, TestMAC, 6);
    entry.length = 6;
    *count = 1;
    return 1;
}

TEST(ManagerIdentity, KeyWithAndWithoutUniqueName) {
    // Installed before Create, which logs the unique ID taken from the adapter.
    Platform_SetInterfaceSource(oneAdapter);
    LogCapture log;
    Manager* manager = nullptr;
    Manager_Create(&manager);
    // The node key is the CRC-32 of the adapter's six bytes.
    uint32_t macKey = Crc32_Buffer(TestMAC, 6);
    EXPECT_EQ(Manager_GetKey(manager), macKey);
    char line[64];
    // The ID is logged as eight uppercase hex digits.
    String_Format(line, sizeof line, "Unique ID: %.8X\n", macKey);
    EXPECT_TRUE(log.has(line)) << log.all();
    EXPECT_TRUE(log.has("[02:11:22:33:44:55]"));
    Manager_SetUniqueName(manager, "Drover");
    // A unique name is mixed in by XOR with the CRC-32 of its six characters.
    EXPECT_EQ(Manager_GetKey(manager), macKey ^ Crc32_Buffer("Drover", 6));
    // An empty name gives back the plain adapter key.
    Manager_SetUniqueName(manager, "");
    EXPECT_EQ(Manager_GetKey(manager), macKey);
    Manager_Destroy(&manager);
    // Clears the installed source so oneAdapter does not carry over into other tests.
    Platform_SetInterfaceSource(nullptr);
}

TEST(ManagerIdentity, PeerIdSignatureRoundTrip) {
    LogCapture log;
    Manager* manager = nullptr;
    Manager_Create(&manager);
    Manager_SetUniqueName(manager, "Drover");
    Manager_SetAgent(manager, MANAGER_PEER_ID_PREFIX);
    uint8_t id[MANAGER_PEER_ID_SIZE];
    // A 19-byte buffer is refused as too small.
    EXPECT_EQ(Manager_GetPeerID(manager, id, 19), 0);
    ASSERT_EQ(Manager_GetPeerID(manager, id, sizeof id), 1);
    // The first eight bytes are the agent prefix, and byte 8 is zero.
    EXPECT_EQ(std::string((const char*)id, 8), "-ZB0081-");
    EXPECT_EQ(id[8], 0);
    uint32_t key = 0;
    char code[4];
    // ReadPeerID recovers the key and a 3-character code plus terminator from the id.
    ASSERT_EQ(Manager_ReadPeerID(id, &key, code), 1);
    EXPECT_EQ(key, Manager_GetKey(manager));
    EXPECT_STREQ(code, "Z08");
    // The agent line shows the nine leading bytes in hex after the text, ending in 00 for byte 8.
    EXPECT_TRUE(log.has("Torrent Agent: -ZB0081- 2D5A42303038312D00")) << log.all();
    char line[64];
    String_Format(line, sizeof line, "Using core (Z08):%.8X\n", key);
    EXPECT_TRUE(log.has(line));
    // Flipping bit 0x40 of any byte from index 9 on makes ReadPeerID reject the id, so every one
    // of those bytes is covered by its check.
    for (int at = 9; at < MANAGER_PEER_ID_SIZE; at++) {
        uint8_t tampered[MANAGER_PEER_ID_SIZE];
        memcpy(tampered, id, sizeof tampered);
        tampered[at] ^= 0x40;
        EXPECT_EQ(Manager_ReadPeerID(tampered, &key, code), 0) << "byte " << at;
    }
    // Two ids differ in their random bytes but carry the same signature.
    uint8_t again[MANAGER_PEER_ID_SIZE];
    // A 12-character agent is cut to its first eight characters, and byte 8 stays zero.
    Manager_SetAgent(manager, "ABCDEFGHIJKL");
    Manager_GetPeerID(manager, again, sizeof again);
    EXPECT_EQ(std::string((const char*)again, 9), std::string("ABCDEFGH\0", 9))
        << "eight characters of the prefix are used";
    EXPECT_EQ(Manager_ReadPeerID(again, &key, code), 1);
    EXPECT_EQ(key, Manager_GetKey(manager));
    Manager_Destroy(&manager);
}

TEST(ManagerIdentity, UserAgent) {
    LogCapture log;
    Manager* manager = nullptr;
    Manager_Create(&manager);
    EXPECT_TRUE(log.has("Tarn Core v0.80 (Beta) in use (Z08)\n"));
    EXPECT_TRUE(log.has("User Agent: Tarn Core/0.80\n"));
    char agent[MANAGER_AGENT_SIZE];
    Manager_GetUserAgent(manager, agent, sizeof agent);
    EXPECT_STREQ(agent, "Tarn Core/0.80");
    Manager_Destroy(&manager);
}

// ---- Shared resources and counts ----------------------------------------------------------------

TEST_F(ManagerTest, SharedBufferGrowsOnDemand) {
    LogCapture log;
    uint8_t* buffer = nullptr;
    // The first 64 KiB lock grows the buffer from empty, which is logged as 0k to 64k.
    ASSERT_EQ(Manager_LockSharedBuffer(manager, &buffer, 65536), 1);
    ASSERT_NE(buffer, nullptr);
    // Writing the last byte shows that the whole requested size is usable.
    buffer[65535] = 1;
    Manager_UnlockSharedBuffer(manager);
    EXPECT_TRUE(log.has("Resizing shared buffer from 0k to 64k\n"));
    // A smaller request reuses the buffer, so no second resize line is logged.
    ASSERT_EQ(Manager_LockSharedBuffer(manager, &buffer, 1000), 1);
    Manager_UnlockSharedBuffer(manager);
    EXPECT_EQ(log.count("Resizing shared buffer"), 1);
}

TEST_F(ManagerTest, HashAndCounts) {
    uint8_t digest[20];
    // A 19-byte output is refused; the digest needs 20.
    EXPECT_EQ(Manager_Hash(manager, "abc", 3, digest, 19), 0);
    ASSERT_EQ(Manager_Hash(manager, "abc", 3, digest, 20), 1);
    EXPECT_EQ(digest[0], 0xA9);
    EXPECT_EQ(digest[19], 0x9D);
    int count = -1;
    // Two removes after one add: the handshake count stops at zero.
    Manager_AddHandshake(manager);
    Manager_RemoveHandshake(manager);
    Manager_RemoveHandshake(manager);
    Manager_GetHandshakes(manager, &count);
    EXPECT_EQ(count, 0) << "never below 0";
    // Defaults of a fresh manager.
    EXPECT_EQ(Manager_GetTransports(manager), 1);
    EXPECT_EQ(Manager_GetOutgoingFlows(manager), 11);
    EXPECT_EQ(Manager_GetMaxConnecting(manager), 10);
    EXPECT_EQ(Manager_GetMaxHandshakes(manager), 20);
    EXPECT_EQ(Manager_GetDHT(manager), nullptr);
    EXPECT_EQ(Manager_GetWebServer(manager), nullptr);
}

TEST_F(ManagerTest, ConnectionSettingsKeepTheirDefaultsUntilSet) {
    // -1 is the incoming-flows value before anything is set.
    EXPECT_EQ(Manager_GetIncomingFlows(manager), -1);
    EXPECT_EQ(Manager_GetContactInterval(manager), 5);
    EXPECT_EQ(Manager_GetContactsPerPass(manager), 1);
    // Out-of-range values are refused and leave the defaults in place: 0 outgoing flows, or a
    // negative interval, per-pass count or connecting limit.
    EXPECT_EQ(Manager_SetOutgoingFlows(manager, 0), 0);
    EXPECT_EQ(Manager_SetContactInterval(manager, -1), 0);
    EXPECT_EQ(Manager_SetContactsPerPass(manager, -1), 0);
    EXPECT_EQ(Manager_SetMaxConnecting(manager, -1), 0);
    EXPECT_EQ(Manager_GetOutgoingFlows(manager), 11);
    EXPECT_EQ(Manager_GetMaxConnecting(manager), 10);
    ASSERT_EQ(Manager_SetIncomingFlows(manager, 8), 1);
    ASSERT_EQ(Manager_SetOutgoingFlows(manager, 17), 1);
    // Zero is accepted for the interval and the per-pass count, unlike for outgoing flows.
    ASSERT_EQ(Manager_SetContactInterval(manager, 0), 1);
    ASSERT_EQ(Manager_SetContactsPerPass(manager, 0), 1);
    ASSERT_EQ(Manager_SetMaxConnecting(manager, 20), 1);
    EXPECT_EQ(Manager_GetIncomingFlows(manager), 8);
    EXPECT_EQ(Manager_GetOutgoingFlows(manager), 17);
    EXPECT_EQ(Manager_GetContactInterval(manager), 0);
    EXPECT_EQ(Manager_GetContactsPerPass(manager), 0);
    EXPECT_EQ(Manager_GetMaxConnecting(manager), 20);
}

} // namespace

namespace {

// A whole life (torrent, listeners, accepted connections, thread) gives back
// every block it took.
TEST(ManagerMemory, NothingIsLeftBehind) {
    int64_t blocksBefore = 0, bytesBefore = 0;
    // Counts are taken before the manager exists and compared once it and the client sockets are
    // gone.
    Memory_GetUsage(&blocksBefore, &bytesBefore);
    {
        Manager* manager = nullptr;
        Manager_Create(&manager);
        int64_t blocksDuring = 0, bytesDuring = 0;
        Memory_GetUsage(&blocksDuring, &bytesDuring);
        // Confirms the count actually sees the manager's blocks, so the equality at the end is
        // meaningful.
        EXPECT_GT(blocksDuring, blocksBefore) << "the count sees the manager's blocks";
        Manager_SetBindAddress(manager, Loopback);
        ManagerObject* object = nullptr;
        Manager_AddObject(manager, &object);
        Base* base = nullptr;
        Manager_GetObjectBase(manager, object, &base);
        Base_SetRunning(base, 1);
        Manager_Step(manager);
        int port = 0;
        Manager_GetListenPort(manager, &port);
        Clients clients;
        // Three connections are accepted on the next step, so their blocks must be freed too.
        clients.connect(port, 3);
        Manager_Step(manager);
        uint8_t* buffer = nullptr;
        // Grows the shared buffer so that its release is covered.
        Manager_LockSharedBuffer(manager, &buffer, 4096);
        Manager_UnlockSharedBuffer(manager);
        // Starts and stops the thread once.
        Manager_SetRunning(manager, 1);
        Manager_SetRunning(manager, 0);
        Manager_ReleaseObject(manager, &object);
        Manager_Destroy(&manager);
    }
    int64_t blocksAfter = 0, bytesAfter = 0;
    Memory_GetUsage(&blocksAfter, &bytesAfter);
    EXPECT_EQ(blocksAfter, blocksBefore);
    EXPECT_EQ(bytesAfter, bytesBefore);
}

} // namespace

namespace {

// The tracker client joins every torrent of a manager and announces with the
// engine's figures: "started" when the torrent starts, "stopped" when it is
// removed, and the torrent goes once that announce is through.
TEST(ManagerTracker, AnnouncesWithTheEnginesFigures) {
    // Local tracker that answers with an announce reply and records each request line it receives.
    tracker_test::ScriptedTracker tracker;
    tracker.answer(tracker_test::announceReply(""));
    fixture::TempFolder folder;
    Manager* manager = nullptr;
    Manager_Create(&manager);
    Manager_SetBindAddress(manager, Loopback);
    ManagerObject* object = nullptr;
    Manager_AddObject(manager, &object);
    Base* base = nullptr;
    Manager_GetObjectBase(manager, object, &base);
    fixture::TorrentSpec spec;
    spec.single = true;
    spec.name = "announced.bin";
    // One file of 3 × 16384 = 49152 bytes, the figure the announce must report as left.
    spec.files = {{{spec.name}, 3 * 16384}};
    spec.announce = tracker.url();
    std::string path = folder / "announced.torrent";
    writeFile(path, fixture::encode(spec));
    Content* content = Base_GetContent(base);
    Content_SetSource(content, CONTENT_SOURCE_FILE, path.c_str());
    ASSERT_EQ(Content_Load(content), 1);

    // The first step opens the listener, so the announce carries a real port.
    Manager_Step(manager);
    Base_SetRunning(base, 1);
    // Steps until the tracker has seen the started request, for up to about five seconds.
    for (int i = 0; i < 5000 && tracker.requestLines().empty(); i++) {
        Manager_Step(manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 200; i++) // let the reply be read
        Manager_Step(manager);
    ASSERT_EQ(tracker.requestLines().size(), 1u);
    std::string started = tracker.requestLines()[0];
    int port = 0;
    Manager_GetListenPort(manager, &port);
    char key[16];
    // The key parameter uses the same eight-hex-digit form as the log line.
    String_Format(key, sizeof key, "&key=%.8X", Manager_GetKey(manager));
    EXPECT_NE(started.find("GET /announce?info_hash="), std::string::npos) << started;
    // The peer id is URL-encoded, so the zero byte after the prefix appears as %00.
    EXPECT_NE(started.find("&peer_id=-ZB0081-%00"), std::string::npos) << started;
    EXPECT_NE(started.find("&port=" + std::to_string(port) + "&"), std::string::npos) << started;
    EXPECT_NE(started.find("&left=49152&"), std::string::npos) << started;
    EXPECT_NE(started.find(key), std::string::npos) << started;
    EXPECT_NE(started.find("&event=started"), std::string::npos) << started;

    // Removing the torrent triggers the stopped announce; the object goes once that completes.
    Manager_RemoveObject(manager, object);
    Manager_ReleaseObject(manager, &object);
    int count = 1;
    for (int i = 0; i < 5000 && count > 0; i++) {
        Manager_Step(manager);
        Manager_GetObjectCount(manager, &count);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count, 0) << "removed once the stop was announced";
    // Exactly two requests: started, then stopped.
    ASSERT_EQ(tracker.requestLines().size(), 2u);
    EXPECT_NE(tracker.requestLines()[1].find("&event=stopped"), std::string::npos);
    Manager_Destroy(&manager);
}

} // namespace
