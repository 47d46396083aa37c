/*
 * Implements the program's IPv4 socket layer on POSIX descriptors. Each call translates platform
 * kinds, levels and options into system values, returns 1 or 0, and reports failures as
 * PLATFORM_SOCKET codes through an optional error pointer. Interrupted calls are retried or turned
 * into non-failing results, and sends never raise SIGPIPE. Host and adapter addresses come from
 * getifaddrs or from an installed interface source. Name lookup uses getaddrinfo or an installed
 * resolver, and it can run on a helper thread that shares a reference-counted record with the
 * caller's handle.
 */
#include "platform/socket.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// ---- Error codes ------------------------------------------------------------------

static int codeOf(int systemError) {
    // Several system errors share one code, such as EPERM with EACCES and ENOMEM with ENOBUFS. A
    // value missing from the table becomes PLATFORM_SOCKET_SYSCALLFAILURE. The search is linear
    // and the first match wins, which matters where EAGAIN and EWOULDBLOCK are equal.
    static const struct {
        int system, code;
    } table[] = {
        {0, PLATFORM_SOCKET_OK},
        {EINTR, PLATFORM_SOCKET_EINTR},
        {EBADF, PLATFORM_SOCKET_EBADF},
        {EACCES, PLATFORM_SOCKET_EACCES},
        {EPERM, PLATFORM_SOCKET_EACCES},
        {EFAULT, PLATFORM_SOCKET_EFAULT},
        {EINVAL, PLATFORM_SOCKET_EINVAL},
        {EMFILE, PLATFORM_SOCKET_EMFILE},
        {ENFILE, PLATFORM_SOCKET_EMFILE},
        {EAGAIN, PLATFORM_SOCKET_EWOULDBLOCK},
        {EWOULDBLOCK, PLATFORM_SOCKET_EWOULDBLOCK},
        {EINPROGRESS, PLATFORM_SOCKET_EINPROGRESS},
        {EALREADY, PLATFORM_SOCKET_EALREADY},
        {ENOTSOCK, PLATFORM_SOCKET_ENOTSOCK},
        {EDESTADDRREQ, PLATFORM_SOCKET_EDESTADDRREQ},
        {EMSGSIZE, PLATFORM_SOCKET_EMSGSIZE},
        {EPROTOTYPE, PLATFORM_SOCKET_EPROTOTYPE},
        {ENOPROTOOPT, PLATFORM_SOCKET_ENOPROTOOPT},
        {EPROTONOSUPPORT, PLATFORM_SOCKET_EPROTONOSUPPORT},
        {ESOCKTNOSUPPORT, PLATFORM_SOCKET_ESOCKTNOSUPPORT},
        {EOPNOTSUPP, PLATFORM_SOCKET_EOPNOTSUPP},
        {EPFNOSUPPORT, PLATFORM_SOCKET_EPFNOSUPPORT},
        {EAFNOSUPPORT, PLATFORM_SOCKET_EAFNOSUPPORT},
        {EADDRINUSE, PLATFORM_SOCKET_EADDRINUSE},
        {EADDRNOTAVAIL, PLATFORM_SOCKET_EADDRNOTAVAIL},
        {ENETDOWN, PLATFORM_SOCKET_ENETDOWN},
        {ENETUNREACH, PLATFORM_SOCKET_ENETUNREACH},
        {ENETRESET, PLATFORM_SOCKET_ENETRESET},
        {ECONNABORTED, PLATFORM_SOCKET_ECONNABORTED},
        {ECONNRESET, PLATFORM_SOCKET_ECONNRESET},
        {ENOBUFS, PLATFORM_SOCKET_ENOBUFS},
        {ENOMEM, PLATFORM_SOCKET_ENOBUFS},
        {EISCONN, PLATFORM_SOCKET_EISCONN},
        {ENOTCONN, PLATFORM_SOCKET_ENOTCONN},
        {ESHUTDOWN, PLATFORM_SOCKET_ESHUTDOWN},
        {EPIPE, PLATFORM_SOCKET_ESHUTDOWN}, // the connection is gone for writing
        {ETOOMANYREFS, PLATFORM_SOCKET_ETOOMANYREFS},
        {ETIMEDOUT, PLATFORM_SOCKET_ETIMEDOUT},
        {ECONNREFUSED, PLATFORM_SOCKET_ECONNREFUSED},
        {ELOOP, PLATFORM_SOCKET_ELOOP},
        {ENAMETOOLONG, PLATFORM_SOCKET_ENAMETOOLONG},
        {EHOSTDOWN, PLATFORM_SOCKET_EHOSTDOWN},
        {EHOSTUNREACH, PLATFORM_SOCKET_EHOSTUNREACH},
        {ENOTEMPTY, PLATFORM_SOCKET_ENOTEMPTY},
        {EUSERS, PLATFORM_SOCKET_EUSERS},
        {EDQUOT, PLATFORM_SOCKET_EDQUOT},
        {ESTALE, PLATFORM_SOCKET_ESTALE},
        {EREMOTE, PLATFORM_SOCKET_EREMOTE},
        {ECANCELED, PLATFORM_SOCKET_ECANCELLED},
    };
    for (const auto& entry : table)
        if (entry.system == systemError) return entry.code;
    return PLATFORM_SOCKET_SYSCALLFAILURE;
}

