// Sockets: IPv4 TCP and UDP, readiness of a set of sockets, the host's own
// addresses and adapters, and name lookup.
//
// Every call returns 1 on success and 0 on failure with the product's own
// error code in *error (the numbers of PlatformSocketError below, which are the
// Windows socket codes, so every backend reports alike). Sockets are opened
// close-on-exec; sending never raises a signal when the peer has gone. The
// readiness wait works for any descriptor number.
//
// Addresses are 4 bytes in network order, ports plain integers in host order.
//
// Test seams: the list of interfaces (addresses and hardware addresses) and
// the name resolver can be replaced.
#pragma once
#include <cstdint>

typedef int PlatformSocket;
const PlatformSocket PLATFORM_SOCKET_NONE = -1;

// Error codes reported by this layer.
enum PlatformSocketError {
    PLATFORM_SOCKET_OK = 0,
    PLATFORM_SOCKET_EINTR = 10004,
    PLATFORM_SOCKET_EBADF = 10009,
    PLATFORM_SOCKET_EACCES = 10013,
    PLATFORM_SOCKET_EFAULT = 10014,
    PLATFORM_SOCKET_EINVAL = 10022,
    PLATFORM_SOCKET_EMFILE = 10024,
    PLATFORM_SOCKET_EWOULDBLOCK = 10035,
    PLATFORM_SOCKET_EINPROGRESS = 10036,
    PLATFORM_SOCKET_EALREADY = 10037,
    PLATFORM_SOCKET_ENOTSOCK = 10038,
    PLATFORM_SOCKET_EDESTADDRREQ = 10039,
    PLATFORM_SOCKET_EMSGSIZE = 10040,
    PLATFORM_SOCKET_EPROTOTYPE = 10041,
    PLATFORM_SOCKET_ENOPROTOOPT = 10042,
    PLATFORM_SOCKET_EPROTONOSUPPORT = 10043,
    PLATFORM_SOCKET_ESOCKTNOSUPPORT = 10044,
    PLATFORM_SOCKET_EOPNOTSUPP = 10045,
    PLATFORM_SOCKET_EPFNOSUPPORT = 10046,
    PLATFORM_SOCKET_EAFNOSUPPORT = 10047,
    PLATFORM_SOCKET_EADDRINUSE = 10048,
    PLATFORM_SOCKET_EADDRNOTAVAIL = 10049,
    PLATFORM_SOCKET_ENETDOWN = 10050,
    PLATFORM_SOCKET_ENETUNREACH = 10051,
    PLATFORM_SOCKET_ENETRESET = 10052,
    PLATFORM_SOCKET_ECONNABORTED = 10053,
    PLATFORM_SOCKET_ECONNRESET = 10054,
    PLATFORM_SOCKET_ENOBUFS = 10055,
    PLATFORM_SOCKET_EISCONN = 10056,
    PLATFORM_SOCKET_ENOTCONN = 10057,
    PLATFORM_SOCKET_ESHUTDOWN = 10058,
    PLATFORM_SOCKET_ETOOMANYREFS = 10059,
    PLATFORM_SOCKET_ETIMEDOUT = 10060,
    PLATFORM_SOCKET_ECONNREFUSED = 10061,
    PLATFORM_SOCKET_ELOOP = 10062,
    PLATFORM_SOCKET_ENAMETOOLONG = 10063,
    PLATFORM_SOCKET_EHOSTDOWN = 10064,
    PLATFORM_SOCKET_EHOSTUNREACH = 10065,
    PLATFORM_SOCKET_ENOTEMPTY = 10066,
    PLATFORM_SOCKET_EUSERS = 10068,
    PLATFORM_SOCKET_EDQUOT = 10069,
    PLATFORM_SOCKET_ESTALE = 10070,
    PLATFORM_SOCKET_EREMOTE = 10071,
    PLATFORM_SOCKET_ECANCELLED = 10103,
    PLATFORM_SOCKET_SYSCALLFAILURE = 10107, // any system error without its own code
    PLATFORM_SOCKET_HOST_NOT_FOUND = 11001,
    PLATFORM_SOCKET_TRY_AGAIN = 11002,
    PLATFORM_SOCKET_NO_RECOVERY = 11003,
    PLATFORM_SOCKET_NO_DATA = 11004,
};

