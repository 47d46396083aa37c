// Manager: the engine's root object and its one worker thread.
//
// It owns the services every torrent shares (address filter, resume store,
// file storage, block cache, HTTP client, traffic shaper, connection log, a
// random generator and a SHA-1 context), the chain of torrent objects (each a
// Base), the TCP and UDT listeners and the incoming connections not yet
// matched to a torrent. It also makes the engine's peer id, tracker key and
// user agent.
//
// The engine loop waits between passes on the stop event and on a readiness
// poller that the listeners, the pending connections and any peer connection
// (Manager_WatchTransport) are registered with, so work that arrives is
// served at once. The wait is at most 1 ms while a connection or an announce
// is under way; when nothing is, up to the next status line, at most 100 ms
// (the engine's timers count whole seconds). One pass: listener set-up when the settings
// changed, up to 11 accepts, the pending incoming connections, the connecting
// count, the shaper refill and every torrent's periodic work; at most once a
// second the status lines, written only while a torrent runs.
//
// Services whose modules are not part of the build yet (the UPnP thread, the
// DHT node, the local HTTP server and its streaming front) are absent and
// named once in the log at creation; their accessors answer null. Incoming
// handshakes are read by the peer connection module, which plugs in through
// ManagerPeerOps; without it accepted connections wait until their
// handshake time-out and are closed.
//
// Locks: the manager mutex serialises start and stop; the object-list mutex
// guards the chain, its reference counts and removal tags and is released
// while a torrent works; the shared buffer has a mutex of its own. The
// connecting and handshake counts belong to the engine thread.
#pragma once
#include <cstdint>

struct Base;
struct Cache;
struct IPFilter;
struct Kickstart;
struct Log;
struct Manager;
struct ManagerObject;
struct Random;
struct Storage;
struct TrafficShape;
struct Transport;
struct WebGet;

#define MANAGER_PRODUCT "Tarn Core"
#define MANAGER_VERSION "0.80"
#define MANAGER_STAGE "Beta"
#define MANAGER_BUILD_CODE "Z08"
#define MANAGER_PEER_ID_PREFIX "-ZB0081-"

enum {
    MANAGER_PEER_ID_SIZE = 20,
    MANAGER_AGENT_SIZE = 80,
    // Accepted connections still to be matched to a torrent, at most; more are closed.
    MANAGER_MAX_PENDING = 200,
    // Seconds an accepted connection may take to name its torrent.
    MANAGER_HANDSHAKE_TIMEOUT = 30,
    // Seconds the shutdown waits for the trackers' "stopped" announces.
    MANAGER_TRACKER_WAIT = 20,
};

// Results of ManagerPeerOps::Identify
enum ManagerIdentify {
    MANAGER_PEER_FAILED = -1,
    MANAGER_PEER_WAITING = 0,
    MANAGER_PEER_MATCHED = 1,
};

// How incoming connections are read and handed to their torrent.
struct ManagerPeerOps {
    // A peer record for a connection just accepted: marked incoming, its
    // key-exchange values prepared with the manager's generator, in its first
    // state; it does not own the transport yet. Null refuses the connection.
    void* (*CreateIncoming)(Manager* manager, Transport* transport);
    // One step of reading the handshake. On a match *object is the torrent
    // it named, referenced (the manager releases it).
    int (*Identify)(void* peer, ManagerObject** object);
    // Hands the peer and its transport to the torrent's swarm; 1 when taken.
    int (*Inherit)(void* peer, Base* base);
    // The names of the peer's connection flows, for messages.
    int (*FormatFlows)(void* peer, char* text, int capacity);
    void (*Destroy)(void** peer);
};

// ---- Create and delete ----------------------------------------------------------

int Manager_Create(Manager** manager);
// Stops the thread, stops and removes every torrent, frees everything.
void Manager_Destroy(Manager** manager);

// ---- Start and stop --------------------------------------------------------------

int Manager_SetRunning(Manager* manager, int running);
int Manager_IsRunning(Manager* manager);
// One pass of the engine loop on the caller's thread, for tests and tools
// that drive the engine themselves; refused while the thread runs.
int Manager_Step(Manager* manager);
// Makes the engine loop start its next pass at once; from any thread.
int Manager_Wake(Manager* manager);
// The loop also wakes when the transport becomes readable or writable.
int Manager_WatchTransport(Manager* manager, Transport* transport);

// ---- Torrent objects ---------------------------------------------------------------

int Manager_AddObject(Manager* manager, ManagerObject** object);
// Tags the object for removal and stops its torrent; the object goes once
// nobody references it and its tracker has finished.
int Manager_RemoveObject(Manager* manager, ManagerObject* object);
int Manager_GetObjectBase(Manager* manager, ManagerObject* object, Base** base);
int Manager_SetObjectValue(Manager* manager, ManagerObject* object, void* value);
int Manager_GetObjectValue(Manager* manager, ManagerObject* object, void** value);
// Iteration over untagged objects; each object handed out is referenced, and
// Manager_NextObject releases the one passed in. 0 at the end.
int Manager_FirstObject(Manager* manager, ManagerObject** object);
int Manager_NextObject(Manager* manager, ManagerObject* object, ManagerObject** next);
int Manager_ReleaseObject(Manager* manager, ManagerObject** object);
int Manager_GetObjectCount(Manager* manager, int* count);