static int fail(int* error, int code) {
    if (error) *error = code;
    return 0;
}

static int failErrno(int* error) {
    return fail(error, codeOf(errno));
}

static int succeed(int* error) {
    if (error) *error = PLATFORM_SOCKET_OK;
    return 1;
}

// Lengths are int in this interface, and a negative one is refused before a cast to size_t would
// turn it into a huge count.
static int checkLength(int length, int* error) {
    return length >= 0 ? 1 : fail(error, PLATFORM_SOCKET_EINVAL);
}

// ---- Addresses --------------------------------------------------------------------

static sockaddr_in socketAddress(const uint8_t address[4], int port) {
    sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons((uint16_t)port);
    memcpy(&result.sin_addr, address, 4);
    return result;
}

// Either output may be null when the caller does not want that part.
static void splitAddress(const sockaddr_in* from, uint8_t address[4], int* port) {
    if (address) memcpy(address, &from->sin_addr, 4);
    if (port) *port = ntohs(from->sin_port);
}

// ---- Create and delete ------------------------------------------------------------

int Platform_SocketOpen(int kind, int protocol, PlatformSocket* out, int* error) {
    *out = PLATFORM_SOCKET_NONE;
    // Only the three platform kinds map to system types, and any other kind fails with
    // ESOCKTNOSUPPORT before a descriptor is made. Every socket is IPv4 and close-on-exec.
    int type;
    switch (kind) {
    case PLATFORM_SOCKET_STREAM:
        type = SOCK_STREAM;
        break;
    case PLATFORM_SOCKET_DATAGRAM:
        type = SOCK_DGRAM;
        break;
    case PLATFORM_SOCKET_RAW:
        type = SOCK_RAW;
        break;
    default:
        return fail(error, PLATFORM_SOCKET_ESOCKTNOSUPPORT);
    }
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return failErrno(error);
    *out = fd;
    return succeed(error);
}

int Platform_SocketClose(PlatformSocket* socket, int* error) {
    // Closing a handle that already holds PLATFORM_SOCKET_NONE succeeds, so a second close does
    // nothing.
    if (*socket == PLATFORM_SOCKET_NONE) return succeed(error);
    int result = close(*socket);
    // The descriptor is released even when close reports an error; closing it
    // again could close another thread's new descriptor.
    *socket = PLATFORM_SOCKET_NONE;
    // EINTR from close counts as success, since the descriptor is gone either way.
    if (result != 0 && errno != EINTR) return failErrno(error);
    return succeed(error);
}

// ---- Configure ---------------------------------------------------------------------

int Platform_SocketSetBlocking(PlatformSocket socket, int blocking, int* error) {
    // Reads the current flags so that only O_NONBLOCK changes.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return failErrno(error);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socket, F_SETFL, flags) < 0) return failErrno(error);
    return succeed(error);
}

