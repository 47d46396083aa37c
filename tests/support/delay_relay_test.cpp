// The delaying relay as the bench and the tests use it: a client on one side,
// a listening socket of the test on the other, the relay started as a child
// process between them. Its own sockets are plain system sockets, since the
// cases half-close connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tests/interop/processes.h"

namespace {

using interop::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The longest any single wait here lasts: a poll for data, an accept, or the relay's port line. It
// bounds each wait, not a whole test.
const milliseconds Patience(10000);

sockaddr_in loopback(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket that closes itself.
struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(Socket&& other) : fd(other.fd) { other.fd = -1; }
    // Swapping hands the old descriptor to the moved-from Socket, whose destructor closes it, so
    // assigning over an open Socket leaks nothing.
    Socket& operator=(Socket&& other) {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    bool valid() const { return fd >= 0; }
};

// Listens on a free port of 127.0.0.1, or on `port`.
Socket listenOn(int* port) {
    Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(*port);
    socklen_t size = sizeof address;
    // On any failed step an invalid Socket is returned, and the half-built listener is closed by
    // its destructor; on success getsockname turns a requested port 0 into the port the kernel
    // chose, written back through `port`.
    if (bind(listener.fd, (sockaddr*)&address, sizeof address) != 0 ||
        listen(listener.fd, 8) != 0 || getsockname(listener.fd, (sockaddr*)&address, &size) != 0)
        return Socket();
    *port = ntohs(address.sin_port);
    return listener;
}

Socket connectTo(int port) {
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (connect(client.fd, (sockaddr*)&address, sizeof address) != 0) return Socket();
    return client;
}

bool readable(int fd, milliseconds limit) {
    pollfd entry = {fd, POLLIN, 0};
    // A result of 1 means the one entry has events, which also covers hang-up and error, so the
    // recv that follows then reports the end; a timeout (0) or a poll failure (-1) both count as
    // not readable.
    return poll(&entry, 1, (int)limit.count()) == 1;
}

Socket acceptOne(const Socket& listener) {
    // Waiting first keeps accept4 from blocking forever when nothing connects; after Patience, or
    // if accept4 fails, the Socket is invalid.
    if (!readable(listener.fd, Patience)) return Socket();
    return Socket(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a vanished peer fail with an error instead of raising
        // SIGPIPE in the test process; a short send loops on the rest.
        ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += (size_t)put;
    }
    return true;
}

// What arrives until `count` bytes or the end of the stream; `ended` tells
// which (a reset counts as an end too).
std::string receive(int fd, size_t count, bool* ended = nullptr) {
    std::string bytes;
    char buffer[65536];
    if (ended) *ended = false;
    while (bytes.size() < count) {
        if (!readable(fd, Patience)) return bytes;
        // The read never asks for more than is still wanted, so with count 4 exactly 4 bytes are
        // taken and later bytes stay queued for the next call.
        ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        // Zero is an orderly end and a negative result an error such as a reset; both set `ended`,
        // while a Patience timeout returns what came with `ended` still false.
        if (got <= 0) {
            if (ended) *ended = true;
            return bytes;
        }
        bytes.append(buffer, (size_t)got);
    }
    return bytes;
}

std::string receiveToEnd(int fd, bool* ended) {
    // With the largest size_t as count, reading stops only at an end or a timeout.
    return receive(fd, (size_t)-1, ended);
}

// The relay as a child process, in front of `targetPort`.
struct Relay {
    interop::TempFolder folder{"tarn-relay-"};
    interop::Process process;
    int port = 0;

    bool start(int targetPort, int delayMs) {
        if (!process.start({DELAY_RELAY_BINARY, "--target",
                            "127.0.0.1:" + std::to_string(targetPort), "--delay",
                            std::to_string(delayMs)},
                           (folder / "relay.log").string()))
            return false;
        std::string line = process.waitLine("PORT ", Patience);
        if (line.empty()) return false;
        // The number follows the five characters of "PORT "; atoi gives 0 when no digits follow,
        // which fails the check below.
        port = std::atoi(line.c_str() + 5);
        return port > 0;
    }
};

// A client through the relay and the connection the target accepted for it.
struct Path {
    Socket target;
    Socket client;
    Socket server;
    Relay relay;

    // The target listens before the relay is started with its port, and the accept waits until the
    // client has connected, because the connection the target sees is the one made for that
    // client.
    bool open(int delayMs) {
        int targetPort = 0;
        target = listenOn(&targetPort);
        if (!target.valid() || !relay.start(targetPort, delayMs)) return false;
        client = connectTo(relay.port);
        if (!client.valid()) return false;
        server = acceptOne(target);
        return server.valid();
    }
};

// Each direction carries 24 MiB at the same time on its own thread, so neither side stalls on full
// socket buffers waiting for the other to read. Each writer half-closes after its last byte, so
// the opposite reader sees an end.
TEST(DelayRelay, EveryByteArrivesInOrderBothWaysAtOnce) {
    Path path;
    ASSERT_TRUE(path.open(20)) << path.relay.process.output();
    const std::string up = interop::randomBytes(24 << 20, 1);
    const std::string down = interop::randomBytes(24 << 20, 2);
    std::string atServer;
    bool serverSawEnd = false;
    std::thread serverSide([&] {
        // A nested reader lets the server receive while this thread sends `down`, just as the
        // client side reads on the main thread while `writer` sends.
        std::thread reader([&] { atServer = receiveToEnd(path.server.fd, &serverSawEnd); });
        sendAll(path.server.fd, down);
        shutdown(path.server.fd, SHUT_WR);
        reader.join();
    });
    std::thread writer([&] {
        sendAll(path.client.fd, up);
        shutdown(path.client.fd, SHUT_WR);
    });
    bool clientSawEnd = false;
    std::string atClient = receiveToEnd(path.client.fd, &clientSawEnd);
    writer.join();
    serverSide.join();
    EXPECT_TRUE(clientSawEnd);
    EXPECT_TRUE(serverSawEnd);
    EXPECT_EQ(atClient.size(), down.size());
    EXPECT_TRUE(atClient == down) << "the bytes toward the client differ";
    EXPECT_EQ(atServer.size(), up.size());
    EXPECT_TRUE(atServer == up) << "the bytes toward the server differ";
}

// The side that half-closes first, and whether its peer still answers
// through the half that stays open.
struct HalfCloseCase {
    const char* name;
    bool clientClosesFirst;
};

class DelayRelayHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(DelayRelayHalfClose, EndOfStreamPassesAndTheOtherHalfStillCarries) {
    Path path;
    ASSERT_TRUE(path.open(30)) << path.relay.process.output();
    // The parameter picks which of the two connected sockets half-closes first.
    int first = GetParam().clientClosesFirst ? path.client.fd : path.server.fd;
    int second = GetParam().clientClosesFirst ? path.server.fd : path.client.fd;

    ASSERT_TRUE(sendAll(first, "question"));
    shutdown(first, SHUT_WR);
    bool ended = false;
    EXPECT_EQ(receiveToEnd(second, &ended), "question");
    EXPECT_TRUE(ended) << "the end of stream did not pass";

    // Sending after the peer's end has arrived checks that the half-close left the reverse
    // direction open through the relay.
    ASSERT_TRUE(sendAll(second, "answer after the end"));
    shutdown(second, SHUT_WR);
    EXPECT_EQ(receiveToEnd(first, &ended), "answer after the end");
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Sides, DelayRelayHalfClose,
                         ::testing::Values(HalfCloseCase{"ClientFirst", true},
                                           HalfCloseCase{"ServerFirst", false}),
                         [](const ::testing::TestParamInfo<HalfCloseCase>& info) {
                             return std::string(info.param.name);
                         });

// A lower bound only: the relay may add time under load, never take it away.
TEST(DelayRelay, EachDirectionIsDelayedByAtLeastTheAskedTime) {
    const milliseconds delay(150);
    Path path;
    ASSERT_TRUE(path.open((int)delay.count())) << path.relay.process.output();
    for (int round = 0; round < 3; round++) {
        // Timing starts before the send, so the span covers the whole trip through the relay; with
        // one message in flight, each round measures only its own delay.
        auto sent = Clock::now();
        ASSERT_TRUE(sendAll(path.client.fd, "ping"));
        ASSERT_EQ(receive(path.server.fd, 4), "ping");
        auto arrived = Clock::now();
        EXPECT_GE(arrived - sent, delay) << "toward the server, round " << round;

        sent = Clock::now();
        ASSERT_TRUE(sendAll(path.server.fd, "pong"));
        ASSERT_EQ(receive(path.client.fd, 4), "pong");
        arrived = Clock::now();
        EXPECT_GE(arrived - sent, delay) << "toward the client, round " << round;
    }
}

TEST(DelayRelay, RefusedTargetClosesTheClientAndTheRelayGoesOn) {
    // With nothing listening on this port, the relay's connection to its target is refused; the
    // same port is later listened on to show that the next client still gets through.
    int targetPort = interop::freePort();
    ASSERT_GT(targetPort, 0);
    Relay relay;
    ASSERT_TRUE(relay.start(targetPort, 10)) << relay.process.output();
    {
        Socket refused = connectTo(relay.port);
        ASSERT_TRUE(refused.valid());
        bool ended = false;
        EXPECT_EQ(receiveToEnd(refused.fd, &ended), "");
        EXPECT_TRUE(ended) << "the client was left open";
    }
    Socket target = listenOn(&targetPort);
    ASSERT_TRUE(target.valid());
    Socket client = connectTo(relay.port);
    ASSERT_TRUE(client.valid());
    Socket server = acceptOne(target);
    ASSERT_TRUE(server.valid());
    ASSERT_TRUE(sendAll(client.fd, "again"));
    EXPECT_EQ(receive(server.fd, 5), "again");
    EXPECT_TRUE(relay.process.running());
}

TEST(DelayRelay, BadArgumentsPrintTheUsage) {
    interop::TempFolder folder("tarn-relay-");
    // Each case calls the relay wrongly in one way: no arguments, no target, a host name instead
    // of an address, port 0, a negative delay, a port past 65535, an option missing its value, and
    // an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--delay", "50"},
        {"--target", "localhost:80"},
        {"--target", "127.0.0.1:0"},
        {"--target", "127.0.0.1:80", "--delay", "-5"},
        {"--target", "127.0.0.1:80", "--port", "70000"},
        {"--target", "127.0.0.1:80", "--delay"},
        {"--target", "127.0.0.1:80", "--speed", "9"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::vector<std::string> argv = {DELAY_RELAY_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string log = (folder / "usage.log").string();
        // Each bad call must end with status 2 and print the usage text; the log is shown on
        // failure.
        EXPECT_EQ(interop::runToEnd(argv, log, seconds(10)), 2) << readFile(log);
        EXPECT_NE(readFile(log).find("usage: delay_relay"), std::string::npos);
    }
}

} // namespace
