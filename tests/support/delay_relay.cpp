// delay_relay: a TCP relay that delays each direction of every connection by
// a fixed time, so that loopback shows the long round trips of real paths
// (the kernel's delay emulation is not available on our machines).
//
//   delay_relay --target A.B.C.D:PORT [--port N] [--delay MS] [--buffer MIB]
//
// It listens on 127.0.0.1 (port N, or a free one when N is 0 or missing),
// prints "PORT n" once listening, and opens one connection to the target for
// each it accepts. Bytes read from either side at time t are written to the
// other no earlier than t + MS, in order; an end of stream (a half-close)
// passes on after the same delay, a reset ends both sides after it. Reading
// never waits for the delay: up to MIB MiB per direction are held, so the
// relay caps nothing below MIB / MS. SIGINT or SIGTERM ends it.
//
// The connection set-up itself costs no round trip: the client's connect
// completes at once, against the relay.
//
// A helper beside the tests and the bench, not part of the product: like the
// interop process helpers it calls the system directly, for the half-closes
// that the product's socket layer never makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

const char Usage[] =
    "usage: delay_relay --target A.B.C.D:PORT [--port N] [--delay MS] [--buffer MIB]\n"
    "  listens on 127.0.0.1:N (a free port when N is 0), prints \"PORT n\", and relays\n"
    "  every connection to the target, each direction delayed by MS milliseconds\n"
    "  (default 0), holding up to MIB MiB per direction (default 128)\n";

const size_t BlockSize = 256 * 1024;
// A burst that ends with less than this in its last block is moved to an
// allocation of its own size: a stream of small messages held for the delay
// would otherwise hold a whole block each.
const size_t SmallTail = BlockSize / 8;
// Read at most this much from one socket per wake, so that one busy
// connection does not hold up the others.
const size_t ReadBudget = 4 << 20;
// Connections beyond this wait in the listening queue.
const size_t MaxLinks = 400;

typedef int64_t Nanos;

volatile sig_atomic_t stopping = 0;

Nanos now() {
    timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return (Nanos)clock.tv_sec * 1000000000 + clock.tv_nsec;
}

struct Options {
    sockaddr_in target;
    int port = 0;
    Nanos delay = 0;
    size_t buffer = (size_t)128 << 20;
};

enum ChunkKind { CHUNK_DATA, CHUNK_END, CHUNK_RESET };

// Bytes read at one moment (or the end of the stream), due at `due`.
struct Chunk {
    Nanos due;
    int kind;
    char* block;
    size_t capacity;
    size_t length;
    size_t sent;
};

// One direction of a connection.
struct Flow {
    std::deque<Chunk> queue;
    size_t held = 0;
    bool readEnded = false; // nothing more is read from the source
    bool finished = false;  // nothing more goes to the destination
};

// A client and the connection opened for it to the target.
struct Link {
    int client = -1;
    int server = -1;
    bool connecting = true;
    bool closed = false;
    Flow up;   // client to server
    Flow down; // server to client
};

struct Relay {
    Options options;
    int listener = -1;
    std::vector<std::unique_ptr<Link>> links;
    std::vector<char*> spareBlocks;
};

// ---- arguments

bool parseNumber(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || number < low || number > high) return false;
    *value = number;
    return true;
}

// Only a literal IPv4 address: a name would need a lookup, which may leave
// the machine.
bool parseTarget(const char* text, sockaddr_in* target) {
    std::string value = text;
    size_t colon = value.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !parseNumber(value.c_str() + colon + 1, 1, 65535, &port))
        return false;
    std::memset(target, 0, sizeof *target);
    target->sin_family = AF_INET;
    target->sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, value.substr(0, colon).c_str(), &target->sin_addr) == 1;
}

bool parseArguments(int argc, char** argv, Options* options) {
    bool haveTarget = false;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        long number = 0;
        if (name == "--target") {
            if (!parseTarget(value, &options->target)) return false;
            haveTarget = true;
        } else if (name == "--port" && parseNumber(value, 0, 65535, &number)) {
            options->port = (int)number;
        } else if (name == "--delay" && parseNumber(value, 0, 600000, &number)) {
            options->delay = (Nanos)number * 1000000;
        } else if (name == "--buffer" && parseNumber(value, 1, 65536, &number)) {
            options->buffer = (size_t)number << 20;
        } else {
            return false;
        }
    }
    return haveTarget;
}

// ---- sockets

