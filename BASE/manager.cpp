/*
 * Runs a torrent engine. A Manager owns a list of torrent objects, the services they share and the
 * TCP and UDT listeners, and drives them from one engine thread or from Manager_Step. Each pass
 * checks the listeners and accepts connections into pending records. The PeerOps callbacks
 * identify each pending connection, a matched one is handed to its torrent, and then every
 * torrent's and tracker's periodic work runs. Objects are reference-counted under ListLock:
 * removal only tags an object, and purge frees it once no reference remains and its tracker has
 * finished.
 */
#include "BASE/manager.h"

#include <atomic>
#include <cstring>

#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/kickstrt.h"
#include "BASE/storage.h"
#include "BASE/trafshap.h"
#include "BASE/trnsport.h"
#include "net/socket.h"
#include "net/webget.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "runtime/crc32.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/random.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

// Stored in ClassHandle at creation; CHECK_HANDLE compares each public call's handle against it.
static const char ManagerTag[] = "manager.cpp";

// Defaults of the settings
static const int MAX_CONNECTING = 10;
static const int CONTACT_INTERVAL = 5; // seconds
static const int CONTACTS_PER_PASS = 1;
static const int MAX_HANDSHAKES = 20;
static const int ACCEPT_CYCLES = 10; // extra cycles per pass
static const double STATUS_INTERVAL = 1.0;
// PORT_LOW and PORT_HIGH bound the ports drawn when the configured port is 0; see drawPort.
static const int PORT_LOW = 1024;
static const int PORT_HIGH = 65535;
static const int OUTGOING_FLOWS = 11; // "Normal", "Munge", "PE"
// Passed to the TCP listener only; the UDT listener gets no backlog setting.
static const int LISTEN_BACKLOG = 1000;
static const int RANDOM_PORT_ATTEMPTS = 3;
// Two minutes for the engine thread to end after the stop event; past that, stopThread marks the
// thread as left behind.
static const uint32_t THREAD_STOP_WAIT_MS = 120000;
// The loop's longest wait between passes.
static const int LOOP_WAIT_MS = 1;
// The longest wait while nothing is under way. Every engine timer counts whole
// seconds, and accepts are polled this often anyway; sockets and wakes end
// the wait at once.
static const int IDLE_WAIT_MS = 100;
// A failed UDT listener is tried again after this many seconds, doubling up
// to the cap, while TCP keeps listening.
static const double UDT_RETRY_FIRST = 5.0;
// Starting at 5 seconds, the waits run 5, 10, 20, 40, 80 and 160 seconds, then stay at 300.
static const double UDT_RETRY_CAP = 300.0;
// The pending-connection pool grows by this many records at a time.
static const int PENDING_GROWTH = 10;
// Listeners watched by the poller are still polled this often (seconds).
static const double ACCEPT_POLL_INTERVAL = 0.1;
// Space-separated column names handed to Log_SetFields for the connection log, which starts
// disabled.
static const char CONNECTION_LOG_FIELDS[] =
    "InfoHash ClientID Direction IPAddress IncomingBytes OutgoingBytes ConfirmedBytes "
    "CorruptBytes DiscardedBytes TimeTaken";

// One torrent in the manager's list. RefCount counts current holders such as the creator,
// iterators and forEachObject. Tagged marks the object as removed: it is hidden from
// Manager_FirstObject and Manager_NextObject, and purge may free it once RefCount is 0 and its
// tracker is inactive. Value is a caller's opaque pointer.
struct ManagerObject {
    int RefCount;
    int Tagged;
    Base* Torrent;
    void* Value;
    ManagerObject* Next;
};

// An accepted connection waiting for its handshake to name a torrent. AcceptedAt starts the
// MANAGER_HANDSHAKE_TIMEOUT clock, and Peer is what PeerOps->CreateIncoming returned, or null
// without PeerOps.
struct PendingIncoming {
    void* Peer;
    Transport* Connection;
    double AcceptedAt;
    PendingIncoming* Next;
};

// The listening settings the listeners were last set up with.
struct ListenConfig {
    // Valid 0 makes configChanged report a change, so the first pass after beginLoop always sets
    // up the listeners.
    uint8_t Address[4];
    int Port;
    Transport* Listener;
    int Valid;
};

struct Manager {
    const char* ClassHandle;
    // Settings
    int AcceptIncoming;
    int AllowLocalIP;
    int FastExtension;
    int MessageTrace;
    // Set from any thread while the engine runs.
    std::atomic<int> MaxConnecting;
    std::atomic<int> ContactInterval;
    std::atomic<int> ContactsPerPass;
    int MaxHandshakes;
    // A MaxIncomingHandshakes of 0 or less turns off the incoming handshake limit in acceptOne.
    int MaxIncomingHandshakes;
    int AcceptCycles;
    double StatusInterval;
    int PortLow;
    int PortHigh;
    // IncomingFlows starts at -1 and accepts any mask, while Manager_SetOutgoingFlows rejects
    // masks of 0 or less.
    std::atomic<int> IncomingFlows;
    std::atomic<int> OutgoingFlows;
    int Transports;
    uint8_t BindAddress[4];
    // 0 means a drawn or system-chosen port; after a successful setup it holds the port actually
    // bound.
    int Port;
    // At most 8 of its characters open the peer id.
    char Prefix[10];
    char UserAgent[MANAGER_AGENT_SIZE];
    char UniqueName[MANAGER_AGENT_SIZE];
    // Identity
    uint8_t MAC[6];
    // CRC-32 of the MAC address XORed with the CRC-32 of UniqueName; it is embedded in the peer
    // id.
    uint32_t Key;
    uint8_t PeerID[MANAGER_PEER_ID_SIZE];
    // Thread
    Mutex* Lock;
    // Set before the thread starts and cleared by endLoop and stopThread; Manager_Step works only
    // while it is 0.
    std::atomic<int> Running;
    int Verbose;
    ThreadHandle Thread;
    int ThreadLeft; // the thread did not end when asked: its record must stay
    // Null when Platform_PollerCreate failed. The loop then waits LOOP_WAIT_MS on the stop event
    // each pass, and the listeners are polled every pass.
    PlatformPoller* Poller;
    // Objects
    Mutex* ListLock;
    Event* Stop;
    ManagerObject* Objects;
    int ObjectCount;
    // Listeners and incoming connections
    Transport* TcpListener;
    Transport* UdtListener;
    TransportSelectStruct* Sets[4]; // accept sets: TCP, UDT; then one spare of each type
    // Singly linked with the newest record first; acceptOne keeps PendingCount below
    // MANAGER_MAX_PENDING.
    PendingIncoming* Pending;
    int PendingCount;
    Pool* PendingPool;
    const ManagerPeerOps* PeerOps;
    // Counts of the engine thread
    std::atomic<int> Connecting;
    std::atomic<int> Handshakes;
    // Shared resources
    Mutex* SharedLock;
    // Grows only, through Manager_LockSharedBuffer, and is freed in Manager_Destroy.
    uint8_t* SharedBuffer;
    int SharedSize;
    Log* ConnectionLog;
    Random* Generator;
    Sha1* Digest;
    // Services
    IPFilter* Filter;
    Kickstart* Resume;
    Storage* Files;
    Cache* BlockCache;
    WebGet* Http;
    TrafficShape* Shaper;
    // Loop state
    int LoopBegun;
    double LoopStart;
    double LastStatus;
    ListenConfig Saved;
    // UdtRetryAt stays TIME_NEVER until a UDT setup fails. A UdtBackoff of 0 means the next
    // failure waits UDT_RETRY_FIRST.
    double UdtRetryAt;
    double UdtBackoff;
    double LastAcceptPoll;
    int AcceptBacklog; // the last accept cycles stopped at their limit
};
CLASS_HANDLE_FIRST(Manager);

// ---- Helpers -------------------------------------------------------------------------

static double now() {
    return Time_Seconds();
}

static void lockList(Manager* manager) {
    MUTEX_LOCK(manager->ListLock);
}

static void unlockList(Manager* manager) {
    MUTEX_UNLOCK(manager->ListLock);
}

// A null handle is ignored.
static void closeTransport(Transport** transport) {
    if (!*transport) return;
    Transport_Close(*transport);
    Transport_Destroy(transport);
}

// Open only while the listener has a socket and the transport reports it open; a closed listener
// keeps its Transport object for reuse.
static int listenerOpen(Transport* listener) {
    return listener->Socket && Transport_IsOpen(listener);
}

// ---- Identity ------------------------------------------------------------------------

