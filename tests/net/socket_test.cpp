#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/socket.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};
const int WaitMs = 5000; // generous bound for loopback steps; never reached when all is well

// ---- Log capture ------------------------------------------------------------------

// ---- Engine clock -----------------------------------------------------------------

std::atomic<uint64_t> fakeMs{0};

uint64_t fakeTicks(void) {
    return fakeMs.load();
}

class FakeClock {
  public:
    explicit FakeClock(uint64_t startMs) {
        fakeMs = startMs;
        Platform_SetTickSource(fakeTicks);
    }
    ~FakeClock() { Platform_SetTickSource(nullptr); }
    void set(uint64_t ms) { fakeMs = ms; }
};

// ---- Sockets ----------------------------------------------------------------------

Socket* newSocket(int protocol) {
    Socket* socket = nullptr;
    Socket_Create(&socket);
    EXPECT_EQ(Socket_Open(socket, protocol), 1);
    return socket;
}

void setWaits(Socket* socket) {
    Socket_SetTimeouts(socket, WaitMs, WaitMs, WaitMs);
}

Socket* newListener(int* port) {
    Socket* listener = newSocket(SOCKET_PROTOCOL_TCP);
    setWaits(listener);
    EXPECT_EQ(Socket_SetReuseAddress(listener, 1), 1);
    EXPECT_EQ(Socket_Bind(listener, Loopback, 0), 1);
    EXPECT_EQ(Socket_Listen(listener), 1);
    uint8_t address[4];
    EXPECT_EQ(Socket_GetLocalAddress(listener, address, port), 1);
    return listener;
}

// A connected pair over loopback, both ends blocking with bounded waits.
struct Pair {
    Socket* listener = nullptr;
    Socket* client = nullptr;
    Socket* server = nullptr;
    int port = 0;

    Pair() {
        listener = newListener(&port);
        client = newSocket(SOCKET_PROTOCOL_TCP);
        setWaits(client);
        EXPECT_EQ(Socket_Connect(client, Loopback, port), 1);
        EXPECT_EQ(Socket_Accept(listener, &server), 1);
        if (server) setWaits(server);
    }
    ~Pair() {
        for (Socket** s : {&listener, &client, &server})
            if (*s) Socket_Destroy(s);
    }
};

// A port of 127.0.0.1 where nobody listens.
int closedPort() {
    Socket* probe = newSocket(SOCKET_PROTOCOL_TCP);
    EXPECT_EQ(Socket_Bind(probe, Loopback, 0), 1);
    uint8_t address[4];
    int port = 0;
    Socket_GetLocalAddress(probe, address, &port);
    Socket_Destroy(&probe);
    return port;
}

int writeAll(Socket* socket, const std::string& text) {
    int done = 0;
    while (done < (int)text.size()) {
        int sent = 0;
        if (!Socket_Write(socket, text.data() + done, (int)text.size() - done, &sent)) return 0;
        done += sent;
    }
    return 1;
}

SocketSet* setOf(std::initializer_list<Socket*> sockets) {
    SocketSet* set = nullptr;
    SocketSet_Create(&set);
    for (Socket* s : sockets)
        SocketSet_Add(set, s);
    return set;
}

} // namespace

// ---- TCP --------------------------------------------------------------------------------

TEST(SocketTcp, LoopbackConnectAcceptSendReceive) {
    Pair pair;
    ASSERT_NE(pair.server, nullptr);
    EXPECT_EQ(Socket_IsConnected(pair.server), 1) << "accepted sockets are connected";
    EXPECT_EQ(Socket_IsConnected(pair.client), 0) << "only accepted sockets carry the flag";
    int protocol;
    EXPECT_EQ(Socket_GetProtocol(pair.server, &protocol), 1);
    EXPECT_EQ(protocol, SOCKET_PROTOCOL_TCP);

    uint8_t address[4];
    int port;
    Socket_GetAddress(pair.client, address, &port);
    EXPECT_TRUE(Socket_IPEqual(address, Loopback));
    EXPECT_EQ(port, pair.port);
    int clientPort;
    Socket_GetLocalAddress(pair.client, address, &clientPort);
    Socket_GetAddress(pair.server, address, &port);
    EXPECT_EQ(port, clientPort) << "the accepted socket records its peer";
    char text[32];
    EXPECT_EQ(Socket_FormatAddress(pair.server, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(clientPort));
    EXPECT_EQ(Socket_FormatAddress(pair.server, text, 8), 0) << "an address is never cut";
    EXPECT_STREQ(text, "");

    ASSERT_EQ(writeAll(pair.client, "hello, peer"), 1);
    char buffer[64] = {};
    int received = 0;
    ASSERT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(std::string(buffer, received), "hello, peer");
    uint64_t in, out;
    Socket_GetTotals(pair.server, &in, &out);
    EXPECT_EQ(in, 11u);
    Socket_GetTotals(pair.client, &in, &out);
    EXPECT_EQ(out, 11u);

    // Non-blocking with nothing waiting: success with 0 bytes.
    ASSERT_EQ(Socket_SetBlocking(pair.server, SOCKET_MODE_NONBLOCKING), 1);
    EXPECT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);

    // An orderly close by the peer is a failed read with last error 0.
    Socket_Close(pair.client);
    ASSERT_EQ(Socket_SetBlocking(pair.server, SOCKET_MODE_BLOCKING), 1);
    EXPECT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(Socket_GetLastError(pair.server), 0);
}

TEST(SocketTcp, BlockingReadRunsOutWithTheTimeoutCode) {
    LogCapture log;
    Pair pair;
    Socket_SetTimeouts(pair.server, 50, WaitMs, WaitMs);
    char buffer[8];
    int received = -1;
    EXPECT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Socket_GetLastError(pair.server), SOCKET_ERROR_TIMEOUT);
    EXPECT_STREQ(Socket_GetLastErrorText(pair.server), "Timeout");
    EXPECT_NE(log.all().find("Socket Read timeout (50)\n"), std::string::npos) << log.all();
}