// The system's level and option for one of ours.
static int systemOption(int level, int option, int* systemLevel, int* systemName) {
    // Pairs missing from this table fail with ENOPROTOOPT. SO_ERROR and SO_TYPE can only be read.
    static const struct {
        int level, option, systemLevel, systemName;
    } table[] = {
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_BROADCAST, SOL_SOCKET, SO_BROADCAST},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_SNDBUF, SOL_SOCKET, SO_SNDBUF},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_RCVBUF, SOL_SOCKET, SO_RCVBUF},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_ERROR, SOL_SOCKET, SO_ERROR},
        {PLATFORM_SOCKET_LEVEL_SOCKET, PLATFORM_SOCKET_OPTION_TYPE, SOL_SOCKET, SO_TYPE},
        {PLATFORM_SOCKET_LEVEL_IP, PLATFORM_SOCKET_OPTION_MULTICAST_IF, IPPROTO_IP,
         IP_MULTICAST_IF},
        {PLATFORM_SOCKET_LEVEL_IP, PLATFORM_SOCKET_OPTION_MULTICAST_TTL, IPPROTO_IP,
         IP_MULTICAST_TTL},
        {PLATFORM_SOCKET_LEVEL_IP, PLATFORM_SOCKET_OPTION_MULTICAST_LOOP, IPPROTO_IP,
         IP_MULTICAST_LOOP},
        {PLATFORM_SOCKET_LEVEL_IP, PLATFORM_SOCKET_OPTION_TTL, IPPROTO_IP, IP_TTL},
        {PLATFORM_SOCKET_LEVEL_TCP, PLATFORM_SOCKET_OPTION_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const auto& entry : table) {
        if (entry.level == level && entry.option == option) {
            *systemLevel = entry.systemLevel;
            *systemName = entry.systemName;
            return 1;
        }
    }
    return 0;
}

static int kindOfType(int type) {
    switch (type) {
    case SOCK_STREAM:
        return PLATFORM_SOCKET_STREAM;
    case SOCK_DGRAM:
        return PLATFORM_SOCKET_DATAGRAM;
    case SOCK_RAW:
        return PLATFORM_SOCKET_RAW;
    default:
        return 0;
    }
}

int Platform_SocketSetOption(PlatformSocket socket, int level, int option, int value, int* error) {
    int systemLevel, systemName;
    if (!systemOption(level, option, &systemLevel, &systemName))
        return fail(error, PLATFORM_SOCKET_ENOPROTOOPT);
    if (systemName == SO_ERROR || systemName == SO_TYPE) return fail(error, PLATFORM_SOCKET_EINVAL);
    int result;
    if (systemName == IP_MULTICAST_IF) {
        in_addr address; // the value carries the address bytes as they lie in memory
        memcpy(&address, &value, 4);
        result = setsockopt(socket, systemLevel, systemName, &address, sizeof address);
    } else if (systemName == IP_MULTICAST_TTL || systemName == IP_MULTICAST_LOOP) {
        // The multicast TTL and loop options are set as one byte here, so a value above 255 keeps
        // only its low byte: 300 becomes 44.
        unsigned char byte = (unsigned char)value;
        result = setsockopt(socket, systemLevel, systemName, &byte, sizeof byte);
    } else {
        result = setsockopt(socket, systemLevel, systemName, &value, sizeof value);
    }
    return result == 0 ? succeed(error) : failErrno(error);
}

int Platform_SocketGetOption(PlatformSocket socket, int level, int option, int* value, int* error) {
    *value = 0;
    int systemLevel, systemName;
    if (!systemOption(level, option, &systemLevel, &systemName))
        return fail(error, PLATFORM_SOCKET_ENOPROTOOPT);
    if (systemName == IP_MULTICAST_IF) {
        in_addr address;
        socklen_t size = sizeof address;
        if (getsockopt(socket, systemLevel, systemName, &address, &size) != 0)
            return failErrno(error);
        memcpy(value, &address, 4);
        return succeed(error);
    }
    if (systemName == IP_MULTICAST_TTL || systemName == IP_MULTICAST_LOOP) {
        unsigned char byte = 0;
        socklen_t size = sizeof byte;
        if (getsockopt(socket, systemLevel, systemName, &byte, &size) != 0) return failErrno(error);
        *value = byte;
        return succeed(error);
    }
    int raw = 0;
    socklen_t size = sizeof raw;
    if (getsockopt(socket, systemLevel, systemName, &raw, &size) != 0) return failErrno(error);
    // A pending error is returned as a platform code. A socket type is returned as a platform
    // kind, or 0 when it is none of the three.
    if (systemName == SO_ERROR) raw = codeOf(raw);
    if (systemName == SO_TYPE) raw = kindOfType(raw);
    *value = raw;
    return succeed(error);
}

