/*
 * Keeps known peer addresses as members: pooled records indexed by a multimap from packed IPv4 key
 * to member pointer. IPList_Add refuses unusable addresses and merges a repeat report into the
 * matching member (same kind, address and, when port matching is on, port). Otherwise it creates a
 * member and then calls the added hook outside the lock. IPList_GetNextPending picks a due member
 * of a kind and marks it connecting; callers then report state, connection and totals through the
 * per-member setters. IPList_Expire and IPList_Clear free members, while IPList_ResetStates
 * restarts counters for a new session.
 */
#include "BASE/iplist.h"

#include <cstring>
#include <map>
#include <new>

#include "runtime/pool.h"
#include "runtime/vela-core.h"

// The list's tag goes to CHECK_HANDLE and the member tag to CHECK_STRUCT; a member's tag is
// cleared when it is freed.
static const char IPListTag[] = "iplist.cpp";
static const char MemberTag[] = "IPListMemberStruct";

// Members are pooled 50 at a time. A peer id is 20 raw bytes, and its text needs at most 20 + 1 +
// 40 + 1 = 62 of the 64 chars.
enum { MEMBER_GROW_COUNT = 50, PEER_ID_SIZE = 20, PEER_ID_TEXT_SIZE = 64 };

// One known address and port of one kind, with its dial and connection history. It lives in the
// pool and is handed to callers by pointer until expired or cleared.
struct IPListMember {
    const char* StructTag;
    uint8_t address[4];
    // keyOf(address), the member's key in the index.
    uint32_t key;
    uint8_t peerId[PEER_ID_SIZE];
    int origin;
    int kind;
    int state;
    int port;
    // Reports of the address: 1 on creation, plus one per repeated IPList_Add; ResetStates sets it
    // to 0.
    int hits;
    int connections;
    // Dials started since the last report or reset. GetNextPending compares it with maxAttempts
    // and prefers the lowest.
    int attempts;
    uint64_t received;
    uint64_t sent;
    // lastAttempt and connectedAt hold TIME_NEVER until first set; Time_WasSet tells the two cases
    // apart.
    double lastAttempt;
    double connectedAt;
    // Seconds spent connected in finished intervals. changeState and ResetStates add now minus
    // connectedAt when a connected member leaves that state.
    double connectedTime;
    double addedAt;
    double reportedAt; // the latest add or report of the address
};

