// Socket layer: IPv4 TCP and UDP sockets for every network module, waits on
// sets of sockets, per-socket traffic statistics with an optional per-second
// rate cap, error texts, name and URL lookup, and the host's own addresses.
//
// A Socket is created closed, opened for one protocol, then bound, connected
// or listening, and closed again; it can be reopened. In blocking mode (1, the
// default) reads, connects and accepts wait with the socket's own time-outs;
// in any other mode every call does one step and never waits. "Would block" is
// not a failure: reads and writes succeed with 0 bytes, a connect succeeds
// while it is still in progress. A read that fails with last error 0 means the
// peer closed the connection. A failed call keeps the reason as the socket's
// last error, one of the codes whose texts Socket_ErrorText gives.
//
// Rate caps work on whole seconds of the engine clock without timers: a
// capped read or write moves fewer bytes, or none, until the next second;
// Socket_GetReadDelay and Socket_GetWriteDelay say how long that is.
// Datagrams are never cut: a datagram moves whole or not at all.
//
// Addresses are 4 bytes in network order, ports plain integers. Three
// pseudo-addresses are translated whenever an address goes to the system:
// 0.0.0.2 means any local address, 0.0.0.1 and 0.0.0.3 mean 255.255.255.255.
//
// Name lookup (Socket_Lookup) may block on the network; the engine thread uses
// SocketLookup, which resolves on a helper thread.
//
// The socket and set operations are also offered as a table of 48 operations
// in a fixed order (SocketProvider), which another transport fills alike.
#pragma once
#include <cstdint>

#include "platform/socket.h"

struct Socket;
struct SocketSet;
struct SocketLookup;

// Result of a name lookup
struct SocketHost {
    char name[256];
    uint8_t address[4];
    int port;
};

// Protocol numbers of Socket_Open
enum {
    SOCKET_PROTOCOL_TCP = 1,
    SOCKET_PROTOCOL_UDP = 2,
    SOCKET_PROTOCOL_DATAGRAM_3 = 3,   // datagram, IP protocol 3
    SOCKET_PROTOCOL_ICMP = 4,         // datagram, IP protocol 1
    SOCKET_PROTOCOL_DATAGRAM = 5,     // datagram, IP protocol 0
    SOCKET_PROTOCOL_DATAGRAM_ALT = 6, // the same; used for multicast discovery
    SOCKET_PROTOCOL_RAW = 10,         // raw, IP protocol 0
};

enum {
    SOCKET_MODE_BLOCKING = 1,
    SOCKET_MODE_NONBLOCKING = 0,
    SOCKET_SET_CAPACITY = 64,
};

// Error codes the layer sets itself (the others come from the system).
enum {
    SOCKET_ERROR_NONE = 0,
    SOCKET_ERROR_TIMEOUT = 1460, // one of the layer's own waits ran out
    SOCKET_ERROR_WOULDBLOCK = 10035,
    SOCKET_ERROR_NOTSOCK = 10038, // the socket is closed
    SOCKET_ERROR_MSGSIZE = 10040, // a datagram larger than the buffer
    SOCKET_ERROR_INVAL = 10022,
};

// Levels and options of Socket_SetOption and Socket_GetOption (4-byte values)
enum {
    SOCKET_LEVEL_IP = 0,
    SOCKET_LEVEL_TCP = 6,
    SOCKET_LEVEL_SOCKET = 0xFFFF,
    SOCKET_OPTION_REUSEADDR = 0x0004,
    SOCKET_OPTION_KEEPALIVE = 0x0008,
    SOCKET_OPTION_BROADCAST = 0x0020,
    SOCKET_OPTION_SNDBUF = 0x1001,
    SOCKET_OPTION_RCVBUF = 0x1002,
    SOCKET_OPTION_ERROR = 0x1007,
    SOCKET_OPTION_TYPE = 0x1008,
    SOCKET_OPTION_MULTICAST_IF = 2,
    SOCKET_OPTION_MULTICAST_TTL = 3,
    SOCKET_OPTION_MULTICAST_LOOP = 4,
    SOCKET_OPTION_TTL = 7,
    SOCKET_OPTION_NODELAY = 1,
};

// ---- Library --------------------------------------------------------------------

int Socket_Startup(void);
int Socket_Cleanup(void);

// ---- Create and delete -------------------------------------------------------------

int Socket_Create(Socket** out);
void Socket_Destroy(Socket** socket);
int SocketSet_Create(SocketSet** out);
void SocketSet_Destroy(SocketSet** set);

// ---- Sets ------------------------------------------------------------------------------

