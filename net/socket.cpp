/*
 * Wraps the platform's socket calls in handle-checked objects. A Socket records its last error,
 * its blocking mode, its time-outs and its last known address, and it counts traffic per
 * direction, with optional byte caps per second. SocketSet is a fixed-capacity list of handles,
 * and its sets are filtered in place by waits. Blocking connect and accept are built on
 * non-blocking system calls followed by waits in slices of at most a second, after which the
 * recorded mode is restored; blocking reads first wait for readability up to the read time-out.
 * Alongside these sit address and URL parsing, byte-order helpers, error texts, asynchronous name
 * lookups (SocketLookup) and a table of function pointers that exposes all of it through void*
 * handles.
 */
#include "net/socket.h"

#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "runtime/vela-core.h"

// Each object's first field points at one of these tags, and the same tag is passed with the
// object to CHECK_HANDLE. Sockets, sets and lookups each have their own tag.
static const char SocketTag[] = "socket.cpp";
static const char SocketSetTag[] = "socket.cpp (set)";
static const char SocketLookupTag[] = "socket.cpp (lookup)";

// Because the layer's codes, levels and options equal the platform's values, platform errors can
// be stored in lastError and compared with SOCKET_ERROR_* directly. Levels and options are also
// passed to the platform unchanged.
static_assert(SOCKET_ERROR_WOULDBLOCK == (int)PLATFORM_SOCKET_EWOULDBLOCK);
static_assert(SOCKET_ERROR_NOTSOCK == (int)PLATFORM_SOCKET_ENOTSOCK);
static_assert(SOCKET_ERROR_MSGSIZE == (int)PLATFORM_SOCKET_EMSGSIZE);
static_assert(SOCKET_ERROR_INVAL == (int)PLATFORM_SOCKET_EINVAL);
static_assert(SOCKET_LEVEL_SOCKET == (int)PLATFORM_SOCKET_LEVEL_SOCKET);
static_assert(SOCKET_LEVEL_IP == (int)PLATFORM_SOCKET_LEVEL_IP);
static_assert(SOCKET_LEVEL_TCP == (int)PLATFORM_SOCKET_LEVEL_TCP);
static_assert(SOCKET_OPTION_SNDBUF == (int)PLATFORM_SOCKET_OPTION_SNDBUF);
static_assert(SOCKET_OPTION_RCVBUF == (int)PLATFORM_SOCKET_OPTION_RCVBUF);
static_assert(SOCKET_OPTION_REUSEADDR == (int)PLATFORM_SOCKET_OPTION_REUSEADDR);
static_assert(SOCKET_OPTION_MULTICAST_IF == (int)PLATFORM_SOCKET_OPTION_MULTICAST_IF);
static_assert(SOCKET_OPTION_NODELAY == (int)PLATFORM_SOCKET_OPTION_NODELAY);

// Defaults of a new socket
static const int DEFAULT_TIMEOUT_MS = 300000;
// Socket_SetBacklog turns 0 into this value, and Socket_GetBacklog reports this value back as 0.
static const int DEFAULT_BACKLOG = 5;
// Shared by account, currentRate and Socket_GetAverageRates. A gap of more than 4 seconds zeroes
// the current rate, and the average waits 4 seconds before reporting.
static const int STALE_SECONDS = 4; // a rate older than this is no longer current
// startLookup refuses longer names before allocating anything.
static const size_t MAX_NAME = 255;

// Traffic in one direction
struct Traffic {
    // Bytes since the last statistics reset. It is only added to, never capped.
    uint64_t total;
    // The whole second, from Time_Seconds, that bytesThisSecond belongs to.
    int64_t currentSecond;
    int bytesThisSecond;
    int cap; // bytes per second; 0 or less: none
    // Bytes counted in the last second that ended, when traffic arrived again in a later second.
    double lastRate;
    // The highest lastRate seen since the reset. Unlike lastRate, it is never zeroed for
    // staleness.
    double peakRate;
};

// A socket is closed exactly when handle is PLATFORM_SOCKET_NONE. `mode` is the mode callers asked
// for, which restoreMode puts back after the temporary non-blocking steps.
struct Socket {
    const char* ClassHandle;
    PlatformSocket handle;
    int lastError;
    int mode;
    // Set by acceptedSocket and cleared by Socket_Close. Socket_IsConnected also requires the
    // socket to be open.
    int connected;
    int readTimeout;
    int connectTimeout;
    int acceptTimeout;
    int backlog;
    int protocol;
    // The last address recorded by bind, connect, accept or ReadIP. Bind and connect keep it in
    // untranslated form.
    uint8_t address[4];
    int port;
    // TIME_NEVER until the first statistics reset. Average rates stay zero while it is unset.
    double startTime;
    Traffic receive;
    Traffic send;
};
CLASS_HANDLE_FIRST(Socket);

// Holds handles[0..count) in insertion order. Copies, waits and removals all keep that order.
struct SocketSet {
    const char* ClassHandle;
    int count;
    PlatformSocket handles[SOCKET_SET_CAPACITY];
};
CLASS_HANDLE_FIRST(SocketSet);

struct SocketLookup {
    const char* ClassHandle;
    PlatformResolve* resolve; // null when answered at once
    SocketHost answer;
    // 0 while the resolve is pending, 1 once answered, and -1 after a failed resolve.
    int answered;
};
CLASS_HANDLE_FIRST(SocketLookup);

// Counts only nesting. Neither start-up nor clean-up touches the system.
static int startups = 0;

// ---- Helpers --------------------------------------------------------------------------

static int isOpen(const Socket* socket) {
    return socket->handle != PLATFORM_SOCKET_NONE;
}

// Operations on a closed socket fail without a system call.
static int failClosed(Socket* socket) {
    socket->lastError = SOCKET_ERROR_NOTSOCK;
    return 0;
}

// Returns 0 so that callers can record the error and fail in a single `return failWith(...)`.
static int failWith(Socket* socket, int error) {
    socket->lastError = error;
    return 0;
}

// The pseudo-addresses mean "any local address" and "broadcast" to the system.
static void translate(const uint8_t address[4], uint8_t out[4]) {
    memcpy(out, address, 4);
    if (address[0] || address[1] || address[2]) return;
    if (address[3] == 2) memset(out, 0, 4);
    if (address[3] == 1 || address[3] == 3) memset(out, 255, 4);
}

// Copies a text only when it fits whole.
static int copyWhole(char* destination, int size, const char* source, int length) {
    // A null destination counts as success, so callers can skip parts they do not want. The
    // terminator needs room: size 5 takes at most 4 characters, and on failure the destination is
    // left untouched.
    if (!destination) return 1;
    if (length >= size) return 0;
    memcpy(destination, source, (size_t)length);
    destination[length] = 0;
    return 1;
}

static void clearText(char* text, int size) {
    if (text && size > 0) text[0] = 0;
}

// ---- Library --------------------------------------------------------------------------

// The system needs no start-up of its sockets; the count mirrors nested start-ups.
int Socket_Startup(void) {
    startups++;
    return 1;
}

int Socket_Cleanup(void) {
    if (startups > 0) startups--;
    return 1;
}

// ---- Traffic accounting -----------------------------------------------------------------

static int64_t wholeSecond(double seconds) {
    // floor rounds down, so 12.7 becomes second 12. This keeps the seconds stepping evenly.
    return (int64_t)std::floor(seconds);
}