void setNoDelay(int fd) {
    // The relay adds the asked delay and no other: small writes go at once.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes with a reset, as the end of a broken connection.
void closeReset(int* fd) {
    if (*fd < 0) return;
    linger abort = {1, 0};
    setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(*fd);
    *fd = -1;
}

void closeQuietly(int* fd) {
    if (*fd < 0) return;
    close(*fd);
    *fd = -1;
}

int pendingError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

int openListener(int port, int* boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, (sockaddr*)&address, sizeof address) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, (sockaddr*)&address, &size) != 0) {
        close(fd);
        return -1;
    }
    *boundPort = ntohs(address.sin_port);
    return fd;
}

// ---- blocks and queues

char* takeBlock(Relay* relay) {
    if (relay->spareBlocks.empty()) return new char[BlockSize];
    char* block = relay->spareBlocks.back();
    relay->spareBlocks.pop_back();
    return block;
}

void releaseBlock(Relay* relay, Chunk* chunk) {
    if (chunk->capacity == BlockSize)
        relay->spareBlocks.push_back(chunk->block);
    else
        delete[] chunk->block;
    chunk->block = nullptr;
}

void compactTail(Relay* relay, Flow* flow) {
    if (flow->queue.empty()) return;
    Chunk& tail = flow->queue.back();
    if (tail.kind != CHUNK_DATA || tail.capacity != BlockSize || tail.length >= SmallTail) return;
    char* small = new char[tail.length];
    std::memcpy(small, tail.block, tail.length);
    relay->spareBlocks.push_back(tail.block);
    tail.block = small;
    tail.capacity = tail.length;
}

void dropQueue(Relay* relay, Flow* flow) {
    for (Chunk& chunk : flow->queue)
        if (chunk.block) releaseBlock(relay, &chunk);
    flow->queue.clear();
    flow->held = 0;
}

void pushMarker(Flow* flow, int kind, Nanos due) {
    flow->queue.push_back(Chunk{due, kind, nullptr, 0, 0, 0});
    flow->readEnded = true;
}

// A side whose socket failed: nothing more goes to it, and the other side
// hears of it (a reset) once what was read before has been delivered.
void failSide(Relay* relay, Flow* toSide, Flow* fromSide, Nanos stamp) {
    dropQueue(relay, toSide);
    toSide->finished = true;
    if (!fromSide->finished) pushMarker(fromSide, CHUNK_RESET, stamp + relay->options.delay);
}

void closeLink(Relay* relay, Link* link, bool reset) {
    if (reset) {
        closeReset(&link->client);
        closeReset(&link->server);
    } else {
        closeQuietly(&link->client);
        closeQuietly(&link->server);
    }
    dropQueue(relay, &link->up);
    dropQueue(relay, &link->down);
    link->closed = true;
}

// ---- moving bytes

enum BurstEnd { BURST_PAUSED, BURST_END_OF_STREAM, BURST_FAILED };

// Reads what the source holds now, or up to the budget or the buffer's limit.
int readBurst(Relay* relay, int fd, Flow* flow, Nanos due) {
    size_t budget = ReadBudget;
    while (flow->held < relay->options.buffer && budget > 0) {
        bool reuse = !flow->queue.empty() && flow->queue.back().kind == CHUNK_DATA &&
                     flow->queue.back().due == due &&
                     flow->queue.back().length < flow->queue.back().capacity;
        if (!reuse)
            flow->queue.push_back(Chunk{due, CHUNK_DATA, takeBlock(relay), BlockSize, 0, 0});
        Chunk& tail = flow->queue.back();
        ssize_t got = recv(fd, tail.block + tail.length, tail.capacity - tail.length, 0);
        int error = got < 0 ? errno : 0;
        if (got > 0) {
            tail.length += (size_t)got;
            flow->held += (size_t)got;
            budget -= std::min(budget, (size_t)got);
            continue;
        }
        if (tail.length == 0) {
            releaseBlock(relay, &tail);
            flow->queue.pop_back();
        }
        if (got == 0) return BURST_END_OF_STREAM;
        if (error == EINTR) continue;
        return error == EAGAIN || error == EWOULDBLOCK ? BURST_PAUSED : BURST_FAILED;
    }
    return BURST_PAUSED;
}