// The signature's running value takes in every byte written.
static uint8_t absorb(uint8_t running, uint8_t written) {
    // The uint8_t cast keeps the arithmetic modulo 256, so the same bytes give the same running
    // value on the writing and the reading side.
    return (uint8_t)(running * 33u + written + 0x5Bu);
}

// Length of the prefix in a peer id: the bytes before its first zero byte.
static int prefixLength(const uint8_t id[MANAGER_PEER_ID_SIZE]) {
    // Only indices 0 to 8 are examined, since makePeerID copies at most 8 prefix bytes and leaves
    // a zero after them. An id with no zero there yields -1.
    for (int i = 0; i <= 8; i++)
        if (id[i] == 0) return i;
    return -1;
}

// Layout: the prefix (at most 8 bytes), a zero, a random start value, the 4 key bytes and 3
// build-code bytes each masked by the running value, random filler, and the final running value as
// a check byte. With an 8-byte prefix, the start value sits at index 9, the hidden bytes at 10 to
// 16, and the filler runs up to the last index.
static void makePeerID(Manager* manager) {
    uint8_t* id = manager->PeerID;
    // Zeroing first leaves the zero after the prefix that prefixLength looks for.
    memset(id, 0, MANAGER_PEER_ID_SIZE);
    int length = String_Length(manager->Prefix);
    if (length > 8) length = 8;
    memcpy(id, manager->Prefix, (size_t)length);
    int at = length + 1;
    uint8_t running = (uint8_t)Random_Next(manager->Generator);
    id[at++] = running;
    uint8_t hidden[7] = {(uint8_t)(manager->Key >> 24), (uint8_t)(manager->Key >> 16),
                         (uint8_t)(manager->Key >> 8),  (uint8_t)manager->Key,
                         MANAGER_BUILD_CODE[0],         MANAGER_BUILD_CODE[1],
                         MANAGER_BUILD_CODE[2]};
    for (uint8_t value : hidden) {
        // Each hidden byte is masked with the running value, and only then does the running value
        // absorb the masked byte, so Manager_ReadPeerID can undo the steps in the same order.
        uint8_t out = value ^ running;
        id[at++] = out;
        running = absorb(running, out);
    }
    while (at < MANAGER_PEER_ID_SIZE - 1) {
        uint8_t out = (uint8_t)Random_Next(manager->Generator);
        id[at++] = out;
        running = absorb(running, out);
    }
    // The last byte checks the whole chain. Changing any single byte between the zero and the
    // check byte changes the running value at that point. Multiplying by 33 keeps values distinct
    // modulo 256, so the difference reaches the end and Manager_ReadPeerID returns 0.
    id[MANAGER_PEER_ID_SIZE - 1] = running;
}

// Reverses makePeerID and returns 1 only when the check byte matches. Once a zero is found, key
// and code are filled either way. For an id with no zero in its first nine bytes, key stays 0,
// code is empty and the result is 0.
int Manager_ReadPeerID(const uint8_t id[MANAGER_PEER_ID_SIZE], uint32_t* key, char code[4]) {
    CHECK_POINTER(id);
    CHECK_POINTER(key);
    CHECK_POINTER(code);
    *key = 0;
    code[0] = 0;
    int length = prefixLength(id);
    if (length < 0) return 0;
    int at = length + 1;
    uint8_t running = id[at++];
    uint8_t hidden[7];
    for (uint8_t& value : hidden) {
        value = id[at] ^ running;
        // The raw id byte, not the decoded value, feeds the running value, matching the writer.
        running = absorb(running, id[at++]);
    }
    while (at < MANAGER_PEER_ID_SIZE - 1)
        running = absorb(running, id[at++]);
    *key = (uint32_t)hidden[0] << 24 | (uint32_t)hidden[1] << 16 | (uint32_t)hidden[2] << 8 |
           hidden[3];
    // code receives the three build-code bytes and a terminator.
    memcpy(code, hidden + 4, 3);
    code[3] = 0;
    return id[MANAGER_PEER_ID_SIZE - 1] == running;
}

// The display form: leading printable characters, a space, 40 hex digits.
static void formatPeerID(const uint8_t* id, char* text, int size) {
    static const char digits[] = "0123456789ABCDEF";
    int at = 0;
    // Stops at the first byte outside printable ASCII, so the zero after the prefix ends the text
    // part.
    for (int i = 0; i < MANAGER_PEER_ID_SIZE && id[i] >= 32 && id[i] <= 126 && at < size - 1; i++)
        text[at++] = (char)id[i];
    if (at < size - 1) text[at++] = ' ';
    // at < size - 2 leaves room for two digits and the terminator, so a short buffer is cut at a
    // whole byte.
    for (int i = 0; i < MANAGER_PEER_ID_SIZE && at < size - 2; i++) {
        text[at++] = digits[id[i] >> 4];
        text[at++] = digits[id[i] & 15];
    }
    text[at] = 0;
}

// Prints the id and reads it back. A failed check, or a key that differs from manager->Key, stops
// the process through FATAL.
static void announcePeerID(Manager* manager) {
    char display[80];
    formatPeerID(manager->PeerID, display, sizeof display);
    Debug_Print("Torrent Agent: %s\n", display);
    uint32_t key = 0;
    char code[4];
    int intact = Manager_ReadPeerID(manager->PeerID, &key, code);
    Debug_Print("Using core (%s):%.8X\n", code, key);
    if (!intact || key != manager->Key) FATAL("Torrent agent corrupted!\n");
}

// The MAC comes from Socket_GetMACAddress at creation, so the key depends on both the machine and
// the unique name. The peer id takes in the key only when it is rebuilt, so Manager_SetUniqueName
// must come before Manager_SetAgent for a new name to reach the id.
static void computeKey(Manager* manager) {
    manager->Key = Crc32_Buffer(manager->MAC, 6) ^
                   Crc32_Buffer(manager->UniqueName, String_Length(manager->UniqueName));
    Debug_Print("Unique ID: %.8X\n", manager->Key);
}

// ---- Objects -------------------------------------------------------------------------

static ManagerObject* firstUntagged(ManagerObject* object) {
    while (object && object->Tagged)
        object = object->Next;
    return object;
}

// Called with ListLock held; a pointer not in the list ends the process with FATAL.
static void checkObject(Manager* manager, ManagerObject* object) {
    CHECK_POINTER(object);
    for (ManagerObject* o = manager->Objects; o; o = o->Next)
        if (o == object) return;
    FATAL("Unknown manager object (%p)\n", object);
}

// Unlinks the tagged objects nobody references whose tracker has finished (or
// all of them when forced) and destroys their torrents outside the lock.
static void purge(Manager* manager, int force) {
    // Unlinked objects are chained through their own Next into doomed, so nothing is allocated
    // while the lock is held.
    ManagerObject* doomed = nullptr;
    lockList(manager);
    ManagerObject** link = &manager->Objects;
    while (*link) {
        ManagerObject* object = *link;
        int active = Base_IsTrackerActive(object->Torrent);
        // A negative count on a tagged object means more releases than references, and it is
        // fatal.
        if (object->Tagged && !active && object->RefCount < 0)
            FATAL("Instance corruption (%d)\n", object->RefCount);
        // Forced purges, from endLoop and Manager_Destroy, still skip untagged objects and any
        // object that still has references.
        if (object->Tagged && object->RefCount == 0 && (!active || force)) {
            if (active) Debug_Print("-- Forced close on [%.8X]\n", object);
            *link = object->Next;
            manager->ObjectCount--;
            object->Next = doomed;
            doomed = object;
            continue;
        }
        link = &object->Next;
    }
    unlockList(manager);
    while (doomed) {
        ManagerObject* object = doomed;
        doomed = object->Next;
        Base_Destroy(&object->Torrent);
        MEMORY_FREE(object, sizeof(ManagerObject));
    }
}

// Runs `work` on every object with the list unlocked, each object held by a
// reference meanwhile; 1 when an object was tagged.
template <typename Work> static int forEachObject(Manager* manager, Work work) {
    // The reference taken before unlocking keeps purge from unlinking the object while work runs,
    // so object->Next is still valid once the lock is taken again. Objects appended at the tail
    // meanwhile are reached in the same walk.
    int tagged = 0;
    lockList(manager);
    for (ManagerObject* object = manager->Objects; object; object = object->Next) {
        object->RefCount++;
        unlockList(manager);
        work(object);
        lockList(manager);
        object->RefCount--;
        if (object->Tagged) tagged = 1;
    }
    unlockList(manager);
    return tagged;
}

