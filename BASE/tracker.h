// Tracker client of one torrent: announces the torrent to its HTTP trackers
// and feeds the peers they return into the torrent's candidate list.
//
// The owner calls Tracker_Process over and over; each call does at most one
// step of a small machine (choose a tracker, build the request, run it,
// evaluate the reply) and never blocks, since the request runs non-blocking.
// The announce state follows the download: Starting ("started"), Leeching,
// Completed ("completed"), Seeding, Stopping ("stopped"), back to Idle.
//
// Trackers come from the owner's URL list: an entry's counter is the
// tracker's failure rank, its flag says whether it may be chosen. After the
// maximum consecutive failures a tracker's rank rises and the next one
// hears "started" again; when every tracker in reach is demoted, the client
// waits an hour and starts over.
//
// The tracker does not know the torrent object: before each announce it asks
// the owner's callback for the figures of the announce (hashes, port,
// totals) and adds the peers it hears of to the owner's IPList, asking the
// owner's IPFilter (when given) about each.
//
// Reply bodies and peer counts are bounded; a request URL that would not fit
// its limit is not sent. Every operation takes the tracker's lock.
#pragma once
#include <cstdint>

struct Tracker;
struct URLList;
struct IPList;
struct IPFilter;

enum TrackerState {
    TRACKER_IDLE = 0,
    TRACKER_STARTING = 1,
    TRACKER_LEECHING = 2,
    TRACKER_COMPLETED = 3,
    TRACKER_SEEDING = 4,
    TRACKER_STOPPING = 5,
};

enum {
    TRACKER_TEXT_SIZE = 320,
    TRACKER_AGENT_SIZE = 80,
    TRACKER_URL_LIMIT = 1024,            // characters of a request URL
    TRACKER_REPLY_LIMIT = 1024 * 1024,   // bytes of a reply body
    TRACKER_MAX_PEERS = 2000,            // peers taken from one reply
    TRACKER_MAX_OWN_ADDRESSES = 16,      // host addresses the owner may name
    TRACKER_DEFAULT_RETRY_INTERVAL = 30, // seconds
    TRACKER_DEFAULT_MAX_FAILURES = 3,
    TRACKER_ALL_FAILED_WAIT = 3600, // seconds
};

// The figures of one announce, filled by the owner's callback.
struct TrackerAnnounceInfo {
    uint8_t infoHash[20];
    uint8_t peerId[20];
    uint32_t key;
    int port; // the listening port
    uint64_t uploaded;
    uint64_t downloaded;
    uint64_t left;
    int complete; // every piece present
    uint64_t bitConfirm, bitCorrupt, bitDiscard;
    uint64_t reliableRead, reliableConfirm, reliableCorrupt, reliableDiscard;
    int64_t incoming, outgoing; // connection counts
    char userAgent[TRACKER_AGENT_SIZE];
    char proxy[TRACKER_TEXT_SIZE];
    // The host's own addresses besides 127.0.0.0/8, which always counts as own.
    uint8_t ownAddresses[TRACKER_MAX_OWN_ADDRESSES][4];
    int ownAddressCount;
};

// Returns 1 with the figures filled in (the record arrives zeroed); 0 skips
// the announce as a failed one.
// It runs under the tracker's lock, so it must not call the tracker.
typedef int (*TrackerInfoSource)(void* context, TrackerAnnounceInfo* info);

// What the tracker uses of its owner. The lists and the filter belong to
// the owner and must outlive the tracker; the filter may be null.
struct TrackerParent {
    URLList* trackers;
    IPList* peers;
    IPFilter* filter;
    TrackerInfoSource source;
    void* context;
};

// ---- Create and delete -------------------------------------------------------------
int Tracker_Create(Tracker** tracker);
void Tracker_Destroy(Tracker** tracker);

// ---- Configure ------------------------------------------------------------------------
// Once only; a second call is a fatal report.
int Tracker_SetParent(Tracker* tracker, const TrackerParent* parent);
int Tracker_SetVerbose(Tracker* tracker, int on);
int Tracker_SetRetryInterval(Tracker* tracker, int seconds);
int Tracker_SetMaxFailures(Tracker* tracker, int count);

// ---- Operate ---------------------------------------------------------------------------
// On while Idle: Starting. Off while not Idle: Stopping. Otherwise nothing.
int Tracker_SetActive(Tracker* tracker, int on);
// The next step announces at once.
int Tracker_ContactNow(Tracker* tracker);
// One step of the machine.
int Tracker_Process(Tracker* tracker);

// ---- Query -------------------------------------------------------------------------------
int Tracker_GetState(Tracker* tracker, int* state);
int Tracker_IsActive(Tracker* tracker);
// 1 from building an announce until its reply is evaluated: steps that move
// on with every pass of the engine loop.
int Tracker_IsAnnouncing(Tracker* tracker);
int Tracker_UseFast(Tracker* tracker);
int Tracker_GetStatusText(Tracker* tracker, char* text, int capacity);
int Tracker_GetStatusCount(Tracker* tracker, int* count);
int Tracker_GetInterval(Tracker* tracker, int* seconds);
int Tracker_GetFailures(Tracker* tracker, int* failures);
int Tracker_IsPrivate(Tracker* tracker);
int Tracker_GetFailureReason(Tracker* tracker, char* text, int capacity);
int Tracker_GetParameters(Tracker* tracker, char* text, int capacity);