// The index's nodes are counted like every other block of the engine.
template <typename T> struct CountedAllocator {
    using value_type = T;
    CountedAllocator() = default;
    template <typename U> CountedAllocator(const CountedAllocator<U>&) {}
    T* allocate(size_t n) { return (T*)MEMORY_ALLOC((int64_t)(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { MEMORY_FREE(p, (int64_t)(n * sizeof(T))); }
    // The allocator has no state, so all copies compare equal and a node may be freed through a
    // copy other than the one that allocated it.
    template <typename U> bool operator==(const CountedAllocator<U>&) const { return true; }
};

// Ordered by key; a multimap keeps equal keys in the order they were inserted.
typedef std::multimap<uint32_t, IPListMember*, std::less<uint32_t>,
                      CountedAllocator<std::pair<const uint32_t, IPListMember*>>>
    MemberIndex;

struct IPList {
    const char* ClassHandle;
    Mutex* mutex;
    int trace;
    int maxAttempts;
    int retryInterval;
    int matchPorts;
    // Seconds without news before IPList_Expire drops a member; 0 turns expiry off.
    int expiry;
    int maxMembers;
    // Set once the full message has printed. freeAll clears it, and so does Expire once count
    // drops below maxMembers.
    int fullReported;
    IPListAddedHook addedHook;
    void* addedContext;
    Pool* pool;
    int count;
    MemberIndex* members;
};
CLASS_HANDLE_FIRST(IPList);

// ---- Helpers --------------------------------------------------------------------------

static uint32_t keyOf(const uint8_t address[4]) {
    return ((uint32_t)address[0] << 24) | ((uint32_t)address[1] << 16) |
           ((uint32_t)address[2] << 8) | (uint32_t)address[3];
}

static void checkMember(const IPListMember* member) {
    CHECK_STRUCT(member, MemberTag);
}

// Addresses no peer can have: "this network", multicast and broadcast.
static int isUsableAddress(const uint8_t address[4], int port) {
    if (port <= 0 || port > 65535) return 0;
    if (address[0] == 0) return 0;
    if (address[0] >= 224 && address[0] <= 239) return 0;
    // The packed key equals 0xFFFFFFFF only for 255.255.255.255.
    return keyOf(address) != 0xFFFFFFFFu;
}

static int lockList(IPList* list) {
    return MUTEX_LOCK(list->mutex);
}

static void unlockList(IPList* list) {
    MUTEX_UNLOCK(list->mutex);
}

// The peer id as its leading printable characters, a space and 40 hex digits.
static void formatPeerId(const uint8_t id[PEER_ID_SIZE], char* text, int size) {
    char printable[PEER_ID_SIZE + 1];
    int length = 0;
    // Copies the leading run of bytes from 0x20 to 0x7E. The first other byte ends the run, so an
    // id that starts with a non-printable byte gets an empty prefix.
    while (length < PEER_ID_SIZE && id[length] >= 0x20 && id[length] < 0x7F) {
        printable[length] = (char)id[length];
        length++;
    }
    printable[length] = 0;
    char hex[2 * PEER_ID_SIZE + 1];
    String_BytesToHex(id, PEER_ID_SIZE, hex, sizeof(hex));
    String_Upper(hex);
    // Yields the printable prefix, a space, and 40 uppercase hex digits covering all 20 bytes.
    String_Format(text, size, "%s %s", printable, hex);
}

// Traces even when the state does not change. Leaving Connected closes the interval: connectedAt
// 100 and now 160 add 60 seconds to connectedTime.
static void changeState(IPList* list, IPListMember* member, int state, double now) {
    if (list->trace)
        Debug_Print("Member State (was %.2X now %.2X) [%d.%d.%d.%d:%d] (H:%d U:%d)\n",
                    member->state, state, member->address[0], member->address[1],
                    member->address[2], member->address[3], member->port, member->hits,
                    member->attempts);
    if (member->state == state) return;
    if (member->state == MemberConnected) member->connectedTime += now - member->connectedAt;
    member->state = state;
}

static int portsMatch(const IPList* list, const IPListMember* member, int port) {
    // With matching off, or with port 0 on either side, any port matches. Otherwise members at
    // 6881 and 6882 of one address stay distinct.
    if (!list->matchPorts || port == 0 || member->port == 0) return 1;
    return member->port == port;
}

// The first member in order that matches, or null; `last` receives the
// position after the last member with this key, where a new one belongs.
static IPListMember* findMatch(IPList* list, int kind, const uint8_t address[4], int port,
                               int traced, MemberIndex::iterator* last) {
    uint32_t key = keyOf(address);
    // equal_range gives the members whose key equals the address, in insertion order.
    auto range = list->members->equal_range(key);
    // The upper end of that range. IPList_Add passes it to emplace_hint, so a new member lands
    // after those with the same key and insertion order is kept.
    if (last) *last = range.second;
    for (auto at = range.first; at != range.second; ++at) {
        IPListMember* member = at->second;
        int portTest = portsMatch(list, member, port);
        int bytesEqual = memcmp(member->address, address, 4) == 0;
        if (traced && list->trace)
            Debug_Print("Compare member [%d.%d.%d.%d:%d] %d (%d:%d:%d)\n", member->address[0],
                        member->address[1], member->address[2], member->address[3], member->port,
                        list->matchPorts, 1, portTest, bytesEqual);
        // The first member of the same kind with a matching port wins, so an earlier member
        // shadows later ones that would also match.
        if (member->kind == kind && portTest && bytesEqual) return member;
    }
    return nullptr;
}

// Creates a member that is not yet indexed; the caller inserts it and increments count. hits
// starts at 1 for the report that created it, and reportedAt starts the expiry clock.
static IPListMember* newMember(IPList* list, int kind, const uint8_t address[4], int port,
                               double now) {
    IPListMember* member = (IPListMember*)POOL_ALLOC(list->pool, sizeof(IPListMember));
    memset(member, 0, sizeof(IPListMember));
    member->StructTag = MemberTag;
    memcpy(member->address, address, 4);
    member->key = keyOf(address);
    member->kind = kind;
    member->port = port;
    member->state = MemberNew;
    member->hits = 1;
    member->addedAt = now;
    member->lastAttempt = TIME_NEVER;
    member->connectedAt = TIME_NEVER;
    member->reportedAt = now;
    return member;
}

static void freeMember(IPList* list, IPListMember* member) {
    // The tag is cleared before the block goes back to the pool, so the block no longer carries
    // MemberTag.
    member->StructTag = nullptr;
    POOL_FREE(list->pool, &member, sizeof(IPListMember));
}

// Frees the records first, then clears the index that points at them. The pool and settings stay.
static void freeAll(IPList* list) {
    for (auto& entry : *list->members)
        freeMember(list, entry.second);
    list->members->clear();
    list->count = 0;
    list->fullReported = 0;
}

// ---- Create and delete ----------------------------------------------------------------

int IPList_Create(IPList** list) {
    CHECK_POINTER(list);
    IPList* created = MEMORY_NEW(IPList);
    created->ClassHandle = IPListTag;
    Mutex_Create(&created->mutex);
    created->maxAttempts = IPLIST_DEFAULT_MAX_ATTEMPTS;
    created->retryInterval = IPLIST_DEFAULT_RETRY_INTERVAL;
    created->expiry = IPLIST_DEFAULT_EXPIRY;
    created->maxMembers = IPLIST_DEFAULT_MAX_MEMBERS;
    POOL_CREATE(&created->pool);
    Pool_SetMemberSize(created->pool, sizeof(IPListMember));
    Pool_SetGrowCount(created->pool, MEMBER_GROW_COUNT);
    // The multimap is built by placement new in counted memory; IPList_Destroy runs its destructor
    // and frees the same size.
    void* place = MEMORY_ALLOC(sizeof(MemberIndex));
    created->members = new (place) MemberIndex();
    *list = created;
    return 1;
}

void IPList_Destroy(IPList** list) {
    CHECK_POINTER(list);
    IPList* doomed = *list;
    CHECK_HANDLE(doomed, IPListTag);
    // A failed lock is only logged. freeAll returns the members to the pool, so it must run before
    // Pool_Delete.
    if (!lockList(doomed)) Debug_Print("Unable to lock IP list mutex\n");
    freeAll(doomed);
    doomed->members->~MemberIndex();
    MEMORY_FREE(doomed->members, sizeof(MemberIndex));
    Pool_Delete(&doomed->pool);
    unlockList(doomed);
    Mutex_Delete(&doomed->mutex);
    *list = (IPList*)MEMORY_FREE(doomed, sizeof(IPList));
}

// ---- Configure ------------------------------------------------------------------------

int IPList_SetMatchPorts(IPList* list, int on) {
    CHECK_HANDLE(list, IPListTag);
    list->matchPorts = on ? 1 : 0;
    return 1;
}

int IPList_SetRetryInterval(IPList* list, int seconds) {
    CHECK_HANDLE(list, IPListTag);
    // Negative values become 0, which makes a member due again as soon as any time has passed
    // since its last dial.
    list->retryInterval = seconds > 0 ? seconds : 0;
    return 1;
}

int IPList_SetMaxAttempts(IPList* list, int attempts) {
    CHECK_HANDLE(list, IPListTag);
    // Not clamped: with a negative limit every member fails the attempts test in GetNextPending,
    // so none is picked.
    list->maxAttempts = attempts;
    return 1;
}

int IPList_SetExpiry(IPList* list, int seconds) {
    CHECK_HANDLE(list, IPListTag);
    list->expiry = seconds > 0 ? seconds : 0;
    return 1;
}

int IPList_SetMaxMembers(IPList* list, int members) {
    CHECK_HANDLE(list, IPListTag);
    // At least 1. Lowering it below count removes no member; Add then refuses new addresses until
    // Expire brings count below the limit.
    list->maxMembers = members > 0 ? members : 1;
    return 1;
}

int IPList_SetTrace(IPList* list, int on) {
    CHECK_HANDLE(list, IPListTag);
    list->trace = on ? 1 : 0;
    return 1;
}

int IPList_SetAddedHook(IPList* list, IPListAddedHook hook, void* context) {
    CHECK_HANDLE(list, IPListTag);
    // Stored under the lock so that IPList_Add reads hook and context as a pair.
    if (!lockList(list)) return 0;
    list->addedHook = hook;
    list->addedContext = context;
    unlockList(list);
    return 1;
}

// ---- Adding and finding ---------------------------------------------------------------

static void countReport(IPListMember* member, int port, double now) {
    // For a repeat report, a non-zero port replaces the stored one and hits grows. attempts
    // restarts at 0, giving the member its dial budget back, and reportedAt restarts the expiry
    // clock.
    if (port != 0) member->port = port;
    member->hits++;
    member->attempts = 0;
    member->reportedAt = now;
}

// Returns 1 with *member set for a new or merged member. It returns 0 with null for an unusable
// address, a lock failure or a full list.
int IPList_Add(IPList* list, IPListMember** member, int kind, const uint8_t address[4], int port) {
    CHECK_HANDLE(list, IPListTag);
    CHECK_POINTER(member);
    CHECK_POINTER(address);
    *member = nullptr;
    if (!isUsableAddress(address, port)) {
        if (list->trace)
            Debug_Print("Refused member [%d.%d.%d.%d:%d]\n", address[0], address[1], address[2],
                        address[3], port);
        return 0;
    }
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    MemberIndex::iterator place;
    // traced is 1, so each comparison is logged when trace is on; place receives the insertion
    // hint.
    IPListMember* found = findMatch(list, kind, address, port, 1, &place);
    if (found) {
        if (list->trace)
            Debug_Print("Duplicate member [%d.%d.%d.%d:%d (%d)] (H:%d U:%d)\n", address[0],
                        address[1], address[2], address[3], port, found->port, found->hits,
                        found->attempts);
        countReport(found, port, now);
        *member = found;
        unlockList(list);
        return 1;
    }
    // Only new addresses count against maxMembers, so a repeat report still succeeds on a full
    // list.
    if (list->count >= list->maxMembers) {
        if (!list->fullReported)
            Debug_Print("IP list full (%d members): new addresses are refused until some expire\n",
                        list->count);
        list->fullReported = 1;
        unlockList(list);
        return 0;
    }
    if (list->trace)
        Debug_Print("Add member (%d) [%d.%d.%d.%d:%d]\n", kind, address[0], address[1], address[2],
                    address[3], port);
    IPListMember* created = newMember(list, kind, address, port, now);
    list->members->emplace_hint(place, created->key, created);
    list->count++;
    *member = created;
    // The hook and its context are copied under the lock and the hook is called after unlocking,
    // so it runs without the list's mutex held.
    IPListAddedHook hook = list->addedHook;
    void* context = list->addedContext;
    unlockList(list);
    if (hook) hook(context);
    return 1;
}

// Uses the same matching as IPList_Add, without logging comparisons or changing the member.
int IPList_Find(IPList* list, IPListMember** member, int kind, const uint8_t address[4], int port) {
    CHECK_HANDLE(list, IPListTag);
    CHECK_POINTER(member);
    CHECK_POINTER(address);
    *member = nullptr;
    if (!lockList(list)) return 0;
    *member = findMatch(list, kind, address, port, 0, nullptr);
    unlockList(list);
    return *member != nullptr;
}

int IPList_FindByPeerID(IPList* list, IPListMember** member, const uint8_t id[20]) {
    CHECK_HANDLE(list, IPListTag);
    CHECK_POINTER(member);
    CHECK_POINTER(id);
    *member = nullptr;
    if (!lockList(list)) return 0;
    // A linear scan in address order; the first member whose 20 stored bytes equal id wins.
    for (auto& entry : *list->members)
        if (memcmp(entry.second->peerId, id, PEER_ID_SIZE) == 0) {
            *member = entry.second;
            break;
        }
    unlockList(list);
    return *member != nullptr;
}

// ---- Picking --------------------------------------------------------------------------

int IPList_GetNextPending(IPList* list, IPListMember** member, int kind) {
    // Returns 1 with a member of the given kind, now marked connecting with its attempt counted,
    // or 0 when none is due.
    CHECK_HANDLE(list, IPListTag);
    CHECK_POINTER(member);
    *member = nullptr;
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    IPListMember* chosen = nullptr;
    // Counts eligible members still inside their retry wait, for the trace only.
    int waiting = 0;
    for (auto& entry : *list->members) {
        IPListMember* candidate = entry.second;
        // A peer that reached us came from a port it need not listen on: it
        // is dialled only once a tracker or the user names its port.
        if (candidate->kind != kind || candidate->attempts > list->maxAttempts ||
            candidate->state < MemberNew || candidate->origin == IPLIST_FROM_INCOMING)
            continue;
        // Due when never dialled, or when more than retryInterval seconds have passed: with 60, a
        // member dialled at 1000 is due from just after 1060.
        int due = !Time_WasSet(candidate->lastAttempt) ||
                  now - candidate->lastAttempt > list->retryInterval;
        if (!due) {
            waiting++;
            continue;
        }
        // Keeps the member with the fewest attempts, the earliest in address order on a tie. A
        // member whose attempts equal maxAttempts still qualifies, so with a limit of 3 it can be
        // dialled four times before a new report resets its count.
        if (!chosen || candidate->attempts < chosen->attempts) chosen = candidate;
        // No member can beat 0 attempts, so the scan ends at the first such member.
        if (chosen->attempts == 0) break;
    }
    if (!chosen) {
        if (list->trace)
            Debug_Print("Nothing pending [%d total, %d pending for retry]\n", list->count, waiting);
        unlockList(list);
        return 0;
    }
    if (list->trace)
        Debug_Print("Pending member [%d.%d.%d.%d:%d] (H:%d U:%d)\n", chosen->address[0],
                    chosen->address[1], chosen->address[2], chosen->address[3], chosen->port,
                    chosen->hits, chosen->attempts);
    // Recorded under the lock, so another call sees the new lastAttempt and skips this member
    // until its retry wait passes.
    changeState(list, chosen, MemberConnecting, now);
    chosen->attempts++;
    chosen->lastAttempt = now;
    *member = chosen;
    unlockList(list);
    return 1;
}

// ---- Per-member operations ------------------------------------------------------------

int IPList_SetState(IPList* list, IPListMember* member, int state) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    changeState(list, member, state, now);
    unlockList(list);
    return 1;
}

int IPList_GetState(IPList* list, IPListMember* member, int* state) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    CHECK_POINTER(state);
    if (!lockList(list)) return 0;
    *state = member->state;
    unlockList(list);
    return 1;
}

int IPList_MarkConnected(IPList* list, IPListMember* member) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    changeState(list, member, MemberConnected, now);
    // changeState runs first. connectedAt then opens the interval that a later state change or
    // ResetStates adds to connectedTime, and connections counts the successful connections.
    member->connectedAt = now;
    member->connections++;
    unlockList(list);
    return 1;
}