// Every torrent's periodic work and its tracker's; the number of trackers
// still active.
static int objectPass(Manager* manager) {
    // active is sampled before Base_Process, so a tracker that finishes during this pass is still
    // counted until the next one.
    int active = 0;
    int tagged = forEachObject(manager, [&](ManagerObject* object) {
        if (Base_IsTrackerActive(object->Torrent)) active++;
        Base_Process(object->Torrent);
        Base_ProcessTracker(object->Torrent);
    });
    // Purges only when a tagged object was seen, which saves a second list walk on ordinary
    // passes.
    if (tagged) purge(manager, 0);
    return active;
}

// "Active connections" and "Bandwidth" lines, only while a torrent runs.
static void statusLines(Manager* manager) {
    int runningCount = 0;
    int64_t incoming = 0, outgoing = 0;
    BaseRates read = {}, write = {};
    forEachObject(manager, [&](ManagerObject* object) {
        int running = 0;
        Base_IsRunning(object->Torrent, &running);
        if (!running) return;
        runningCount++;
        int64_t in = 0, out = 0;
        Base_GetConnectionCounts(object->Torrent, &in, &out);
        incoming += in;
        outgoing += out;
        BaseRates r, w;
        Base_GetReadRates(object->Torrent, &r);
        Base_GetWriteRates(object->Torrent, &w);
        read.Current += r.Current;
        read.Overall += r.Overall;
        read.Maximum += r.Maximum;
        write.Current += w.Current;
        write.Overall += w.Overall;
        write.Maximum += w.Maximum;
        Base_LogPeerStates(object->Torrent);
    });
    // With no running torrent, nothing is printed.
    if (!runningCount) return;
    // Rates are truncated to whole kibibytes: 2560.7 becomes 2.
    auto k = [](double rate) { return (int)((int64_t)rate / 1024); };
    Debug_Print("Active connections [In: %I64d] [Out: %I64d]\n", incoming, outgoing);
    Debug_Print("Bandwidth Incoming [Cur: %d] [Avg: %d] [Max: %d]\n", k(read.Current),
                k(read.Overall), k(read.Maximum));
    Debug_Print("Bandwidth Outgoing [Cur: %d] [Avg: %d] [Max: %d]\n", k(write.Current),
                k(write.Overall), k(write.Maximum));
}

// ---- Listeners -----------------------------------------------------------------------

static void closeListener(Transport* listener) {
    // Closing leaves the Transport object in place so setupListeners can open it again.
    if (listenerOpen(listener)) Transport_Close(listener);
}

// low + (random modulo (high - low - 1)); low when the range has no room.
static int drawPort(Manager* manager) {
    // With the defaults 1024 and 65535, span is 64511. The result is 1024 plus a value from 0 to
    // 64509, which gives 1024 to 65533. Equal bounds, or a span of 1, always give low.
    uint32_t span = (uint32_t)(manager->PortHigh - manager->PortLow);
    if (manager->PortHigh <= manager->PortLow || span == 1) return manager->PortLow;
    return manager->PortLow + (int)(Random_Next(manager->Generator) % (span - 1));
}

static void printBindFailure(const char* kind, const uint8_t* address, int port,
                             Transport* listener, const char* suffix, int attempt) {
    // An attempt above 0 marks one of the drawn-port tries; suffix marks the last, system-chosen
    // try.
    const char* reason = Transport_GetLastErrorText(listener);
    if (attempt > 0)
        Debug_Print("Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s] - attempt %d\n", kind,
                    address[0], address[1], address[2], address[3], port, reason, attempt);
    else if (suffix)
        Debug_Print("Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s] - final\n", kind,
                    address[0], address[1], address[2], address[3], port, reason);
    else
        Debug_Print("Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s]\n", kind, address[0],
                    address[1], address[2], address[3], port, reason);
}

// Binds to the configured port once, or to one of three drawn ports, and
// otherwise to a port of the system's choice.
static int bindListener(Manager* manager, Transport* listener, const char* kind,
                        const uint8_t* address, int port) {
    // An explicit port gets one try; port 0 gets RANDOM_PORT_ATTEMPTS drawn ports. Either way,
    // binding to port 0 is the fallback, and only its failure makes the bind fail.
    if (port) {
        if (Transport_Bind(listener, address, port)) return 1;
        printBindFailure(kind, address, port, listener, nullptr, 0);
    } else {
        for (int attempt = 1; attempt <= RANDOM_PORT_ATTEMPTS; attempt++) {
            int drawn = drawPort(manager);
            if (Transport_Bind(listener, address, drawn)) return 1;
            printBindFailure(kind, address, drawn, listener, nullptr, attempt);
        }
    }
    if (Transport_Bind(listener, address, 0)) return 1;
    printBindFailure(kind, address, 0, listener, "final", 0);
    return 0;
}

// Opens, binds and starts one listener; *bound receives its port.
static int openListener(Manager* manager, Transport* listener, const char* kind, int tcp,
                        const uint8_t* address, int port, int* bound) {
    // The same steps serve both listeners; only the TCP listener gets a backlog and address reuse.
    Transport_Open(listener, SOCKET_PROTOCOL_TCP);
    if (tcp) {
        Transport_SetBacklog(listener, LISTEN_BACKLOG);
        Transport_SetReuseAddress(listener, 1);
    }
    // Every failure closes the listener, so listenerOpen reports it closed and a later pass tries
    // again.
    if (!bindListener(manager, listener, kind, address, port)) {
        closeListener(listener);
        return 0;
    }
    if (!Transport_Listen(listener)) {
        Debug_Print("Unable to %s listen on (%d.%d.%d.%d:%d)\n", kind, address[0], address[1],
                    address[2], address[3], port);
        closeListener(listener);
        return 0;
    }
    if (!Transport_SetBlocking(listener, SOCKET_MODE_NONBLOCKING)) {
        Debug_Print("Unable to set %s listening port to non-blocking\n", kind);
        closeListener(listener);
        return 0;
    }
    uint8_t local[4] = {0, 0, 0, 0};
    // bound receives the port actually bound, which differs from port when port 0 or a drawn port
    // was used.
    Transport_GetLocalAddress(listener, local, bound);
    if (local[0] == 0)
        Debug_Print("Manager Listening on %s, all interfaces, port %d\n", kind, *bound);
    else
        Debug_Print("Manager Listening on %s, %d.%d.%d.%d:%d\n", kind, local[0], local[1], local[2],
                    local[3], *bound);
    // The listeners open even when AcceptIncoming is 0; acceptOne then refuses each connection.
    if (!manager->AcceptIncoming)
        Debug_Print("Manager Listening %s (inbound) disabled for connections\n", kind);
    // Readable events on the listener wake the poller, which lets acceptDue poll the listeners
    // only when needed.
    Transport_Watch(listener, manager->Poller, PLATFORM_SOCKET_READABLE);
    return 1;
}

// A bind address whose first byte is 0 counts as unset and means all interfaces.
static void listenAddress(Manager* manager, uint8_t address[4]) {
    if (manager->BindAddress[0])
        memcpy(address, manager->BindAddress, 4);
    else
        memset(address, 0, 4);
}

// The UDT listener on the TCP port; a failure keeps TCP and waits longer
// before the next try.
static void setupUdt(Manager* manager) {
    // Binds to manager->Port, which setupListeners has already replaced with the port the TCP
    // listener bound.
    uint8_t address[4];
    listenAddress(manager, address);
    int bound = 0;
    if (openListener(manager, manager->UdtListener, "UDT", 0, address, manager->Port, &bound)) {
        manager->UdtBackoff = 0;
        return;
    }
    // The first failure waits UDT_RETRY_FIRST, and each further failure doubles the wait up to
    // UDT_RETRY_CAP. A success resets the backoff to 0.
    manager->UdtBackoff = manager->UdtBackoff ? manager->UdtBackoff * 2 : UDT_RETRY_FIRST;
    if (manager->UdtBackoff > UDT_RETRY_CAP) manager->UdtBackoff = UDT_RETRY_CAP;
    manager->UdtRetryAt = now() + manager->UdtBackoff;
    Debug_Print("UDT listener retried in %d seconds; TCP keeps listening\n",
                (int)manager->UdtBackoff);
}

// Both listeners are closed and reopened together. A TCP failure returns 0 without opening UDT,
// and because Saved is not updated, the next pass tries again.
static int setupListeners(Manager* manager) {
    closeListener(manager->TcpListener);
    closeListener(manager->UdtListener);
    uint8_t address[4];
    listenAddress(manager, address);
    int bound = 0;
    if (!openListener(manager, manager->TcpListener, "TCP", 1, address, manager->Port, &bound))
        return 0;
    // Storing the bound port keeps configChanged quiet afterwards: with Port 0 and a drawn port of
    // 40000, Saved.Port becomes 40000 and matches on the next pass.
    manager->Port = bound;
    manager->UdtBackoff = 0;
    if (manager->Transports & TRANSPORT_MASK_UDT) setupUdt(manager);
    return 1;
}

