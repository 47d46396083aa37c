// Peer candidates of one torrent: every address the engine may connect to,
// with what it learned about each one across connections.
//
// Trackers, the DHT and incoming connections add members; the swarm asks for
// the next member to try and the peer connection reports back when it has
// connected and when it closes. Members are kept in ascending order of their
// address (as a number), equal addresses in the order they were added; an
// index by address makes adding and finding independent of the list's size.
//
// A member is told apart by address and kind (BitTorrent peer or HTTP
// source), and also by port when port matching is on; a zero port given to
// IPList_Find then matches any port. Members are picked in order of fewest
// attempts, then lowest address, and each member waits the retry interval
// between two attempts.
//
// Addresses that can never be a peer (port 0, 0.0.0.0/8, multicast, the
// broadcast address) are refused. The list holds at most a bounded number of
// members; IPList_Expire drops members that have been idle for the expiry
// time, and members that never connected once nothing has been heard of them
// for that time.
//
// Member records stay valid until IPList_Expire drops them or the list is
// cleared or deleted; a member that is connecting or connected is never
// dropped by IPList_Expire. Every operation takes the list's lock.
#pragma once
#include <cstdint>

struct IPList;
struct IPListMember;

// Member states. Only states of MemberNew and above can be picked.
enum IPListState {
    MemberConnecting = 1, // picked for an outgoing attempt, or an incoming one is handled
    MemberConnected = 2,  // the handshake completed
    MemberClosed = 3,     // closed, never picked again
    MemberFiltered = 4,   // refused by the address filter
    MemberBlocked = 5,    // sent corrupt pieces (see BitPeer_IsLiar)
    MemberNew = 100,      // may be picked
    MemberRetry = 101,    // closed, may be picked again after the retry interval
};

// Member kinds.
enum IPListKind { IPLIST_PEER = 1, IPLIST_WEBSOURCE = 2 };

// Where a member came from. A member known only from an incoming connection
// is never dialled: the port it came from need not be one it listens on.
enum IPListOrigin {
    IPLIST_FROM_USER = 1,
    IPLIST_FROM_TRACKER = 2,
    IPLIST_FROM_INCOMING = 3,
    IPLIST_FROM_DHT = 4
};

const int IPLIST_DEFAULT_MAX_ATTEMPTS = 3;
const int IPLIST_DEFAULT_RETRY_INTERVAL = 30; // seconds
const int IPLIST_DEFAULT_EXPIRY = 3600;       // seconds
const int IPLIST_DEFAULT_MAX_MEMBERS = 2000;

// Create and delete
int IPList_Create(IPList** list);
void IPList_Destroy(IPList** list);

// Configure
int IPList_SetMatchPorts(IPList* list, int on);
int IPList_SetRetryInterval(IPList* list, int seconds);
int IPList_SetMaxAttempts(IPList* list, int attempts);
// 0 turns expiry off.
int IPList_SetExpiry(IPList* list, int seconds);
// Values below 1 become 1.
int IPList_SetMaxMembers(IPList* list, int members);
int IPList_SetTrace(IPList* list, int on);
// Called on the adding thread, outside the list's lock, after a new member
// joined: the engine loop hears of it at once instead of on its next timer.
typedef void (*IPListAddedHook)(void* context);
int IPList_SetAddedHook(IPList* list, IPListAddedHook hook, void* context);

// Operate
// Finds the matching member or adds a new one; 1 and the member either way.
// A report of a known member counts a hit and allows new attempts. 0 for an
// address that cannot be a peer, or when the list is full.
int IPList_Add(IPList* list, IPListMember** member, int kind, const uint8_t address[4], int port);
// 1 and the member picked for the next attempt, now MemberConnecting; 0 if none is due.
int IPList_GetNextPending(IPList* list, IPListMember** member, int kind);
int IPList_SetState(IPList* list, IPListMember* member, int state);
// MemberConnected, from now on; counts the connection.
int IPList_MarkConnected(IPList* list, IPListMember* member);
int IPList_SetOrigin(IPList* list, IPListMember* member, int origin);
// Copies up to 20 bytes; shorter ids are padded with zeros.
int IPList_SetPeerID(IPList* list, IPListMember* member, const uint8_t* bytes, int length);
int IPList_SetTotals(IPList* list, IPListMember* member, uint64_t received, uint64_t sent);
// Every member but the blocked back to MemberNew with its counts at 0, due for
// an attempt at once.
int IPList_ResetStates(IPList* list);
// Drops stale members; see the top of this file.
int IPList_Expire(IPList* list);
int IPList_Clear(IPList* list);

// Query
int IPList_Find(IPList* list, IPListMember** member, int kind, const uint8_t address[4], int port);
int IPList_FindByPeerID(IPList* list, IPListMember** member, const uint8_t id[20]);
int IPList_GetState(IPList* list, IPListMember* member, int* state);
int IPList_GetTotals(IPList* list, IPListMember* member, uint64_t* received, uint64_t* sent);
int IPList_GetAddress(IPList* list, IPListMember* member, uint8_t address[4], int* port);
int IPList_GetCount(IPList* list, int* count);

// A snapshot of a member's counters.
struct IPListMemberInfo {
    int kind;
    int origin;
    int state;
    int port;
    int hits;
    int connections;
    int attempts;
    double lastAttempt;
    double connectedAt;
    double connectedTime;
    double addedAt;
};
int IPList_GetInfo(IPList* list, IPListMember* member, IPListMemberInfo* info);