TEST(SocketTcp, NonBlockingAcceptReturnsAtOnce) {
    int port;
    Socket* listener = newListener(&port);
    Socket_SetTimeouts(listener, WaitMs, WaitMs, 0); // 0 would wait without end if it waited
    ASSERT_EQ(Socket_SetBlocking(listener, SOCKET_MODE_NONBLOCKING), 1);
    Socket* accepted = (Socket*)&accepted;
    EXPECT_EQ(Socket_Accept(listener, &accepted), 0);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(Socket_GetLastError(listener), SOCKET_ERROR_WOULDBLOCK);

    Socket* client = newSocket(SOCKET_PROTOCOL_TCP);
    ASSERT_EQ(Socket_Connect(client, Loopback, port), 1);
    SocketSet* readable = setOf({listener});
    int ready = 0;
    ASSERT_EQ(Socket_Wait(readable, nullptr, nullptr, nullptr, WaitMs, &ready), 1);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(Socket_Accept(listener, &accepted), 1);
    EXPECT_EQ(Socket_IsConnected(accepted), 1);
    Socket_Destroy(&accepted);
    SocketSet_Destroy(&readable);
    Socket_Destroy(&client);
    Socket_Destroy(&listener);
}

TEST(SocketTcp, BlockingAcceptIsBoundedByItsTimeout) {
    int port;
    Socket* listener = newListener(&port);
    Socket_SetTimeouts(listener, WaitMs, WaitMs, 30);
    Socket* accepted = nullptr;
    EXPECT_EQ(Socket_Accept(listener, &accepted), 0);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(Socket_GetLastError(listener), SOCKET_ERROR_TIMEOUT);
    Socket_Destroy(&listener);
}

TEST(SocketTcp, RefusedConnectIsReportedAsFailed) {
    const int port = closedPort();
    // Blocking: the connect itself fails with the refusal.
    Socket* blocking = newSocket(SOCKET_PROTOCOL_TCP);
    setWaits(blocking);
    EXPECT_EQ(Socket_Connect(blocking, Loopback, port), 0);
    EXPECT_EQ(Socket_GetLastError(blocking), 10061);
    EXPECT_STREQ(Socket_GetLastErrorText(blocking), "Connection refused");
    Socket_Destroy(&blocking);

    // Non-blocking: in progress, then the wait shows the failure and the next call returns it.
    Socket* pending = newSocket(SOCKET_PROTOCOL_TCP);
    ASSERT_EQ(Socket_SetBlocking(pending, SOCKET_MODE_NONBLOCKING), 1);
    if (Socket_Connect(pending, Loopback, port)) {
        SocketSet* writable = setOf({pending});
        SocketSet* failed = setOf({pending});
        int ready = 0;
        ASSERT_EQ(Socket_Wait(nullptr, writable, failed, nullptr, WaitMs, &ready), 1);
        EXPECT_EQ(SocketSet_IsSet(failed, pending), 1);
        int sent = -1;
        EXPECT_EQ(Socket_Write(pending, "x", 1, &sent), 0);
        EXPECT_EQ(sent, 0);
        SocketSet_Destroy(&writable);
        SocketSet_Destroy(&failed);
    }
    EXPECT_EQ(Socket_GetLastError(pending), 10061);
    Socket_Destroy(&pending);
}

TEST(SocketTcp, WritingToAGonePeerFailsWithoutASignal) {
    // The default action of the signal would end this program.
    std::signal(SIGPIPE, SIG_DFL);
    const struct {
        const char* name;
        int reset; // close with an immediate reset instead of an orderly close
    } cases[] = {{"reset", 1}, {"orderly close", 0}};
    for (const auto& c : cases) {
        Pair pair;
        ASSERT_NE(pair.server, nullptr);
        if (c.reset) {
            ASSERT_EQ(Socket_SetLinger(pair.server, 1, 0), 1);
        }
        Socket_Close(pair.server);
        std::vector<char> chunk(65536, 'x');
        int failed = 0;
        for (int i = 0; i < 64 && !failed; i++) {
            int sent = 0;
            failed = !Socket_Write(pair.client, chunk.data(), (int)chunk.size(), &sent);
        }
        EXPECT_EQ(failed, 1) << c.name;
        int error = Socket_GetLastError(pair.client);
        EXPECT_TRUE(error == 10054 || error == 10058 || error == 10053) << c.name << " " << error;
    }
}

TEST(SocketTcp, EverySocketIsCloseOnExec) {
    Pair pair;
    Socket* udp = newSocket(SOCKET_PROTOCOL_UDP);
    int sockets = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code failure;
        fs::path target = fs::read_symlink(entry.path(), failure);
        if (failure || target.string().rfind("socket:", 0) != 0) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key, flags;
        while (info >> key && key != "flags:")
            ;
        info >> flags;
        EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << entry.path();
        sockets++;
    }
    EXPECT_GE(sockets, 4);
    Socket_Destroy(&udp);
}

// ---- Waits ----------------------------------------------------------------------------

TEST(SocketWait, SetsHoldAtMost64AndOnlyOpenSockets) {
    SocketSet* set = nullptr;
    SocketSet_Create(&set);
    int capacity = 0;
    SocketSet_Capacity(set, &capacity);
    EXPECT_EQ(capacity, 64);
    Socket* closed = nullptr;
    Socket_Create(&closed);
    EXPECT_EQ(SocketSet_Add(set, nullptr), 0);
    EXPECT_EQ(SocketSet_Add(set, closed), 0);
    Socket* udp = newSocket(SOCKET_PROTOCOL_UDP);
    for (int i = 0; i < 65; i++)
        EXPECT_EQ(SocketSet_Add(set, udp), 1);
    SocketSet* copy = nullptr;
    SocketSet_Create(&copy);
    SocketSet_Copy(copy, set);
    int removed = 0;
    while (SocketSet_IsSet(copy, udp)) {
        SocketSet_Remove(copy, udp);
        removed++;
    }
    EXPECT_EQ(removed, 64) << "a 65th entry is dropped";
    EXPECT_EQ(SocketSet_IsSet(set, closed), 0);
    SocketSet_Clear(set);
    EXPECT_EQ(SocketSet_IsSet(set, udp), 0);
    SocketSet_Destroy(&copy);
    SocketSet_Destroy(&set);
    EXPECT_EQ(set, nullptr);
    Socket_Destroy(&udp);
    Socket_Destroy(&closed);
}