// A full setup follows any difference from the saved setup, a replaced TCP listener, or a TCP
// listener that is no longer open. Manager_SetPort and Manager_SetBindAddress take effect this way
// on the next pass.
static int configChanged(Manager* manager) {
    const ListenConfig& saved = manager->Saved;
    return !saved.Valid || memcmp(saved.Address, manager->BindAddress, 4) != 0 ||
           saved.Port != manager->Port || saved.Listener != manager->TcpListener ||
           !listenerOpen(manager->TcpListener);
}

static void checkListeners(Manager* manager, double time) {
    if (configChanged(manager)) {
        if (!setupListeners(manager)) {
            Debug_Print("Listen initialization failed\n");
            return;
        }
        memcpy(manager->Saved.Address, manager->BindAddress, 4);
        manager->Saved.Port = manager->Port;
        manager->Saved.Listener = manager->TcpListener;
        manager->Saved.Valid = 1;
        return;
    }
    // With TCP unchanged, only a closed UDT listener whose retry time has come is set up again; a
    // UDT failure never undoes the TCP setup.
    if ((manager->Transports & TRANSPORT_MASK_UDT) && !listenerOpen(manager->UdtListener) &&
        time >= manager->UdtRetryAt)
        setupUdt(manager);
}

// ---- Accepting -----------------------------------------------------------------------

static void refuse(Transport** connection) {
    closeTransport(connection);
}

// Returns 1 when a connection was taken or was refused by a limit, and 0 when nothing was accepted
// or it was refused for another reason.
static int acceptOne(Manager* manager, Transport* listener, double time) {
    Transport* connection = nullptr;
    if (!Transport_Accept(listener, &connection) || !connection) return 0;
    // A closed connection is dropped before any count or address lookup, and so is every
    // connection while incoming connections are disabled.
    if (!Transport_IsOpen(connection) || !manager->AcceptIncoming) {
        refuse(&connection);
        return 0;
    }
    int handshakes = manager->Handshakes;
    // A limit of 0 or less disables this check. The count is engine-wide and is kept through
    // Manager_AddHandshake and Manager_RemoveHandshake.
    if (manager->MaxIncomingHandshakes > 0 && handshakes > manager->MaxIncomingHandshakes) {
        Debug_Print("Incoming Handshake connects limit hit (%d > %d)\n", handshakes,
                    manager->MaxIncomingHandshakes);
        refuse(&connection);
        return 1;
    }
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    Transport_GetPeerAddress(connection, address, &port);
    Debug_Print("%.8X: Accept [%d.%d.%d.%d:%d]\n", connection, address[0], address[1], address[2],
                address[3], port);
    // MANAGER_MAX_PENDING keeps the pending list bounded until its records are handed over or time
    // out.
    if (manager->PendingCount >= MANAGER_MAX_PENDING) {
        Debug_Print("%.8X: Pending incoming limit hit (%d)\n", connection, manager->PendingCount);
        refuse(&connection);
        return 1;
    }
    // Refusals are checked in order: the IP filter, then having no torrent at all to match
    // against, then the switch to non-blocking.
    const char* refusal = nullptr;
    if (!IPFilter_Check(manager->Filter, address, port))
        refusal = "%.8X: Socket filtered by IP rule\n";
    else if (manager->ObjectCount == 0)
        refusal = "%.8X: No base object set\n";
    else if (!Transport_SetBlocking(connection, SOCKET_MODE_NONBLOCKING))
        refusal = "%.8X: Unable to set blocking\n";
    if (refusal) {
        Debug_Print(refusal, connection);
        refuse(&connection);
        return 0;
    }
    void* peer = nullptr;
    // Without PeerOps, the record holds a null peer and can only time out in processPending.
    if (manager->PeerOps) {
        peer = manager->PeerOps->CreateIncoming(manager, connection);
        if (!peer) {
            refuse(&connection);
            return 0;
        }
    }
    // Pushed at the head of the list; processPending visits every record each pass, whatever the
    // order.
    PendingIncoming* record =
        (PendingIncoming*)POOL_ALLOC(manager->PendingPool, (int)sizeof(PendingIncoming));
    record->Peer = peer;
    record->Connection = connection;
    record->AcceptedAt = time;
    record->Next = manager->Pending;
    manager->Pending = record;
    manager->PendingCount++;
    // Watching the connection lets its handshake data wake the poller.
    Transport_Watch(connection, manager->Poller, PLATFORM_SOCKET_READABLE);
    return 1;
}

// Is the listener readable right now? Polls without waiting.
static int readable(TransportSelectStruct* set, Transport* listener) {
    if (!listenerOpen(listener)) return 0;
    TransportSelect_Clear(set);
    TransportSelect_Add(set, listener);
    int ready = 0;
    // A zero timeout turns the wait into a poll; a failed wait counts as not readable.
    if (!Transport_Wait(set, nullptr, nullptr, nullptr, 0, &ready)) return 0;
    return ready > 0 && TransportSelect_IsSet(set, listener);
}

static int acceptCycles(Manager* manager, double time) {
    int cycles = 0;
    // cycle runs from 0 to AcceptCycles, so there are up to AcceptCycles + 1 cycles. With the
    // default 10 that is 11 cycles, and a count of 11 tells runPass that the limit was hit.
    for (int cycle = 0; cycle <= manager->AcceptCycles; cycle++) {
        int tcp = readable(manager->Sets[0], manager->TcpListener);
        int udt = readable(manager->Sets[1], manager->UdtListener);
        // Each cycle accepts at most one connection per listener, and the loop ends once neither
        // listener is readable.
        if (!tcp && !udt) break;
        if (tcp) acceptOne(manager, manager->TcpListener, time);
        if (udt) acceptOne(manager, manager->UdtListener, time);
        cycles++;
    }
    if (cycles > 1) Debug_Print("Accept queue size of (%d)\n", cycles);
    return cycles;
}

// Polling the listeners costs system calls on every pass; when the poller
// watches them, they are polled only after it saw something happen, after a
// pass that hit the cycle limit (more may wait), and now and then anyway.
static int acceptDue(Manager* manager, double time, int woken) {
    // Without a poller, every pass polls, since nothing else reports readiness.
    if (!manager->Poller || woken || manager->AcceptBacklog) return 1;
    return time - manager->LastAcceptPoll >= ACCEPT_POLL_INTERVAL;
}

// ---- Pending incoming connections ----------------------------------------------------

static void freePending(Manager* manager, PendingIncoming* record, int closeConnection) {
    if (closeConnection) {
        if (record->Peer && manager->PeerOps) manager->PeerOps->Destroy(&record->Peer);
        closeTransport(&record->Connection);
    }
    POOL_FREE(manager->PendingPool, &record, (int)sizeof(PendingIncoming));
    manager->PendingCount--;
}

static void formatAddress(Transport* connection, char* text, int size) {
    if (!Transport_FormatAddress(connection, text, size)) String_Copy(text, "?", size);
}

// Hands a matched connection to its torrent; 1 when the swarm took it.
static int inherit(Manager* manager, PendingIncoming* record, ManagerObject* object) {
    Base* torrent = object->Torrent;
    // Named before the hand-over: afterwards the peer and its transport
    // belong to the swarm.
    char address[64], flows[64] = "";
    formatAddress(record->Connection, address, sizeof address);
    if (manager->PeerOps->FormatFlows)
        manager->PeerOps->FormatFlows(record->Peer, flows, sizeof flows);
    // Kept as a plain pointer for the log line only; it is not used after Inherit.
    const void* connection = record->Connection;
    int taken = manager->PeerOps->Inherit(record->Peer, torrent);
    if (taken)
        Base_Message(torrent, "Inheriting peer [%s] [%.8X] [%s]", address, connection, flows);
    else
        Base_Message(torrent, "Unable to inherit peer [%s] [%.8X] [%s]", address, connection,
                     flows);
    // The object handed out by Identify is released on either outcome.
    Manager_ReleaseObject(manager, &object);
    return taken;
}