int Platform_SocketSetLinger(PlatformSocket socket, int on, int seconds, int* error) {
    linger value;
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        return failErrno(error);
    return succeed(error);
}

int Platform_SocketJoinGroup(PlatformSocket socket, const uint8_t group[4],
                             const uint8_t interfaceAddress[4], int* error) {
    ip_mreq request;
    memcpy(&request.imr_multiaddr, group, 4);
    memcpy(&request.imr_interface, interfaceAddress, 4);
    if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
        return failErrno(error);
    return succeed(error);
}

// Raises the soft descriptor limit toward wanted, never past the hard limit, and reports the
// resulting soft limit clamped to INT_MAX. With soft 1024, hard 2048 and wanted 4096, the soft
// limit becomes 2048 and granted is 2048. The result is 0 because less than wanted was granted.
int Platform_SocketRaiseLimit(int wanted, int* granted) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < (rlim_t)wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max < (rlim_t)wanted ? limit.rlim_max : (rlim_t)wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (granted) *granted = limit.rlim_cur > 0x7FFFFFFF ? 0x7FFFFFFF : (int)limit.rlim_cur;
    return limit.rlim_cur >= (rlim_t)wanted ? 1 : 0;
}

// ---- Operate -----------------------------------------------------------------------

int Platform_SocketBind(PlatformSocket socket, const uint8_t address[4], int port, int* error) {
    sockaddr_in where = socketAddress(address, port);
    if (bind(socket, (sockaddr*)&where, sizeof where) != 0) return failErrno(error);
    return succeed(error);
}

int Platform_SocketConnect(PlatformSocket socket, const uint8_t address[4], int port, int* error) {
    // A non-blocking connect reports EWOULDBLOCK rather than EINPROGRESS. Its outcome can be read
    // with Platform_SocketPendingError once the socket turns writable.
    sockaddr_in where = socketAddress(address, port);
    if (connect(socket, (sockaddr*)&where, sizeof where) == 0) return succeed(error);
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) return fail(error, PLATFORM_SOCKET_EWOULDBLOCK);
    return failErrno(error);
}

int Platform_SocketListen(PlatformSocket socket, int backlog, int* error) {
    if (listen(socket, backlog) != 0) return failErrno(error);
    return succeed(error);
}