// Kinds of socket
enum PlatformSocketKind {
    PLATFORM_SOCKET_STREAM = 1,
    PLATFORM_SOCKET_DATAGRAM = 2,
    PLATFORM_SOCKET_RAW = 3,
};

// Option levels and numbers of Platform_SocketSetOption, all with 4-byte values.
enum PlatformSocketOptionLevel {
    PLATFORM_SOCKET_LEVEL_IP = 0,
    PLATFORM_SOCKET_LEVEL_TCP = 6,
    PLATFORM_SOCKET_LEVEL_SOCKET = 0xFFFF,
};
enum PlatformSocketOption {
    // level SOCKET
    PLATFORM_SOCKET_OPTION_REUSEADDR = 0x0004,
    PLATFORM_SOCKET_OPTION_KEEPALIVE = 0x0008,
    PLATFORM_SOCKET_OPTION_BROADCAST = 0x0020,
    PLATFORM_SOCKET_OPTION_SNDBUF = 0x1001,
    PLATFORM_SOCKET_OPTION_RCVBUF = 0x1002,
    PLATFORM_SOCKET_OPTION_ERROR = 0x1007, // read only, and reading clears it
    PLATFORM_SOCKET_OPTION_TYPE = 0x1008,  // read only: a PlatformSocketKind
    // level IP
    PLATFORM_SOCKET_OPTION_MULTICAST_IF = 2, // the value holds the address's 4 bytes
    PLATFORM_SOCKET_OPTION_MULTICAST_TTL = 3,
    PLATFORM_SOCKET_OPTION_MULTICAST_LOOP = 4,
    PLATFORM_SOCKET_OPTION_TTL = 7,
    // level TCP
    PLATFORM_SOCKET_OPTION_NODELAY = 1,
};

// ---- Create and delete ----------------------------------------------------------

// protocol is the IP protocol number (0: the kind's usual one).
int Platform_SocketOpen(int kind, int protocol, PlatformSocket* out, int* error);
// The socket is invalid afterwards whatever the result.
int Platform_SocketClose(PlatformSocket* socket, int* error);

// ---- Configure ------------------------------------------------------------------

int Platform_SocketSetBlocking(PlatformSocket socket, int blocking, int* error);
int Platform_SocketSetOption(PlatformSocket socket, int level, int option, int value, int* error);
int Platform_SocketGetOption(PlatformSocket socket, int level, int option, int* value, int* error);
int Platform_SocketSetLinger(PlatformSocket socket, int on, int seconds, int* error);
int Platform_SocketJoinGroup(PlatformSocket socket, const uint8_t group[4],
                             const uint8_t interfaceAddress[4], int* error);
// Raises the number of descriptors the process may hold to at least `wanted`
// when the system allows; *granted receives the limit in force.
int Platform_SocketRaiseLimit(int wanted, int* granted);

// ---- Operate --------------------------------------------------------------------

int Platform_SocketBind(PlatformSocket socket, const uint8_t address[4], int port, int* error);
// A connection still in progress fails with PLATFORM_SOCKET_EWOULDBLOCK.
int Platform_SocketConnect(PlatformSocket socket, const uint8_t address[4], int port, int* error);
int Platform_SocketListen(PlatformSocket socket, int backlog, int* error);
int Platform_SocketAccept(PlatformSocket socket, PlatformSocket* out, uint8_t address[4], int* port,
                          int* error);
int Platform_SocketSend(PlatformSocket socket, const void* data, int length, int* sent, int* error);
// 0 bytes with success means the peer closed the connection.
int Platform_SocketReceive(PlatformSocket socket, void* buffer, int length, int* received,
                           int* error);