// Each record ends one of three ways: handed to its torrent, closed (failed identification, failed
// hand-over or timeout), or kept for the next pass.
static void processPending(Manager* manager, double time) {
    PendingIncoming** link = &manager->Pending;
    while (*link) {
        PendingIncoming* record = *link;
        ManagerObject* object = nullptr;
        int state = manager->PeerOps ? manager->PeerOps->Identify(record->Peer, &object)
                                     : MANAGER_PEER_WAITING;
        int close = 0;
        // A matched state with a null object is not handed over; it falls through to the timeout
        // check.
        if (state == MANAGER_PEER_MATCHED && object) {
            if (inherit(manager, record, object)) {
                *link = record->Next;
                freePending(manager, record, 0);
                continue;
            }
            close = 1;
        } else if (state == MANAGER_PEER_FAILED) {
            char address[64];
            formatAddress(record->Connection, address, sizeof address);
            Debug_Print("%.8X: Tagged to close/remove [%s]\n", record->Connection, address);
            close = 1;
        } else if (time - record->AcceptedAt >= (double)MANAGER_HANDSHAKE_TIMEOUT) {
            close = 1;
        }
        if (!close) {
            link = &record->Next;
            continue;
        }
        *link = record->Next;
        freePending(manager, record, 1);
    }
}

// Closes every pending connection together with its peer; used when the loop ends and in
// Manager_Destroy.
static void closeAllPending(Manager* manager) {
    while (manager->Pending) {
        PendingIncoming* record = manager->Pending;
        manager->Pending = record->Next;
        freePending(manager, record, 1);
    }
}

// ---- The engine loop -----------------------------------------------------------------

static void beginLoop(Manager* manager) {
    if (manager->Verbose) Debug_Print("Manager thread starting up\n");
    Debug_Print("Initializing objects (%d)\n", manager->ObjectCount);
    Debug_Print("Manager thread running\n");
    manager->LoopStart = now();
    manager->LastStatus = manager->LoopStart;
    // Zeroing Saved clears Valid.
    memset(&manager->Saved, 0, sizeof manager->Saved);
    manager->UdtRetryAt = TIME_NEVER;
    manager->UdtBackoff = 0;
    manager->LoopBegun = 1;
}

// The sum of each torrent's connecting count, stored in Connecting for Manager_GetConnecting and
// engineQuiet.
static int countConnecting(Manager* manager) {
    int total = 0;
    forEachObject(manager, [&](ManagerObject* object) {
        int count = 0;
        Base_CountConnecting(object->Torrent, &count);
        total += count;
    });
    return total;
}

// One pass of the loop; `woken` tells that the poller saw a socket or a wake.
static void runPass(Manager* manager, int woken) {
    // Order of a pass: listeners first, so accepts use the current ones, then new connections and
    // pending hand-overs. Next come the connecting count, traffic shaping and the status lines, at
    // most once per StatusInterval. Last, each torrent's and tracker's own work runs.
    double time = now();
    checkListeners(manager, time);
    if (acceptDue(manager, time, woken)) {
        // AcceptBacklog becomes 1 when the cycles hit their limit, which makes the next pass poll
        // again.
        manager->AcceptBacklog = acceptCycles(manager, time) > manager->AcceptCycles;
        manager->LastAcceptPoll = time;
    }
    processPending(manager, time);
    manager->Connecting = countConnecting(manager);
    TrafficShape_Process(manager->Shaper);
    if (time - manager->LastStatus > manager->StatusInterval) {
        statusLines(manager);
        manager->LastStatus = time;
    }
    objectPass(manager);
}

// Stops every torrent and gives their trackers a bounded time for the
// "stopped" announces.
static void endLoop(Manager* manager) {
    // end marks the running time printed at the end, taken before the tracker wait.
    double end = now();
    closeListener(manager->TcpListener);
    closeListener(manager->UdtListener);
    // Pending connections are closed before the torrents stop, since no torrent can take them
    // after this point.
    closeAllPending(manager);
    if (manager->Verbose) Debug_Print("Shutting down active base members\n");
    // Sets both the stop event and the running flag for each torrent; the objects stay in the
    // list.
    forEachObject(manager, [&](ManagerObject* object) {
        Event_Set(Base_GetStopEvent(object->Torrent), 1);
        Base_SetRunning(object->Torrent, 0);
    });
    if (manager->Verbose)
        Debug_Print("Waiting for active trackers shutdown (%d)\n", manager->ObjectCount);
    double waitStart = now();
    // Sleeps 1 ms per round and keeps calling objectPass, which also processes the trackers, until
    // none is active or MANAGER_TRACKER_WAIT seconds have passed.
    for (;;) {
        Thread_Sleep(1);
        double time = now();
        if (time - manager->LastStatus > 1.0) {
            statusLines(manager);
            manager->LastStatus = time;
        }
        if (objectPass(manager) == 0) break;
        if (time - waitStart >= (double)MANAGER_TRACKER_WAIT) break;
    }
    // The forced purge frees tagged objects whatever their tracker state; untagged objects stay
    // for a later start or for Manager_Destroy.
    purge(manager, 1);
    if (manager->Verbose) {
        char text[64];
        String_FormatDuration(end - manager->LoopStart, DURATION_ELAPSED, text, sizeof text);
        Debug_Print("Manager ran for %s\n", text);
        Debug_Print("Manager thread shutting down\n");
    }
    manager->LoopBegun = 0;
    // Cleared last, so Manager_IsRunning reports 1 until the shutdown work is done.
    manager->Running = 0;
}

// Nothing moves on with every pass: no incoming connection waiting for its
// handshake, no backlog of accepts, no connection or announce of a torrent.
static int engineQuiet(Manager* manager) {
    // Uses the counts from the last pass: any pending record, accept backlog or outgoing connect
    // keeps the loop on 1 ms waits.
    if (manager->PendingCount > 0 || manager->AcceptBacklog || manager->Connecting > 0) return 0;
    int busy = 0;
    forEachObject(manager, [&](ManagerObject* object) { busy |= Base_IsBusy(object->Torrent); });
    return !busy;
}

// The wait before the next pass: 1 ms while work is under way (readiness is
// reported once, so unfinished reads and sends rely on the passes); otherwise
// until the next status line, at most IDLE_WAIT_MS.
static int nextWaitMs(Manager* manager) {
    // The value matters only with a poller; without one, the loop paces itself on the stop event
    // instead.
    if (!manager->Poller || !engineQuiet(manager)) return LOOP_WAIT_MS;
    double untilStatus = manager->LastStatus + manager->StatusInterval - now();
    if (untilStatus * 1000.0 >= (double)IDLE_WAIT_MS) return IDLE_WAIT_MS;
    // With StatusInterval 1.0 and the last status 0.95 s ago, untilStatus is 0.05. That is 50 ms,
    // under IDLE_WAIT_MS, so the wait is 51 ms, a millisecond past the status time.
    int ms = (int)(untilStatus * 1000.0) + 1;
    return ms > LOOP_WAIT_MS ? ms : LOOP_WAIT_MS;
}

// Runs on the engine thread. With a poller, the poller wait does the sleeping and the stop event
// is checked with a zero timeout. Without one, the stop-event wait itself paces the loop at
// LOOP_WAIT_MS.
static void engineLoop(void* argument) {
    Manager* manager = (Manager*)argument;
    beginLoop(manager);
    int waitMs = LOOP_WAIT_MS;
    for (;;) {
        int events = 0, error = 0, signalled = 0;
        if (manager->Poller) Platform_PollerWait(manager->Poller, waitMs, &events, &error);
        int wait = manager->Poller ? 0 : LOOP_WAIT_MS;
        // A failed wait on the stop event also ends the loop, so endLoop runs before the thread
        // returns in both cases.
        if (!Event_Wait(manager->Stop, &signalled, wait, __FILE__, __LINE__) || signalled) break;
        // events above 0 marks the pass as woken, so acceptDue polls the listeners.
        runPass(manager, events > 0);
        waitMs = nextWaitMs(manager);
    }
    endLoop(manager);
}

// ---- Create and delete ---------------------------------------------------------------

static void createServices(Manager* manager) {
    // The filter allows by default. Resume files start disabled, with their folder set to cache/
    // under the program folder when that folder is known.
    IPFilter_Create(&manager->Filter);
    IPFilter_SetDefault(manager->Filter, IPFILTER_ALLOW);
    Kickstart_Create(&manager->Resume);
    Kickstart_Enable(manager->Resume, 0);
    // cacheFolder holds 20 more bytes than folder, room for the "cache/" suffix.
    char folder[320], cacheFolder[340];
    if (System_GetProgramFolder(folder, sizeof folder)) {
        String_Format(cacheFolder, sizeof cacheFolder, "%scache/", folder);
        Kickstart_SetFolder(manager->Resume, cacheFolder);
    }
    Storage_Create(&manager->Files);
    WebGet_Create(&manager->Http);
    Cache_Create(&manager->BlockCache);
    // The cache is given the storage, so the storage is created first, and destroyServices deletes
    // the cache before the storage.
    Cache_SetStorage(manager->BlockCache, manager->Files);
    TrafficShape_Create(&manager->Shaper);
    Debug_Print("Engine services not in this build yet: UPnP (Traverse), DHT node, "
                "HTTP server, streaming front\n");
    Log_Create(&manager->ConnectionLog);
    Log_Enable(manager->ConnectionLog, 0);
    Log_SetFields(manager->ConnectionLog, CONNECTION_LOG_FIELDS);
}