TEST(SocketWait, ReportsOnlyReadySocketsAndHonoursTheStopFlag) {
    Pair pair;
    Socket* idle = newSocket(SOCKET_PROTOCOL_UDP);
    const struct {
        const char* name;
        int dataWaiting;
        int stop;
        int expectReady;
    } cases[] = {
        {"nothing to read: polls once", 0, 0, 0},
        {"data to read", 1, 0, 1},
        {"stop flag set", 1, 1, 0},
    };
    char buffer[16];
    int received;
    for (const auto& c : cases) {
        if (c.dataWaiting) {
            ASSERT_EQ(writeAll(pair.client, "ping"), 1);
        }
        SocketSet* readable = setOf({idle, pair.server});
        SocketSet* empty = setOf({});
        volatile int stop = c.stop;
        int ready = -1;
        ASSERT_EQ(Socket_Wait(readable, empty, nullptr, &stop, c.dataWaiting ? WaitMs : 0, &ready),
                  1)
            << c.name;
        EXPECT_EQ(ready, c.expectReady) << c.name;
        EXPECT_EQ(SocketSet_IsSet(readable, pair.server), c.expectReady) << c.name;
        EXPECT_EQ(SocketSet_IsSet(readable, idle), 0) << c.name;
        if (c.dataWaiting) {
            ASSERT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 1);
        }
        SocketSet_Destroy(&readable);
        SocketSet_Destroy(&empty);
    }
    // Only empty sets (or none): success with nothing ready, without waiting.
    int ready = -1;
    EXPECT_EQ(Socket_Wait(nullptr, nullptr, nullptr, nullptr, 600000, &ready), 1);
    EXPECT_EQ(ready, 0);
    // A socket in two sets counts once in each.
    SocketSet* readable = setOf({pair.client});
    SocketSet* writable = setOf({pair.client});
    ASSERT_EQ(writeAll(pair.server, "pong"), 1);
    ASSERT_EQ(Socket_Wait(readable, writable, nullptr, nullptr, WaitMs, &ready), 1);
    EXPECT_EQ(ready, 2);
    SocketSet_Destroy(&readable);
    SocketSet_Destroy(&writable);
    Socket_Destroy(&idle);
}