// For example, 3000 bytes in second 100 and then 500 in second 101 make lastRate 3000. If the next
// bytes come in second 106, lastRate briefly becomes 500 and peak stays 3000, but the 5-second gap
// zeroes lastRate. A clock that steps back only restarts the count.
static void account(Traffic* traffic, int count) {
    int64_t now = wholeSecond(Time_Seconds());
    traffic->total += (uint64_t)count;
    if (now == traffic->currentSecond) {
        traffic->bytesThisSecond += count;
        return;
    }
    if (now > traffic->currentSecond) {
        traffic->lastRate = traffic->bytesThisSecond;
        if (traffic->lastRate > traffic->peakRate) traffic->peakRate = traffic->lastRate;
        if (now - traffic->currentSecond > STALE_SECONDS) traffic->lastRate = 0;
    }
    traffic->bytesThisSecond = count;
    traffic->currentSecond = now;
}

// Bytes the cap still allows in this second, or -1 when there is no cap.
static int allowance(const Traffic* traffic) {
    // With cap 1000 and 600 bytes already counted this second, 400 remain. In a new second the
    // whole cap is available again, and once over the cap the result is 0, never negative.
    if (traffic->cap <= 0) return -1;
    if (wholeSecond(Time_Seconds()) != traffic->currentSecond) return traffic->cap;
    int left = traffic->cap - traffic->bytesThisSecond;
    return left > 0 ? left : 0;
}

// For example, a 1500-byte request with 400 allowed is cut to 400. With no cap (-1) or enough
// allowance, the length stays as asked.
static int cappedLength(const Traffic* traffic, int length) {
    int allowed = allowance(traffic);
    return allowed >= 0 && allowed < length ? allowed : length;
}

// The cap is deliberately kept, so limits survive statistics resets and reconnects.
static void resetTraffic(Traffic* traffic, double now) {
    traffic->total = 0;
    traffic->bytesThisSecond = 0;
    traffic->currentSecond = wholeSecond(now);
    traffic->lastRate = 0;
    traffic->peakRate = 0;
}

// Once stale, lastRate is zeroed in place and stays 0 until account records a new second.
static double currentRate(Traffic* traffic, double now) {
    if (now - (double)traffic->currentSecond > STALE_SECONDS) traffic->lastRate = 0;
    return traffic->lastRate;
}

static int delayOf(const Traffic* traffic, int* delayMs) {
    *delayMs = 0;
    if (traffic->cap <= 0 || traffic->bytesThisSecond < traffic->cap) return 0;
    double elapsed = Time_Seconds() - (double)traffic->currentSecond;
    // The clock counts whole milliseconds; the small bias keeps a binary
    // fraction such as 0.0999... from losing one of them.
    *delayMs = (int)((1.0 - elapsed) * 1000.0 + 1e-6);
    if (*delayMs > 0) return 1;
    *delayMs = 0;
    return 0;
}

// ---- Create and delete -----------------------------------------------------------------

int Socket_Create(Socket** out) {
    CHECK_POINTER(out);
    // acceptTimeout, lastError and the traffic counters are not set here. startTime stays
    // TIME_NEVER until the socket is opened or connected.
    Socket* socket = MEMORY_NEW(Socket);
    socket->ClassHandle = SocketTag;
    socket->handle = PLATFORM_SOCKET_NONE;
    socket->mode = SOCKET_MODE_BLOCKING;
    socket->readTimeout = DEFAULT_TIMEOUT_MS;
    socket->connectTimeout = DEFAULT_TIMEOUT_MS;
    socket->backlog = DEFAULT_BACKLOG;
    socket->startTime = TIME_NEVER;
    *out = socket;
    return 1;
}

// The system socket is closed before the memory goes. The caller's pointer receives what
// MEMORY_FREE returns.
void Socket_Destroy(Socket** socket) {
    CHECK_POINTER(socket);
    CHECK_HANDLE(*socket, SocketTag);
    Socket_Close(*socket);
    *socket = (Socket*)MEMORY_FREE(*socket, sizeof(Socket));
}

int SocketSet_Create(SocketSet** out) {
    CHECK_POINTER(out);
    SocketSet* set = MEMORY_NEW(SocketSet);
    set->ClassHandle = SocketSetTag;
    *out = set;
    return 1;
}

void SocketSet_Destroy(SocketSet** set) {
    CHECK_POINTER(set);
    CHECK_HANDLE(*set, SocketSetTag);
    *set = (SocketSet*)MEMORY_FREE(*set, sizeof(SocketSet));
}

// ---- Sets ---------------------------------------------------------------------------------

int SocketSet_Capacity(SocketSet* set, int* capacity) {
    CHECK_HANDLE(set, SocketSetTag);
    CHECK_POINTER(capacity);
    *capacity = SOCKET_SET_CAPACITY;
    return 1;
}

// The whole handle array is copied, count included, so the destination has the same members in the
// same order.
int SocketSet_Copy(SocketSet* destination, const SocketSet* source) {
    CHECK_HANDLE(destination, SocketSetTag);
    CHECK_HANDLE(source, SocketSetTag);
    destination->count = source->count;
    memcpy(destination->handles, source->handles, sizeof source->handles);
    return 1;
}

int SocketSet_Clear(SocketSet* set) {
    CHECK_HANDLE(set, SocketSetTag);
    set->count = 0;
    return 1;
}

// Returns the index of the first matching handle, or -1 when there is none.
static int findHandle(const SocketSet* set, PlatformSocket handle) {
    for (int i = 0; i < set->count; i++)
        if (set->handles[i] == handle) return i;
    return -1;
}

// A null or closed socket is refused with 0. The handle is not looked up first, so adding a socket
// twice stores it twice.
int SocketSet_Add(SocketSet* set, Socket* socket) {
    CHECK_HANDLE(set, SocketSetTag);
    if (!socket) return 0;
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return 0;
    if (set->count < SOCKET_SET_CAPACITY) set->handles[set->count++] = socket->handle;
    return 1;
}

// A socket that is not in the set still gives 1. Only the first occurrence is removed, and memmove
// closes the gap in order.
int SocketSet_Remove(SocketSet* set, Socket* socket) {
    CHECK_HANDLE(set, SocketSetTag);
    if (!socket) return 0;
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return 0;
    int at = findHandle(set, socket->handle);
    if (at < 0) return 1;
    memmove(&set->handles[at], &set->handles[at + 1],
            (size_t)(set->count - at - 1) * sizeof set->handles[0]);
    set->count--;
    return 1;
}

int SocketSet_IsSet(SocketSet* set, Socket* socket) {
    CHECK_HANDLE(set, SocketSetTag);
    if (!socket) return 0;
    CHECK_HANDLE(socket, SocketTag);
    return isOpen(socket) && findHandle(set, socket->handle) >= 0 ? 1 : 0;
}

// ---- Waits ----------------------------------------------------------------------------------

enum { WAIT_ENTRIES = 3 * SOCKET_SET_CAPACITY };

// The three sets together can hold at most 3 × capacity distinct handles, which sizes the entry
// array.
struct WaitList {
    PlatformSocketWait entries[WAIT_ENTRIES];
    int count;
};

// Merges by handle. A socket in both the read and write sets gets one entry whose wanted mask
// holds both bits.
static void addWanted(WaitList* list, const SocketSet* set, int wanted) {
    if (!set) return;
    for (int i = 0; i < set->count; i++) {
        int at = 0;
        while (at < list->count && list->entries[at].socket != set->handles[i])
            at++;
        if (at == list->count) {
            list->entries[at].socket = set->handles[i];
            list->entries[at].wanted = 0;
            list->count++;
        }
        list->entries[at].wanted |= wanted;
    }
}