// Sets 0 and 1 are the accept sets that acceptCycles uses for TCP and UDT. The listeners are
// created here but not opened until the engine's first pass.
static void createTransports(Manager* manager) {
    const int types[4] = {TRANSPORT_NORMAL, TRANSPORT_UDT, TRANSPORT_NORMAL, TRANSPORT_UDT};
    for (int i = 0; i < 4; i++) {
        TransportSelect_Create(&manager->Sets[i]);
        TransportSelect_SetType(manager->Sets[i], types[i]);
    }
    Transport_Create(&manager->TcpListener);
    Transport_SetType(manager->TcpListener, TRANSPORT_NORMAL);
    Transport_Create(&manager->UdtListener);
    Transport_SetType(manager->UdtListener, TRANSPORT_UDT);
}

// Order matters: Lock exists before Manager_SetUniqueName, and Key and Generator exist before
// Manager_SetAgent builds the peer id. Always returns 1; a missing poller is only logged, and the
// loop then falls back to timed polling.
int Manager_Create(Manager** out) {
    CHECK_POINTER(out);
    Manager* manager = MEMORY_NEW(Manager);
    manager->ClassHandle = ManagerTag;
    manager->LastAcceptPoll = TIME_NEVER;
    manager->AcceptIncoming = 1;
    manager->FastExtension = 1;
    manager->MaxConnecting = MAX_CONNECTING;
    manager->ContactInterval = CONTACT_INTERVAL;
    manager->ContactsPerPass = CONTACTS_PER_PASS;
    manager->MaxHandshakes = MAX_HANDSHAKES;
    manager->AcceptCycles = ACCEPT_CYCLES;
    manager->StatusInterval = STATUS_INTERVAL;
    manager->PortLow = PORT_LOW;
    manager->PortHigh = PORT_HIGH;
    manager->IncomingFlows = -1;
    manager->OutgoingFlows = OUTGOING_FLOWS;
    manager->Transports = TRANSPORT_MASK_NORMAL;
    Socket_GetMACAddress(0, manager->MAC, 6);

    char folder[320] = "";
    System_GetCurrentFolder(folder, sizeof folder);
    Debug_Print("%s v%s (%s) in use (%s)\n", MANAGER_PRODUCT, MANAGER_VERSION, MANAGER_STAGE,
                MANAGER_BUILD_CODE);
    const uint8_t* mac = manager->MAC;
    Debug_Print("Current Path [%s] [%.2X:%.2X:%.2X:%.2X:%.2X:%.2X]\n", folder, mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);

    Mutex_Create(&manager->Lock);
    // Sets the key from the MAC and an empty name; a later Manager_SetUniqueName recomputes it.
    Manager_SetUniqueName(manager, "");
    createServices(manager);
    // Key-exchange values and identifiers come from this generator: its state
    // is filled from the system's secure random bytes, not from the clock.
    Random_Create(&manager->Generator);
    if (!Random_SeedSecure(manager->Generator))
        Random_Seed(manager->Generator, (uint32_t)(uint64_t)(now() * 1000.0));
    char agent[MANAGER_AGENT_SIZE];
    String_Format(agent, sizeof agent, "%s/%s", MANAGER_PRODUCT, MANAGER_VERSION);
    Manager_SetUserAgent(manager, agent);
    // Builds and checks the peer id, which needs the Generator and Key set up above.
    Manager_SetAgent(manager, MANAGER_PEER_ID_PREFIX);

    Mutex_Create(&manager->SharedLock);
    Sha1_Create(&manager->Digest);
    Mutex_Create(&manager->ListLock);
    Event_Create(&manager->Stop);
    POOL_CREATE(&manager->PendingPool);
    // Records are fixed-size PendingIncoming blocks.
    Pool_SetMemberSize(manager->PendingPool, (int)sizeof(PendingIncoming));
    Pool_SetGrowCount(manager->PendingPool, PENDING_GROWTH);
    int error = 0;
    if (!Platform_PollerCreate(&manager->Poller, &error))
        Debug_Print("Unable to create the readiness poller (%d): the loop polls every %d ms\n",
                    error, LOOP_WAIT_MS);
    createTransports(manager);
    *out = manager;
    return 1;
}

static void destroyServices(Manager* manager) {
    // Runs in the reverse order of createServices, so the cache goes before the storage it was
    // given.
    Log_Delete(&manager->ConnectionLog);
    Cache_Delete(&manager->BlockCache);
    TrafficShape_Destroy(&manager->Shaper);
    WebGet_Destroy(&manager->Http);
    Storage_Delete(&manager->Files);
    Kickstart_Delete(&manager->Resume);
    IPFilter_Destroy(&manager->Filter);
}

// Stops the engine first. If the thread outlived its stop wait, the record and everything it owns
// stay allocated, and only the caller's handle is cleared.
void Manager_Destroy(Manager** handle) {
    CHECK_POINTER(handle);
    CHECK_HANDLE(*handle, ManagerTag);
    Manager* manager = *handle;
    Manager_SetRunning(manager, 0);
    if (manager->ThreadLeft) {
        // The thread still uses the record: leave it rather than pull it away.
        Debug_Print("Manager thread still running: the manager is left in place\n");
        *handle = nullptr;
        return;
    }
    // Tags every object and stops its torrent, so the purge below can free them.
    Kickstart_Stop(manager->Resume);
    closeAllPending(manager);
    forEachObject(manager, [&](ManagerObject* object) {
        lockList(manager);
        object->Tagged = 1;
        unlockList(manager);
        Base_SetRunning(object->Torrent, 0);
    });
    // Taking and releasing Lock waits for any Manager_SetRunning still holding it on another
    // thread before the mutex is deleted.
    if (!MUTEX_LOCK(manager->Lock)) Debug_Print("Unable to lock manager mutex\n");
    MUTEX_UNLOCK(manager->Lock);
    Mutex_Delete(&manager->Lock);
    lockList(manager);
    // References still held by callers are dropped by force, with a log line each, so the forced
    // purge frees every object. Handles those callers keep become invalid.
    for (ManagerObject* object = manager->Objects; object; object = object->Next) {
        if (object->RefCount == 0) continue;
        Debug_Print("Manager member instance still in use (%.8X - %d:%d)\n", object, object->Tagged,
                    object->RefCount);
        object->Tagged = 1;
        object->RefCount = 0;
    }
    unlockList(manager);
    purge(manager, 1);

    // The pool is deleted only after closeAllPending has returned every record to it.
    Pool_Delete(&manager->PendingPool);
    for (TransportSelectStruct*& set : manager->Sets)
        TransportSelect_Destroy(&set);
    closeListener(manager->TcpListener);
    closeListener(manager->UdtListener);
    Transport_Destroy(&manager->TcpListener);
    Transport_Destroy(&manager->UdtListener);
    Platform_PollerDelete(&manager->Poller);
    Event_Delete(&manager->Stop);
    Mutex_Delete(&manager->ListLock);
    Sha1_Delete(&manager->Digest);
    // SharedSize matches the allocation, since Manager_LockSharedBuffer sets both together.
    if (manager->SharedBuffer) MEMORY_FREE(manager->SharedBuffer, manager->SharedSize);
    Mutex_Delete(&manager->SharedLock);
    Random_Delete(&manager->Generator);
    destroyServices(manager);
    *handle = (Manager*)MEMORY_FREE(manager, sizeof(Manager));
}

// ---- Start and stop ------------------------------------------------------------------

static void saveResumeFiles(Manager* manager) {
    int enabled = 0;
    Kickstart_IsEnabled(manager->Resume, &enabled);
    if (!enabled) return;
    lockList(manager);
    int count = 0;
    for (ManagerObject* object = manager->Objects; object; object = object->Next)
        count++;
    // count + 1 keeps the allocation non-empty when there are no torrents.
    Content** contents = (Content**)MEMORY_ALLOC((int64_t)(count + 1) * (int64_t)sizeof(Content*));
    int* active = (int*)MEMORY_ALLOC((int64_t)(count + 1) * (int64_t)sizeof(int));
    int at = 0;
    // Content pointers and running flags are copied under the list lock; Kickstart_SaveManager
    // runs after the lock is released.
    for (ManagerObject* object = manager->Objects; object; object = object->Next, at++) {
        contents[at] = Base_GetContent(object->Torrent);
        Base_IsRunning(object->Torrent, &active[at]);
    }
    unlockList(manager);
    Kickstart_SaveManager(manager->Resume, contents, active, count);
    MEMORY_FREE(contents, (int64_t)(count + 1) * (int64_t)sizeof(Content*));
    MEMORY_FREE(active, (int64_t)(count + 1) * (int64_t)sizeof(int));
}