TEST(SocketWait, AClosedHandleInASetFailsTheWait) {
    LogCapture log;
    Socket* socket = newSocket(SOCKET_PROTOCOL_UDP);
    SocketSet* readable = setOf({socket});
    Socket_Close(socket);
    int ready = -1;
    EXPECT_EQ(Socket_Wait(readable, nullptr, nullptr, nullptr, 0, &ready), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_NE(log.all().find("Select failed [Wait: Socket operation on non-socket]\n"),
              std::string::npos)
        << log.all();
    SocketSet_Destroy(&readable);
    Socket_Destroy(&socket);
}

TEST(SocketWait, WorksWithDescriptorsAbove1024) {
    int granted = 0;
    ASSERT_EQ(Platform_SocketRaiseLimit(1400, &granted), 1) << "descriptor limit " << granted;
    // Fill the low descriptors so that the sockets below get high numbers.
    std::vector<PlatformSocket> fillers;
    PlatformSocket probe = PLATFORM_SOCKET_NONE;
    int error;
    while ((int)fillers.size() < 1300) {
        ASSERT_EQ(Platform_SocketOpen(PLATFORM_SOCKET_DATAGRAM, 0, &probe, &error), 1) << error;
        if (probe > 1100) break;
        fillers.push_back(probe);
    }
    ASSERT_GT(probe, 1100);
    Platform_SocketClose(&probe, &error);
    {
        Pair pair;
        ASSERT_NE(pair.server, nullptr);
        ASSERT_EQ(writeAll(pair.client, "high"), 1);
        SocketSet* readable = setOf({pair.server, pair.listener});
        int ready = 0;
        ASSERT_EQ(Socket_Wait(readable, nullptr, nullptr, nullptr, WaitMs, &ready), 1);
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(SocketSet_IsSet(readable, pair.server), 1);
        EXPECT_EQ(SocketSet_IsSet(readable, pair.listener), 0);
        SocketSet_Destroy(&readable);
    }
    for (PlatformSocket& filler : fillers)
        Platform_SocketClose(&filler, &error);
}

// ---- UDP -------------------------------------------------------------------------------

TEST(SocketUdp, DatagramsArriveWholeOrFail) {
    Socket* sender = newSocket(SOCKET_PROTOCOL_UDP);
    Socket* receiver = newSocket(SOCKET_PROTOCOL_UDP);
    setWaits(receiver);
    ASSERT_EQ(Socket_Bind(sender, Loopback, 0), 1);
    ASSERT_EQ(Socket_Bind(receiver, Loopback, 0), 1);
    uint8_t address[4];
    int senderPort, receiverPort;
    Socket_GetLocalAddress(sender, address, &senderPort);
    Socket_GetLocalAddress(receiver, address, &receiverPort);

    const struct {
        const char* name;
        int length;
        int buffer;
        int expectRead;
        int expectError;
    } cases[] = {
        {"fits", 100, 512, 1, 0},
        {"exactly the buffer", 512, 512, 1, 0},
        {"larger than the buffer", 200, 50, 0, SOCKET_ERROR_MSGSIZE},
        {"empty datagram", 0, 512, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> out((size_t)c.length + 1, 'd');
        int sent = -1;
        ASSERT_EQ(Socket_WriteIP(sender, Loopback, receiverPort, out.data(), c.length, &sent), 1);
        EXPECT_EQ(sent, c.length) << c.name;
        std::vector<char> in((size_t)c.buffer);
        uint8_t from[4] = {};
        int fromPort = 0, received = -1;
        EXPECT_EQ(Socket_ReadIP(receiver, from, &fromPort, in.data(), c.buffer, &received),
                  c.expectRead)
            << c.name;
        EXPECT_EQ(Socket_GetLastError(receiver), c.expectError) << c.name;
        EXPECT_EQ(received, c.expectRead ? c.length : 0) << c.name;
        if (c.expectRead) {
            EXPECT_TRUE(Socket_IPEqual(from, Loopback)) << c.name;
            EXPECT_EQ(fromPort, senderPort) << c.name;
            int port;
            Socket_GetAddress(receiver, address, &port);
            EXPECT_EQ(port, senderPort) << "the source is recorded";
        }
    }
    // Nothing was left over from the oversize datagram; non-blocking finds nothing.
    ASSERT_EQ(Socket_SetBlocking(receiver, SOCKET_MODE_NONBLOCKING), 1);
    char buffer[16];
    int port, received = -1;
    EXPECT_EQ(Socket_ReadIP(receiver, address, &port, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);
    Socket_Destroy(&sender);
    Socket_Destroy(&receiver);
}

TEST(SocketUdp, BlockingReadIPRunsOut) {
    LogCapture log;
    Socket* receiver = newSocket(SOCKET_PROTOCOL_UDP);
    ASSERT_EQ(Socket_Bind(receiver, Loopback, 0), 1);
    Socket_SetTimeouts(receiver, 20, WaitMs, WaitMs);
    uint8_t from[4];
    int port, received;
    char buffer[8];
    EXPECT_EQ(Socket_ReadIP(receiver, from, &port, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(Socket_GetLastError(receiver), SOCKET_ERROR_TIMEOUT);
    EXPECT_NE(log.all().find("Socket ReadIP timeout (20)\n"), std::string::npos) << log.all();
    Socket_Destroy(&receiver);
}

// ---- Traffic accounting and caps ----------------------------------------------------------

TEST(SocketTraffic, SendCapLimitsEachSecond) {
    FakeClock clock(1000000); // second 1000
    Pair pair;
    ASSERT_NE(pair.server, nullptr);
    Socket_SetRateLimits(pair.client, 0, 1000);
    std::vector<char> data(4000, 'c');
    const struct {
        uint64_t clockMs;
        int expectSent;
        int expectDelay; // from Socket_GetWriteDelay after the write; 0 when it fails
    } steps[] = {
        {1000250, 1000, 750}, // the cap's worth, then 750 ms until the next second
        {1000500, 0, 500},    // nothing more in the same second, and that is no failure
        {1001100, 1000, 900}, // the next second opens the cap again
    };
    for (const auto& step : steps) {
        clock.set(step.clockMs);
        int sent = -1;
        ASSERT_EQ(Socket_Write(pair.client, data.data(), (int)data.size(), &sent), 1);
        EXPECT_EQ(sent, step.expectSent) << step.clockMs;
        int delay = -1;
        EXPECT_EQ(Socket_GetWriteDelay(pair.client, &delay), step.expectDelay > 0);
        EXPECT_EQ(delay, step.expectDelay) << step.clockMs;
    }
    int receiveCap, sendCap;
    Socket_GetRateLimits(pair.client, &receiveCap, &sendCap);
    EXPECT_EQ(sendCap, 1000);
    EXPECT_EQ(receiveCap, 0);
    double in, out;
    Socket_GetCurrentRates(pair.client, &in, &out);
    EXPECT_EQ(out, 1000.0) << "the last whole second moved 1000 bytes";
    Socket_GetPeakRates(pair.client, &in, &out);
    EXPECT_EQ(out, 1000.0);
    clock.set(1005500); // more than 4 seconds without traffic
    Socket_GetCurrentRates(pair.client, &in, &out);
    EXPECT_EQ(out, 0.0);
    uint64_t received, sent;
    Socket_GetTotals(pair.client, &received, &sent);
    EXPECT_EQ(sent, 2000u);
}

TEST(SocketTraffic, ReceiveCapAndAverageRates) {
    FakeClock clock(2000000);
    Pair pair;
    ASSERT_NE(pair.server, nullptr);
    Socket_SetRateLimits(pair.server, 300, 0);
    ASSERT_EQ(writeAll(pair.client, std::string(1000, 'r')), 1);
    char buffer[1000];
    int received = -1;
    ASSERT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 300);
    ASSERT_EQ(Socket_Read(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0) << "the cap is used up for this second";
    int delay;
    EXPECT_EQ(Socket_GetReadDelay(pair.server, &delay), 1);
    EXPECT_EQ(delay, 1000);

    double in, out;
    clock.set(2003000);
    EXPECT_EQ(Socket_GetAverageRates(pair.server, &in, &out), 1);
    EXPECT_EQ(in, 0.0) << "no average during the first 4 seconds";
    clock.set(2010000);
    EXPECT_EQ(Socket_GetAverageRates(pair.server, &in, &out), 1);
    EXPECT_DOUBLE_EQ(in, 30.0); // 300 bytes over 10 seconds
    Socket_ResetStatistics(pair.server);
    uint64_t totalIn, totalOut;
    Socket_GetTotals(pair.server, &totalIn, &totalOut);
    EXPECT_EQ(totalIn, 0u);
}

TEST(SocketTraffic, CappedDatagramsMoveWholeOrNotAtAll) {
    FakeClock clock(3000000);
    Socket* sender = newSocket(SOCKET_PROTOCOL_UDP);
    Socket* receiver = newSocket(SOCKET_PROTOCOL_UDP);
    ASSERT_EQ(Socket_Bind(receiver, Loopback, 0), 1);
    uint8_t address[4];
    int port;
    Socket_GetLocalAddress(receiver, address, &port);
    Socket_SetRateLimits(sender, 0, 100);
    std::vector<char> datagram(300, 'u');
    const struct {
        uint64_t clockMs;
        int expectSent;
    } steps[] = {{3000100, 300}, {3000200, 0}, {3001000, 300}};
    for (const auto& step : steps) {
        clock.set(step.clockMs);
        int sent = -1;
        ASSERT_EQ(Socket_WriteIP(sender, Loopback, port, datagram.data(), 300, &sent), 1);
        EXPECT_EQ(sent, step.expectSent) << step.clockMs;
    }
    Socket_SetTimeouts(receiver, WaitMs, WaitMs, WaitMs);
    char buffer[512];
    int received;
    ASSERT_EQ(Socket_ReadIP(receiver, address, &port, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 300);
    Socket_Destroy(&sender);
    Socket_Destroy(&receiver);
}

// ---- Records and options --------------------------------------------------------------

TEST(SocketRecord, OpenCloseAndDefaults) {
    LogCapture log;
    Socket* socket = nullptr;
    Socket_Create(&socket);
    EXPECT_EQ(Socket_IsOpen(socket), 0);
    int read, connect, accept, backlog;
    Socket_GetTimeouts(socket, &read, &connect, &accept);
    EXPECT_EQ(read, 300000);
    EXPECT_EQ(connect, 300000);
    EXPECT_EQ(accept, 0);
    const struct { int set, reported; } backlogs[] = {{5, 0}, {0, 0}, {12, 12}};
    for (const auto& b : backlogs) {
        Socket_SetBacklog(socket, b.set);
        Socket_GetBacklog(socket, &backlog);
        EXPECT_EQ(backlog, b.reported) << b.set;
    }
    // Operations on a closed socket fail; closing it succeeds.
    char byte = 0;
    int sent = -1;
    EXPECT_EQ(Socket_Write(socket, &byte, 1, &sent), 0);
    EXPECT_EQ(Socket_GetLastError(socket), SOCKET_ERROR_NOTSOCK);
    EXPECT_EQ(Socket_Close(socket), 1);

    EXPECT_EQ(Socket_Open(socket, 7), 0);
    EXPECT_NE(log.all().find("Unknown socket protocol '7'\n"), std::string::npos);
    ASSERT_EQ(Socket_Open(socket, SOCKET_PROTOCOL_TCP), 1);
    EXPECT_EQ(Socket_Open(socket, SOCKET_PROTOCOL_TCP), 0);
    EXPECT_NE(log.all().find("Socket must be closed first!\n"), std::string::npos);
    EXPECT_EQ(Socket_Close(socket), 1);
    EXPECT_EQ(Socket_IsOpen(socket), 0);
    int protocol;
    EXPECT_EQ(Socket_GetProtocol(socket, &protocol), 0);
    ASSERT_EQ(Socket_Open(socket, SOCKET_PROTOCOL_UDP), 1) << "a closed socket opens again";
    Socket_Destroy(&socket);
    EXPECT_EQ(socket, nullptr);
}

TEST(SocketRecord, OptionsReachTheSystem) {
    Socket* socket = newSocket(SOCKET_PROTOCOL_TCP);
    int value = -1;
    const struct { int nagle, noDelay; } nagle[] = {{1, 0}, {0, 1}, {2, 1}};
    for (const auto& n : nagle) {
        ASSERT_EQ(Socket_SetNagle(socket, n.nagle), 1);
        ASSERT_EQ(Socket_GetOption(socket, SOCKET_LEVEL_TCP, SOCKET_OPTION_NODELAY, &value), 1);
        EXPECT_EQ(value != 0, n.noDelay != 0) << n.nagle;
    }
    ASSERT_EQ(Socket_SetReceiveBufferSize(socket, 65536), 1);
    ASSERT_EQ(Socket_GetReceiveBufferSize(socket, &value), 1);
    EXPECT_GE(value, 65536);
    ASSERT_EQ(Socket_SetSendBufferSize(socket, 32768), 1);
    ASSERT_EQ(Socket_GetSendBufferSize(socket, &value), 1);
    EXPECT_GE(value, 32768);
    ASSERT_EQ(Socket_GetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_TYPE, &value), 1);
    EXPECT_EQ(value, PLATFORM_SOCKET_STREAM);
    EXPECT_EQ(Socket_SetOption(socket, SOCKET_LEVEL_SOCKET, 0x7777, 1), 0);
    EXPECT_EQ(Socket_GetLastError(socket), 10042);
    Socket_Destroy(&socket);
}

TEST(SocketRecord, ErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "No Error"},
                 {10061, "Connection refused"},
                 {10035, "Resource temporarily unavailable"},
                 {10103, "Cancelled"},
                 {10111, "Cancelled"},
                 {1460, "Timeout"},
                 {11001, "Host not found"}};
    for (const auto& c : cases)
        EXPECT_STREQ(Socket_ErrorText(c.code), c.text) << c.code;
    LogCapture log;
    EXPECT_STREQ(Socket_ErrorText(4242), "Unknown error code");
    EXPECT_NE(log.all().find("\nUnknown (4242) (0x00001092)\n"), std::string::npos) << log.all();
}

TEST(SocketRecord, ProviderTableDrivesTheLayer) {
    const SocketProvider* table = Socket_GetProvider();
    void* set = nullptr;
    ASSERT_EQ(table->SetCreate(&set), 1);
    int capacity = 0;
    table->SetCapacity(set, &capacity);
    EXPECT_EQ(capacity, 64);
    void* socket = nullptr;
    ASSERT_EQ(table->Create(&socket), 1);
    ASSERT_EQ(table->Open(socket, SOCKET_PROTOCOL_UDP), 1);
    EXPECT_EQ(table->IsOpen(socket), 1);
    EXPECT_EQ(table->Bind(socket, Loopback, 0), 1);
    EXPECT_EQ(table->SetAdd(set, socket), 1);
    EXPECT_EQ(table->SetIsSet(set, socket), 1);
    int ready = -1;
    EXPECT_EQ(table->Wait(set, nullptr, nullptr, nullptr, 0, &ready), 1);
    EXPECT_EQ(ready, 0);
    EXPECT_STREQ(table->ErrorText(10054), "Connection reset by peer");
    EXPECT_EQ(table->Close(socket), 1);
    EXPECT_EQ(table->IsOpen(socket), 0);
    table->Destroy(&socket);
    table->SetDestroy(&set);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(set, nullptr);
}

TEST(SocketRecordDeathTest, MacAddressesAreSixBytes) {
    uint8_t bytes[8];
    EXPECT_EXIT(Socket_GetMACAddress(0, bytes, 4), testing::ExitedWithCode(1),
                "MAC addresses are 6 bytes in length \\(4\\)");
}

// ---- Addresses and URLs ----------------------------------------------------------------

TEST(SocketAddress, ParseIP) {
    const struct {
        const char* text;
        int ok;
        uint8_t address[4];
    } cases[] = {
        {"127.0.0.1", 1, {127, 0, 0, 1}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"010.001.000.009", 1, {10, 1, 0, 9}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"256.1.1.1", 0, {}},
        {"1.2.3.999", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1..3.4", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.", 0, {}},
        {"0001.2.3.4", 0, {}},
        {"1.2.3.4a", 0, {}},
        {"a.b.c.d", 0, {}},
        {"1.2.3.-4", 0, {}},
        {"", 0, {}},
        {"1.2.3.4                ", 0, {}},
    };
    for (const auto& c : cases) {
        uint8_t address[4] = {9, 9, 9, 9};
        EXPECT_EQ(Socket_ParseIP(c.text, address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(memcmp(address, c.address, 4), 0) << c.text;
        }
    }
}

TEST(SocketAddress, NumbersInNetworkOrder) {
    const uint8_t address[4] = {192, 168, 1, 2};
    uint32_t number = 0;
    Socket_IPToInt(address, &number);
    EXPECT_EQ(number, 0xC0A80102u);
    uint8_t bytes[4];
    Socket_HostToNetLong(bytes, 0x01020304u);
    EXPECT_EQ(memcmp(bytes, "\x01\x02\x03\x04", 4), 0);
    Socket_NetToHostLong(&number, bytes);
    EXPECT_EQ(number, 0x01020304u);
    uint16_t shortValue = 0;
    Socket_HostToNetShort(bytes, 0xABCD);
    EXPECT_EQ(memcmp(bytes, "\xAB\xCD", 2), 0);
    Socket_NetToHostShort(&shortValue, bytes);
    EXPECT_EQ(shortValue, 0xABCD);
    const uint8_t other[4] = {192, 168, 1, 3};
    EXPECT_EQ(Socket_IPEqual(address, address), 1);
    EXPECT_EQ(Socket_IPEqual(address, other), 0);
}

TEST(SocketAddress, PseudoAddressesMeanAnyAndBroadcast) {
    Socket* socket = newSocket(SOCKET_PROTOCOL_UDP);
    const uint8_t any[4] = {0, 0, 0, 2};
    ASSERT_EQ(Socket_Bind(socket, any, 0), 1);
    uint8_t bound[4];
    int port;
    Socket_GetLocalAddress(socket, bound, &port);
    EXPECT_EQ(memcmp(bound, "\0\0\0\0", 4), 0) << "bound to any local address";
    Socket_GetAddress(socket, bound, &port);
    EXPECT_TRUE(Socket_IPEqual(bound, any)) << "the record keeps the given address";
    Socket_Destroy(&socket);
}

TEST(SocketAddress, SplitURL) {
    const struct {
        const char* url;
        int ok;
        const char *scheme, *host;
        int port;
        const char *path, *file, *user, *password;
    } cases[] = {
        {"http://127.0.0.1:8080/a/b/c.txt", 1, "http", "127.0.0.1", 8080, "/a/b/", "c.txt", "", ""},
        {"http://127.0.0.1/a/b/c.txt", 1, "http", "127.0.0.1", 80, "/a/b/", "c.txt", "", ""},
        {"HTTPS://host.test/", 1, "HTTPS", "host.test", 443, "/", "", "", ""},
        {"shout://radio.test", 1, "shout", "radio.test", 8000, "", "", "", ""},
        {"ftp://me:secret@files.test/pub/x", 1, "ftp", "files.test", 21, "/pub/", "x", "me",
         "secret"},
        {"http://me@host.test:81/", 1, "http", "host.test", 81, "/", "", "me", ""},
        {"http://a:b@c@host.test/", 1, "http", "host.test", 80, "/", "", "a", "b@c"},
        {"gopher://host.test/", 1, "gopher", "host.test", 0, "/", "", "", ""},
        {"host.test:99/file", 1, "", "host.test", 99, "/", "file", "", ""},
        {"host.test/file", 1, "", "host.test", 0, "/", "file", "", ""},
        {"averylongscheme://host.test/", 1, "", "averylongscheme", 0, "//host.test/", "", "", ""},
        {"http://host.test:70000/", 0, "", "", 0, "", "", "", ""},
        {"http://host.test:8x/", 0, "", "", 0, "", "", "", ""},
    };
    for (const auto& c : cases) {
        char scheme[20], host[64], path[64], file[64], user[16], password[16];
        int port = -1;
        EXPECT_EQ(Socket_SplitURL(c.url, scheme, sizeof scheme, host, sizeof host, &port, path,
                                  sizeof path, file, sizeof file, user, sizeof user, password,
                                  sizeof password),
                  c.ok)
            << c.url;
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
        EXPECT_STREQ(file, c.file) << c.url;
        EXPECT_STREQ(user, c.user) << c.url;
        EXPECT_STREQ(password, c.password) << c.url;
    }
}

TEST(SocketAddress, SplitURLRefusesToCutAPart) {
    char host[8];
    int port;
    EXPECT_EQ(Socket_SplitURL("http://127.0.0.1/", nullptr, 0, host, sizeof host, &port, nullptr, 0,
                              nullptr, 0, nullptr, 0, nullptr, 0),
              0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(Socket_SplitURL("http://1.2.3.4/", nullptr, 0, host, sizeof host, &port, nullptr, 0,
                              nullptr, 0, nullptr, 0, nullptr, 0),
              1);
    EXPECT_STREQ(host, "1.2.3.4");
    char file[4];
    EXPECT_EQ(Socket_SplitURL("http://1.2.3.4/long.txt", nullptr, 0, host, sizeof host, &port,
                              nullptr, 0, file, sizeof file, nullptr, 0, nullptr, 0),
              0);
}

// ---- Name lookup ----------------------------------------------------------------------------

namespace {

std::atomic<int> resolverCalls{0};
std::atomic<int> resolverReturns{0};
std::atomic<int> resolverRelease{1};

// Stands in for the system's resolver so that no query leaves the machine.
int fakeResolver(const char* name, uint8_t address[4], char* official, int size, int* error) {
    resolverCalls++;
    while (!resolverRelease.load())
        Platform_SleepMs(1);
    int found = strstr(name, "missing") == nullptr;
    const uint8_t answer[4] = {127, 0, 0, 9};
    memcpy(address, answer, 4);
    snprintf(official, (size_t)size, "official.%s", name);
    *error = found ? 0 : PLATFORM_SOCKET_HOST_NOT_FOUND;
    resolverReturns++;
    return found;
}

class Lookup : public testing::Test {
  protected:
    void SetUp() override {
        resolverCalls = 0;
        resolverReturns = 0;
        resolverRelease = 1;
        Platform_SetResolver(fakeResolver);
    }
    // Lets an abandoned lookup's helper finish before the next test counts calls.
    void TearDown() override {
        resolverRelease = 1;
        for (int i = 0; i < WaitMs && resolverReturns.load() < resolverCalls.load(); i++)
            Platform_SleepMs(1);
        Platform_SetResolver(nullptr);
    }
};

} // namespace

TEST_F(Lookup, DottedQuadsNeverReachTheResolver) {
    SocketHost entry;
    ASSERT_EQ(Socket_Lookup(&entry, "127.0.0.1"), 1);
    EXPECT_STREQ(entry.name, "127.0.0.1");
    EXPECT_TRUE(Socket_IPEqual(entry.address, Loopback));
    ASSERT_EQ(Socket_LookupURL(&entry, "http://127.0.0.1:8080/x"), 1);
    EXPECT_EQ(entry.port, 8080);
    ASSERT_EQ(Socket_LookupURL(&entry, "http://127.0.0.1/"), 1);
    EXPECT_EQ(entry.port, 80);
    EXPECT_EQ(resolverCalls.load(), 0);

    ASSERT_EQ(Socket_Lookup(&entry, "tracker.invalid"), 1);
    EXPECT_STREQ(entry.name, "official.tracker.invalid");
    EXPECT_EQ(entry.address[3], 9);
    EXPECT_EQ(Socket_Lookup(&entry, "missing.invalid"), 0);
    EXPECT_EQ(resolverCalls.load(), 2);
}

TEST_F(Lookup, OverlongNamesAreRefusedNotCut) {
    SocketHost entry;
    std::string name(300, 'a');
    EXPECT_EQ(Socket_Lookup(&entry, name.c_str()), 0);
    std::string url = "http://" + std::string(130, 'b') + ".invalid/";
    EXPECT_EQ(Socket_LookupURL(&entry, url.c_str()), 0);
    SocketLookup* lookup = nullptr;
    EXPECT_EQ(SocketLookup_Create(&lookup, name.c_str()), 0);
    EXPECT_EQ(SocketLookup_CreateURL(&lookup, url.c_str()), 0);
    EXPECT_EQ(lookup, nullptr);
    EXPECT_EQ(resolverCalls.load(), 0);
    // An official name longer than the entry holds is refused too.
    Platform_SetResolver([](const char*, uint8_t address[4], char* official, int size, int* error) {
        memset(address, 1, 4);
        std::string longName(400, 'c');
        if ((int)longName.size() >= size) {
            *error = PLATFORM_SOCKET_ENAMETOOLONG;
            return 0;
        }
        strcpy(official, longName.c_str());
        return 1;
    });
    EXPECT_EQ(Socket_Lookup(&entry, "short.invalid"), 0);
}

TEST_F(Lookup, NonBlockingLookupAnswersLater) {
    resolverRelease = 0; // the resolver hangs until released
    SocketLookup* lookup = nullptr;
    ASSERT_EQ(SocketLookup_CreateURL(&lookup, "http://seed.invalid:6881/announce"), 1);
    SocketHost entry;
    int done = -1;
    EXPECT_EQ(SocketLookup_Check(lookup, &entry, &done), 1);
    EXPECT_EQ(done, 0) << "the caller is not held while the name resolves";
    resolverRelease = 1;
    for (int i = 0; i < WaitMs && !done; i++) {
        ASSERT_EQ(SocketLookup_Check(lookup, &entry, &done), 1);
        if (!done) Platform_SleepMs(1);
    }
    ASSERT_EQ(done, 1);
    EXPECT_STREQ(entry.name, "official.seed.invalid");
    EXPECT_EQ(entry.port, 6881);
    EXPECT_EQ(entry.address[3], 9);
    SocketLookup_Delete(&lookup);
    EXPECT_EQ(lookup, nullptr);

    const struct {
        const char* name;
        int ok;
    } cases[] = {{"10.1.2.3", 1}, {"missing.invalid", 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(SocketLookup_Create(&lookup, c.name), 1);
        done = 0;
        int result = 1;
        for (int i = 0; i < WaitMs && !done; i++) {
            result = SocketLookup_Check(lookup, &entry, &done);
            if (!done) Platform_SleepMs(1);
        }
        EXPECT_EQ(done, 1) << c.name;
        EXPECT_EQ(result, c.ok) << c.name;
        SocketLookup_Delete(&lookup);
    }
    // Abandoning a lookup still running is safe.
    resolverRelease = 0;
    const int callsBefore = resolverCalls.load();
    ASSERT_EQ(SocketLookup_Create(&lookup, "slow.invalid"), 1);
    for (int i = 0; i < WaitMs && resolverCalls.load() == callsBefore; i++)
        Platform_SleepMs(1);
    ASSERT_EQ(resolverCalls.load(), callsBefore + 1) << "the helper is inside the resolver";
    SocketLookup_Delete(&lookup);
}

// ---- Own addresses -----------------------------------------------------------------------------

namespace {

std::vector<PlatformInterface> injected;

PlatformInterface entryOf(const char* name, int up, int loopback, int family,
                          std::initializer_list<uint8_t> bytes) {
    PlatformInterface item = {};
    snprintf(item.name, sizeof item.name, "%s", name);
    item.up = up;
    item.loopback = loopback;
    item.family = family;
    item.length = (int)bytes.size();
    std::copy(bytes.begin(), bytes.end(), item.bytes);
    return item;
}

int injectedInterfaces(PlatformInterface* list, int capacity, int* count) {
    *count = 0;
    for (const PlatformInterface& item : injected)
        if (*count < capacity) list[(*count)++] = item;
    return 1;
}

const int V4 = PLATFORM_INTERFACE_IPV4;
const int HW = PLATFORM_INTERFACE_HARDWARE;

} // namespace

TEST(SocketOwnAddresses, FromTheInjectedInterfaceList) {
    const struct {
        const char* name;
        std::vector<PlatformInterface> interfaces;
        std::vector<std::vector<uint8_t>> hosts;
        std::vector<uint8_t> lan; // empty: none
        std::vector<std::vector<uint8_t>> macs;
    } cases[] = {
        {"several adapters",
         {entryOf("lo", 1, 1, V4, {127, 0, 0, 1}), entryOf("lo", 1, 1, HW, {0, 0, 0, 0, 0, 0}),
          entryOf("eth1", 0, 0, HW, {2, 0, 0, 0, 0, 0xB}), entryOf("eth1", 0, 0, V4, {10, 0, 0, 7}),
          entryOf("eth0", 1, 0, HW, {2, 0, 0, 0, 0, 0xA}),
          entryOf("eth0", 1, 0, V4, {203, 0, 113, 5}), entryOf("br0", 1, 0, V4, {172, 17, 0, 1})},
         {{203, 0, 113, 5}, {172, 17, 0, 1}},
         {172, 17, 0, 1},
         {{2, 0, 0, 0, 0, 0xA}, {2, 0, 0, 0, 0, 0xB}}},
        {"loopback only",
         {entryOf("lo", 1, 1, V4, {127, 0, 0, 1}), entryOf("lo", 1, 1, HW, {0, 0, 0, 0, 0, 0})},
         {{127, 0, 0, 1}},
         {},
         {}},
        {"private ranges and their edges",
         {entryOf("a", 1, 0, V4, {172, 32, 0, 1}), entryOf("b", 1, 0, V4, {192, 169, 0, 1}),
          entryOf("c", 1, 0, V4, {172, 31, 255, 1}), entryOf("d", 1, 0, V4, {0, 0, 0, 0}),
          entryOf("e", 1, 0, HW, {0, 0, 0, 0, 0, 0}), entryOf("f", 1, 0, HW, {1, 2, 3, 4})},
         {{172, 32, 0, 1}, {192, 169, 0, 1}, {172, 31, 255, 1}},
         {172, 31, 255, 1},
         {}},
        {"nothing", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        injected = c.interfaces;
        Platform_SetInterfaceSource(injectedInterfaces);
        uint8_t address[4];
        size_t index = 0;
        for (; Socket_GetHostAddress((int)index, address); index++) {
            ASSERT_LT(index, c.hosts.size()) << c.name;
            EXPECT_EQ(memcmp(address, c.hosts[index].data(), 4), 0) << c.name << " " << index;
        }
        EXPECT_EQ(index, c.hosts.size()) << c.name;
        EXPECT_EQ(Socket_GetLANAddress(address), c.lan.empty() ? 0 : 1) << c.name;
        if (!c.lan.empty()) {
            EXPECT_EQ(memcmp(address, c.lan.data(), 4), 0) << c.name;
        }
        uint8_t mac[6];
        for (index = 0; Socket_GetMACAddress((int)index, mac, 6); index++) {
            ASSERT_LT(index, c.macs.size()) << c.name;
            EXPECT_EQ(memcmp(mac, c.macs[index].data(), 6), 0) << c.name << " " << index;
        }
        EXPECT_EQ(index, c.macs.size()) << c.name;
        EXPECT_EQ(memcmp(mac, "\0\0\0\0\0\0", 6), 0) << "a failed query leaves zeros";
    }
    Platform_SetInterfaceSource(nullptr);
}

TEST(SocketOwnAddresses, TheSystemListHasAnAddress) {
    // Every host has at least its loopback interface up.
    uint8_t address[4];
    EXPECT_EQ(Socket_GetHostAddress(0, address), 1);
}
