/*
 * Tests the socket poller: a poller created per test, waited on with a timeout in milliseconds, -1
 * meaning no limit, that reports how many events it saw and can be woken from any thread. Pair
 * builds a connected loopback TCP pair on a port the system picks; its non-blocking server end is
 * what the poller watches. Readiness is reported once when it arrives and again only for new data,
 * and wakes given before a wait are kept but merge into one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};

struct Poller {
    PlatformPoller* poller = nullptr;
    Poller() {
        int error = 0;
        EXPECT_EQ(Platform_PollerCreate(&poller, &error), 1);
    }
    ~Poller() { Platform_PollerDelete(&poller); }
    int wait(int timeoutMs) {
        // events starts at -1 so a wait that never sets it shows as a wrong count.
        int events = -1, error = 0;
        EXPECT_EQ(Platform_PollerWait(poller, timeoutMs, &events, &error), 1);
        return events;
    }
};

// A connected loopback pair; the server end is non-blocking.
struct Pair {
    PlatformSocket listener = PLATFORM_SOCKET_NONE, client = PLATFORM_SOCKET_NONE,
                   server = PLATFORM_SOCKET_NONE;
    Pair() {
        int error, port;
        uint8_t address[4];
        Platform_SocketOpen(PLATFORM_SOCKET_STREAM, 0, &listener, &error);
        // Port 0 lets the system pick a free port, read back from the listener before connecting;
        // connect completes against the listening socket, so accept finds the connection already
        // waiting.
        EXPECT_EQ(Platform_SocketBind(listener, Loopback, 0, &error), 1);
        EXPECT_EQ(Platform_SocketListen(listener, 4, &error), 1);
        Platform_SocketLocalAddress(listener, address, &port, &error);
        Platform_SocketOpen(PLATFORM_SOCKET_STREAM, 0, &client, &error);
        EXPECT_EQ(Platform_SocketConnect(client, Loopback, port, &error), 1);
        EXPECT_EQ(Platform_SocketAccept(listener, &server, address, &port, &error), 1);
        Platform_SocketSetBlocking(server, 0, &error);
    }
    ~Pair() {
        int error;
        for (PlatformSocket* s : {&listener, &client, &server})
            if (*s != PLATFORM_SOCKET_NONE) Platform_SocketClose(s, &error);
    }
    void send(const char* text) {
        int sent, error;
        // Sends only the first byte of text; the tests pass one-character strings.
        Platform_SocketSend(client, text, 1, &sent, &error);
    }
};

TEST(Poller, TimesOutWithNoEvents) {
    Poller p;
    EXPECT_EQ(p.wait(0), 0);
    EXPECT_EQ(p.wait(5), 0);
}

TEST(Poller, WakeGivenBeforeTheWaitIsKept) {
    Poller p;
    ASSERT_EQ(Platform_PollerWake(p.poller), 1);
    ASSERT_EQ(Platform_PollerWake(p.poller), 1);
    EXPECT_EQ(p.wait(5000), 1) << "both wakes count as one";
    EXPECT_EQ(p.wait(0), 0) << "the wake was drained";
}

TEST(Poller, WakeFromAnotherThreadEndsALongWait) {
    Poller p;
    std::thread waker([&] {
        Platform_SleepMs(20);
        Platform_PollerWake(p.poller);
    });
    double started = Platform_PreciseSeconds();
    EXPECT_EQ(p.wait(-1), 1);
    // The 30-second bound only shows the unlimited wait ended by the wake.
    EXPECT_LT(Platform_PreciseSeconds() - started, 30.0);
    waker.join();
}

// Readiness is reported when it arrives, once, and again for new data only.
TEST(Poller, ReportsEachArrivalOnce) {
    Poller p;
    Pair pair;
    int error = 0;
    ASSERT_EQ(Platform_PollerWatch(p.poller, pair.server, PLATFORM_SOCKET_READABLE, &error), 1);
    EXPECT_EQ(p.wait(0), 0);
    pair.send("a");
    EXPECT_EQ(p.wait(5000), 1);
    EXPECT_EQ(p.wait(0), 0) << "unread data does not wake the poller again";
    pair.send("b");
    EXPECT_EQ(p.wait(5000), 1);
    // Watching again replaces the bits instead of failing.
    EXPECT_EQ(Platform_PollerWatch(p.poller, pair.server,
                                   PLATFORM_SOCKET_READABLE | PLATFORM_SOCKET_WRITABLE, &error),
              1);
    EXPECT_EQ(Platform_PollerForget(p.poller, pair.server, &error), 1);
    pair.send("c");
    EXPECT_EQ(p.wait(0), 0) << "a forgotten socket is not reported";
    // Forgetting a socket that is no longer watched still succeeds.
    EXPECT_EQ(Platform_PollerForget(p.poller, pair.server, &error), 1) << "forgetting twice";
}

TEST(Poller, ClosedSocketDropsOut) {
    Poller p;
    Pair pair;
    int error = 0;
    ASSERT_EQ(Platform_PollerWatch(p.poller, pair.server, PLATFORM_SOCKET_READABLE, &error), 1);
    ASSERT_EQ(Platform_SocketClose(&pair.server, &error), 1);
    pair.send("a");
    // After the server end is closed, data sent by the client wakes nothing.
    EXPECT_EQ(p.wait(0), 0);
}

TEST(Poller, RefusesBadDescriptors) {
    Poller p;
    int error = 0;
    // -1 is refused as invalid and a number past any open descriptor as a bad descriptor, with
    // different error codes.
    EXPECT_EQ(Platform_PollerWatch(p.poller, -1, PLATFORM_SOCKET_READABLE, &error), 0);
    EXPECT_EQ(error, PLATFORM_SOCKET_EINVAL);
    EXPECT_EQ(Platform_PollerWatch(p.poller, 100000, PLATFORM_SOCKET_READABLE, &error), 0);
    EXPECT_EQ(error, PLATFORM_SOCKET_EBADF);
}

} // namespace