// Stop is reset before the thread starts, so engineLoop sees no stale stop signal. Running is set
// first so Manager_IsRunning reports 1 at once, and a failed create clears it again.
static int startThread(Manager* manager) {
    if (manager->Verbose) Debug_Print("Starting manager thread\n");
    Event_Set(manager->Stop, 0);
    manager->Running = 1;
    if (!Thread_Create(&manager->Thread, engineLoop, manager)) {
        Debug_Print("Unable to create Process thread (%d)\n", 0);
        manager->Running = 0;
        return 0;
    }
    return 1;
}

static void stopThread(Manager* manager) {
    // Storage is dumped and the resume files saved while the engine thread still runs, before it
    // is told to stop.
    Storage_Dump(manager->Files);
    if (manager->Verbose) Debug_Print("Shutting down manager thread\n");
    saveResumeFiles(manager);
    Event_Set(manager->Stop, 1);
    // The wake ends a poller wait of up to IDLE_WAIT_MS at once.
    Platform_PollerWake(manager->Poller);
    if (Thread_Wait(manager->Thread, THREAD_STOP_WAIT_MS)) {
        Debug_Print("Manager thread shut down successful\n");
        Thread_Close(&manager->Thread);
    } else {
        Debug_Print("Timeout waiting on manager thread shutdown\n");
        Thread_Close(&manager->Thread);
        // ThreadLeft makes Manager_Destroy keep the record that the thread still uses.
        manager->ThreadLeft = 1;
    }
    manager->Running = 0;
}

// Serialised by Lock; asking for the current state does nothing and returns 1. Stopping always
// returns 1, even when the thread did not end.
int Manager_SetRunning(Manager* manager, int running) {
    CHECK_HANDLE(manager, ManagerTag);
    running = running ? 1 : 0;
    if (!MUTEX_LOCK(manager->Lock)) return 0;
    int result = 1;
    if (running != (manager->Running ? 1 : 0)) {
        if (running)
            result = startThread(manager);
        else
            stopThread(manager);
    }
    MUTEX_UNLOCK(manager->Lock);
    return result;
}

int Manager_IsRunning(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    return manager->Running ? 1 : 0;
}

// Runs one pass on the caller's thread, and only while no engine thread runs; otherwise returns 0.
// The pass counts as woken, so the listeners are polled at every step.
int Manager_Step(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    if (manager->Running) return 0;
    if (!manager->LoopBegun) beginLoop(manager);
    runPass(manager, 1);
    return 1;
}

// Returns 0 when there is no poller.
int Manager_Wake(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    return manager->Poller ? Platform_PollerWake(manager->Poller) : 0;
}

// Watches for both readable and writable, unlike the listeners and pending connections, which
// watch readable only; returns 0 without a poller.
int Manager_WatchTransport(Manager* manager, Transport* transport) {
    CHECK_HANDLE(manager, ManagerTag);
    if (!manager->Poller) return 0;
    return Transport_Watch(transport, manager->Poller,
                           PLATFORM_SOCKET_READABLE | PLATFORM_SOCKET_WRITABLE);
}

// ---- Torrent objects -----------------------------------------------------------------

int Manager_AddObject(Manager* manager, ManagerObject** object) {
    // The new object starts with RefCount 1, the caller's reference. Manager_ReleaseObject must
    // drop it before purge can free the object after removal.
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    ManagerObject* created = MEMORY_NEW(ManagerObject);
    created->RefCount = 1;
    Base_Create(&created->Torrent);
    Base_SetEcho(created->Torrent, 1);
    Base_SetParent(created->Torrent, manager);
    IPList_SetMatchPorts(Base_GetIPList(created->Torrent), manager->AllowLocalIP);
    lockList(manager);
    // Appended at the tail, so iteration follows creation order.
    ManagerObject** link = &manager->Objects;
    while (*link)
        link = &(*link)->Next;
    *link = created;
    manager->ObjectCount++;
    unlockList(manager);
    *object = created;
    // Wakes the loop so that a poller wait ends now.
    Manager_Wake(manager);
    return 1;
}

// Removal only tags the object. Purge frees it in a later pass, once every reference is released
// and its tracker is inactive. An object not in the list ends the process with FATAL.
int Manager_RemoveObject(Manager* manager, ManagerObject* object) {
    CHECK_HANDLE(manager, ManagerTag);
    lockList(manager);
    checkObject(manager, object);
    object->Tagged = 1;
    // The extra reference keeps the object alive while the lock is released.
    object->RefCount++;
    unlockList(manager);
    // The torrent stops outside the list lock: its parts take locks of their own.
    Base_SetRunning(object->Torrent, 0);
    lockList(manager);
    object->RefCount--;
    unlockList(manager);
    return 1;
}

// No list lock or membership check here, so object must be a live handle.
int Manager_GetObjectBase(Manager* manager, ManagerObject* object, Base** base) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    CHECK_POINTER(base);
    *base = object->Torrent;
    return 1;
}

int Manager_SetObjectValue(Manager* manager, ManagerObject* object, void* value) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    object->Value = value;
    return 1;
}

int Manager_GetObjectValue(Manager* manager, ManagerObject* object, void** value) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    CHECK_POINTER(value);
    *value = object->Value;
    return 1;
}

// Each object returned carries a reference. Manager_NextObject moves that reference on to the next
// untagged object; a loop that stops early must call Manager_ReleaseObject on the current one.
int Manager_FirstObject(Manager* manager, ManagerObject** object) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    lockList(manager);
    *object = firstUntagged(manager->Objects);
    if (*object) (*object)->RefCount++;
    unlockList(manager);
    return *object ? 1 : 0;
}

int Manager_NextObject(Manager* manager, ManagerObject* object, ManagerObject** next) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    CHECK_POINTER(next);
    lockList(manager);
    *next = firstUntagged(object->Next);
    if (*next) (*next)->RefCount++;
    // The current object's reference is dropped even when there is no next object, so a finished
    // loop holds nothing.
    object->RefCount--;
    unlockList(manager);
    return *next ? 1 : 0;
}

// Clears the caller's pointer; a null pointer returns 0 and changes nothing.
int Manager_ReleaseObject(Manager* manager, ManagerObject** object) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(object);
    if (!*object) return 0;
    lockList(manager);
    (*object)->RefCount--;
    unlockList(manager);
    *object = nullptr;
    return 1;
}

// Counts tagged objects too, until purge unlinks them; read without the list lock.
int Manager_GetObjectCount(Manager* manager, int* count) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(count);
    *count = manager->ObjectCount;
    return 1;
}

// ---- Shared resources ----------------------------------------------------------------

int Manager_LockSharedBuffer(Manager* manager, uint8_t** buffer, int size) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(buffer);
    *buffer = nullptr;
    if (!MUTEX_LOCK(manager->SharedLock)) return 0;
    if (size > manager->SharedSize) {
        Debug_Print("Resizing shared buffer from %dk to %dk\n", manager->SharedSize / 1024,
                    size / 1024);
        if (manager->SharedBuffer) MEMORY_FREE(manager->SharedBuffer, manager->SharedSize);
        manager->SharedBuffer = (uint8_t*)MEMORY_ALLOC(size);
        manager->SharedSize = size;
    }
    *buffer = manager->SharedBuffer;
    return 1;
}

int Manager_UnlockSharedBuffer(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    return MUTEX_UNLOCK(manager->SharedLock);
}

// Uses the manager's single digest object. Returns 0 for a negative length or for a digest buffer
// smaller than SHA1_DIGEST_SIZE. A length of 0 hashes empty input, and data may then be null.
int Manager_Hash(Manager* manager, const void* data, int length, uint8_t* digest, int capacity) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(digest);
    if (length > 0) CHECK_POINTER(data);
    if (capacity < SHA1_DIGEST_SIZE || length < 0) return 0;
    Sha1_Reset(manager->Digest);
    Sha1_Update(manager->Digest, data, length);
    Sha1_Final(manager->Digest);
    return Sha1_GetDigest(manager->Digest, digest, capacity);
}

// ---- Settings ------------------------------------------------------------------------

int Manager_SetPort(Manager* manager, int port) {
    // 0 asks for drawn ports; the change reaches the listeners on the next pass, through
    // configChanged.
    CHECK_HANDLE(manager, ManagerTag);
    if (port < 0 || port > 65535) return 0;
    manager->Port = port;
    return 1;
}

