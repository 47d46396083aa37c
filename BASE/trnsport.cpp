/*
 * Puts two kinds of connection, plain sockets ("Normal") and UDT, behind one Transport handle and
 * one select-set type, and routes each call to the socket provider of the handle's row. A
 * Transport or set first gets its type from SetType, which also makes the underlying socket or set
 * through that row's provider. Later operations go through served or servedSet, which check the
 * tag and type and yield null when nothing was made, so the call returns 0 without touching a
 * provider. Only the Normal row has a provider here, so choosing UDT always fails, and the error
 * queries then report the unavailable text and error. Datagram, watch and protocol calls go
 * straight to the socket layer and are limited to Normal transports; sets and transports used
 * together must share a type, or the program stops.
 */
#include "BASE/trnsport.h"

#include "net/socket.h"
#include "platform/poller.h"
#include "runtime/vela-core.h"

// Stored as ClassHandle by Transport_Create and handed to CHECK_HANDLE by the checks below.
static const char TransportTag[] = "trnsport.cpp";
static const char TransportSelectTag[] = "TransportSelectStruct";

CLASS_HANDLE_FIRST(Transport);

// Rows of the provider table, one per transport type.
enum { ROW_NORMAL = 0, ROW_UDT = 1, ROWS = 2 };

// Indexed by row, not by type, so type values pass through rowOf before they are used here.
static const char* const typeNames[ROWS] = {"Normal", "UDT"};
static const char unavailableText[] = "UDT transport not available";
// What a missing provider reports as its last error (operation not supported).
static const int UNAVAILABLE_ERROR = 10045;

// The provider of a row; null while the UDT library is not part of the build.
static const SocketProvider* providerOf(int row) {
    // Only the Normal row gets the socket layer's provider; every other row, UDT included, gets
    // null, which each caller treats as "cannot serve".
    return row == ROW_NORMAL ? Socket_GetProvider() : nullptr;
}

// Maps the public type constants to table rows. Any other value stops the program, so callers that
// accept arbitrary numbers, such as Transport_TypeName, test the two types before calling.
static int rowOf(int type) {
    if (type == TRANSPORT_NORMAL) return ROW_NORMAL;
    if (type == TRANSPORT_UDT) return ROW_UDT;
    FATAL("Invalid transport type (%d)\n", type);
}

// ---- Checks --------------------------------------------------------------------------

static void checkTransport(Transport* transport) {
    CHECK_HANDLE(transport, TransportTag);
    // A Type of 0 counts as never set; such a handle has no row worth looking up, so the program
    // stops here.
    if (transport->Type == 0) FATAL("Transport type not set\n");
}

static void checkSet(TransportSelectStruct* set) {
    CHECK_STRUCT(set, TransportSelectTag);
    if (set->Type == 0) FATAL("Transport select type not set\n");
}

// Sets and transports of different types would hold objects of different providers, so mixing them
// is fatal rather than a failed call.
static void checkSameType(int a, int b) {
    if (a != b) FATAL("Transport type mismatch (%d != %d)\n", a, b);
}

// The provider that serves the transport's socket, or null when the socket
// could not be made (its type's provider is absent).
static const SocketProvider* served(Transport* transport) {
    checkTransport(transport);
    return transport->Socket ? providerOf(transport->Row) : nullptr;
}

// Same rule for sets: null when SetType found no provider for the set's row.
static const SocketProvider* servedSet(TransportSelectStruct* set) {
    checkSet(set);
    return set->Set ? providerOf(set->Row) : nullptr;
}

// ---- Library -------------------------------------------------------------------------

int Transport_Startup(void) {
    // The socket layer must start first; if it fails, the UDT notice below is not logged.
    if (!Socket_Startup()) return 0;
    // Logged once at startup. The function still succeeds, because TCP alone is enough to run.
    Debug_Print("%s transport not available: connections use %s (TCP) only\n", typeNames[ROW_UDT],
                typeNames[ROW_NORMAL]);
    return 1;
}

int Transport_Cleanup(void) {
    return Socket_Cleanup();
}

// ---- Create and delete ---------------------------------------------------------------

int Transport_Create(Transport** transport) {
    CHECK_POINTER(transport);
    Transport* created = MEMORY_NEW(Transport);
    // Only the class tag is set here; the socket itself is made later by Transport_SetType.
    created->ClassHandle = TransportTag;
    *transport = created;
    return 1;
}

static void destroySocket(Transport* transport) {
    if (!transport->Socket) return;
    // Socket is only set through a row whose provider existed (SetType, or Accept copying the
    // listener's row), and SetType destroys the old socket before it changes Row, so Row still
    // names the provider that made it.
    providerOf(transport->Row)->Destroy(&transport->Socket);
    // Cleared so that a later SetType or Destroy does not release it a second time.
    transport->Socket = nullptr;
}