int IPList_SetOrigin(IPList* list, IPListMember* member, int origin) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    if (!lockList(list)) return 0;
    member->origin = origin;
    unlockList(list);
    return 1;
}

int IPList_SetPeerID(IPList* list, IPListMember* member, const uint8_t* bytes, int length) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    CHECK_POINTER(bytes);
    // Clamps length to 0..20 and zeroes the id before copying, so an 8-byte id leaves bytes 8 to
    // 19 zero and a longer one is cut at 20.
    if (length < 0) length = 0;
    if (length > PEER_ID_SIZE) length = PEER_ID_SIZE;
    if (!lockList(list)) return 0;
    memset(member->peerId, 0, PEER_ID_SIZE);
    memcpy(member->peerId, bytes, (size_t)length);
    unlockList(list);
    return 1;
}

int IPList_SetTotals(IPList* list, IPListMember* member, uint64_t received, uint64_t sent) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    if (!lockList(list)) return 0;
    member->received = received;
    member->sent = sent;
    unlockList(list);
    return 1;
}

int IPList_GetTotals(IPList* list, IPListMember* member, uint64_t* received, uint64_t* sent) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    CHECK_POINTER(received);
    CHECK_POINTER(sent);
    if (!lockList(list)) return 0;
    *received = member->received;
    *sent = member->sent;
    unlockList(list);
    return 1;
}