int Manager_GetPort(Manager* manager, int* port) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(port);
    *port = manager->Port;
    return 1;
}

// A first byte of 0 means all interfaces.
int Manager_SetBindAddress(Manager* manager, const uint8_t address[4]) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(address);
    memcpy(manager->BindAddress, address, 4);
    return 1;
}

int Manager_GetBindAddress(Manager* manager, uint8_t address[4]) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(address);
    memcpy(address, manager->BindAddress, 4);
    return 1;
}

// low must be at least 1 and high at most 65535; equal bounds make drawPort always return low.
int Manager_SetRandomPortRange(Manager* manager, int low, int high) {
    CHECK_HANDLE(manager, ManagerTag);
    if (low < 1 || high > 65535 || high < low) return 0;
    manager->PortLow = low;
    manager->PortHigh = high;
    return 1;
}

int Manager_SetTransports(Manager* manager, int mask) {
    CHECK_HANDLE(manager, ManagerTag);
    // Bits other than the two transport masks are dropped; UDT listening follows the UDT bit at
    // the next listener check.
    manager->Transports = mask & (TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT);
    return 1;
}

// Null ops are allowed. A set of ops must supply the four required callbacks, while FormatFlows
// may be null.
int Manager_SetPeerOps(Manager* manager, const ManagerPeerOps* ops) {
    CHECK_HANDLE(manager, ManagerTag);
    if (ops && (!ops->CreateIncoming || !ops->Identify || !ops->Inherit || !ops->Destroy))
        FATAL("Peer operations incomplete\n");
    manager->PeerOps = ops;
    return 1;
}

// The prefix is cut to fit Prefix, and makePeerID uses at most 8 bytes of it. Each call draws new
// random bytes, so the peer id changes every time.
int Manager_SetAgent(Manager* manager, const char* agent) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(agent);
    String_Copy(manager->Prefix, agent, sizeof manager->Prefix);
    makePeerID(manager);
    announcePeerID(manager);
    return 1;
}

int Manager_SetUserAgent(Manager* manager, const char* agent) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(agent);
    String_Copy(manager->UserAgent, agent, sizeof manager->UserAgent);
    Debug_Print("User Agent: %s\n", manager->UserAgent);
    return 1;
}

int Manager_GetUserAgent(Manager* manager, char* buffer, int size) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(buffer);
    return String_Copy(buffer, manager->UserAgent, size);
}

// Changes Key at once; the peer id keeps the old key until Manager_SetAgent rebuilds it.
int Manager_SetUniqueName(Manager* manager, const char* name) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(name);
    String_Copy(manager->UniqueName, name, sizeof manager->UniqueName);
    computeKey(manager);
    return 1;
}

// New objects take the setting in Manager_AddObject; existing ones are updated here.
int Manager_SetAllowLocalIP(Manager* manager, int allow) {
    CHECK_HANDLE(manager, ManagerTag);
    allow = allow ? 1 : 0;
    if (allow == manager->AllowLocalIP) return 1;
    manager->AllowLocalIP = allow;
    forEachObject(manager, [&](ManagerObject* object) {
        IPList_SetMatchPorts(Base_GetIPList(object->Torrent), allow);
    });
    return 1;
}

int Manager_SetFastExtension(Manager* manager, int on) {
    CHECK_HANDLE(manager, ManagerTag);
    manager->FastExtension = on ? 1 : 0;
    return 1;
}

// Any value is accepted, including the initial -1.
int Manager_SetIncomingFlows(Manager* manager, int mask) {
    CHECK_HANDLE(manager, ManagerTag);
    manager->IncomingFlows = mask;
    return 1;
}

int Manager_SetOutgoingFlows(Manager* manager, int mask) {
    CHECK_HANDLE(manager, ManagerTag);
    if (mask <= 0) return 0;
    manager->OutgoingFlows = mask;
    return 1;
}

// Counts and intervals: never negative.
static int setCount(std::atomic<int>* field, int value) {
    if (value < 0) return 0;
    *field = value;
    return 1;
}

int Manager_SetContactInterval(Manager* manager, int seconds) {
    CHECK_HANDLE(manager, ManagerTag);
    return setCount(&manager->ContactInterval, seconds);
}

int Manager_SetContactsPerPass(Manager* manager, int count) {
    CHECK_HANDLE(manager, ManagerTag);
    return setCount(&manager->ContactsPerPass, count);
}

int Manager_SetMaxConnecting(Manager* manager, int max) {
    CHECK_HANDLE(manager, ManagerTag);
    return setCount(&manager->MaxConnecting, max);
}

// ---- Counts --------------------------------------------------------------------------

int Manager_GetConnecting(Manager* manager, int* count) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(count);
    *count = manager->Connecting;
    return 1;
}

// Holds only until the next pass recomputes the count.
int Manager_SetConnecting(Manager* manager, int count) {
    CHECK_HANDLE(manager, ManagerTag);
    manager->Connecting = count;
    return 1;
}

int Manager_GetHandshakes(Manager* manager, int* count) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(count);
    *count = manager->Handshakes;
    return 1;
}

int Manager_AddHandshake(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    manager->Handshakes++;
    return 1;
}

// The compare-exchange loop never takes the count below zero. A failed exchange reloads current,
// and the loop stops at 0 when other calls got there first.
int Manager_RemoveHandshake(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    int current = manager->Handshakes;
    while (current > 0 && !manager->Handshakes.compare_exchange_weak(current, current - 1)) {
    }
    return 1;
}

// Read without locking while the engine thread changes it.
int Manager_GetPendingCount(Manager* manager, int* count) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(count);
    *count = manager->PendingCount;
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

int Manager_GetListenPort(Manager* manager, int* port) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(port);
    *port = 0;
    if (!listenerOpen(manager->TcpListener)) return 0;
    uint8_t address[4];
    // The engine thread may have opened the listener and not yet bound it.
    return Transport_GetLocalAddress(manager->TcpListener, address, port) && *port > 0;
}

// Copies exactly MANAGER_PEER_ID_SIZE bytes; a smaller buffer returns 0.
int Manager_GetPeerID(Manager* manager, uint8_t* bytes, int size) {
    CHECK_HANDLE(manager, ManagerTag);
    CHECK_POINTER(bytes);
    if (size < MANAGER_PEER_ID_SIZE) return 0;
    memcpy(bytes, manager->PeerID, MANAGER_PEER_ID_SIZE);
    return 1;
}

uint32_t Manager_GetKey(Manager* manager) {
    CHECK_HANDLE(manager, ManagerTag);
    return manager->Key;
}

// Each use expands to a getter that returns the field; atomic fields are read with a sequentially
// consistent load.
#define MANAGER_SETTING(Name, Field)                                                               \
    int Manager_##Name(Manager* manager) {                                                         \
        CHECK_HANDLE(manager, ManagerTag);                                                         \
        return manager->Field;                                                                     \
    }

MANAGER_SETTING(GetFastExtension, FastExtension)
MANAGER_SETTING(GetMessageTrace, MessageTrace)
MANAGER_SETTING(GetIncomingFlows, IncomingFlows)
MANAGER_SETTING(GetOutgoingFlows, OutgoingFlows)
MANAGER_SETTING(GetTransports, Transports)
MANAGER_SETTING(GetMaxConnecting, MaxConnecting)
MANAGER_SETTING(GetContactInterval, ContactInterval)
MANAGER_SETTING(GetContactsPerPass, ContactsPerPass)
MANAGER_SETTING(GetMaxHandshakes, MaxHandshakes)
MANAGER_SETTING(GetMaxIncomingHandshakes, MaxIncomingHandshakes)
MANAGER_SETTING(GetAllowLocalIP, AllowLocalIP)

#define MANAGER_SERVICE(Type, Name, expression)                                                    \
    Type Manager_##Name(Manager* manager) {                                                        \
        CHECK_HANDLE(manager, ManagerTag);                                                         \
        return expression;                                                                         \
    }

MANAGER_SERVICE(IPFilter*, GetFilter, manager->Filter)
MANAGER_SERVICE(Kickstart*, GetKickstart, manager->Resume)
MANAGER_SERVICE(void*, GetDHT, nullptr)
MANAGER_SERVICE(Log*, GetLog, manager->ConnectionLog)
MANAGER_SERVICE(Random*, GetRandom, manager->Generator)
MANAGER_SERVICE(Cache*, GetCache, manager->BlockCache)
MANAGER_SERVICE(Storage*, GetStorage, manager->Files)
MANAGER_SERVICE(TrafficShape*, GetTrafficShape, manager->Shaper)
MANAGER_SERVICE(WebGet*, GetWebGet, manager->Http)
MANAGER_SERVICE(void*, GetWebServer, nullptr)