void Transport_Destroy(Transport** transport) {
    CHECK_POINTER(transport);
    CHECK_HANDLE(*transport, TransportTag);
    destroySocket(*transport);
    *transport = (Transport*)MEMORY_FREE(*transport, sizeof(Transport));
}

int TransportSelect_Create(TransportSelectStruct** set) {
    CHECK_POINTER(set);
    TransportSelectStruct* created = MEMORY_NEW(TransportSelectStruct);
    // As with transports, the provider's set is made later by TransportSelect_SetType.
    created->StructTag = TransportSelectTag;
    *set = created;
    return 1;
}

static void destroySet(TransportSelectStruct* set) {
    if (!set->Set) return;
    providerOf(set->Row)->SetDestroy(&set->Set);
    set->Set = nullptr;
}

void TransportSelect_Destroy(TransportSelectStruct** set) {
    CHECK_POINTER(set);
    CHECK_STRUCT(*set, TransportSelectTag);
    destroySet(*set);
    *set = (TransportSelectStruct*)MEMORY_FREE(*set, sizeof(TransportSelectStruct));
}

// ---- Type ----------------------------------------------------------------------------

int Transport_SetType(Transport* transport, int type) {
    CHECK_HANDLE(transport, TransportTag);
    int row = rowOf(type);
    // Asking again for the type already in use keeps the existing socket. Any other request
    // replaces it, including the same type whose socket was never made: after a failed
    // SetType(UDT), a second SetType(UDT) tries again and fails again.
    if (transport->Socket && transport->Type == type) return 1;
    destroySocket(transport);
    // Row and Type are recorded even without a provider, so GetType and GetTypeName report the
    // requested type while socket operations return 0.
    transport->Row = row;
    transport->Type = type;
    const SocketProvider* provider = providerOf(row);
    if (!provider) {
        Debug_Print("Unable to create %s socket [%s]\n", typeNames[row], unavailableText);
        return 0;
    }
    return provider->Create(&transport->Socket);
}

int Transport_GetType(Transport* transport, int* type) {
    CHECK_HANDLE(transport, TransportTag);
    CHECK_POINTER(type);
    *type = transport->Type;
    return 1;
}

const char* Transport_TypeName(int type) {
    // Tested first so that an unknown number gives "Unknown" instead of stopping the program in
    // rowOf.
    if (type == TRANSPORT_NORMAL || type == TRANSPORT_UDT) return typeNames[rowOf(type)];
    return "Unknown";
}

int Transport_GetTypeName(Transport* transport, char* text, int capacity) {
    checkTransport(transport);
    CHECK_POINTER(text);
    // Reads Row, so a UDT transport whose socket was never made still reports "UDT".
    return String_Copy(text, typeNames[transport->Row], capacity);
}

int TransportSelect_SetType(TransportSelectStruct* set, int type) {
    CHECK_STRUCT(set, TransportSelectTag);
    int row = rowOf(type);
    // Same reuse rule as Transport_SetType: only a set already made for the same type is kept.
    if (set->Set && set->Type == type) return 1;
    destroySet(set);
    set->Row = row;
    set->Type = type;
    const SocketProvider* provider = providerOf(row);
    if (!provider) {
        Debug_Print("Unable to create %s socket set [%s]\n", typeNames[row], unavailableText);
        return 0;
    }
    return provider->SetCreate(&set->Set);
}

int Transport_IsAvailable(int type) {
    // rowOf stops the program on unknown types, so only the two type constants may be passed.
    return providerOf(rowOf(type)) != nullptr;
}

// "UDT" is preferred, then "Normal"; types outside the mask are passed over.
int Transport_NextType(int current, int mask, int* next) {
    CHECK_POINTER(next);
    *next = 0;
    // Trace: from UDT the candidate is Normal; if the mask holds Normal, it is returned with 1,
    // otherwise current becomes Normal and the loop ends with 0. From Normal it returns 0 at once.
    // From any other value (such as 0) UDT is tried first, then Normal. The mask is tested as bit
    // flags against the type values.
    while (current != TRANSPORT_NORMAL) {
        int candidate = current == TRANSPORT_UDT ? TRANSPORT_NORMAL : TRANSPORT_UDT;
        if (mask & candidate) {
            *next = candidate;
            return 1;
        }
        current = candidate;
    }
    return 0;
}

// ---- Sets ----------------------------------------------------------------------------

int TransportSelect_Capacity(TransportSelectStruct* set, int* capacity) {
    // Zeroed first, so a set without a provider leaves 0 behind along with the 0 result.
    CHECK_POINTER(capacity);
    *capacity = 0;
    const SocketProvider* provider = servedSet(set);
    return provider ? provider->SetCapacity(set->Set, capacity) : 0;
}

