// The engine as the parts of a torrent see it: waking the engine loop,
// the torrents of the engine (for an incoming connection to find its own),
// the services every torrent shares, the engine-wide counts and settings,
// and how incoming connections plug in. The owner's side (create, start and
// stop, adding torrents, setting things) is in manager.h.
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

// ---- Waking the engine loop -----------------------------------------------------------

// Makes the engine loop start its next pass at once; from any thread.
int Manager_Wake(Manager* manager);
// The loop also wakes when the transport becomes readable or writable.
int Manager_WatchTransport(Manager* manager, Transport* transport);

// ---- Torrent objects ---------------------------------------------------------------

int Manager_GetObjectBase(Manager* manager, ManagerObject* object, Base** base);
// Iteration over untagged objects; each object handed out is referenced, and
// Manager_NextObject releases the one passed in. 0 at the end.
int Manager_FirstObject(Manager* manager, ManagerObject** object);
int Manager_NextObject(Manager* manager, ManagerObject* object, ManagerObject** next);
int Manager_ReleaseObject(Manager* manager, ManagerObject** object);

// ---- Shared resources --------------------------------------------------------------

// Lends the shared buffer, grown to at least `size` bytes, until unlocked.
int Manager_LockSharedBuffer(Manager* manager, uint8_t** buffer, int size);
int Manager_UnlockSharedBuffer(Manager* manager);
int Manager_Hash(Manager* manager, const void* data, int length, uint8_t* digest, int capacity);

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
// The configured listening port (0: drawn from the random range).
int Manager_GetPort(Manager* manager, int* port);
int Manager_GetUserAgent(Manager* manager, char* buffer, int size);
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