// Reads from the source into the flow, every byte stamped `stamp`.
void readSource(Relay* relay, int fd, Flow* flow, Flow* back, Nanos stamp) {
    if (flow->readEnded) return;
    Nanos due = stamp + relay->options.delay;
    int end = readBurst(relay, fd, flow, due);
    compactTail(relay, flow);
    if (end == BURST_END_OF_STREAM) {
        pushMarker(flow, CHUNK_END, due);
    } else if (end == BURST_FAILED) {
        flow->readEnded = true;
        failSide(relay, back, flow, stamp);
    }
}

// Writes the chunks that are due. False when the link has ended.
bool deliver(Relay* relay, Link* link, int fd, Flow* flow, Flow* back, Nanos stamp) {
    while (!flow->queue.empty() && !flow->finished) {
        Chunk& chunk = flow->queue.front();
        if (chunk.due > stamp) return true;
        if (chunk.kind == CHUNK_RESET) {
            closeLink(relay, link, true);
            return false;
        }
        if (chunk.kind == CHUNK_END) {
            shutdown(fd, SHUT_WR);
            flow->finished = true;
            flow->queue.pop_front();
            return true;
        }
        ssize_t put = send(fd, chunk.block + chunk.sent, chunk.length - chunk.sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (put < 0) {
            // The destination is gone: the source hears of it after the delay.
            back->readEnded = true;
            failSide(relay, flow, back, stamp);
            return true;
        }
        chunk.sent += (size_t)put;
        flow->held -= (size_t)put;
        if (chunk.sent == chunk.length) {
            releaseBlock(relay, &chunk);
            flow->queue.pop_front();
        }
    }
    return true;
}

void acceptClients(Relay* relay) {
    while (relay->links.size() < MaxLinks) {
        int client = accept4(relay->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (server < 0) {
            closeReset(&client);
            continue;
        }
        setNoDelay(client);
        setNoDelay(server);
        const sockaddr_in& target = relay->options.target;
        if (connect(server, (const sockaddr*)&target, sizeof target) != 0 && errno != EINPROGRESS) {
            std::fprintf(stderr, "delay_relay: cannot reach the target: %s\n",
                         std::strerror(errno));
            closeReset(&client);
            closeQuietly(&server);
            continue;
        }
        std::unique_ptr<Link> link(new Link);
        link->client = client;
        link->server = server;
        relay->links.push_back(std::move(link));
    }
}

void finishConnect(Relay* relay, Link* link) {
    int error = pendingError(link->server);
    if (error != 0) {
        std::fprintf(stderr, "delay_relay: cannot reach the target: %s\n", std::strerror(error));
        closeLink(relay, link, true);
        return;
    }
    link->connecting = false;
}

// ---- the loop

bool wantsRead(const Relay* relay, const Flow& flow) {
    return !flow.readEnded && flow.held < relay->options.buffer;
}

bool hasDue(const Flow& flow, Nanos stamp) {
    return !flow.finished && !flow.queue.empty() && flow.queue.front().due <= stamp;
}

// The nearest time a queued chunk falls due, or -1.
Nanos nextDue(const Relay* relay, Nanos stamp) {
    Nanos next = -1;
    for (const std::unique_ptr<Link>& link : relay->links)
        for (const Flow* flow : {&link->up, &link->down})
            if (!flow->finished && !flow->queue.empty() && flow->queue.front().due > stamp &&
                (next < 0 || flow->queue.front().due < next))
                next = flow->queue.front().due;
    return next;
}

short eventsFor(const Relay* relay, const Link& link, bool client, Nanos stamp) {
    if (!client && link.connecting) return POLLOUT;
    const Flow& in = client ? link.up : link.down;
    const Flow& out = client ? link.down : link.up;
    short events = 0;
    if (wantsRead(relay, in)) events |= POLLIN;
    if (!link.connecting && hasDue(out, stamp)) events |= POLLOUT;
    return events;
}

// A socket that reports a hang-up or an error without anything to read has
// failed.
void checkFailure(Relay* relay, Link* link, bool client, short revents, Nanos stamp) {
    Flow* toSide = client ? &link->down : &link->up;
    Flow* fromSide = client ? &link->up : &link->down;
    if (!(revents & (POLLERR | POLLHUP)) || (revents & POLLIN)) return;
    if (toSide->finished && fromSide->readEnded) return;
    fromSide->readEnded = true;
    failSide(relay, toSide, fromSide, stamp);
}

void serveLink(Relay* relay, Link* link, const pollfd* clientPoll, const pollfd* serverPoll,
               Nanos stamp) {
    if (link->connecting && serverPoll && serverPoll->revents) finishConnect(relay, link);
    if (link->closed) return;
    if (clientPoll && (clientPoll->revents & POLLIN))
        readSource(relay, link->client, &link->up, &link->down, stamp);
    if (!link->connecting && serverPoll && (serverPoll->revents & POLLIN))
        readSource(relay, link->server, &link->down, &link->up, stamp);
    if (clientPoll) checkFailure(relay, link, true, clientPoll->revents, stamp);
    if (!link->connecting && serverPoll)
        checkFailure(relay, link, false, serverPoll->revents, stamp);
    Nanos sendTime = now();
    if (!link->connecting && !deliver(relay, link, link->server, &link->up, &link->down, sendTime))
        return;
    if (!deliver(relay, link, link->client, &link->down, &link->up, sendTime)) return;
    if (link->up.finished && link->down.finished) {
        // A side that failed makes the other end with a reset; two ends of
        // stream close quietly.
        bool clean = link->up.readEnded && link->down.readEnded && link->up.queue.empty() &&
                     link->down.queue.empty();
        closeLink(relay, link, !clean);
    }
}

void removeClosed(Relay* relay) {
    std::vector<std::unique_ptr<Link>>& links = relay->links;
    size_t kept = 0;
    for (size_t i = 0; i < links.size(); i++)
        if (!links[i]->closed) links[kept++] = std::move(links[i]);
    links.resize(kept);
}

// Waits until a socket is ready, a chunk falls due or a signal arrives.
int waitForWork(Relay* relay, std::vector<pollfd>* polls, const sigset_t* allowed) {
    Nanos stamp = now();
    polls->clear();
    bool room = relay->links.size() < MaxLinks;
    polls->push_back(pollfd{room ? relay->listener : -1, (short)(room ? POLLIN : 0), 0});
    // A socket with nothing to do is left out: a hang-up it reports would
    // otherwise wake the loop again and again until its queue falls due.
    for (const std::unique_ptr<Link>& link : relay->links) {
        short clientEvents = eventsFor(relay, *link, true, stamp);
        short serverEvents = eventsFor(relay, *link, false, stamp);
        polls->push_back(pollfd{clientEvents ? link->client : -1, clientEvents, 0});
        polls->push_back(pollfd{serverEvents ? link->server : -1, serverEvents, 0});
    }
    Nanos due = nextDue(relay, stamp);
    timespec wait = {0, 0};
    if (due >= 0) {
        wait.tv_sec = (time_t)((due - stamp) / 1000000000);
        wait.tv_nsec = (long)((due - stamp) % 1000000000);
    }
    return ppoll(polls->data(), polls->size(), due >= 0 ? &wait : nullptr, allowed);
}

int run(Relay* relay, const sigset_t* allowed) {
    std::vector<pollfd> polls;
    while (!stopping) {
        if (waitForWork(relay, &polls, allowed) < 0 && errno != EINTR) {
            std::perror("delay_relay: ppoll");
            return 1;
        }
        if (stopping) break;
        Nanos stamp = now();
        // Links accepted now get their sockets polled on the next turn.
        size_t polled = relay->links.size();
        for (size_t i = 0; i < polled; i++)
            serveLink(relay, relay->links[i].get(), &polls[1 + 2 * i], &polls[2 + 2 * i], stamp);
        if (polls[0].revents & POLLIN) acceptClients(relay);
        removeClosed(relay);
    }
    for (std::unique_ptr<Link>& link : relay->links)
        closeLink(relay, link.get(), true);
    return 0;
}

void onSignal(int) {
    stopping = 1;
}

// SIGINT and SIGTERM are let through only while the loop waits, so a
// signal never falls between the check and the wait.
void catchSignals(sigset_t* allowed) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, allowed);
    sigdelset(allowed, SIGINT);
    sigdelset(allowed, SIGTERM);
}

} // namespace

int main(int argc, char** argv) {
    Relay relay;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (!parseArguments(argc, argv, &relay.options)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    sigset_t allowed;
    catchSignals(&allowed);
    int port = 0;
    relay.listener = openListener(relay.options.port, &port);
    if (relay.listener < 0) {
        std::fprintf(stderr, "delay_relay: cannot listen on 127.0.0.1:%d: %s\n", relay.options.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    int result = run(&relay, &allowed);
    close(relay.listener);
    for (char* block : relay.spareBlocks)
        delete[] block;
    return result;
}