int TransportSelect_Clear(TransportSelectStruct* set) {
    const SocketProvider* provider = servedSet(set);
    return provider ? provider->SetClear(set->Set) : 0;
}

int TransportSelect_Add(TransportSelectStruct* set, Transport* transport) {
    checkSet(set);
    checkTransport(transport);
    checkSameType(set->Type, transport->Type);
    const SocketProvider* provider = servedSet(set);
    // The checks above already enforce a shared type; this returns 0 when either the set or the
    // socket was never made.
    if (!provider || !transport->Socket) return 0;
    return provider->SetAdd(set->Set, transport->Socket);
}

int TransportSelect_IsSet(TransportSelectStruct* set, Transport* transport) {
    checkSet(set);
    checkTransport(transport);
    checkSameType(set->Type, transport->Type);
    const SocketProvider* provider = servedSet(set);
    if (!provider || !transport->Socket) return 0;
    return provider->SetIsSet(set->Set, transport->Socket);
}

int Transport_Wait(TransportSelectStruct* readSet, TransportSelectStruct* writeSet,
                   TransportSelectStruct* errorSet, const volatile int* stop, int timeoutMs,
                   int* ready) {
    CHECK_POINTER(ready);
    *ready = 0;
    // Null sets are skipped, and every given set must share the first one's type, or the program
    // stops.
    TransportSelectStruct* sets[3] = {readSet, writeSet, errorSet};
    TransportSelectStruct* first = nullptr;
    for (TransportSelectStruct* set : sets) {
        if (!set) continue;
        checkSet(set);
        if (!first) first = set;
        checkSameType(first->Type, set->Type);
    }
    // With no set at all it returns 1 and ready stays 0, without waiting for the timeout.
    if (!first) return 1;
    const SocketProvider* provider = providerOf(first->Row);
    if (!provider || !first->Set) return 0;
    // A given set that was never made fails the whole wait rather than being dropped from it.
    for (TransportSelectStruct* set : sets)
        if (set && !set->Set) return 0;
    // Sets the caller left out reach the provider as null, together with the stop flag and
    // timeout.
    return provider->Wait(readSet ? readSet->Set : nullptr, writeSet ? writeSet->Set : nullptr,
                          errorSet ? errorSet->Set : nullptr, stop, timeoutMs, ready);
}

// ---- Operate -------------------------------------------------------------------------

int Transport_Open(Transport* transport, int protocol) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->Open(transport->Socket, protocol) : 0;
}

int Transport_Bind(Transport* transport, const uint8_t address[4], int port) {
    CHECK_POINTER(address);
    const SocketProvider* provider = served(transport);
    return provider ? provider->Bind(transport->Socket, address, port) : 0;
}

int Transport_Connect(Transport* transport, const uint8_t address[4], int port) {
    CHECK_POINTER(address);
    const SocketProvider* provider = served(transport);
    return provider ? provider->Connect(transport->Socket, address, port) : 0;
}

int Transport_Listen(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->Listen(transport->Socket) : 0;
}

int Transport_Accept(Transport* listener, Transport** accepted) {
    CHECK_POINTER(accepted);
    *accepted = nullptr;
    const SocketProvider* provider = served(listener);
    if (!provider) return 0;
    void* socket = nullptr;
    // A reported success that yields no socket also counts as failure.
    if (!provider->Accept(listener->Socket, &socket) || !socket) return 0;
    // The new handle takes the listener's type and row directly rather than going through SetType,
    // which would make a fresh socket in place of the accepted one.
    Transport_Create(accepted);
    (*accepted)->Socket = socket;
    (*accepted)->Type = listener->Type;
    (*accepted)->Row = listener->Row;
    return 1;
}

int Transport_Close(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->Close(transport->Socket) : 0;
}

int Transport_Write(Transport* transport, const void* data, int length, int* sent) {
    CHECK_POINTER(sent);
    *sent = 0;
    const SocketProvider* provider = served(transport);
    return provider ? provider->Write(transport->Socket, data, length, sent) : 0;
}

int Transport_Read(Transport* transport, void* buffer, int length, int* received) {
    CHECK_POINTER(received);
    *received = 0;
    const SocketProvider* provider = served(transport);
    return provider ? provider->Read(transport->Socket, buffer, length, received) : 0;
}

static void checkDatagramCapable(Transport* transport) {
    checkTransport(transport);
    // Datagram calls bypass the provider table and go to the socket layer, so only Normal
    // transports may use them; any other type stops the program.
    if (transport->Type != TRANSPORT_NORMAL)
        FATAL("Datagram operation on %s transport\n", typeNames[transport->Row]);
}