// Keeps the members of a set that are ready for what the set waits for.
static int keepReady(SocketSet* set, const WaitList* list, int readiness) {
    if (!set) return 0;
    int kept = 0;
    for (int i = 0; i < set->count; i++) {
        for (int at = 0; at < list->count; at++) {
            if (list->entries[at].socket == set->handles[i] &&
                (list->entries[at].ready & readiness)) {
                set->handles[kept++] = set->handles[i];
                break;
            }
        }
    }
    set->count = kept;
    return kept;
}

// Called on stop and on time-out, so no member is left looking ready.
static void clearSets(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet) {
    if (readSet) readSet->count = 0;
    if (writeSet) writeSet->count = 0;
    if (errorSet) errorSet->count = 0;
}

// The wait behind Socket_Wait and the layer's own blocking steps; `label`
// names the step in the log. *error receives the system's error of a failure.
static int waitSets(const char* label, SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                    const volatile int* stop, int timeoutMs, int* ready, int* error) {
    *ready = 0;
    *error = 0;
    WaitList list;
    list.count = 0;
    addWanted(&list, readSet, PLATFORM_SOCKET_READABLE);
    addWanted(&list, writeSet, PLATFORM_SOCKET_WRITABLE);
    addWanted(&list, errorSet, PLATFORM_SOCKET_FAILED);
    // With no handles at all, it returns success with ready 0 at once and does not wait.
    if (list.count == 0) return 1;
    int remaining = timeoutMs;
    for (;;) {
        // Only the value 1 stops the wait. The flag is read at the start of each slice, so a stop
        // takes effect within about a second.
        if (stop && *stop == 1) {
            clearSets(readSet, writeSet, errorSet);
            return 1;
        }
        // For example, 2500 ms waits 1000, 1000 and then 500 ms. A time-out of 0 or less makes a
        // single poll with slice 0 and then reports nothing ready.
        int slice = remaining >= 1000 ? 1000 : (remaining > 0 ? remaining : 0);
        int readyEntries = 0;
        if (!Platform_SocketWait(list.entries, list.count, slice, &readyEntries, error)) {
            Debug_Print("Select failed [%s: %s]\n", label, Socket_ErrorText(*error));
            return 0;
        }
        // On success each set is cut down to its ready members, and *ready is the sum of the three
        // counts.
        if (readyEntries > 0) {
            *ready = keepReady(readSet, &list, PLATFORM_SOCKET_READABLE) +
                     keepReady(writeSet, &list, PLATFORM_SOCKET_WRITABLE) +
                     keepReady(errorSet, &list, PLATFORM_SOCKET_FAILED);
            return 1;
        }
        Platform_Yield();
        remaining -= 1000;
        if (remaining <= 0) {
            clearSets(readSet, writeSet, errorSet);
            return 1;
        }
    }
}

// Any of the three sets may be null; the system error of a failure is dropped.
int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                const volatile int* stop, int timeoutMs, int* ready) {
    if (readSet) CHECK_HANDLE(readSet, SocketSetTag);
    if (writeSet) CHECK_HANDLE(writeSet, SocketSetTag);
    if (errorSet) CHECK_HANDLE(errorSet, SocketSetTag);
    CHECK_POINTER(ready);
    int error;
    return waitSets("Wait", readSet, writeSet, errorSet, stop, timeoutMs, ready, &error);
}

// A stack set holding one handle, with the set tag, so blocking steps can use waitSets without
// allocating.
static SocketSet singleSet(const Socket* socket) {
    SocketSet set;
    set.ClassHandle = SocketSetTag;
    set.count = 1;
    set.handles[0] = socket->handle;
    return set;
}

// A blocking step's wait for one socket to become readable. Fails with the
// time-out code, logging `timeoutMessage`, when nothing arrives in time.
static int waitReadable(Socket* socket, const char* label, const char* timeoutMessage) {
    SocketSet readable = singleSet(socket);
    int ready, error;
    if (!waitSets(label, &readable, nullptr, nullptr, nullptr, socket->readTimeout, &ready, &error))
        return failWith(socket, error);
    if (ready == 0) {
        Debug_Print(timeoutMessage, socket->readTimeout);
        return failWith(socket, SOCKET_ERROR_TIMEOUT);
    }
    return 1;
}

// ---- Opening and closing ---------------------------------------------------------------------

static int kindOf(int protocol, int* kind, int* number) {
    // Maps each layer protocol to a system socket kind and a protocol number. A protocol missing
    // from the table makes Socket_Open fail.
    static const struct {
        int protocol, kind, number;
    } table[] = {
        {SOCKET_PROTOCOL_TCP, PLATFORM_SOCKET_STREAM, 0},
        {SOCKET_PROTOCOL_UDP, PLATFORM_SOCKET_DATAGRAM, 0},
        {SOCKET_PROTOCOL_DATAGRAM_3, PLATFORM_SOCKET_DATAGRAM, 3},
        {SOCKET_PROTOCOL_ICMP, PLATFORM_SOCKET_DATAGRAM, 1},
        {SOCKET_PROTOCOL_DATAGRAM, PLATFORM_SOCKET_DATAGRAM, 0},
        {SOCKET_PROTOCOL_DATAGRAM_ALT, PLATFORM_SOCKET_DATAGRAM, 0},
        {SOCKET_PROTOCOL_RAW, PLATFORM_SOCKET_RAW, 0},
    };
    for (const auto& entry : table) {
        if (entry.protocol == protocol) {
            *kind = entry.kind;
            *number = entry.number;
            return 1;
        }
    }
    return 0;
}

// An already open socket gives 0 while lastError stays 0. On success the recorded mode is blocking
// again and the traffic statistics start afresh.
int Socket_Open(Socket* socket, int protocol) {
    CHECK_HANDLE(socket, SocketTag);
    socket->lastError = 0;
    if (isOpen(socket)) {
        Debug_Print("Socket must be closed first!\n");
        return 0;
    }
    socket->mode = SOCKET_MODE_BLOCKING;
    int kind, number, error;
    if (!kindOf(protocol, &kind, &number)) {
        Debug_Print("Unknown socket protocol '%d'\n", protocol);
        return 0;
    }
    if (!Platform_SocketOpen(kind, number, &socket->handle, &error)) {
        socket->protocol = 0;
        return failWith(socket, error);
    }
    socket->protocol = protocol;
    Socket_ResetStatistics(socket);
    return 1;
}

// Closing a closed socket succeeds. connected and protocol are cleared even when the system close
// fails.
int Socket_Close(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return 1;
    int error;
    int closed = Platform_SocketClose(&socket->handle, &error);
    socket->connected = 0;
    socket->protocol = 0;
    return closed ? 1 : failWith(socket, error);
}

int Socket_Shutdown(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return Platform_SocketShutdown(socket->handle, &error) ? 1 : failWith(socket, error);
}

// The system gets the translated address, but the socket records the address as given, so
// Socket_GetAddress shows the pseudo form.
int Socket_Bind(Socket* socket, const uint8_t address[4], int port) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    uint8_t target[4];
    translate(address, target);
    int error;
    if (!Platform_SocketBind(socket->handle, target, port, &error)) return failWith(socket, error);
    memcpy(socket->address, address, 4);
    socket->port = port;
    return 1;
}