int IPList_GetAddress(IPList* list, IPListMember* member, uint8_t address[4], int* port) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    if (!lockList(list)) return 0;
    memcpy(address, member->address, 4);
    *port = member->port;
    unlockList(list);
    return 1;
}

int IPList_GetInfo(IPList* list, IPListMember* member, IPListMemberInfo* info) {
    CHECK_HANDLE(list, IPListTag);
    checkMember(member);
    CHECK_POINTER(info);
    if (!lockList(list)) return 0;
    // A snapshot taken under the lock; the address, peer id and totals have their own getters.
    info->kind = member->kind;
    info->origin = member->origin;
    info->state = member->state;
    info->port = member->port;
    info->hits = member->hits;
    info->connections = member->connections;
    info->attempts = member->attempts;
    info->lastAttempt = member->lastAttempt;
    info->connectedAt = member->connectedAt;
    info->connectedTime = member->connectedTime;
    info->addedAt = member->addedAt;
    unlockList(list);
    return 1;
}

int IPList_GetCount(IPList* list, int* count) {
    CHECK_HANDLE(list, IPListTag);
    CHECK_POINTER(count);
    if (!lockList(list)) return 0;
    *count = list->count;
    unlockList(list);
    return 1;
}

// ---- Whole-list operations ------------------------------------------------------------

