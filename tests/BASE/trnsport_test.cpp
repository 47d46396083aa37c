/*
 * Exercises the transport layer through its C-style API: creating a transport and giving it a
 * type, the order in which the Normal (TCP) and UDT rows are preferred, a loopback TCP connection
 * from listen through read, selection sets and pollers, and the misuse that ends the process. The
 * helpers return transports and sets whose type is already set, because an operation on an untyped
 * transport exits. UDT is expected to be unavailable, so its row is checked for refusals and error
 * text rather than traffic. Death tests run their body in a child process and match its exit code
 * and message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BASE/trnsport.h"
#include "net/socket.h"
#include "platform/poller.h"
#include "tests/BASE/engine_support.h"

namespace {

// The IPv4 loopback address as four bytes in dotted order, the form that Bind, Connect and the
// address getters take and fill.
const uint8_t Loopback[4] = {127, 0, 0, 1};

// Create leaves the type unset, and OperationWithoutType shows that an operation then exits, so
// SetType follows at once; with TRANSPORT_NORMAL a socket exists right after, as the next test
// checks.
Transport* newTransport(int type) {
    Transport* transport = nullptr;
    Transport_Create(&transport);
    Transport_SetType(transport, type);
    return transport;
}

// Sets follow the same pattern: a set carries one type and refuses transports of another, as
// SetAndTransportOfDifferentTypes shows.
TransportSelectStruct* newSet(int type) {
    TransportSelectStruct* set = nullptr;
    TransportSelect_Create(&set);
    TransportSelect_SetType(set, type);
    return set;
}

// A TCP listener on a free loopback port.
Transport* newListener(int* port) {
    // Reuse is set before Bind because the option only affects binds made after it.
    Transport* listener = newTransport(TRANSPORT_NORMAL);
    EXPECT_EQ(Transport_Open(listener, 1), 1);
    EXPECT_EQ(Transport_SetReuseAddress(listener, 1), 1);
    // Port 0 lets the system choose any free port, so concurrent runs do not collide on a fixed
    // one.
    EXPECT_EQ(Transport_Bind(listener, Loopback, 0), 1);
    EXPECT_EQ(Transport_Listen(listener), 1);
    uint8_t address[4];
    // The chosen port comes back through `port`. EXPECT rather than ASSERT is used because gtest's
    // ASSERT macros need a void function, so callers check the port themselves.
    EXPECT_EQ(Transport_GetLocalAddress(listener, address, port), 1);
    return listener;
}

// Waits until the transport is readable (bounded, so a fault fails the test
// instead of hanging it).
int waitReadable(Transport* transport) {
    // A one-member set of the transport's own type, since Add refuses a transport of another type.
    TransportSelectStruct* set = newSet(TRANSPORT_NORMAL);
    TransportSelect_Add(set, transport);
    int ready = 0;
    // Only the read set is given. The time-out is in milliseconds (WaitWithoutSetsReturnsAtOnce
    // treats 3000 as three seconds), so a fault fails here after five seconds.
    Transport_Wait(set, nullptr, nullptr, nullptr, 5000, &ready);
    // IsSet is consulted only when something was ready, so a time-out gives 0.
    int found = ready > 0 && TransportSelect_IsSet(set, transport);
    TransportSelect_Destroy(&set);
    return found;
}

// Each row gives the mask of allowed types, the type tried last (0 before any) and the expected
// next one, and NextType returns nonzero exactly when a next one exists. With mask 3 the walk goes
// 2, then 1, then 0, so after 1 nothing is left although 2 is allowed: it only moves forward.
TEST(Transport, NextTypeFollowsPreferenceWithinMask) {
    const struct {
        int mask, current, next;
    } cases[] = {
        {3, 0, 2}, {3, 2, 1}, {3, 1, 0}, // both: UDT first, then Normal, then nothing
        {1, 0, 1}, {1, 2, 1}, {1, 1, 0}, // Normal only
        {2, 0, 2}, {2, 2, 0}, {2, 1, 0}, // UDT only
        {0, 0, 0}, {0, 2, 0},            // nothing allowed
    };
    for (const auto& c : cases) {
        int next = -1;
        int found = Transport_NextType(c.current, c.mask, &next);
        EXPECT_EQ(next, c.next) << "mask " << c.mask << " after " << c.current;
        EXPECT_EQ(found, c.next != 0) << "mask " << c.mask << " after " << c.current;
    }
}

TEST(Transport, SetTypeKeepsSocketForSameTypeAndNamesIt) {
    Transport* transport = newTransport(TRANSPORT_NORMAL);
    // Kept so that the socket's identity can be compared after the second SetType.
    void* socket = transport->Socket;
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(Transport_SetType(transport, TRANSPORT_NORMAL), 1);
    EXPECT_EQ(transport->Socket, socket);
    char name[16];
    EXPECT_EQ(Transport_GetTypeName(transport, name, sizeof name), 1);
    EXPECT_STREQ(name, "Normal");
    int type = 0;
    EXPECT_EQ(Transport_GetType(transport, &type), 1);
    EXPECT_EQ(type, TRANSPORT_NORMAL);
    Transport_Destroy(&transport);
    EXPECT_EQ(transport, nullptr);
}

// The UDT library is not part of the build yet: its transports exist, name
// their type and fail every socket operation without harm.
TEST(Transport, UdtRowFailsCleanly) {
    // LogCapture collects log lines while it lives, so the test can check the reason given for the
    // UDT failure.
    LogCapture log;
    Transport* transport = newTransport(TRANSPORT_NORMAL);
    ASSERT_EQ(Transport_Open(transport, 1), 1);
    // Changing the type drops the open TCP socket even though no UDT socket can be made: SetType
    // returns 0 and Socket is null, yet the type name below is already "UDT".
    EXPECT_EQ(Transport_SetType(transport, TRANSPORT_UDT), 0);
    EXPECT_EQ(transport->Socket, nullptr) << "the TCP socket was replaced";
    EXPECT_TRUE(log.has("Unable to create UDT socket [UDT transport not available]"));
    char name[16];
    EXPECT_EQ(Transport_GetTypeName(transport, name, sizeof name), 1);
    EXPECT_STREQ(name, "UDT");
    // Every socket operation on the UDT row returns 0 and leaves the same text as the last error.
    EXPECT_EQ(Transport_Open(transport, 1), 0);
    EXPECT_EQ(Transport_Bind(transport, Loopback, 0), 0);
    EXPECT_EQ(Transport_Listen(transport), 0);
    EXPECT_EQ(Transport_IsOpen(transport), 0);
    EXPECT_STREQ(Transport_GetLastErrorText(transport), "UDT transport not available");
    int protocol = 0;
    // GetProtocol still answers 1 on the UDT row, the same value the TCP server reports in the
    // end-to-end test.
    EXPECT_EQ(Transport_GetProtocol(transport, &protocol), 1);
    EXPECT_EQ(protocol, 1);
    // Availability is asked per type, with no transport involved.
    EXPECT_EQ(Transport_IsAvailable(TRANSPORT_UDT), 0);
    EXPECT_EQ(Transport_IsAvailable(TRANSPORT_NORMAL), 1);

    TransportSelectStruct* set = nullptr;
    TransportSelect_Create(&set);
    // A UDT set cannot be set up either. Add then refuses the transport, and Wait returns 0 and
    // resets `ready` from 7 to 0, so a caller never reads a stale count.
    EXPECT_EQ(TransportSelect_SetType(set, TRANSPORT_UDT), 0);
    EXPECT_EQ(TransportSelect_Add(set, transport), 0);
    int ready = 7;
    EXPECT_EQ(Transport_Wait(set, nullptr, nullptr, nullptr, 0, &ready), 0);
    EXPECT_EQ(ready, 0);
    TransportSelect_Destroy(&set);

    // Back to TCP: a working socket again.
    EXPECT_EQ(Transport_SetType(transport, TRANSPORT_NORMAL), 1);
    EXPECT_EQ(Transport_Open(transport, 1), 1);
    Transport_Destroy(&transport);
}

TEST(Transport, StartupNamesTheMissingUdtLibrary) {
    LogCapture log;
    // Startup still succeeds with UDT missing; the missing library is only named in the log.
    EXPECT_EQ(Transport_Startup(), 1);
    EXPECT_TRUE(log.has("UDT transport not available"));
    EXPECT_EQ(Transport_Cleanup(), 1);
}

TEST(Transport, WaitWithoutSetsReturnsAtOnce) {
    int ready = 5;
    double started = Time_PreciseSeconds();
    // With no sets at all, Wait returns 1 and writes 0 at once instead of sleeping the 3000 ms;
    // the 5 preset shows that `ready` is written.
    EXPECT_EQ(Transport_Wait(nullptr, nullptr, nullptr, nullptr, 3000, &ready), 1);
    EXPECT_EQ(ready, 0);
    EXPECT_LT(Time_PreciseSeconds() - started, 2.0) << "did not wait for the time-out";
}

TEST(Transport, TcpConnectionEndToEnd) {
    int port = 0;
    Transport* listener = newListener(&port);
    ASSERT_GT(port, 0);
    Transport* client = newTransport(TRANSPORT_NORMAL);
    ASSERT_EQ(Transport_Open(client, 1), 1);
    ASSERT_EQ(Transport_Connect(client, Loopback, port), 1);
    // Accept is called only once the listener is readable, so a blocking accept cannot hang the
    // test.
    ASSERT_TRUE(waitReadable(listener));
    Transport* server = nullptr;
    ASSERT_EQ(Transport_Accept(listener, &server), 1);
    ASSERT_NE(server, nullptr);
    int type = 0;
    Transport_GetType(server, &type);
    EXPECT_EQ(type, TRANSPORT_NORMAL);
    EXPECT_EQ(Transport_IsIncoming(server), 1);
    EXPECT_EQ(Transport_IsIncoming(client), 0);
    // Non-blocking, so a read with nothing queued would return at once instead of stalling the
    // test.
    EXPECT_EQ(Transport_SetBlocking(server, 0), 1);

    const char message[] = "handshake bytes";
    int sent = 0;
    // sizeof counts the terminating zero, so 16 bytes go out and the received buffer can be
    // compared as a string.
    ASSERT_EQ(Transport_Write(client, message, (int)sizeof message, &sent), 1);
    EXPECT_EQ(sent, (int)sizeof message);
    ASSERT_TRUE(waitReadable(server));
    // Zeroed so the text is terminated whatever arrives.
    char buffer[64] = {0};
    int received = 0;
    ASSERT_EQ(Transport_Read(server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, (int)sizeof message);
    EXPECT_STREQ(buffer, message);
    uint64_t in = 0, out = 0;
    // The server's inbound total counts the 16 bytes read so far.
    EXPECT_EQ(Transport_GetTotals(server, &in, &out), 1);
    EXPECT_EQ(in, sizeof message);

    uint8_t address[4];
    int peerPort = 0;
    EXPECT_EQ(Transport_GetPeerAddress(server, address, &peerPort), 1);
    EXPECT_EQ(memcmp(address, Loopback, 4), 0);
    char text[64];
    // Only the presence of the address in the text is checked, not its exact layout.
    EXPECT_EQ(Transport_FormatAddress(server, text, sizeof text), 1);
    EXPECT_NE(std::string(text).find("127.0.0.1"), std::string::npos) << text;
    int protocol = 0;
    EXPECT_EQ(Transport_GetProtocol(server, &protocol), 1);
    EXPECT_EQ(protocol, 1);

    // A second SetType to "Normal" keeps the open connection.
    EXPECT_EQ(Transport_SetType(server, TRANSPORT_NORMAL), 1);
    EXPECT_EQ(Transport_IsOpen(server), 1);

    // Destroy takes the pointer's address, so each pass nulls the test's own variable.
    for (Transport** t : {&listener, &client, &server})
        Transport_Destroy(t);
}

TEST(Transport, NonBlockingAcceptWithNothingWaitingFails) {
    int port = 0;
    Transport* listener = newListener(&port);
    ASSERT_EQ(Transport_SetBlocking(listener, 0), 1);
    // Preset to a non-null value to show that a failed Accept writes null.
    Transport* accepted = reinterpret_cast<Transport*>(1);
    EXPECT_EQ(Transport_Accept(listener, &accepted), 0);
    EXPECT_EQ(accepted, nullptr);
    // The last error is the socket layer's would-block code, not a transport-specific one.
    EXPECT_EQ(Transport_GetLastError(listener), SOCKET_ERROR_WOULDBLOCK);
    Transport_Destroy(&listener);
}

TEST(Transport, WatchedListenerWakesThePoller) {
    PlatformPoller* poller = nullptr;
    int error = 0;
    ASSERT_EQ(Platform_PollerCreate(&poller, &error), 1);
    int port = 0;
    Transport* listener = newListener(&port);
    // The listener is watched for readability, which the poller reports once a connection is
    // pending.
    ASSERT_EQ(Transport_Watch(listener, poller, PLATFORM_SOCKET_READABLE), 1);
    int events = -1;
    // A time-out of 0 polls without waiting: nothing has connected yet, so no events.
    ASSERT_EQ(Platform_PollerWait(poller, 0, &events, &error), 1);
    EXPECT_EQ(events, 0);
    Transport* client = newTransport(TRANSPORT_NORMAL);
    Transport_Open(client, 1);
    ASSERT_EQ(Transport_Connect(client, Loopback, port), 1);
    // The pending connection makes the listener readable, giving exactly one event.
    ASSERT_EQ(Platform_PollerWait(poller, 5000, &events, &error), 1);
    EXPECT_EQ(events, 1);
    Transport* udt = newTransport(TRANSPORT_UDT);
    // A UDT transport has no socket, so Watch refuses it.
    EXPECT_EQ(Transport_Watch(udt, poller, PLATFORM_SOCKET_READABLE), 0);
    for (Transport** t : {&listener, &client, &udt})
        Transport_Destroy(t);
    Platform_PollerDelete(&poller);
}

// ---- Programming errors --------------------------------------------------------------

TEST(TransportDeath, UnknownTypeNumber) {
    // An unknown type number makes SetType exit with code 1 and a message naming the number; the
    // parentheses are escaped because gtest matches the message as a regular expression.
    EXPECT_EXIT(
        {
            Transport* transport = nullptr;
            Transport_Create(&transport);
            Transport_SetType(transport, 3);
        },
        testing::ExitedWithCode(1), "Invalid transport type \\(3\\)");
}

// Open before any SetType exits, so every operation needs a type first.
TEST(TransportDeath, OperationWithoutType) {
    EXPECT_EXIT(
        {
            Transport* transport = nullptr;
            Transport_Create(&transport);
            Transport_Open(transport, 1);
        },
        testing::ExitedWithCode(1), "Transport type not set");
}

// A Normal set given a UDT transport; the expected message lists the set's type (1) before the
// transport's (2).
void addOtherType() {
    TransportSelectStruct* set = newSet(TRANSPORT_NORMAL);
    Transport* transport = newTransport(TRANSPORT_UDT);
    TransportSelect_Add(set, transport);
}

// Sets of two types in one Wait also end the process.
void waitOnMixedSets() {
    TransportSelectStruct* reads = newSet(TRANSPORT_NORMAL);
    TransportSelectStruct* writes = newSet(TRANSPORT_UDT);
    int ready;
    Transport_Wait(reads, writes, nullptr, nullptr, 0, &ready);
}

// WriteIP is a datagram send, which a UDT transport turns into an exit rather than a failed call.
void datagramOnUdt() {
    Transport* transport = newTransport(TRANSPORT_UDT);
    char data[4] = {0};
    int sent;
    Transport_WriteIP(transport, Loopback, 9, data, 4, &sent);
}

TEST(TransportDeath, SetAndTransportOfDifferentTypes) {
    EXPECT_EXIT(addOtherType(), testing::ExitedWithCode(1), "Transport type mismatch \\(1 != 2\\)");
}

TEST(TransportDeath, WaitOnSetsOfDifferentTypes) {
    EXPECT_EXIT(waitOnMixedSets(), testing::ExitedWithCode(1), "Transport type mismatch");
}

TEST(TransportDeath, DatagramOnUdtTransport) {
    EXPECT_EXIT(datagramOnUdt(), testing::ExitedWithCode(1), "Datagram operation on UDT transport");
}

void capacityOfForeignStruct() {
    // A struct built by hand with its own text in the first member instead of coming from Create;
    // Capacity checks it and exits with "Struct mismatch pointer".
    TransportSelectStruct fake = {"NotASelectStruct", nullptr, 1, 0};
    int capacity;
    TransportSelect_Capacity(&fake, &capacity);
}

TEST(TransportDeath, SetWithWrongTag) {
    EXPECT_EXIT(capacityOfForeignStruct(), testing::ExitedWithCode(1), "Struct mismatch pointer");
}

} // namespace