// Uses the backlog current at this call; Socket_SetBacklog has no effect on a socket that is
// already listening.
int Socket_Listen(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return Platform_SocketListen(socket->handle, socket->backlog, &error) ? 1
                                                                          : failWith(socket, error);
}

// Puts the system's blocking option back to the recorded mode.
static void restoreMode(Socket* socket) {
    int error;
    Platform_SocketSetBlocking(socket->handle, socket->mode == SOCKET_MODE_BLOCKING, &error);
}

static void remember(Socket* socket, const uint8_t address[4], int port) {
    memcpy(socket->address, address, 4);
    socket->port = port;
}

// The end of a blocking connect: the socket turned writable or failed.
static int finishConnect(Socket* socket) {
    SocketSet writable = singleSet(socket);
    SocketSet failed = singleSet(socket);
    int ready, error, pending = 0;
    int waited = waitSets("Connect", nullptr, &writable, &failed, nullptr, socket->connectTimeout,
                          &ready, &error);
    restoreMode(socket);
    if (!waited) return failWith(socket, error);
    if (ready == 0) {
        Debug_Print("Socket connect timeout (%d)\n", socket->connectTimeout);
        return failWith(socket, SOCKET_ERROR_TIMEOUT);
    }
    // A refused connection also shows as writable: its pending error tells.
    if (!Platform_SocketPendingError(socket->handle, &pending, &error))
        return failWith(socket, error);
    if (pending) return failWith(socket, pending);
    // A socket that failed, or that is somehow not writable, is treated as not connected.
    if (failed.count > 0 || writable.count == 0) return failWith(socket, PLATFORM_SOCKET_ENOTCONN);
    return 1;
}

// The socket is always switched to non-blocking so that the connect returns at once. In
// non-blocking mode an in-progress connect returns 1, and the caller must wait for writability
// itself; no restore is needed because the system mode already matches.
int Socket_Connect(Socket* socket, const uint8_t address[4], int port) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    Socket_ResetStatistics(socket);
    uint8_t target[4];
    translate(address, target);
    int error;
    if (!Platform_SocketSetBlocking(socket->handle, 0, &error)) return failWith(socket, error);
    if (Platform_SocketConnect(socket->handle, target, port, &error)) {
        restoreMode(socket);
        remember(socket, address, port);
        return 1;
    }
    if (error != PLATFORM_SOCKET_EWOULDBLOCK) {
        restoreMode(socket);
        return failWith(socket, error);
    }
    if (socket->mode != SOCKET_MODE_BLOCKING) {
        remember(socket, address, port); // still in progress
        return 1;
    }
    if (!finishConnect(socket)) return 0;
    remember(socket, address, port);
    return 1;
}

// The new socket takes the listener's protocol and the peer's address and starts with fresh
// statistics. Its recorded mode is Socket_Create's blocking default.
static Socket* acceptedSocket(const Socket* listener, PlatformSocket handle,
                              const uint8_t address[4], int port) {
    Socket* socket;
    Socket_Create(&socket);
    socket->connected = 1;
    socket->handle = handle;
    socket->protocol = listener->protocol;
    remember(socket, address, port);
    Socket_ResetStatistics(socket);
    return socket;
}

// A blocking listener waits for a connection up to its accept time-out (0:
// without end), then fails with the time-out code.
static int waitForConnection(Socket* listener, double started) {
    int limit = listener->acceptTimeout;
    int slice = 1000;
    if (limit != 0) {
        int elapsed = (int)((Time_PreciseSeconds() - started) * 1000.0);
        if (elapsed >= limit) return failWith(listener, SOCKET_ERROR_TIMEOUT);
        if (limit - elapsed < slice) slice = limit - elapsed;
    }
    PlatformSocketWait entry = {listener->handle, PLATFORM_SOCKET_READABLE, 0};
    int ready, error;
    // Whether the wait found a connection does not matter, because the caller simply tries accept
    // again.
    if (!Platform_SocketWait(&entry, 1, slice, &ready, &error)) return failWith(listener, error);
    return 1;
}

int Socket_Accept(Socket* listener, Socket** out) {
    CHECK_HANDLE(listener, SocketTag);
    CHECK_POINTER(out);
    *out = nullptr;
    if (!isOpen(listener)) return failClosed(listener);
    listener->lastError = 0;
    // A blocking listener is switched to non-blocking so that its own wait
    // bounds the accept; a non-blocking one tries once and never waits.
    int blocking = listener->mode == SOCKET_MODE_BLOCKING;
    int error;
    if (blocking && !Platform_SocketSetBlocking(listener->handle, 0, &error))
        return failWith(listener, error);
    double started = Time_PreciseSeconds();
    // Loops accept and wait until a connection arrives, an error other than would-block occurs, or
    // the accept time-out passes.
    for (;;) {
        PlatformSocket handle;
        uint8_t address[4];
        int port;
        if (Platform_SocketAccept(listener->handle, &handle, address, &port, &error)) {
            if (blocking) restoreMode(listener);
            *out = acceptedSocket(listener, handle, address, port);
            return 1;
        }
        // A non-blocking listener with nothing pending fails with 0 and lastError set to the
        // would-block code.
        if (error != PLATFORM_SOCKET_EWOULDBLOCK || !blocking) {
            if (blocking) restoreMode(listener);
            return failWith(listener, error);
        }
        if (!waitForConnection(listener, started)) {
            restoreMode(listener);
            return 0;
        }
    }
}

// ---- Reading and writing -------------------------------------------------------------------

static int isWouldBlock(int error) {
    return error == PLATFORM_SOCKET_EWOULDBLOCK;
}

// Return 1 with *sent 0 means "try later": the cap is used up, or the system buffers are full
// (would-block or ENOBUFS). Only the bytes actually sent are counted against the cap.
int Socket_Write(Socket* socket, const void* data, int length, int* sent) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(data);
    CHECK_POINTER(sent);
    *sent = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    if (length < 0) return failWith(socket, SOCKET_ERROR_INVAL);
    length = cappedLength(&socket->send, length);
    if (length == 0) return 1;
    int count, error;
    if (!Platform_SocketSend(socket->handle, data, length, &count, &error)) {
        if (isWouldBlock(error) || error == PLATFORM_SOCKET_ENOBUFS) return 1;
        return failWith(socket, error);
    }
    account(&socket->send, count);
    *sent = count;
    return 1;
}

// Return 1 with 0 bytes means nothing for now. Return 0 with lastError 0 means the peer closed.
// The cap is applied before the blocking wait, so a capped-out socket returns at once instead of
// waiting.
int Socket_Read(Socket* socket, void* buffer, int length, int* received) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(received);
    *received = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    if (length < 0) return failWith(socket, SOCKET_ERROR_INVAL);
    length = cappedLength(&socket->receive, length);
    if (length == 0) return 1;
    if (socket->mode == SOCKET_MODE_BLOCKING &&
        !waitReadable(socket, "Read", "Socket Read timeout (%d)\n"))
        return 0;
    int count, error;
    if (!Platform_SocketReceive(socket->handle, buffer, length, &count, &error))
        return isWouldBlock(error) ? 1 : failWith(socket, error);
    if (count == 0) return 0; // the peer closed the connection: last error stays 0
    account(&socket->receive, count);
    *received = count;
    return 1;
}