// ---- Shared resources --------------------------------------------------------------

// Lends the shared buffer, grown to at least `size` bytes, until unlocked.
int Manager_LockSharedBuffer(Manager* manager, uint8_t** buffer, int size);
int Manager_UnlockSharedBuffer(Manager* manager);
int Manager_Hash(Manager* manager, const void* data, int length, uint8_t* digest, int capacity);

// ---- Settings ----------------------------------------------------------------------

// Listening settings: change them only while the manager is stopped.
int Manager_SetPort(Manager* manager, int port);
int Manager_GetPort(Manager* manager, int* port);
int Manager_SetBindAddress(Manager* manager, const uint8_t address[4]);
int Manager_GetBindAddress(Manager* manager, uint8_t address[4]);
// The range a listening port is drawn from when none is configured.
int Manager_SetRandomPortRange(Manager* manager, int low, int high);
// Allowed transport types (bit 1 "Normal", bit 2 "UDT").
int Manager_SetTransports(Manager* manager, int mask);
int Manager_SetPeerOps(Manager* manager, const ManagerPeerOps* ops);
// Up to 9 characters of peer-id prefix; makes a new peer id.
int Manager_SetAgent(Manager* manager, const char* agent);
int Manager_SetUserAgent(Manager* manager, const char* agent);
int Manager_GetUserAgent(Manager* manager, char* buffer, int size);
// Up to 79 characters mixed into the key.
int Manager_SetUniqueName(Manager* manager, const char* name);
int Manager_SetAllowLocalIP(Manager* manager, int allow);
int Manager_SetFastExtension(Manager* manager, int on);
// Connection flows (the peer module's bits): those accepted on incoming
// connections (all by default) and those tried, in the peer module's order,
// on outgoing ones ("Munge", "PE", "Normal" by default; a swarm may set its
// own). The outgoing set must not be empty.
int Manager_SetIncomingFlows(Manager* manager, int mask);
int Manager_SetOutgoingFlows(Manager* manager, int mask);
// How fast the swarms contact new candidates: a contact pass at most every
// `seconds` while a swarm has connections (5 by default; a swarm may set its
// own), opening up to `count` new connections (1 by default; 0: no limit
// but the others). No new attempt starts while more than `max` outgoing
// connections are being set up engine-wide (10 by default; 0: no limit).
int Manager_SetContactInterval(Manager* manager, int seconds);
int Manager_SetContactsPerPass(Manager* manager, int count);
int Manager_SetMaxConnecting(Manager* manager, int max);

// ---- Counts ------------------------------------------------------------------------

int Manager_GetConnecting(Manager* manager, int* count);
int Manager_SetConnecting(Manager* manager, int count);
int Manager_GetHandshakes(Manager* manager, int* count);
int Manager_AddHandshake(Manager* manager);
// Never below 0.
int Manager_RemoveHandshake(Manager* manager);
int Manager_GetPendingCount(Manager* manager, int* count);

// ---- Query -------------------------------------------------------------------------

int Manager_GetListenPort(Manager* manager, int* port);
int Manager_GetPeerID(Manager* manager, uint8_t* bytes, int size);
uint32_t Manager_GetKey(Manager* manager);
// Recovers the key and build code from a peer id made by this engine; 0 when
// its check byte does not match.
int Manager_ReadPeerID(const uint8_t id[MANAGER_PEER_ID_SIZE], uint32_t* key, char code[4]);
int Manager_GetFastExtension(Manager* manager);
int Manager_GetMessageTrace(Manager* manager);
int Manager_GetIncomingFlows(Manager* manager);
int Manager_GetOutgoingFlows(Manager* manager);
int Manager_GetTransports(Manager* manager);
int Manager_GetMaxConnecting(Manager* manager);
int Manager_GetContactInterval(Manager* manager);
int Manager_GetContactsPerPass(Manager* manager);
int Manager_GetMaxHandshakes(Manager* manager);
int Manager_GetMaxIncomingHandshakes(Manager* manager);
int Manager_GetAllowLocalIP(Manager* manager);

IPFilter* Manager_GetFilter(Manager* manager);
Kickstart* Manager_GetKickstart(Manager* manager);
void* Manager_GetDHT(Manager* manager);
Log* Manager_GetLog(Manager* manager);
Random* Manager_GetRandom(Manager* manager);
Cache* Manager_GetCache(Manager* manager);
Storage* Manager_GetStorage(Manager* manager);
TrafficShape* Manager_GetTrafficShape(Manager* manager);
WebGet* Manager_GetWebGet(Manager* manager);
void* Manager_GetWebServer(Manager* manager);
