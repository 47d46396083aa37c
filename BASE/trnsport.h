// Transports: the connections and listeners of the engine do not talk to
// sockets directly; they hold a Transport, which names a transport type and
// owns one socket of that type, and forwards every operation to that type's
// socket provider (the table of 48 socket operations of the socket layer).
//
// Type 1, "Normal", is a TCP socket of the socket layer; type 2, "UDT", is a
// socket of the UDT library. Until that library is part of the build its row
// of the provider table is empty: every operation on a "UDT" transport fails
// cleanly (0, last error text "UDT transport not available") and Startup says
// so in the log.
//
// A transport can change its type in place (the socket is replaced), which is
// how a connection falls back from one type to the other; Transport_NextType
// gives the order of preference, "UDT" first, then "Normal", within the
// engine's allowed-transport mask.
//
// Sets of transports for readiness waits are TransportSelect records of one
// type. Mixing types in one call, a type number other than 1 or 2, an
// operation on a transport without a type and a datagram operation on a "UDT"
// transport are programming errors (fatal).
//
// A Transport has no lock: one thread uses it at a time.
#pragma once
#include <cstdint>

struct PlatformPoller;

enum TransportType { TRANSPORT_NORMAL = 1, TRANSPORT_UDT = 2 };
// Bits of the allowed-transport mask
enum TransportMask { TRANSPORT_MASK_NORMAL = 1, TRANSPORT_MASK_UDT = 2 };

struct Transport {
    const char* ClassHandle;
    void* Socket; // the owned socket of the current type, null when none
    int Type;     // 0 until a type is set
    int Row;      // row of the provider table for the type
};

struct TransportSelectStruct {
    const char* StructTag; // "TransportSelectStruct"
    void* Set;             // the owned socket set of the current type
    int Type;
    int Row;
};

// ---- Library ----------------------------------------------------------------------

// The socket layer, then the UDT library; once at process start.
int Transport_Startup(void);
int Transport_Cleanup(void);

// ---- Create and delete ---------------------------------------------------------------

int Transport_Create(Transport** transport);
void Transport_Destroy(Transport** transport);
int TransportSelect_Create(TransportSelectStruct** set);
void TransportSelect_Destroy(TransportSelectStruct** set);

// ---- Type ----------------------------------------------------------------------------

// Keeps the socket when the type is unchanged; otherwise destroys it (closing
// any connection) and creates one of the new type. 0 when the new socket
// cannot be made; the type is then set and the transport has no socket.
int Transport_SetType(Transport* transport, int type);
int Transport_GetType(Transport* transport, int* type);
int Transport_GetTypeName(Transport* transport, char* text, int capacity);
int TransportSelect_SetType(TransportSelectStruct* set, int type);
// The name of a type number: "Normal", "UDT", else "Unknown".
const char* Transport_TypeName(int type);
// 1 when the type's provider is part of this build.
int Transport_IsAvailable(int type);
// The type to try after `current` (0: nothing tried yet) within the mask;
// 0 and *next = 0 when there is none.
int Transport_NextType(int current, int mask, int* next);

// ---- Sets ----------------------------------------------------------------------------

int TransportSelect_Capacity(TransportSelectStruct* set, int* capacity);
int TransportSelect_Clear(TransportSelectStruct* set);
int TransportSelect_Add(TransportSelectStruct* set, Transport* transport);
int TransportSelect_IsSet(TransportSelectStruct* set, Transport* transport);
// Any set may be null; with none at all it returns at once with *ready = 0.
int Transport_Wait(TransportSelectStruct* readSet, TransportSelectStruct* writeSet,
                   TransportSelectStruct* errorSet, const volatile int* stop, int timeoutMs,
                   int* ready);

// ---- Operate -------------------------------------------------------------------------

int Transport_Open(Transport* transport, int protocol);
int Transport_Bind(Transport* transport, const uint8_t address[4], int port);
int Transport_Connect(Transport* transport, const uint8_t address[4], int port);
int Transport_Listen(Transport* transport);
// A new transport of the listener's type around the accepted socket.
int Transport_Accept(Transport* listener, Transport** accepted);
int Transport_Close(Transport* transport);
int Transport_Write(Transport* transport, const void* data, int length, int* sent);
int Transport_Read(Transport* transport, void* buffer, int length, int* received);
// Datagrams: "Normal" transports only.
int Transport_WriteIP(Transport* transport, const uint8_t address[4], int port, const void* data,
                      int length, int* sent);
int Transport_ReadIP(Transport* transport, uint8_t address[4], int* port, void* buffer, int length,
                     int* received);
int Transport_ResetStatistics(Transport* transport);
// Lets the poller report when the open transport becomes readable or
// writable (PLATFORM_SOCKET_READABLE / PLATFORM_SOCKET_WRITABLE bits).
int Transport_Watch(Transport* transport, PlatformPoller* poller, int wanted);

// ---- Configure -----------------------------------------------------------------------

int Transport_SetBlocking(Transport* transport, int mode);
int Transport_SetReuseAddress(Transport* transport, int on);
int Transport_SetBacklog(Transport* transport, int backlog);
int Transport_SetRateLimits(Transport* transport, int receiveCap, int sendCap);

// ---- Query ---------------------------------------------------------------------------

int Transport_IsOpen(Transport* transport);
// 1 for a connection that came in through a listener.
int Transport_IsIncoming(Transport* transport);
int Transport_GetPeerAddress(Transport* transport, uint8_t address[4], int* port);
int Transport_GetLocalAddress(Transport* transport, uint8_t address[4], int* port);
int Transport_GetAddress(Transport* transport, uint8_t address[4], int* port);
int Transport_FormatAddress(Transport* transport, char* text, int capacity);
int Transport_GetProtocol(Transport* transport, int* protocol);
int Transport_GetTotals(Transport* transport, uint64_t* received, uint64_t* sent);
int Transport_GetAverageRates(Transport* transport, double* receiveRate, double* sendRate);
int Transport_GetPeakRates(Transport* transport, double* receiveRate, double* sendRate);
int Transport_GetCurrentRates(Transport* transport, double* receiveRate, double* sendRate);
int Transport_GetReadDelay(Transport* transport, int* delayMs);
int Transport_GetWriteDelay(Transport* transport, int* delayMs);
int Transport_GetLastError(Transport* transport);
const char* Transport_GetLastErrorText(Transport* transport);