int Socket_WriteIP(Socket* socket, const uint8_t address[4], int port, const void* data, int length,
                   int* sent) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    CHECK_POINTER(data);
    CHECK_POINTER(sent);
    *sent = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    if (length < 0) return failWith(socket, SOCKET_ERROR_INVAL);
    // A cut datagram would be a different message: it goes whole or waits.
    if (allowance(&socket->send) == 0) return 1;
    uint8_t target[4];
    translate(address, target);
    int count, error;
    if (!Platform_SocketSendTo(socket->handle, target, port, data, length, &count, &error))
        return isWouldBlock(error) ? 1 : failWith(socket, error);
    account(&socket->send, count);
    *sent = count;
    return 1;
}

// A datagram's sender becomes the socket's recorded address. An empty datagram returns 0 like a
// closed stream.
int Socket_ReadIP(Socket* socket, uint8_t address[4], int* port, void* buffer, int length,
                  int* received) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    CHECK_POINTER(buffer);
    CHECK_POINTER(received);
    *received = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    if (length < 0) return failWith(socket, SOCKET_ERROR_INVAL);
    // Reading part of a datagram would lose the rest: it is read whole or later.
    if (length == 0 || allowance(&socket->receive) == 0) return 1;
    if (socket->mode == SOCKET_MODE_BLOCKING &&
        !waitReadable(socket, "ReadIP", "Socket ReadIP timeout (%d)\n"))
        return 0;
    uint8_t from[4];
    int fromPort, count, error;
    if (!Platform_SocketReceiveFrom(socket->handle, buffer, length, &count, from, &fromPort,
                                    &error))
        return isWouldBlock(error) ? 1 : failWith(socket, error);
    if (count == 0) return 0;
    memcpy(address, from, 4);
    *port = fromPort;
    remember(socket, from, fromPort);
    account(&socket->receive, count);
    *received = count;
    return 1;
}

// ---- Configure ---------------------------------------------------------------------------------

int Socket_SetBlocking(Socket* socket, int mode) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    if (mode == socket->mode) return 1;
    int error;
    if (!Platform_SocketSetBlocking(socket->handle, mode == SOCKET_MODE_BLOCKING, &error))
        return failWith(socket, error);
    socket->mode = mode;
    return 1;
}

int Socket_SetOption(Socket* socket, int level, int option, int value) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return Platform_SocketSetOption(socket->handle, level, option, value, &error)
               ? 1
               : failWith(socket, error);
}

int Socket_GetOption(Socket* socket, int level, int option, int* value) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(value);
    *value = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return Platform_SocketGetOption(socket->handle, level, option, value, &error)
               ? 1
               : failWith(socket, error);
}

// Only 1 turns reuse on; 2, for example, turns it off.
int Socket_SetReuseAddress(Socket* socket, int on) {
    return Socket_SetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_REUSEADDR, on == 1);
}

int Socket_SetLinger(Socket* socket, int on, int seconds) {
    CHECK_HANDLE(socket, SocketTag);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return Platform_SocketSetLinger(socket->handle, on == 1, seconds, &error)
               ? 1
               : failWith(socket, error);
}

// Stored even on a closed socket and used at the next Socket_Listen. 0 selects the default.
int Socket_SetBacklog(Socket* socket, int backlog) {
    CHECK_HANDLE(socket, SocketTag);
    socket->backlog = backlog == 0 ? DEFAULT_BACKLOG : backlog;
    return 1;
}

int Socket_SetSendBufferSize(Socket* socket, int bytes) {
    return Socket_SetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_SNDBUF, bytes);
}

int Socket_SetReceiveBufferSize(Socket* socket, int bytes) {
    return Socket_SetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_RCVBUF, bytes);
}

// Only stored here. readTimeout is used by blocking Read and ReadIP, connectTimeout by
// finishConnect and acceptTimeout by waitForConnection, and only the accept time-out treats 0 as
// "no limit".
int Socket_SetTimeouts(Socket* socket, int readMs, int connectMs, int acceptMs) {
    CHECK_HANDLE(socket, SocketTag);
    socket->readTimeout = readMs;
    socket->connectTimeout = connectMs;
    socket->acceptTimeout = acceptMs;
    return 1;
}

// A cap of 0 or less means none. The new caps apply from the next read or write within the current
// second's count.
int Socket_SetRateLimits(Socket* socket, int receiveCap, int sendCap) {
    CHECK_HANDLE(socket, SocketTag);
    socket->receive.cap = receiveCap;
    socket->send.cap = sendCap;
    return 1;
}

// The option disables delaying, so it is inverted: on == 1 sends 0, and anything else sends 1.
int Socket_SetNagle(Socket* socket, int on) {
    return Socket_SetOption(socket, SOCKET_LEVEL_TCP, SOCKET_OPTION_NODELAY, on != 1);
}

// The translated bytes are copied into the int in memory order, so the option receives the address
// bytes as they stand.
int Socket_SetMulticastInterface(Socket* socket, const uint8_t address[4]) {
    CHECK_POINTER(address);
    uint8_t target[4];
    translate(address, target);
    int value;
    memcpy(&value, target, 4);
    return Socket_SetOption(socket, SOCKET_LEVEL_IP, SOCKET_OPTION_MULTICAST_IF, value);
}

int Socket_JoinMulticastGroup(Socket* socket, const uint8_t group[4],
                              const uint8_t interfaceAddress[4]) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(group);
    CHECK_POINTER(interfaceAddress);
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    uint8_t groupTarget[4], interfaceTarget[4];
    translate(group, groupTarget);
    translate(interfaceAddress, interfaceTarget);
    int error;
    return Platform_SocketJoinGroup(socket->handle, groupTarget, interfaceTarget, &error)
               ? 1
               : failWith(socket, error);
}

// ---- Query ------------------------------------------------------------------------------------

int Socket_IsOpen(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    return isOpen(socket);
}

int Socket_IsConnected(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    return isOpen(socket) && socket->connected ? 1 : 0;
}

// A closed socket reports protocol 0 and returns 0.
int Socket_GetProtocol(Socket* socket, int* protocol) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(protocol);
    *protocol = isOpen(socket) ? socket->protocol : 0;
    return isOpen(socket);
}

// One end's address of an open socket: the peer's or our own.
static int endAddress(Socket* socket, uint8_t address[4], int* port,
                      int (*query)(PlatformSocket, uint8_t*, int*, int*)) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    memset(address, 0, 4);
    *port = 0;
    if (!isOpen(socket)) return failClosed(socket);
    socket->lastError = 0;
    int error;
    return query(socket->handle, address, port, &error) ? 1 : failWith(socket, error);
}

int Socket_GetPeerAddress(Socket* socket, uint8_t address[4], int* port) {
    return endAddress(socket, address, port, Platform_SocketPeerAddress);
}

int Socket_GetLocalAddress(Socket* socket, uint8_t address[4], int* port) {
    return endAddress(socket, address, port, Platform_SocketLocalAddress);
}

// Returns the recorded address without asking the system, so it also works on a closed socket.
int Socket_GetAddress(Socket* socket, uint8_t address[4], int* port) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    memcpy(address, socket->address, 4);
    *port = socket->port;
    return 1;
}

int Socket_FormatAddress(Socket* socket, char* text, int capacity) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(text);
    char formatted[32];
    const uint8_t* a = socket->address;
    String_Format(formatted, sizeof formatted, "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3],
                  socket->port);
    clearText(text, capacity);
    return copyWhole(text, capacity, formatted, (int)strlen(formatted));
}