int Platform_SocketAccept(PlatformSocket socket, PlatformSocket* out, uint8_t address[4], int* port,
                          int* error) {
    *out = PLATFORM_SOCKET_NONE;
    sockaddr_in peer;
    socklen_t size = sizeof peer;
    int fd;
    do {
        // accept4 marks the new descriptor close-on-exec in the same call, so no program spawned
        // meanwhile inherits it. Interrupted accepts are retried.
        fd = accept4(socket, (sockaddr*)&peer, &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failErrno(error);
    *out = fd;
    splitAddress(&peer, address, port);
    return succeed(error);
}

int Platform_SocketSend(PlatformSocket socket, const void* data, int length, int* sent,
                        int* error) {
    *sent = 0;
    if (!checkLength(length, error)) return 0;
    ssize_t result;
    do {
        // MSG_NOSIGNAL turns a send on a closed connection into EPIPE, reported as ESHUTDOWN,
        // instead of a SIGPIPE signal. A send may take fewer bytes than length, and the count
        // taken goes to sent.
        result = send(socket, data, (size_t)length, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return failErrno(error);
    *sent = (int)result;
    return succeed(error);
}

int Platform_SocketReceive(PlatformSocket socket, void* buffer, int length, int* received,
                           int* error) {
    *received = 0;
    if (!checkLength(length, error)) return 0;
    ssize_t result;
    do {
        // Success with a received count of 0 means the peer closed the stream.
        result = recv(socket, buffer, (size_t)length, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return failErrno(error);
    *received = (int)result;
    return succeed(error);
}

int Platform_SocketSendTo(PlatformSocket socket, const uint8_t address[4], int port,
                          const void* data, int length, int* sent, int* error) {
    *sent = 0;
    if (!checkLength(length, error)) return 0;
    sockaddr_in where = socketAddress(address, port);
    ssize_t result;
    do {
        result =
            sendto(socket, data, (size_t)length, MSG_NOSIGNAL, (sockaddr*)&where, sizeof where);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return failErrno(error);
    *sent = (int)result;
    return succeed(error);
}

int Platform_SocketReceiveFrom(PlatformSocket socket, void* buffer, int length, int* received,
                               uint8_t address[4], int* port, int* error) {
    *received = 0;
    if (!checkLength(length, error)) return 0;
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    // recvmsg is used so that msg_flags shows MSG_TRUNC when a datagram was longer than the
    // buffer.
    iovec part = {buffer, (size_t)length};
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t result;
    do {
        result = recvmsg(socket, &message, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return failErrno(error);
    splitAddress(&from, address, port);
    // A truncated datagram fails with EMSGSIZE after the sender is filled in. received stays 0,
    // though the buffer holds the datagram's first length bytes.
    if (message.msg_flags & MSG_TRUNC) return fail(error, PLATFORM_SOCKET_EMSGSIZE);
    *received = (int)result;
    return succeed(error);
}

int Platform_SocketShutdown(PlatformSocket socket, int* error) {
    if (shutdown(socket, SHUT_RDWR) != 0) return failErrno(error);
    return succeed(error);
}

// A hang-up or error counts as both readable and writable, so a waiter goes on to the call that
// reports it. FAILED is set only for POLLERR.
static int readinessOf(short revents, int wanted) {
    int ready = 0;
    if ((wanted & PLATFORM_SOCKET_READABLE) && (revents & (POLLIN | POLLHUP | POLLERR)))
        ready |= PLATFORM_SOCKET_READABLE;
    if ((wanted & PLATFORM_SOCKET_WRITABLE) && (revents & (POLLOUT | POLLHUP | POLLERR)))
        ready |= PLATFORM_SOCKET_WRITABLE;
    if ((wanted & PLATFORM_SOCKET_FAILED) && (revents & POLLERR)) ready |= PLATFORM_SOCKET_FAILED;
    return ready;
}

int Platform_SocketWait(PlatformSocketWait* entries, int count, int timeoutMs, int* readyCount,
                        int* error) {
    *readyCount = 0;
    if (count < 0) return fail(error, PLATFORM_SOCKET_EINVAL);
    // Sets are small: the stack holds them unless a caller passes many.
    pollfd local[256];
    std::vector<pollfd> large;
    pollfd* polled = local;
    // More than 256 entries move the pollfd array to the heap, and each entry keeps the same index
    // in both arrays.
    if (count > (int)(sizeof local / sizeof local[0])) {
        large.resize((size_t)count);
        polled = large.data();
    }
    for (int i = 0; i < count; i++) {
        entries[i].ready = 0;
        polled[i].fd = entries[i].socket;
        polled[i].events = 0;
        polled[i].revents = 0;
        if (entries[i].wanted & PLATFORM_SOCKET_READABLE) polled[i].events |= POLLIN;
        if (entries[i].wanted & PLATFORM_SOCKET_WRITABLE) polled[i].events |= POLLOUT;
    }
    // A negative timeout means no waiting at all, so -1 polls once with 0.
    int result = poll(polled, (nfds_t)count, timeoutMs < 0 ? 0 : timeoutMs);
    if (result < 0) {
        // An interrupted wait succeeds with every ready flag and readyCount still 0.
        if (errno == EINTR) return succeed(error);
        return failErrno(error);
    }
    for (int i = 0; i < count; i++) {
        // A closed or foreign descriptor makes the whole wait fail, as it would
        // in a descriptor-set wait.
        if (polled[i].revents & POLLNVAL) return fail(error, PLATFORM_SOCKET_ENOTSOCK);
        entries[i].ready = readinessOf(polled[i].revents, entries[i].wanted);
        if (entries[i].ready) (*readyCount)++;
    }
    return succeed(error);
}

// ---- Query --------------------------------------------------------------------------

int Platform_SocketPeerAddress(PlatformSocket socket, uint8_t address[4], int* port, int* error) {
    sockaddr_in where;
    socklen_t size = sizeof where;
    if (getpeername(socket, (sockaddr*)&where, &size) != 0) return failErrno(error);
    splitAddress(&where, address, port);
    return succeed(error);
}

int Platform_SocketLocalAddress(PlatformSocket socket, uint8_t address[4], int* port, int* error) {
    sockaddr_in where;
    socklen_t size = sizeof where;
    if (getsockname(socket, (sockaddr*)&where, &size) != 0) return failErrno(error);
    splitAddress(&where, address, port);
    return succeed(error);
}

int Platform_SocketPendingError(PlatformSocket socket, int* pending, int* error) {
    *pending = 0;
    int raw = 0;
    socklen_t size = sizeof raw;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &raw, &size) != 0) return failErrno(error);
    *pending = raw ? codeOf(raw) : 0;
    return succeed(error);
}

// ---- Own addresses and adapters -------------------------------------------------------

static const int MAX_INTERFACES = 128;
// When set, this source replaces getifaddrs for every interface listing. Being atomic, it can be
// swapped while another thread reads it.
static std::atomic<PlatformInterfaceSource> interfaceSource{nullptr};

// Keeps IPv4 addresses and link-layer addresses that fit in bytes, and skips other families and
// entries past capacity. The name is cut to fit with its terminator.
static void addInterface(const ifaddrs* entry, PlatformInterface* list, int capacity, int* count) {
    if (!entry->ifa_addr || *count >= capacity) return;
    PlatformInterface item;
    memset(&item, 0, sizeof item);
    if (entry->ifa_addr->sa_family == AF_INET) {
        item.family = PLATFORM_INTERFACE_IPV4;
        memcpy(item.bytes, &((const sockaddr_in*)entry->ifa_addr)->sin_addr, 4);
        item.length = 4;
    } else if (entry->ifa_addr->sa_family == AF_PACKET) {
        const sockaddr_ll* link = (const sockaddr_ll*)entry->ifa_addr;
        if (link->sll_halen > sizeof item.bytes) return;
        item.family = PLATFORM_INTERFACE_HARDWARE;
        memcpy(item.bytes, link->sll_addr, link->sll_halen);
        item.length = link->sll_halen;
    } else {
        return;
    }
    snprintf(item.name, sizeof item.name, "%s", entry->ifa_name ? entry->ifa_name : "");
    item.up = (entry->ifa_flags & IFF_UP) ? 1 : 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
    list[(*count)++] = item;
}

static int systemInterfaces(PlatformInterface* list, int capacity, int* count) {
    *count = 0;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    for (const ifaddrs* entry = all; entry; entry = entry->ifa_next)
        addInterface(entry, list, capacity, count);
    freeifaddrs(all);
    return 1;
}

// Counts from an installed source are clamped to 0..MAX_INTERFACES, so later loops never read past
// list.
static int listInterfaces(PlatformInterface* list, int* count) {
    PlatformInterfaceSource source = interfaceSource.load();
    *count = 0;
    if (!(source ? source : systemInterfaces)(list, MAX_INTERFACES, count)) return 0;
    if (*count < 0) *count = 0;
    if (*count > MAX_INTERFACES) *count = MAX_INTERFACES;
    return 1;
}

// An address counts when it is IPv4, up and nonzero, and its loopback state matches the one asked
// for.
static int isUsableAddress(const PlatformInterface* item, int loopback) {
    static const uint8_t none[4] = {0, 0, 0, 0};
    return item->family == PLATFORM_INTERFACE_IPV4 && item->length == 4 && item->up &&
           (item->loopback != 0) == (loopback != 0) && memcmp(item->bytes, none, 4) != 0;
}

int Platform_SocketHostAddresses(uint8_t (*addresses)[4], int capacity, int* count) {
    *count = 0;
    PlatformInterface list[MAX_INTERFACES];
    int listed;
    if (!listInterfaces(list, &listed)) return 0;
    for (int pass = 0; pass < 2 && *count == 0; pass++) {
        int loopback = pass; // loopback only when nothing else exists
        for (int i = 0; i < listed && *count < capacity; i++)
            if (isUsableAddress(&list[i], loopback))
                memcpy(addresses[(*count)++], list[i].bytes, 4);
    }
    return 1;
}

// An adapter is a 6-byte, non-loopback, nonzero hardware address whose up state matches up.
static int isAdapter(const PlatformInterface* item, int up) {
    static const uint8_t none[6] = {0, 0, 0, 0, 0, 0};
    return item->family == PLATFORM_INTERFACE_HARDWARE && item->length == 6 && !item->loopback &&
           (item->up != 0) == (up != 0) && memcmp(item->bytes, none, 6) != 0;
}

int Platform_SocketHardwareAddress(int index, uint8_t address[6]) {
    memset(address, 0, 6);
    PlatformInterface list[MAX_INTERFACES];
    int listed;
    if (index < 0 || !listInterfaces(list, &listed)) return 0;
    int seen = 0;
    // Indexes count the up adapters first, then the down ones, each in listing order. With two
    // adapters up and one down, index 2 is the down one, and index 3 returns 0 with the address
    // zeroed.
    for (int up = 1; up >= 0; up--) {
        for (int i = 0; i < listed; i++) {
            if (!isAdapter(&list[i], up)) continue;
            if (seen++ == index) {
                memcpy(address, list[i].bytes, 6);
                return 1;
            }
        }
    }
    return 0;
}

// Passing null goes back to getifaddrs.
void Platform_SetInterfaceSource(PlatformInterfaceSource source) {
    interfaceSource.store(source);
}

// ---- Name lookup ------------------------------------------------------------------------

// Longer names are no host names; refusing them keeps every copy whole.
static const size_t MAX_NAME = 255;
static std::atomic<PlatformResolver> resolverHook{nullptr};

// EAI_SYSTEM leaves its cause in errno, which is mapped like any socket error. Lookup codes not
// listed become NO_RECOVERY.
static int lookupCode(int result) {
    switch (result) {
    case EAI_NONAME:
        return PLATFORM_SOCKET_HOST_NOT_FOUND;
    case EAI_AGAIN:
        return PLATFORM_SOCKET_TRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return PLATFORM_SOCKET_NO_DATA;
    case EAI_MEMORY:
        return PLATFORM_SOCKET_ENOBUFS;
    case EAI_SYSTEM:
        return codeOf(errno);
    default:
        return PLATFORM_SOCKET_NO_RECOVERY;
    }
}

// Fails with ENAMETOOLONG, writing nothing, unless the name and its terminator fit in size bytes.
static int copyName(const char* name, char* out, int size, int* error) {
    size_t length = strlen(name);
    if (size <= 0 || length >= (size_t)size) return fail(error, PLATFORM_SOCKET_ENAMETOOLONG);
    memcpy(out, name, length + 1);
    return 1;
}

// Asks getaddrinfo for IPv4 only, with the canonical name, and keeps the first IPv4 answer. The
// official name is the first answer's canonical name, or the asked name when there is none. A name
// that does not fit fails the call even though address is already set.
static int systemResolve(const char* name, uint8_t address[4], char* official, int officialSize,
                         int* error) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* answer = nullptr;
    int result = getaddrinfo(name, nullptr, &hints, &answer);
    if (result != 0) return fail(error, lookupCode(result));
    int found = 0;
    for (const addrinfo* entry = answer; entry && !found; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        memcpy(address, &((const sockaddr_in*)entry->ai_addr)->sin_addr, 4);
        found = 1;
    }
    const char* canonical = answer && answer->ai_canonname ? answer->ai_canonname : name;
    // found && skips the copy when nothing was found, so the error then comes from the NO_DATA
    // line.
    int copied = found && copyName(canonical, official, officialSize, error);
    freeaddrinfo(answer);
    if (!found) return fail(error, PLATFORM_SOCKET_NO_DATA);
    return copied ? succeed(error) : 0;
}

int Platform_SocketResolve(const char* name, uint8_t address[4], char* official, int officialSize,
                           int* error) {
    memset(address, 0, 4);
    if (officialSize > 0) official[0] = 0;
    // An empty name is refused as not found, and one longer than MAX_NAME bytes as too long,
    // before any lookup.
    if (!name[0]) return fail(error, PLATFORM_SOCKET_HOST_NOT_FOUND);
    if (strlen(name) > MAX_NAME) return fail(error, PLATFORM_SOCKET_ENAMETOOLONG);
    PlatformResolver resolver = resolverHook.load();
    // An installed resolver replaces getaddrinfo for direct and background lookups alike, because
    // resolveRoutine also calls this function.
    return (resolver ? resolver : systemResolve)(name, address, official, officialSize, error);
}

// Shared by the caller's handle and the helper thread; whichever lets go last frees it.
struct PlatformResolve {
    // Guards done, result, error, address and official between the helper thread that writes them
    // and Platform_ResolveCheck that reads them.
    std::mutex lock;
    // Starts at 2: one for the caller's handle and one for the helper thread.
    std::atomic<int> references;
    std::string name;
    int done;
    int result;
    int error;
    uint8_t address[4];
    // Holds a name of up to MAX_NAME bytes plus its terminator, the largest the helper's lookup
    // can copy into its own buffer of this size.
    char official[MAX_NAME + 1];
};

static void releaseResolve(PlatformResolve* resolve) {
    if (resolve->references.fetch_sub(1) == 1) delete resolve;
}

// Resolves into locals first, so the lock is held only for the copy. Then it drops the helper's
// reference, which frees the record if the handle is already closed.
static void resolveRoutine(void* argument) {
    PlatformResolve* resolve = (PlatformResolve*)argument;
    uint8_t address[4];
    char official[MAX_NAME + 1];
    int error = 0;
    int result =
        Platform_SocketResolve(resolve->name.c_str(), address, official, sizeof official, &error);
    {
        std::lock_guard<std::mutex> hold(resolve->lock);
        resolve->result = result;
        resolve->error = result ? 0 : error;
        memcpy(resolve->address, address, 4);
        memcpy(resolve->official, official, sizeof official);
        resolve->done = 1;
    }
    releaseResolve(resolve);
}

int Platform_ResolveStart(PlatformResolve** out, const char* name) {
    *out = nullptr;
    PlatformResolve* resolve = new PlatformResolve;
    resolve->references = 2;
    resolve->name = name;
    resolve->done = 0;
    resolve->result = 0;
    resolve->error = 0;
    memset(resolve->address, 0, sizeof resolve->address);
    resolve->official[0] = 0;
    PlatformThread* thread = nullptr;
    // If the thread cannot start, no helper holds a reference, so the record is deleted directly
    // instead of released.
    if (!Platform_ThreadStart(&thread, resolveRoutine, resolve)) {
        delete resolve;
        return 0;
    }
    // The thread handle is closed at once, and completion is seen only through done.
    Platform_ThreadClose(&thread);
    *out = resolve;
    return 1;
}

// While done is 0, this succeeds with only done set. Once done, address is copied even when the
// lookup failed, followed by either the stored error or the official name.
int Platform_ResolveCheck(PlatformResolve* resolve, int* done, uint8_t address[4], char* official,
                          int officialSize, int* error) {
    std::lock_guard<std::mutex> hold(resolve->lock);
    *done = resolve->done;
    if (!resolve->done) return succeed(error);
    memcpy(address, resolve->address, 4);
    if (!resolve->result) return fail(error, resolve->error);
    if (!copyName(resolve->official, official, officialSize, error)) return 0;
    return succeed(error);
}

// Drops only the caller's reference, so a lookup still running finishes and then frees the record
// itself.
void Platform_ResolveClose(PlatformResolve** resolve) {
    if (!*resolve) return;
    releaseResolve(*resolve);
    *resolve = nullptr;
}

// Passing null goes back to getaddrinfo.
void Platform_SetResolver(PlatformResolver resolver) {
    resolverHook.store(resolver);
}