int IPList_ResetStates(IPList* list) {
    // Prepares the list for a new session without dropping any member.
    CHECK_HANDLE(list, IPListTag);
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    for (auto& entry : *list->members) {
        IPListMember* member = entry.second;
        // Closes an open connection interval into connectedTime before the state is overwritten.
        if (member->state == MemberConnected) member->connectedTime += now - member->connectedAt;
        // A peer blocked for corrupt data stays blocked for the session.
        if (member->state != MemberBlocked) member->state = MemberNew;
        member->hits = 0;
        member->connections = 0;
        member->attempts = 0;
        // A fresh start (a resumed transfer) dials at once, not after the retry wait.
        member->lastAttempt = TIME_NEVER;
    }
    if (list->trace) Debug_Print("IPList states reset\n");
    unlockList(list);
    return 1;
}

// A member that connected goes once both its latest attempt and its latest
// connection are older than the expiry. One that never connected goes once
// nothing has been heard of it (report or attempt) for that long. Members
// being connected are kept, since their connection holds the record.
static int isStale(const IPList* list, const IPListMember* member, double now) {
    if (member->state == MemberConnected || member->state == MemberConnecting) return 0;
    double expiry = list->expiry;
    // For a member that connected, both tests must pass. With expiry 3600 and now 10000, a last
    // attempt at 6000 and a connection at 7000 keep it, since only 3000 seconds have passed since
    // the connection.
    if (Time_WasSet(member->connectedAt))
        return Time_WasSet(member->lastAttempt) && now - member->lastAttempt > expiry &&
               now - member->connectedAt > expiry;
    // The later of report and attempt counts: reported at 1000, dialled at 1500 and checked at
    // 5200 with expiry 3600 gives 3700 seconds, so the member goes.
    double heard =
        member->reportedAt > member->lastAttempt ? member->reportedAt : member->lastAttempt;
    return now - heard > expiry;
}