// The default reads back as 0, mirroring Socket_SetBacklog, so an explicit 5 also reads back as 0.
int Socket_GetBacklog(Socket* socket, int* backlog) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(backlog);
    *backlog = socket->backlog == DEFAULT_BACKLOG ? 0 : socket->backlog;
    return 1;
}

int Socket_GetSendBufferSize(Socket* socket, int* bytes) {
    return Socket_GetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_SNDBUF, bytes);
}

int Socket_GetReceiveBufferSize(Socket* socket, int* bytes) {
    return Socket_GetOption(socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_RCVBUF, bytes);
}

int Socket_GetTimeouts(Socket* socket, int* readMs, int* connectMs, int* acceptMs) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(readMs);
    CHECK_POINTER(connectMs);
    CHECK_POINTER(acceptMs);
    *readMs = socket->readTimeout;
    *connectMs = socket->connectTimeout;
    *acceptMs = socket->acceptTimeout;
    return 1;
}

// Restarts the totals, rates and average clock for both directions; the caps are kept.
int Socket_ResetStatistics(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    double now = Time_Seconds();
    socket->startTime = now;
    resetTraffic(&socket->receive, now);
    resetTraffic(&socket->send, now);
    return 1;
}

int Socket_GetTotals(Socket* socket, uint64_t* received, uint64_t* sent) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(received);
    CHECK_POINTER(sent);
    *received = socket->receive.total;
    *sent = socket->send.total;
    return 1;
}

// Returns 0 before any reset. Within the first 4 seconds it returns 1 with zero rates. After 8 s
// and 4000 bytes received, the receive rate is 500 bytes per second.
int Socket_GetAverageRates(Socket* socket, double* receiveRate, double* sendRate) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(receiveRate);
    CHECK_POINTER(sendRate);
    *receiveRate = 0;
    *sendRate = 0;
    if (!Time_WasSet(socket->startTime)) return 0;
    double elapsed = Time_Seconds() - socket->startTime;
    if (elapsed < STALE_SECONDS) return 1;
    *receiveRate = (double)socket->receive.total / elapsed;
    *sendRate = (double)socket->send.total / elapsed;
    return 1;
}

int Socket_GetPeakRates(Socket* socket, double* receiveRate, double* sendRate) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(receiveRate);
    CHECK_POINTER(sendRate);
    *receiveRate = socket->receive.peakRate;
    *sendRate = socket->send.peakRate;
    return 1;
}

// Calling this can zero a stale lastRate in place, as a side effect of the staleness check.
int Socket_GetCurrentRates(Socket* socket, double* receiveRate, double* sendRate) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(receiveRate);
    CHECK_POINTER(sendRate);
    double now = Time_Seconds();
    *receiveRate = currentRate(&socket->receive, now);
    *sendRate = currentRate(&socket->send, now);
    return 1;
}

int Socket_GetRateLimits(Socket* socket, int* receiveCap, int* sendCap) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(receiveCap);
    CHECK_POINTER(sendCap);
    *receiveCap = socket->receive.cap;
    *sendCap = socket->send.cap;
    return 1;
}

int Socket_GetReadDelay(Socket* socket, int* delayMs) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(delayMs);
    return delayOf(&socket->receive, delayMs);
}

int Socket_GetWriteDelay(Socket* socket, int* delayMs) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(delayMs);
    return delayOf(&socket->send, delayMs);
}

// The handle is written even for a closed socket, where it is PLATFORM_SOCKET_NONE and the call
// returns 0.
int Socket_GetSystemHandle(Socket* socket, PlatformSocket* handle) {
    CHECK_HANDLE(socket, SocketTag);
    CHECK_POINTER(handle);
    *handle = socket->handle;
    return isOpen(socket) ? 1 : failClosed(socket);
}

int Socket_GetLastError(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    return socket->lastError;
}

const char* Socket_GetLastErrorText(Socket* socket) {
    CHECK_HANDLE(socket, SocketTag);
    return Socket_ErrorText(socket->lastError);
}

// ---- Error texts ----------------------------------------------------------------------------