int Transport_WriteIP(Transport* transport, const uint8_t address[4], int port, const void* data,
                      int length, int* sent) {
    checkDatagramCapable(transport);
    return Socket_WriteIP((Socket*)transport->Socket, address, port, data, length, sent);
}

int Transport_ReadIP(Transport* transport, uint8_t address[4], int* port, void* buffer, int length,
                     int* received) {
    checkDatagramCapable(transport);
    return Socket_ReadIP((Socket*)transport->Socket, address, port, buffer, length, received);
}

int Transport_ResetStatistics(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->ResetStatistics(transport->Socket) : 0;
}

int Transport_Watch(Transport* transport, PlatformPoller* poller, int wanted) {
    CHECK_POINTER(poller);
    checkTransport(transport);
    // Only the socket layer's descriptors can be watched by the system.
    if (transport->Type != TRANSPORT_NORMAL || !transport->Socket) return 0;
    PlatformSocket handle;
    // The socket layer's system descriptor is what the poller registers.
    if (!Socket_GetSystemHandle((Socket*)transport->Socket, &handle)) return 0;
    // The poller's error code is not passed on; callers see only its result.
    int error;
    return Platform_PollerWatch(poller, handle, wanted, &error);
}

// ---- Configure -----------------------------------------------------------------------

int Transport_SetBlocking(Transport* transport, int mode) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->SetBlocking(transport->Socket, mode) : 0;
}

int Transport_SetReuseAddress(Transport* transport, int on) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->SetReuseAddress(transport->Socket, on) : 0;
}

int Transport_SetBacklog(Transport* transport, int backlog) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->SetBacklog(transport->Socket, backlog) : 0;
}

int Transport_SetRateLimits(Transport* transport, int receiveCap, int sendCap) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->SetRateLimits(transport->Socket, receiveCap, sendCap) : 0;
}

// ---- Query ---------------------------------------------------------------------------

int Transport_IsOpen(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->IsOpen(transport->Socket) : 0;
}

int Transport_IsIncoming(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->IsConnected(transport->Socket) : 0;
}

int Transport_GetPeerAddress(Transport* transport, uint8_t address[4], int* port) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetPeerAddress(transport->Socket, address, port) : 0;
}

int Transport_GetLocalAddress(Transport* transport, uint8_t address[4], int* port) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetLocalAddress(transport->Socket, address, port) : 0;
}

int Transport_GetAddress(Transport* transport, uint8_t address[4], int* port) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetAddress(transport->Socket, address, port) : 0;
}

int Transport_FormatAddress(Transport* transport, char* text, int capacity) {
    CHECK_POINTER(text);
    // Emptied when there is room, so a transport without a provider returns 0 along with an empty
    // string.
    if (capacity > 0) text[0] = 0;
    const SocketProvider* provider = served(transport);
    return provider ? provider->FormatAddress(transport->Socket, text, capacity) : 0;
}

int Transport_GetProtocol(Transport* transport, int* protocol) {
    checkTransport(transport);
    CHECK_POINTER(protocol);
    // Types other than Normal report TCP and succeed without touching any socket, even when none
    // was made.
    if (transport->Type != TRANSPORT_NORMAL) {
        *protocol = SOCKET_PROTOCOL_TCP;
        return 1;
    }
    return Socket_GetProtocol((Socket*)transport->Socket, protocol);
}

int Transport_GetTotals(Transport* transport, uint64_t* received, uint64_t* sent) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetTotals(transport->Socket, received, sent) : 0;
}

int Transport_GetAverageRates(Transport* transport, double* receiveRate, double* sendRate) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetAverageRates(transport->Socket, receiveRate, sendRate) : 0;
}

int Transport_GetPeakRates(Transport* transport, double* receiveRate, double* sendRate) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetPeakRates(transport->Socket, receiveRate, sendRate) : 0;
}

int Transport_GetCurrentRates(Transport* transport, double* receiveRate, double* sendRate) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetCurrentRates(transport->Socket, receiveRate, sendRate) : 0;
}

int Transport_GetReadDelay(Transport* transport, int* delayMs) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetReadDelay(transport->Socket, delayMs) : 0;
}

int Transport_GetWriteDelay(Transport* transport, int* delayMs) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetWriteDelay(transport->Socket, delayMs) : 0;
}

int Transport_GetLastError(Transport* transport) {
    const SocketProvider* provider = served(transport);
    // Without a provider this reports UNAVAILABLE_ERROR, and the next function reports the
    // unavailable text, so callers can explain the 0 results of the other operations.
    return provider ? provider->GetLastError(transport->Socket) : UNAVAILABLE_ERROR;
}

const char* Transport_GetLastErrorText(Transport* transport) {
    const SocketProvider* provider = served(transport);
    return provider ? provider->GetLastErrorText(transport->Socket) : unavailableText;
}