int SocketSet_Capacity(SocketSet* set, int* capacity);
int SocketSet_Copy(SocketSet* destination, const SocketSet* source);
int SocketSet_Clear(SocketSet* set);
// Fails for a null or closed socket; a socket beyond the capacity is dropped.
int SocketSet_Add(SocketSet* set, Socket* socket);
int SocketSet_Remove(SocketSet* set, Socket* socket);
int SocketSet_IsSet(SocketSet* set, Socket* socket);
// Waits until a socket of the sets is ready or the time-out passes (0 polls
// once), in slices of at most a second; a stop flag equal to 1 ends the wait
// with nothing ready. Each set is rewritten to hold its ready sockets; *ready
// counts them. A socket with a pending error (a failed connect) is ready in
// every set it is in, so the next call on it returns the error.
int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                const volatile int* stop, int timeoutMs, int* ready);

// ---- Configure ------------------------------------------------------------------------

int Socket_SetBlocking(Socket* socket, int mode);
int Socket_SetReuseAddress(Socket* socket, int on);
int Socket_SetLinger(Socket* socket, int on, int seconds);
int Socket_SetBacklog(Socket* socket, int backlog);
int Socket_SetSendBufferSize(Socket* socket, int bytes);
int Socket_SetReceiveBufferSize(Socket* socket, int bytes);
int Socket_SetTimeouts(Socket* socket, int readMs, int connectMs, int acceptMs);
int Socket_SetRateLimits(Socket* socket, int receiveCap, int sendCap);
// 1 keeps the delay of small segments, anything else turns it off.
int Socket_SetNagle(Socket* socket, int on);
int Socket_SetOption(Socket* socket, int level, int option, int value);
int Socket_SetMulticastInterface(Socket* socket, const uint8_t address[4]);
int Socket_JoinMulticastGroup(Socket* socket, const uint8_t group[4],
                              const uint8_t interfaceAddress[4]);

// ---- Operate ---------------------------------------------------------------------------

int Socket_Open(Socket* socket, int protocol);
// Always leaves the socket closed; fails when the system reports an error.
int Socket_Close(Socket* socket);
int Socket_Shutdown(Socket* socket);
int Socket_Bind(Socket* socket, const uint8_t address[4], int port);
int Socket_Connect(Socket* socket, const uint8_t address[4], int port);
int Socket_Listen(Socket* socket);
// A non-blocking listener with nothing to accept fails at once with last
// error SOCKET_ERROR_WOULDBLOCK.
int Socket_Accept(Socket* listener, Socket** out);
int Socket_Write(Socket* socket, const void* data, int length, int* sent);
int Socket_Read(Socket* socket, void* buffer, int length, int* received);
int Socket_WriteIP(Socket* socket, const uint8_t address[4], int port, const void* data, int length,
                   int* sent);
int Socket_ReadIP(Socket* socket, uint8_t address[4], int* port, void* buffer, int length,
                  int* received);
int Socket_ResetStatistics(Socket* socket);

// ---- Query -------------------------------------------------------------------------------

int Socket_IsOpen(Socket* socket);
int Socket_IsConnected(Socket* socket);
int Socket_GetProtocol(Socket* socket, int* protocol);
int Socket_GetPeerAddress(Socket* socket, uint8_t address[4], int* port);
int Socket_GetLocalAddress(Socket* socket, uint8_t address[4], int* port);
int Socket_GetAddress(Socket* socket, uint8_t address[4], int* port);
int Socket_FormatAddress(Socket* socket, char* text, int capacity);
int Socket_GetBacklog(Socket* socket, int* backlog);
int Socket_GetSendBufferSize(Socket* socket, int* bytes);
int Socket_GetReceiveBufferSize(Socket* socket, int* bytes);
int Socket_GetTimeouts(Socket* socket, int* readMs, int* connectMs, int* acceptMs);
int Socket_GetOption(Socket* socket, int level, int option, int* value);
int Socket_GetTotals(Socket* socket, uint64_t* received, uint64_t* sent);
int Socket_GetAverageRates(Socket* socket, double* receiveRate, double* sendRate);
int Socket_GetPeakRates(Socket* socket, double* receiveRate, double* sendRate);
int Socket_GetCurrentRates(Socket* socket, double* receiveRate, double* sendRate);
int Socket_GetRateLimits(Socket* socket, int* receiveCap, int* sendCap);
int Socket_GetReadDelay(Socket* socket, int* delayMs);
int Socket_GetWriteDelay(Socket* socket, int* delayMs);
int Socket_GetLastError(Socket* socket);
// The system's handle of an open socket, for a readiness poller; 0 when closed.
int Socket_GetSystemHandle(Socket* socket, PlatformSocket* handle);
const char* Socket_ErrorText(int code);
const char* Socket_GetLastErrorText(Socket* socket);

// ---- Addresses, URLs and names --------------------------------------------------------------

// Any output may be null when unwanted; an output too small for its part
// fails the split rather than cutting it.
int Socket_SplitURL(const char* url, char* scheme, int schemeSize, char* host, int hostSize,
                    int* port, char* path, int pathSize, char* file, int fileSize, char* user,
                    int userSize, char* password, int passwordSize);