static const struct {
    int code;
    const char* text;
} errorTexts[] = {
    {0, "No Error"},
    {10013, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {10009, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10101, "Graceful shutdown in progress"},
    {10069, "Disk quota"},
    {10014, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {10004, "Interrupted function call"},
    {10022, "Invalid argument"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {10024, "Too many open files"},
    {10040, "Message too long"},
    {10063, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10102, "No more"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {10066, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};

// An unknown code is logged with its decimal and hex value and gets a fixed text.
const char* Socket_ErrorText(int code) {
    for (const auto& entry : errorTexts)
        if (entry.code == code) return entry.text;
    Debug_Print("\nUnknown (%d) (0x%.8X)\n", code, (uint32_t)code);
    return "Unknown error code";
}

// ---- Addresses, URLs and names ------------------------------------------------------------

int Socket_ParseIP(const char* text, uint8_t address[4]) {
    CHECK_POINTER(text);
    CHECK_POINTER(address);
    memset(address, 0, 4);
    uint8_t parsed[4];
    int part = 0, digits = 0, value = 0;
    for (const char* c = text;; c++) {
        if (*c >= '0' && *c <= '9') {
            value = value * 10 + (*c - '0');
            // Each part is 1 to 3 digits and at most 255: "256" or "0001" is no address.
            if (++digits > 3 || value > 255) return 0;
            continue;
        }
        if (*c != '.' && *c != 0) return 0;
        if (digits == 0 || part == 4) return 0;
        parsed[part++] = (uint8_t)value;
        digits = 0;
        value = 0;
        if (*c == 0) break;
    }
    if (part != 4) return 0;
    memcpy(address, parsed, 4);
    return 1;
}

int Socket_IPToInt(const uint8_t address[4], uint32_t* number) {
    CHECK_POINTER(address);
    CHECK_POINTER(number);
    *number = ((uint32_t)address[0] << 24) | ((uint32_t)address[1] << 16) |
              ((uint32_t)address[2] << 8) | (uint32_t)address[3];
    return 1;
}

int Socket_IPEqual(const uint8_t a[4], const uint8_t b[4]) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return memcmp(a, b, 4) == 0 ? 1 : 0;
}

// Matching ignores case; an unknown scheme gives 0.
static int schemePort(const char* scheme) {
    static const struct {
        const char* name;
        int port;
    } ports[] = {{"http", 80}, {"https", 443}, {"ftp", 21}, {"telnet", 23}, {"shout", 8000}};
    for (const auto& entry : ports)
        if (String_EqualNoCase(scheme, entry.name)) return entry.port;
    return 0;
}

// A port is up to five digits and at most 65535; empty means none.
static int parsePort(const char* text, int length, int* port) {
    *port = 0;
    if (length > 5) return 0;
    for (int i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        *port = *port * 10 + (text[i] - '0');
    }
    return *port <= 65535;
}

// Returns the first occurrence, or the last one when `last` is set, within [begin, end), and null
// when there is none.
static const char* findIn(const char* begin, const char* end, char wanted, int last) {
    const char* found = nullptr;
    for (const char* c = begin; c < end; c++) {
        if (*c != wanted) continue;
        found = c;
        if (!last) break;
    }
    return found;
}

// A null text pointer, or a null port, means that part is not wanted.
struct UrlOutputs {
    char* scheme;
    int schemeSize;
    char* host;
    int hostSize;
    int* port;
    char* path;
    int pathSize;
    char* file;
    int fileSize;
    char* user;
    int userSize;
    char* password;
    int passwordSize;
};

static void clearOutputs(const UrlOutputs* out) {
    clearText(out->scheme, out->schemeSize);
    clearText(out->host, out->hostSize);
    clearText(out->path, out->pathSize);
    clearText(out->file, out->fileSize);
    clearText(out->user, out->userSize);
    clearText(out->password, out->passwordSize);
    if (out->port) *out->port = 0;
}

// The host part: [user[:password]@]host[:port].
static int splitHostPart(const char* begin, const char* end, const UrlOutputs* out, int* port) {
    const char* at = findIn(begin, end, '@', 1); // a host never holds "@", a password may
    if (at) {
        const char* colon = findIn(begin, at, ':', 0);
        const char* userEnd = colon ? colon : at;
        if (!copyWhole(out->user, out->userSize, begin, (int)(userEnd - begin))) return 0;
        if (colon && !copyWhole(out->password, out->passwordSize, colon + 1, (int)(at - colon - 1)))
            return 0;
        begin = at + 1;
    }
    const char* colon = findIn(begin, end, ':', 0);
    if (colon && !parsePort(colon + 1, (int)(end - colon - 1), port)) return 0;
    const char* hostEnd = colon ? colon : end;
    return copyWhole(out->host, out->hostSize, begin, (int)(hostEnd - begin));
}

static int splitURL(const char* url, const UrlOutputs* out) {
    clearOutputs(out);
    const char* rest = url;
    const char* marker = strstr(url, "://");
    int hasScheme = marker && marker - url < 10;
    char scheme[16] = "";
    if (hasScheme) {
        // Cannot fail, because a scheme shorter than 10 characters always fits the 16-byte buffer.
        copyWhole(scheme, sizeof scheme, url, (int)(marker - url));
        if (!copyWhole(out->scheme, out->schemeSize, url, (int)(marker - url))) return 0;
        rest = marker + 3;
    }
    const char* end = rest + strlen(rest);
    const char* slash = findIn(rest, end, '/', 0);
    const char* hostEnd = slash ? slash : end;
    if (slash) {
        const char* lastSlash = findIn(rest, end, '/', 1);
        if (!copyWhole(out->path, out->pathSize, slash, (int)(lastSlash + 1 - slash))) return 0;
        if (!copyWhole(out->file, out->fileSize, lastSlash + 1, (int)(end - lastSlash - 1)))
            return 0;
    }
    int port = 0;
    if (!splitHostPart(rest, hostEnd, out, &port)) return 0;
    // An explicit port wins; a scheme's default port is used only when there is none.
    if (port == 0 && hasScheme) port = schemePort(scheme);
    if (out->port) *out->port = port;
    return 1;
}

int Socket_SplitURL(const char* url, char* scheme, int schemeSize, char* host, int hostSize,
                    int* port, char* path, int pathSize, char* file, int fileSize, char* user,
                    int userSize, char* password, int passwordSize) {
    CHECK_POINTER(url);
    UrlOutputs out = {scheme, schemeSize, host, hostSize, port,     path,        pathSize,
                      file,   fileSize,   user, userSize, password, passwordSize};
    if (splitURL(url, &out)) return 1;
    clearOutputs(&out); // nothing half-split is left behind
    return 0;
}

static void clearHost(SocketHost* entry) {
    memset(entry, 0, sizeof *entry);
}

// A dotted address is answered without the resolver, and its text becomes the name. Any other name
// goes to the platform resolver.
int Socket_Lookup(SocketHost* entry, const char* name) {
    CHECK_POINTER(entry);
    CHECK_POINTER(name);
    clearHost(entry);
    if (Socket_ParseIP(name, entry->address)) {
        String_Copy(entry->name, name, sizeof entry->name);
        return 1;
    }
    int error;
    return Platform_SocketResolve(name, entry->address, entry->name, sizeof entry->name, &error);
}

// The host and port of a URL, the host no longer than the lookup takes.
static int urlHost(const char* url, char* host, int hostSize, int* port) {
    char scheme[20];
    UrlOutputs out = {scheme, sizeof scheme, host, hostSize, port, nullptr, 0, nullptr,
                      0,      nullptr,       0,    nullptr,  0};
    return splitURL(url, &out);
}

int Socket_LookupURL(SocketHost* entry, const char* url) {
    CHECK_POINTER(entry);
    CHECK_POINTER(url);
    clearHost(entry);
    char host[120];
    int port;
    if (!urlHost(url, host, sizeof host, &port)) return 0;
    if (!Socket_Lookup(entry, host)) return 0;
    entry->port = port;
    return 1;
}

// True for 10/8, 172.16/12 and 192.168/16. For example, 172.31 passes (31 & 0xF0 is 16), and
// 172.32 does not.
static int isPrivate(const uint8_t a[4]) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

enum { MAX_HOST_ADDRESSES = 64 };

// Takes the first private address in the platform's order. When there is none it returns 0 and
// leaves 0.0.0.0.
int Socket_GetLANAddress(uint8_t address[4]) {
    CHECK_POINTER(address);
    memset(address, 0, 4);
    uint8_t list[MAX_HOST_ADDRESSES][4];
    int count;
    if (!Platform_SocketHostAddresses(list, MAX_HOST_ADDRESSES, &count)) return 0;
    for (int i = 0; i < count; i++) {
        if (isPrivate(list[i])) {
            memcpy(address, list[i], 4);
            return 1;
        }
    }
    return 0;
}

// An index outside the platform's list returns 0 with 0.0.0.0.
int Socket_GetHostAddress(int index, uint8_t address[4]) {
    CHECK_POINTER(address);
    memset(address, 0, 4);
    uint8_t list[MAX_HOST_ADDRESSES][4];
    int count;
    if (!Platform_SocketHostAddresses(list, MAX_HOST_ADDRESSES, &count)) return 0;
    if (index < 0 || index >= count) return 0;
    memcpy(address, list[index], 4);
    return 1;
}

// Six bytes are zeroed whatever `length` says, once the assertion has been checked.
int Socket_GetMACAddress(int index, uint8_t* bytes, int length) {
    CHECK_POINTER(bytes);
    Debug_Assert(length == 6, "MAC addresses are 6 bytes in length (%d)\n", length);
    memset(bytes, 0, 6);
    return Platform_SocketHardwareAddress(index, bytes);
}

// The bytes are read as big-endian: 01 02 03 04 gives 0x01020304.
int Socket_NetToHostLong(uint32_t* value, const uint8_t bytes[4]) {
    CHECK_POINTER(value);
    CHECK_POINTER(bytes);
    *value = ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
             (uint32_t)bytes[3];
    return 1;
}

int Socket_HostToNetLong(uint8_t bytes[4], uint32_t value) {
    CHECK_POINTER(bytes);
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
    return 1;
}

int Socket_NetToHostShort(uint16_t* value, const uint8_t bytes[2]) {
    CHECK_POINTER(value);
    CHECK_POINTER(bytes);
    *value = (uint16_t)((bytes[0] << 8) | bytes[1]);
    return 1;
}

int Socket_HostToNetShort(uint8_t bytes[2], uint16_t value) {
    CHECK_POINTER(bytes);
    bytes[0] = (uint8_t)(value >> 8);
    bytes[1] = (uint8_t)value;
    return 1;
}

// ---- Lookup without blocking ----------------------------------------------------------------

static int startLookup(SocketLookup** out, const char* name, int port) {
    if (!name[0] || strlen(name) > MAX_NAME) return 0;
    SocketLookup* lookup = MEMORY_NEW(SocketLookup);
    lookup->ClassHandle = SocketLookupTag;
    lookup->answer.port = port;
    if (Socket_ParseIP(name, lookup->answer.address)) {
        String_Copy(lookup->answer.name, name, sizeof lookup->answer.name);
        lookup->answered = 1;
    } else if (!Platform_ResolveStart(&lookup->resolve, name)) {
        lookup = (SocketLookup*)MEMORY_FREE(lookup, sizeof(SocketLookup));
        return 0;
    }
    *out = lookup;
    return 1;
}

int SocketLookup_Create(SocketLookup** out, const char* name) {
    CHECK_POINTER(out);
    CHECK_POINTER(name);
    *out = nullptr;
    return startLookup(out, name, 0);
}

int SocketLookup_CreateURL(SocketLookup** out, const char* url) {
    CHECK_POINTER(out);
    CHECK_POINTER(url);
    *out = nullptr;
    char host[120];
    int port;
    if (!urlHost(url, host, sizeof host, &port)) return 0;
    return startLookup(out, host, port);
}

// The entry is cleared on every call. Pending gives 1 with done 0. Once finished, the resolver is
// closed, so later calls skip the platform and return the stored answer; a failure gives done 1
// and 0.
int SocketLookup_Check(SocketLookup* lookup, SocketHost* entry, int* done) {
    CHECK_HANDLE(lookup, SocketLookupTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(done);
    *done = 0;
    clearHost(entry);
    if (lookup->resolve) {
        int finished, error;
        int result = Platform_ResolveCheck(lookup->resolve, &finished, lookup->answer.address,
                                           lookup->answer.name, sizeof lookup->answer.name, &error);
        if (!finished) return 1;
        Platform_ResolveClose(&lookup->resolve);
        lookup->answered = result ? 1 : -1;
    }
    *done = 1;
    if (lookup->answered < 0) return 0;
    *entry = lookup->answer;
    return 1;
}

void SocketLookup_Delete(SocketLookup** lookup) {
    CHECK_POINTER(lookup);
    CHECK_HANDLE(*lookup, SocketLookupTag);
    Platform_ResolveClose(&(*lookup)->resolve);
    *lookup = (SocketLookup*)MEMORY_FREE(*lookup, sizeof(SocketLookup));
}

// ---- The socket-provider table -----------------------------------------------------------------

#define S(p) ((Socket*)(p))
// These casts let the table's void* operations call the typed functions.
#define SET(p) ((SocketSet*)(p))

// Aggregate initialisation is positional, so the lambdas must follow the member order of
// SocketProvider. They capture nothing, so each converts to a plain function pointer.
static const SocketProvider provider = {
    [](void* set, int* n) { return SocketSet_Capacity(SET(set), n); },
    [](void* d, const void* s) { return SocketSet_Copy(SET(d), (const SocketSet*)s); },
    [](void* set) { return SocketSet_Clear(SET(set)); },
    [](void* set, void* s) { return SocketSet_Add(SET(set), S(s)); },
    [](void* set, void* s) { return SocketSet_Remove(SET(set), S(s)); },
    [](void* set, void* s) { return SocketSet_IsSet(SET(set), S(s)); },
    [](void* r, void* w, void* e, const volatile int* stop, int ms, int* ready) {
        return Socket_Wait(SET(r), SET(w), SET(e), stop, ms, ready);
    },
    [](void** out) { return SocketSet_Create((SocketSet**)out); },
    [](void** set) { SocketSet_Destroy((SocketSet**)set); },
    [](void* s, int protocol) { return Socket_Open(S(s), protocol); },
    [](void* s) { return Socket_IsOpen(S(s)); },
    [](void* s) { return Socket_IsConnected(S(s)); },
    [](void* s, const uint8_t a[4], int port) { return Socket_Bind(S(s), a, port); },
    [](void* s, const uint8_t a[4], int port) { return Socket_Connect(S(s), a, port); },
    [](void* s) { return Socket_Listen(S(s)); },
    [](void* s, void** out) { return Socket_Accept(S(s), (Socket**)out); },
    [](void* s) { return Socket_Close(S(s)); },
    [](void* s, const void* d, int n, int* sent) { return Socket_Write(S(s), d, n, sent); },
    [](void* s, void* b, int n, int* got) { return Socket_Read(S(s), b, n, got); },
    [](void* s, uint8_t a[4], int* port) { return Socket_GetPeerAddress(S(s), a, port); },
    [](void* s, uint8_t a[4], int* port) { return Socket_GetLocalAddress(S(s), a, port); },
    [](void* s, uint8_t a[4], int* port) { return Socket_GetAddress(S(s), a, port); },
    [](void* s, char* text, int size) { return Socket_FormatAddress(S(s), text, size); },
    [](void* s, int mode) { return Socket_SetBlocking(S(s), mode); },
    [](void* s, int on) { return Socket_SetReuseAddress(S(s), on); },
    [](void* s, int on, int seconds) { return Socket_SetLinger(S(s), on, seconds); },
    [](void* s, int n) { return Socket_SetBacklog(S(s), n); },
    [](void* s, int bytes) { return Socket_SetSendBufferSize(S(s), bytes); },
    [](void* s, int bytes) { return Socket_SetReceiveBufferSize(S(s), bytes); },
    [](void* s, int r, int c, int a) { return Socket_SetTimeouts(S(s), r, c, a); },
    [](void* s, int* n) { return Socket_GetBacklog(S(s), n); },
    [](void* s, int* bytes) { return Socket_GetSendBufferSize(S(s), bytes); },
    [](void* s, int* bytes) { return Socket_GetReceiveBufferSize(S(s), bytes); },
    [](void* s, int* r, int* c, int* a) { return Socket_GetTimeouts(S(s), r, c, a); },
    [](void* s) { return Socket_ResetStatistics(S(s)); },
    [](void* s, uint64_t* r, uint64_t* w) { return Socket_GetTotals(S(s), r, w); },
    [](void* s, double* r, double* w) { return Socket_GetAverageRates(S(s), r, w); },
    [](void* s, double* r, double* w) { return Socket_GetPeakRates(S(s), r, w); },
    [](void* s, double* r, double* w) { return Socket_GetCurrentRates(S(s), r, w); },
    [](void* s, int* r, int* w) { return Socket_GetRateLimits(S(s), r, w); },
    [](void* s, int r, int w) { return Socket_SetRateLimits(S(s), r, w); },
    [](void* s, int* ms) { return Socket_GetReadDelay(S(s), ms); },
    [](void* s, int* ms) { return Socket_GetWriteDelay(S(s), ms); },
    [](void* s) { return Socket_GetLastError(S(s)); },
    [](int code) { return Socket_ErrorText(code); },
    [](void* s) { return Socket_GetLastErrorText(S(s)); },
    [](void** out) { return Socket_Create((Socket**)out); },
    [](void** s) { Socket_Destroy((Socket**)s); },
};
// If SocketProvider gains or loses a member, its size no longer matches 48 pointers and the build
// stops here.
static_assert(sizeof(SocketProvider) == 48 * sizeof(void (*)(void)),
              "the provider table has 48 operations");

#undef S
#undef SET

// Every caller gets the same static table.
const SocketProvider* Socket_GetProvider(void) {
    return &provider;
}