int Platform_SocketSendTo(PlatformSocket socket, const uint8_t address[4], int port,
                          const void* data, int length, int* sent, int* error);
// A datagram longer than the buffer is consumed and fails with
// PLATFORM_SOCKET_EMSGSIZE: a cut datagram is never returned.
int Platform_SocketReceiveFrom(PlatformSocket socket, void* buffer, int length, int* received,
                               uint8_t address[4], int* port, int* error);
int Platform_SocketShutdown(PlatformSocket socket, int* error);

// Readiness of a set of sockets
enum PlatformSocketReadiness {
    PLATFORM_SOCKET_READABLE = 1, // data, a connection to accept, or the end of the stream
    PLATFORM_SOCKET_WRITABLE = 2, // a write will not block (it may fail at once)
    PLATFORM_SOCKET_FAILED = 4,   // a pending error, such as a failed connect
};
struct PlatformSocketWait {
    PlatformSocket socket;
    int wanted; // PlatformSocketReadiness bits
    int ready;  // set by the wait: the wanted bits that hold
};
// Waits up to timeoutMs (0 polls once) until an entry is ready. A socket with a
// pending error is reported ready for everything it waits for, so the next call
// on it returns the error. *readyCount receives the number of ready entries; an
// interrupted wait returns success with none ready.
int Platform_SocketWait(PlatformSocketWait* entries, int count, int timeoutMs, int* readyCount,
                        int* error);

// ---- Query ----------------------------------------------------------------------

int Platform_SocketPeerAddress(PlatformSocket socket, uint8_t address[4], int* port, int* error);
int Platform_SocketLocalAddress(PlatformSocket socket, uint8_t address[4], int* port, int* error);
// Reads and clears the socket's pending error (0 when none).
int Platform_SocketPendingError(PlatformSocket socket, int* pending, int* error);

// ---- Own addresses and adapters -------------------------------------------------

enum PlatformInterfaceFamily {
    PLATFORM_INTERFACE_IPV4 = 1,     // bytes: the IPv4 address
    PLATFORM_INTERFACE_HARDWARE = 2, // bytes: the link-layer address
};
// One address of one network interface, as the system lists them.
struct PlatformInterface {
    char name[32];
    int up;
    int loopback;
    int family;
    uint8_t bytes[8];
    int length;
};
typedef int (*PlatformInterfaceSource)(PlatformInterface* list, int capacity, int* count);

// The host's IPv4 addresses on interfaces that are up: non-loopback ones in the
// system's order, loopback ones only when nothing else exists.
int Platform_SocketHostAddresses(uint8_t (*addresses)[4], int capacity, int* count);
// The index-th (from 0) adapter's 6-byte hardware address: non-loopback
// interfaces with a non-zero address, those that are up first.
int Platform_SocketHardwareAddress(int index, uint8_t address[6]);
// Test seam: a null source restores the system's list.
void Platform_SetInterfaceSource(PlatformInterfaceSource source);

// ---- Name lookup ------------------------------------------------------------------

// Resolves a host name to its first IPv4 address and the official name
// (the given name when the resolver names none). May block on the network.
typedef int (*PlatformResolver)(const char* name, uint8_t address[4], char* official,
                                int officialSize, int* error);
int Platform_SocketResolve(const char* name, uint8_t address[4], char* official, int officialSize,
                           int* error);

// The same on a helper thread, so the caller never blocks.
struct PlatformResolve;
int Platform_ResolveStart(PlatformResolve** out, const char* name);
// *done = 1 once the answer is in; then the result is the lookup's.
int Platform_ResolveCheck(PlatformResolve* resolve, int* done, uint8_t address[4], char* official,
                          int officialSize, int* error);
// Abandons the lookup; a helper still running finishes on its own.
void Platform_ResolveClose(PlatformResolve** resolve);

// Test seam: a null resolver restores the system's own.
void Platform_SetResolver(PlatformResolver resolver);