int Socket_Lookup(SocketHost* entry, const char* name);
int Socket_LookupURL(SocketHost* entry, const char* url);
int Socket_ParseIP(const char* text, uint8_t address[4]);
int Socket_IPToInt(const uint8_t address[4], uint32_t* number);
int Socket_IPEqual(const uint8_t a[4], const uint8_t b[4]);
int Socket_GetLANAddress(uint8_t address[4]);
int Socket_GetHostAddress(int index, uint8_t address[4]);
int Socket_GetMACAddress(int index, uint8_t* bytes, int length);

int Socket_NetToHostLong(uint32_t* value, const uint8_t bytes[4]);
int Socket_HostToNetLong(uint8_t bytes[4], uint32_t value);
int Socket_NetToHostShort(uint16_t* value, const uint8_t bytes[2]);
int Socket_HostToNetShort(uint8_t bytes[2], uint16_t value);

// ---- Lookup without blocking ------------------------------------------------------------------

// A dotted quad is answered at once; any other name is resolved on a helper
// thread. Fails for an empty or over-long name (or host of the URL).
int SocketLookup_Create(SocketLookup** out, const char* name);
int SocketLookup_CreateURL(SocketLookup** out, const char* url);
// *done = 1 once the answer is in; the result is then the lookup's. While
// pending: success with *done = 0.
int SocketLookup_Check(SocketLookup* lookup, SocketHost* entry, int* done);
void SocketLookup_Delete(SocketLookup** lookup);

// ---- The socket-provider table ------------------------------------------------------------------

// Socket and set handles are untyped so that each transport passes its own
// records; every operation checks the tag of what it is given.
struct SocketProvider {
    int (*SetCapacity)(void* set, int* capacity);
    int (*SetCopy)(void* destination, const void* source);
    int (*SetClear)(void* set);
    int (*SetAdd)(void* set, void* socket);
    int (*SetRemove)(void* set, void* socket);
    int (*SetIsSet)(void* set, void* socket);
    int (*Wait)(void* readSet, void* writeSet, void* errorSet, const volatile int* stop,
                int timeoutMs, int* ready);
    int (*SetCreate)(void** out);
    void (*SetDestroy)(void** set);
    int (*Open)(void* socket, int protocol);
    int (*IsOpen)(void* socket);
    int (*IsConnected)(void* socket);
    int (*Bind)(void* socket, const uint8_t address[4], int port);
    int (*Connect)(void* socket, const uint8_t address[4], int port);
    int (*Listen)(void* socket);
    int (*Accept)(void* listener, void** out);
    int (*Close)(void* socket);
    int (*Write)(void* socket, const void* data, int length, int* sent);
    int (*Read)(void* socket, void* buffer, int length, int* received);
    int (*GetPeerAddress)(void* socket, uint8_t address[4], int* port);
    int (*GetLocalAddress)(void* socket, uint8_t address[4], int* port);
    int (*GetAddress)(void* socket, uint8_t address[4], int* port);
    int (*FormatAddress)(void* socket, char* text, int capacity);
    int (*SetBlocking)(void* socket, int mode);
    int (*SetReuseAddress)(void* socket, int on);
    int (*SetLinger)(void* socket, int on, int seconds);
    int (*SetBacklog)(void* socket, int backlog);
    int (*SetSendBufferSize)(void* socket, int bytes);
    int (*SetReceiveBufferSize)(void* socket, int bytes);
    int (*SetTimeouts)(void* socket, int readMs, int connectMs, int acceptMs);
    int (*GetBacklog)(void* socket, int* backlog);
    int (*GetSendBufferSize)(void* socket, int* bytes);
    int (*GetReceiveBufferSize)(void* socket, int* bytes);
    int (*GetTimeouts)(void* socket, int* readMs, int* connectMs, int* acceptMs);
    int (*ResetStatistics)(void* socket);
    int (*GetTotals)(void* socket, uint64_t* received, uint64_t* sent);
    int (*GetAverageRates)(void* socket, double* receiveRate, double* sendRate);
    int (*GetPeakRates)(void* socket, double* receiveRate, double* sendRate);
    int (*GetCurrentRates)(void* socket, double* receiveRate, double* sendRate);
    int (*GetRateLimits)(void* socket, int* receiveCap, int* sendCap);
    int (*SetRateLimits)(void* socket, int receiveCap, int sendCap);
    int (*GetReadDelay)(void* socket, int* delayMs);
    int (*GetWriteDelay)(void* socket, int* delayMs);
    int (*GetLastError)(void* socket);
    const char* (*ErrorText)(int code);
    const char* (*GetLastErrorText)(void* socket);
    int (*Create)(void** out);
    void (*Destroy)(void** socket);
};

// This layer's table (the "Normal" transport).
const SocketProvider* Socket_GetProvider(void);