static void reportExpired(const IPListMember* member, double now) {
    char id[PEER_ID_TEXT_SIZE];
    formatPeerId(member->peerId, id, sizeof(id));
    // Seconds since the last attempt and since the connection, printed as 0 when never set.
    int sinceAttempt = Time_WasSet(member->lastAttempt) ? (int)(now - member->lastAttempt) : 0;
    int sinceConnected = Time_WasSet(member->connectedAt) ? (int)(now - member->connectedAt) : 0;
    Debug_Print("Expire (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]\n", sinceAttempt,
                sinceConnected, member->address[0], member->address[1], member->address[2],
                member->address[3], member->port, member->port, member->hits, member->attempts,
                member->state, id);
}

int IPList_Expire(IPList* list) {
    CHECK_HANDLE(list, IPListTag);
    // Expiry 0 disables expiring; the call returns 1 without taking the lock.
    if (list->expiry == 0) return 1;
    double now = Time_Seconds();
    if (!lockList(list)) return 0;
    for (auto at = list->members->begin(); at != list->members->end();) {
        IPListMember* member = at->second;
        if (!isStale(list, member, now)) {
            ++at;
            continue;
        }
        reportExpired(member, now);
        // erase returns the next position, so the loop continues from there. The record is freed
        // only after its index entry is gone.
        at = list->members->erase(at);
        freeMember(list, member);
        list->count--;
    }
    // Once the list is below capacity again, the next time it fills is reported.
    if (list->count < list->maxMembers) list->fullReported = 0;
    unlockList(list);
    return 1;
}

int IPList_Clear(IPList* list) {
    CHECK_HANDLE(list, IPListTag);
    if (!lockList(list)) return 0;
    // Frees every member but keeps the settings, hook and pool for reuse.
    freeAll(list);
    unlockList(list);
    return 1;
}
