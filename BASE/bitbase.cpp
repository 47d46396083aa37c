/*
 * Keeps the set of peer connections of one torrent and drives them from the engine thread. Each
 * connection is a BitBaseMember in a doubly linked list, newest first, guarded by Lock; an entry
 * leaves the swarm through its Removed flag, which folds its byte figures and supplied pieces into
 * the swarm, and purge frees it only once no holds remain. BitBase_Process runs one pass: a
 * deferred close-all, the move to seeding, new outgoing contacts, choking, slot refills and
 * keep-alives, then each connection's timers, handshake or message handlers in batches, rate sums
 * and purging. Work on peers happens on held snapshots outside the lock. Verified pieces are
 * queued as haves and announced in batches, and two function tables let the torrent and the
 * engine's accept path drive the swarm.
 */
#include "BASE/bitbase.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/iplist.h"
#include "BASE/piece.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/torrent.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"

// Stored in ClassHandle by BitBase_Create; CHECK_HANDLE in the public functions compares against
// it.
static const char BitBaseTag[] = "bitbase.cpp";

// One list node per connection. References counts the holds taken by holdAll, BitBase_FirstMember,
// BitBase_NextMember, BitBase_HoldMember, findByAddress and addEntry; purge frees the node only
// when Removed is set and References is 0, unless forced. The node owns its BitPeer: purge
// destroys the peer with the node.
struct BitBaseMember {
    int References;
    int Removed;
    // Address and Port are filled only for outgoing entries (incoming ones are added with no
    // address); retryConnection reconnects to them and looks the candidate up by them.
    uint8_t Address[4]; // outgoing entries: the contacted address
    int Port;
    BitPeer* Peer;
    BitBaseMember* Next;
    BitBaseMember* Previous;
};

// QueuedAt is compared with each peer's PhaseStart in announceTo, so a have is sent only to peers
// whose phase began before it was queued.
struct HaveEntry {
    int Index;
    double QueuedAt;
};

struct BitBase {
    const char* ClassHandle;
    int Running;
    Mutex* Lock;
    // Set once by seedTransition when the content is complete, and cleared again when the swarm is
    // started.
    int Seeding;
    int PureSource;
    int SeedingMode;
    int SeedingValue;
    int PieceOrder;
    int HaveSuppression;
    int SliceTimeout;
    int ValueTimeout;
    int HandOffOnChoke;
    int ImmediateUnchoke;
    int CloseComplete;
    int PeerLogs;
    int MaxInFlight;
    int MaxPeers;
    // Cleared and refilled for every batch in processBatch, so it never holds more than one
    // batch's connections.
    TransportSelectStruct* WriteSet; // connects in progress, type 1
    int ConnectTimeout;
    int ContactInterval; // -1: the engine's
    double LastContact;
    int HandshakeLimitHit; // reported once until the count falls again
    int KeepAlive;
    double LastKeepAlive;
    // SlotCount is the configured number of upload slots plus one; the extra one is the randomly
    // given slot of BitBase_ChooseSlots. For example, 4 upload slots give SlotCount 5.
    BitBaseMember** Slots;
    int SlotCount;
    int ChokeInterval;
    double LastChoke;
    // Figures of removed connections only: removeEntry folds each peer's counters in once, and
    // BitBase_GetTotals adds the live peers' counters on top. Starting the swarm sets these back
    // to 0.
    uint64_t Read, Sent, Confirmed, Corrupt, Discarded;
    // Counted by direction in addEntry and never reset, unlike the byte totals.
    uint64_t Accepted, Made;
    int DivideLimits;
    int ReceiveCap;
    // Index 0 is the sum of current rates, 1 the sum of average rates, 2 the highest
    // single-connection peak seen by any pass; the same layout holds for WriteRates.
    double ReadRates[3];
    int SendCap;
    double WriteRates[3];
    // A fixed array of HaveCapacity entries, of which the first HaveLength are pending.
    HaveEntry* Haves;
    int HaveCapacity;
    int HaveLength;
    BitBaseMember* Head;
    int Count;
    // Scratch field for BitBase_LogPeerStates: our pieces combined with every good peer's field of
    // the same size.
    BitField* Union;
    // Unsettled pieces that a connection now gone wrote blocks into: no
    // remaining connection is their sole supplier.
    BitField* Departed;
    // The last message formatted by BitBase_MessageList; BitBase_GetStatus copies it out.
    char Status[BITBASE_STATUS_SIZE];
    int FastOffered;
    int OutgoingFlows;   // 0: the engine's
    int CloseAllPending; // a stop from another thread: the engine thread closes
    // Owner, Parent, Data and Candidates are set once by BitBase_SetParent and not changed after.
    Manager* Owner;
    Base* Parent;
    Content* Data;
    IPList* Candidates;
};
CLASS_HANDLE_FIRST(BitBase);

// ---- Helpers --------------------------------------------------------------------

static double now() {
    return Time_Seconds();
}

static int stateOf(BitPeer* peer) {
    return peer->State;
}

static int isClosed(BitPeer* peer) {
    // Relies on BITPEER_FAILURE and every state above it meaning the connection is finished; the
    // pass removes such entries from the swarm.
    return peer->State >= BITPEER_FAILURE;
}

static int haveComplete(BitBase* swarm) {
    // False without content, without a have field, or with a field of size 0, so a torrent with no
    // pieces never counts as complete.
    BitField* have = nullptr;
    return swarm->Data && Content_GetHave(swarm->Data, &have) && have && have->Size > 0 &&
           BitField_IsFull(have);
}

static void addFigures(BitBase* swarm, BitPeer* peer) {
    // Called only from removeEntry, whose Removed check keeps a connection from being added twice.
    swarm->Read += peer->BytesRead;
    swarm->Sent += peer->BytesSent;
    swarm->Confirmed += peer->Confirmed;
    swarm->Corrupt += peer->CorruptBytes;
    swarm->Discarded += peer->Discarded;
}

// Takes an entry out of the swarm (under the lock); purge frees it later.
static void noteDeparted(BitBase* swarm, BitPeer* peer) {
    // ORs the leaving peer's Supplied field into Departed, first resizing Departed to the peer's
    // size when they differ. A peer whose field has size 0 wrote nothing and is skipped. For
    // example, a Supplied field of size 100 with bit 7 set, met by a Departed of size 0, leaves
    // Departed at size 100 with bit 7 set. settleSuppliers clears the bit again when the piece is
    // settled.
    int size = 0, ours = 0;
    BitField_GetSize(peer->Supplied, &size);
    BitField_GetSize(swarm->Departed, &ours);
    if (size == 0) return;
    if (ours != size) BitField_SetSize(swarm->Departed, size);
    BitField_Combine(swarm->Departed, peer->Supplied);
}

static void removeEntry(BitBase* swarm, BitBaseMember* entry) {
    // Repeat calls do nothing, so Destroy and the pass can both reach the same entry while Count
    // and the totals change only once. The caller must hold Lock.
    if (entry->Removed) return;
    noteDeparted(swarm, entry->Peer);
    addFigures(swarm, entry->Peer);
    entry->Removed = 1;
    swarm->Count--;
}

static void holdLocked(BitBaseMember* entry) {
    // The caller must hold Lock; every hold needs a matching release, or purge(…, 0) never frees
    // the entry.
    entry->References++;
}

// Live entries, held, in list order (newest first).
static std::vector<BitBaseMember*> holdAll(BitBase* swarm) {
    // Each call must be paired with releaseAll on the same vector. The holds keep the entries
    // linked while callers work on their peers without the lock, since purge only frees held
    // entries when forced; entries removed after the snapshot stay in it.
    std::vector<BitBaseMember*> entries;
    MUTEX_LOCK(swarm->Lock);
    for (BitBaseMember* e = swarm->Head; e; e = e->Next)
        if (!e->Removed) {
            holdLocked(e);
            entries.push_back(e);
        }
    MUTEX_UNLOCK(swarm->Lock);
    return entries;
}

static void releaseAll(BitBase* swarm, const std::vector<BitBaseMember*>& entries) {
    // Drops exactly the holds holdAll took; the entries themselves are freed later by purge.
    MUTEX_LOCK(swarm->Lock);
    for (BitBaseMember* e : entries)
        e->References--;
    MUTEX_UNLOCK(swarm->Lock);
}

static void purge(BitBase* swarm, int force) {
    MUTEX_LOCK(swarm->Lock);
    BitBaseMember* e = swarm->Head;
    while (e) {
        BitBaseMember* next = e->Next;
        // Without force, only removed entries with no holds are unlinked and freed; force frees
        // removed entries whether held or not, which only Destroy uses. Live entries are never
        // freed here. next is taken before freeing so the walk continues past a freed node.
        if (e->Removed && (e->References == 0 || force)) {
            if (e->Previous)
                e->Previous->Next = e->Next;
            else
                swarm->Head = e->Next;
            if (e->Next) e->Next->Previous = e->Previous;
            BitPeer_Destroy(&e->Peer);
            MEMORY_FREE(e, sizeof(BitBaseMember));
        }
        e = next;
    }
    MUTEX_UNLOCK(swarm->Lock);
}

static void flowNames(BitPeer* peer, char* text, int size) {
    BitPeer_GetFlowNames(peer->Flow, text, size);
}

// ---- Create and delete ----------------------------------------------------------

int BitBase_Create(BitBase** swarm) {
    // Creates the swarm stopped (Running is 0) with default settings; time-outs and intervals are
    // seconds, compared with differences of Time_Seconds in the pass.
    CHECK_POINTER(swarm);
    BitBase* s = MEMORY_NEW(BitBase);
    s->ClassHandle = BitBaseTag;
    Mutex_Create(&s->Lock);
    s->PureSource = 1;
    s->SeedingValue = 10;
    s->PieceOrder = 2;
    s->SliceTimeout = 120;
    s->ValueTimeout = 300;
    s->ImmediateUnchoke = 1;
    s->CloseComplete = 1;
    s->MaxInFlight = 3;
    s->MaxPeers = 65536;
    s->ConnectTimeout = 20;
    s->ContactInterval = -1;
    s->KeepAlive = 120;
    s->ChokeInterval = 30;
    s->LastContact = s->LastKeepAlive = s->LastChoke = TIME_NEVER;
    String_Copy(s->Status, "Initialized", sizeof s->Status);
    BitField_Create(&s->Union);
    BitField_Create(&s->Departed);
    TransportSelect_Create(&s->WriteSet);
    TransportSelect_SetType(s->WriteSet, TRANSPORT_NORMAL);
    // Must come after Mutex_Create, as it takes the lock; it allocates Slots and sets SlotCount to
    // the default slot count plus one.
    BitBase_SetUploadSlots(s, BITBASE_DEFAULT_SLOTS);
    s->HaveCapacity = BITBASE_DEFAULT_HAVE_QUEUE;
    // The have queue is allocated at the default capacity; BitBase_SetHaveQueue replaces it.
    s->Haves = (HaveEntry*)MEMORY_ALLOC(sizeof(HaveEntry) * s->HaveCapacity);
    *swarm = s;
    return 1;
}

static void closeEveryConnection(BitBase* swarm, const char* reason, int retry) {
    // Closes on a held snapshot so BitPeer_Close runs without the lock; peers already closed are
    // skipped. The entries stay listed until a pass or Destroy removes them.
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    for (BitBaseMember* e : entries)
        if (!isClosed(e->Peer)) BitPeer_Close(e->Peer, reason, retry);
    releaseAll(swarm, entries);
}

void BitBase_Destroy(BitBase** swarm) {
    CHECK_POINTER(swarm);
    BitBase* s = *swarm;
    if (!s) return;
    CHECK_HANDLE(s, BitBaseTag);
    MUTEX_LOCK(s->Lock);
    // Running is cleared before closing, so a pass reaching runConnection would close rather than
    // run the connections.
    s->Running = 0;
    MUTEX_UNLOCK(s->Lock);
    // Connections are closed without retry before being removed, so retryConnection cannot reopen
    // them.
    closeEveryConnection(s, "Close all", 0);
    MUTEX_LOCK(s->Lock);
    // Every entry, held or not, is removed under the lock; entries still held are only reported,
    // since the forced purge that follows frees them anyway.
    for (BitBaseMember* e = s->Head; e; e = e->Next) {
        if (e->References != 0) {
            Debug_Print("BitBase member instance still in use (%d:%d)\n", e->References,
                        e->References);
            if (e->Peer)
                Debug_Print("Peer [%.8X]\n", e->Peer->Link);
            else
                Debug_Print("Null peer [%.8X]\n", e);
        }
        removeEntry(s, e);
    }
    MUTEX_UNLOCK(s->Lock);
    // Forced: frees every entry and its peer, including ones still held, before the swarm's own
    // storage goes.
    purge(s, 1);
    MEMORY_FREE(s->Slots, sizeof(BitBaseMember*) * s->SlotCount);
    MEMORY_FREE(s->Haves, sizeof(HaveEntry) * s->HaveCapacity);
    TransportSelect_Destroy(&s->WriteSet);
    BitField_Delete(&s->Union);
    BitField_Delete(&s->Departed);
    Mutex_Delete(&s->Lock);
    MEMORY_FREE(s, sizeof(BitBase));
    *swarm = nullptr;
}

// ---- Configure ------------------------------------------------------------------

int BitBase_SetParent(BitBase* swarm, Base* base) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(base);
    // The parent may be set only once; BitBase_Process returns 0 until it is set.
    if (swarm->Parent) FATAL("Parent handle already set\n");
    swarm->Parent = base;
    // Caches the torrent's engine, content and candidate list for the rest of the swarm's life.
    swarm->Owner = Base_GetManager(base);
    swarm->Data = Base_GetContent(base);
    swarm->Candidates = Base_GetIPList(base);
    return 1;
}

int BitBase_SetRunning(BitBase* swarm, int running) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // Any non-zero value is treated as 1, so repeating the current state returns at once without
    // effects.
    running = running ? 1 : 0;
    MUTEX_LOCK(swarm->Lock);
    if (running == swarm->Running) {
        MUTEX_UNLOCK(swarm->Lock);
        return 1;
    }
    if (running) {
        // Starting resets the byte totals, drops any queued haves and leaves seeding, so
        // seedTransition can run again for this run.
        swarm->Read = swarm->Sent = swarm->Confirmed = swarm->Corrupt = swarm->Discarded = 0;
        swarm->HaveLength = 0;
        swarm->Seeding = 0;
        swarm->CloseAllPending = 0;
    } else {
        // The engine thread closes the connections on its next pass.
        swarm->CloseAllPending = 1;
    }
    swarm->Running = running;
    MUTEX_UNLOCK(swarm->Lock);
    // Outside the lock: the candidate list is reset on each start so earlier attempts do not keep
    // peers from being contacted again.
    if (running && swarm->Candidates) IPList_ResetStates(swarm->Candidates);
    // Wakes the engine so the pass that starts contacting, or closes everything, comes soon.
    if (swarm->Owner) Manager_Wake(swarm->Owner);
    return 1;
}

int BitBase_IsRunning(BitBase* swarm) {
    CHECK_HANDLE(swarm, BitBaseTag);
    MUTEX_LOCK(swarm->Lock);
    int running = swarm->Running;
    MUTEX_UNLOCK(swarm->Lock);
    return running;
}

int BitBase_SetChunkSelection(BitBase* swarm, int order) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // Only copied into peers by configure, so it applies to connections added afterwards.
    swarm->PieceOrder = order;
    Debug_Print("BitBase chunk selection set to %s\n", PiecePicker_OrderName(order));
    return 1;
}

// Each generated setter stores the value as given, with no range check and no lock. Fields that
// configure copies into peers (seeding mode and value, have suppression, hand-off on choke, peer
// logs) reach only connections added afterwards; the others are read on every pass.
#define BITBASE_SETTER(name, field)                                                                \
    int BitBase_##name(BitBase* swarm, int value) {                                                \
        CHECK_HANDLE(swarm, BitBaseTag);                                                           \
        swarm->field = value;                                                                      \
        return 1;                                                                                  \
    }

BITBASE_SETTER(SetSeedingMode, SeedingMode)
BITBASE_SETTER(SetSeedingValue, SeedingValue)
BITBASE_SETTER(SetHaveSuppression, HaveSuppression)
BITBASE_SETTER(SetHandOffOnChoke, HandOffOnChoke)
BITBASE_SETTER(SetPeerLogs, PeerLogs)
BITBASE_SETTER(SetPureSource, PureSource)
BITBASE_SETTER(SetMaxPeers, MaxPeers)
BITBASE_SETTER(SetKeepAlive, KeepAlive)
BITBASE_SETTER(SetConnectTimeout, ConnectTimeout)
BITBASE_SETTER(SetContactInterval, ContactInterval)
BITBASE_SETTER(SetCloseComplete, CloseComplete)
BITBASE_SETTER(SetChokeInterval, ChokeInterval)
BITBASE_SETTER(SetFastOffered, FastOffered)
BITBASE_SETTER(SetOutgoingFlows, OutgoingFlows)

int BitBase_SetMaxInFlight(BitBase* swarm, int count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // Clamped into [1, BITPEER_MAX_IN_FLIGHT]: 0 becomes 1. Like the setters, it reaches only
    // connections added later.
    swarm->MaxInFlight = std::clamp(count, 1, (int)BITPEER_MAX_IN_FLIGHT);
    return 1;
}

int BitBase_SetTimeouts(BitBase* swarm, int sliceSeconds, int valueSeconds) {
    CHECK_HANDLE(swarm, BitBaseTag);
    swarm->SliceTimeout = sliceSeconds;
    swarm->ValueTimeout = valueSeconds;
    return 1;
}

static void resetStatistics(BitBase* swarm) {
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    for (BitBaseMember* e : entries)
        if (e->Peer->Link) Transport_ResetStatistics(e->Peer->Link);
    releaseAll(swarm, entries);
}

int BitBase_SetRateLimits(BitBase* swarm, int receiveCap, int sendCap) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // Negative caps become 0. The caps are applied to every connection's transport on each pass by
    // setLimits.
    swarm->ReceiveCap = receiveCap < 0 ? 0 : receiveCap;
    swarm->SendCap = sendCap < 0 ? 0 : sendCap;
    // Each live connection's transport statistics are reset when the caps change.
    resetStatistics(swarm);
    return 1;
}

int BitBase_SetDividedLimits(BitBase* swarm, int on) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // When on, setLimits splits both caps evenly over the connection count.
    swarm->DivideLimits = on ? 1 : 0;
    resetStatistics(swarm);
    return 1;
}

int BitBase_SetHaveQueue(BitBase* swarm, int capacity) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // The same capacity is a no-op; a capacity below 1 is fatal.
    if (capacity == swarm->HaveCapacity) return 1;
    if (capacity < 1) FATAL("Have queue must be at least 1\n");
    // Pending haves are announced before the queue is replaced, so none are lost; this runs
    // outside the lock because the flush takes the lock itself.
    BitBase_FlushHaves(swarm);
    MUTEX_LOCK(swarm->Lock);
    MEMORY_FREE(swarm->Haves, sizeof(HaveEntry) * swarm->HaveCapacity);
    swarm->HaveCapacity = capacity;
    swarm->Haves = (HaveEntry*)MEMORY_ALLOC(sizeof(HaveEntry) * capacity);
    swarm->HaveLength = 0;
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_SetUploadSlots(BitBase* swarm, int count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // A negative count becomes 0, which leaves only the randomly given slot. SlotCount is count
    // plus one, and the array is reallocated only when that changes; its old contents are not
    // kept.
    if (count < 0) count = 0;
    MUTEX_LOCK(swarm->Lock);
    if (swarm->SlotCount != count + 1) {
        if (swarm->Slots) MEMORY_FREE(swarm->Slots, sizeof(BitBaseMember*) * swarm->SlotCount);
        swarm->SlotCount = count + 1;
        swarm->Slots = (BitBaseMember**)MEMORY_ALLOC(sizeof(BitBaseMember*) * swarm->SlotCount);
    }
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

// ---- Members --------------------------------------------------------------------

int BitBase_FirstMember(BitBase* swarm, BitBaseMember** member) {
    // Starts a held walk over live entries: BitBase_NextMember releases the current one and holds
    // the next, and a caller who stops early must call BitBase_ReleaseMember. The hold keeps a
    // member linked even if it is removed meanwhile, so its Next stays valid.
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(member);
    MUTEX_LOCK(swarm->Lock);
    BitBaseMember* e = swarm->Head;
    while (e && e->Removed)
        e = e->Next;
    if (e) holdLocked(e);
    MUTEX_UNLOCK(swarm->Lock);
    *member = e;
    return e != nullptr;
}

int BitBase_NextMember(BitBase* swarm, BitBaseMember* member, BitBaseMember** next) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(member);
    CHECK_POINTER(next);
    MUTEX_LOCK(swarm->Lock);
    // The previous member's hold is dropped under the same lock that holds the next, so the walk
    // never leaves both unheld.
    member->References--;
    BitBaseMember* e = member->Next;
    while (e && e->Removed)
        e = e->Next;
    if (e) holdLocked(e);
    MUTEX_UNLOCK(swarm->Lock);
    *next = e;
    return e != nullptr;
}

int BitBase_HoldMember(BitBase* swarm, BitBaseMember* member) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(member);
    MUTEX_LOCK(swarm->Lock);
    int found = 0;
    // Looks through every linked entry, removed ones included, so a removed but not yet purged
    // member can still be held; 0 means it is no longer in the list.
    for (BitBaseMember* e = swarm->Head; e && !found; e = e->Next)
        found = e == member;
    if (found) member->References++;
    MUTEX_UNLOCK(swarm->Lock);
    return found;
}

int BitBase_ReleaseMember(BitBase* swarm, BitBaseMember* member) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(member);
    MUTEX_LOCK(swarm->Lock);
    // Pairs with any hold; releasing a member not held would leave its count below the true number
    // of holds.
    member->References--;
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_GetMemberPeer(BitBase* swarm, BitBaseMember* member, BitPeer** peer) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(member);
    CHECK_POINTER(peer);
    *peer = member->Peer;
    return 1;
}

// ---- Adding connections ---------------------------------------------------------

static void configure(BitBase* swarm, BitPeer* peer) {
    // Copies the swarm's current settings into the new peer and puts it into the contact state,
    // which checkTimers measures against ConnectTimeout.
    BitPeer_SetEcho(peer, 0);
    BitPeer_SetParent(peer, swarm->Parent);
    peer->Swarm = swarm;
    BitPeer_SetPieceOrder(peer, swarm->PieceOrder);
    BitPeer_SetHaveSuppression(peer, swarm->HaveSuppression);
    BitPeer_SetPeerLog(peer, swarm->PeerLogs);
    BitPeer_SetMaxInFlight(peer, swarm->MaxInFlight);
    BitPeer_SetHandOffOnChoke(peer, swarm->HandOffOnChoke);
    BitPeer_SetSeedingMode(peer, swarm->SeedingMode, swarm->SeedingValue);
    BitPeer_SetState(peer, BITPEER_CONTACT);
    // Registers the transport with the engine, when both exist.
    if (swarm->Owner && peer->Link) Manager_WatchTransport(swarm->Owner, peer->Link);
}

// Links a new entry at the head; the caller keeps one hold on it.
static BitBaseMember* addEntry(BitBase* swarm, BitPeer* peer, const uint8_t* address, int port) {
    BitBaseMember* e = MEMORY_NEW(BitBaseMember);
    e->Peer = peer;
    // Only outgoing entries pass an address; incoming ones keep zeros and port 0.
    if (address) memcpy(e->Address, address, 4);
    e->Port = port;
    MUTEX_LOCK(swarm->Lock);
    // Accepted or Made is counted here, once per entry, by the peer's direction.
    if (BitPeer_IsIncoming(peer))
        swarm->Accepted++;
    else
        swarm->Made++;
    e->Next = swarm->Head;
    if (swarm->Head) swarm->Head->Previous = e;
    swarm->Head = e;
    // The one hold is the caller's; both callers release it at once, leaving the entry unheld but
    // listed.
    e->References = 1;
    swarm->Count++;
    MUTEX_UNLOCK(swarm->Lock);
    return e;
}

// The live entry whose connection (not failed) talks to the address; held.
static BitBaseMember* findByAddress(BitBase* swarm, const uint8_t address[4], int port) {
    // When the engine allows local addresses, ports must match as well, so several peers on one
    // address can be connected; otherwise the address alone makes a match.
    int matchPorts = swarm->Owner && Manager_GetAllowLocalIP(swarm->Owner);
    MUTEX_LOCK(swarm->Lock);
    BitBaseMember* found = nullptr;
    for (BitBaseMember* e = swarm->Head; e && !found; e = e->Next) {
        // Failed connections are passed over, which lets retryConnection reconnect an entry whose
        // own peer is in the failure state without finding itself.
        if (e->Removed || stateOf(e->Peer) == BITPEER_FAILURE || !e->Peer->Link) continue;
        uint8_t at[4];
        int atPort = 0;
        if (!Transport_GetAddress(e->Peer->Link, at, &atPort)) continue;
        if (memcmp(at, address, 4) == 0 && (!matchPorts || atPort == port)) found = e;
    }
    if (found) holdLocked(found);
    MUTEX_UNLOCK(swarm->Lock);
    return found;
}

static int startContact(BitBase* swarm, Transport* transport, const uint8_t address[4], int port,
                        int retry) {
    // A retry passes the MaxPeers check, because the retried entry is already counted. MaxPeers
    // below 1 means no limit.
    if (!retry && swarm->MaxPeers >= 1 && swarm->Count >= swarm->MaxPeers) return 0;
    BitBaseMember* existing = findByAddress(swarm, address, port);
    // A live connection to the same address makes the attempt fail; the hold findByAddress took is
    // dropped first.
    if (existing) {
        BitBase_ReleaseMember(swarm, existing);
        return 0;
    }
    if (!Transport_Open(transport, 1) || !Transport_SetBlocking(transport, 0)) return 0;
    int type = 0;
    Transport_GetType(transport, &type);
    BitBase_Message(swarm, "Contacting peer [%d.%d.%d.%d:%d] [%.8X] [%X]", address[0], address[1],
                    address[2], address[3], port, transport, type);
    // The engine's count of connects in progress is raised before connecting, whether or not the
    // connect succeeds; the result is Transport_Connect's.
    int connecting = 0;
    Manager_GetConnecting(swarm->Owner, &connecting);
    Manager_SetConnecting(swarm->Owner, connecting + 1);
    return Transport_Connect(transport, address, port);
}

static int outgoingFlows(BitBase* swarm) {
    // 0 in OutgoingFlows defers to the engine's flow mask.
    return swarm->OutgoingFlows ? swarm->OutgoingFlows : Manager_GetOutgoingFlows(swarm->Owner);
}

static int torrentClosed(BitBase* swarm) {
    int closed = 0;
    if (swarm->Data) Content_IsClosed(swarm->Data, &closed);
    return closed;
}

static int contactInterval(BitBase* swarm) {
    // A negative interval defers to the engine's.
    return swarm->ContactInterval >= 0 ? swarm->ContactInterval
                                       : Manager_GetContactInterval(swarm->Owner);
}

// Room for another outgoing attempt under the swarm's and the engine's limits.
static int mayContact(BitBase* swarm) {
    if (swarm->MaxPeers >= 1 && swarm->Count >= swarm->MaxPeers) return 0;
    int connecting = 0, handshakes = 0;
    Manager_GetConnecting(swarm->Owner, &connecting);
    Manager_GetHandshakes(swarm->Owner, &handshakes);
    int maxConnecting = Manager_GetMaxConnecting(swarm->Owner);
    int maxHandshakes = Manager_GetMaxHandshakes(swarm->Owner);
    // The limits are hit only when the engine's counts are strictly above their maxima, and a
    // maximum of 0 means no limit. Clearing HandshakeLimitHit when under the limit lets the
    // message appear again in the next episode.
    if (maxConnecting > 0 && connecting > maxConnecting) return 0;
    if (maxHandshakes > 0 && handshakes > maxHandshakes) {
        // Passes may come every millisecond: one line per episode.
        if (!swarm->HandshakeLimitHit)
            Debug_Print("Handshake connects limit hit (%d > %d)\n", handshakes, maxHandshakes);
        swarm->HandshakeLimitHit = 1;
        return 0;
    }
    swarm->HandshakeLimitHit = 0;
    return 1;
}

// A new outgoing connection to the next pending candidate; 0 when there is
// none or it could not be started.
static int contactNext(BitBase* swarm) {
    IPListMember* member = nullptr;
    // Takes the next pending peer candidate; the list hands each out once until its state is set
    // back.
    if (!IPList_GetNextPending(swarm->Candidates, &member, IPLIST_PEER)) return 0;
    uint8_t address[4];
    int port = 0;
    IPList_GetAddress(swarm->Candidates, member, address, &port);
    // A flow of 0 means no flow is allowed; the candidate is then marked closed so it is not tried
    // again, while any other failure puts it back to new for a later pass.
    int flow = BitPeer_NextFlow(0, outgoingFlows(swarm), torrentClosed(swarm));
    Transport* transport = nullptr;
    Transport_Create(&transport);
    int type = 0;
    // Type 0 asks for the engine's first transport type; retryConnection moves on from it after a
    // connect time-out.
    Transport_NextType(0, Manager_GetTransports(swarm->Owner), &type);
    if (flow == 0 || type == 0 || !Transport_SetType(transport, type) ||
        !startContact(swarm, transport, address, port, 0)) {
        IPList_SetState(swarm->Candidates, member, flow == 0 ? MemberClosed : MemberNew);
        Transport_Destroy(&transport);
        return 0;
    }
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    // The peer owns the transport from here, so only the failure path above destroys it itself.
    BitPeer_SetTransport(peer, transport, 1);
    BitPeer_SetAddress(peer, address, port);
    BitPeer_SetFlow(peer, flow);
    configure(swarm, peer);
    char names[64];
    flowNames(peer, names, sizeof names);
    BitBase_Message(swarm, "Attempting connection type [%s]\n", names);
    BitBaseMember* entry = addEntry(swarm, peer, address, port);
    // The hold from addEntry is dropped; the entry stays listed and the pass now runs it.
    BitBase_ReleaseMember(swarm, entry);
    return 1;
}

// Opens up to the engine's number of connections per pass, while the limits
// allow and candidates are pending.
static void contactPass(BitBase* swarm, double time) {
    // The interval throttles only a swarm with connections: an empty swarm tries on every pass.
    // Expiry of candidates still runs when the swarm is stopped.
    if (swarm->Count > 0 && time - swarm->LastContact < contactInterval(swarm)) return;
    swarm->LastContact = time;
    IPList_Expire(swarm->Candidates);
    if (!swarm->Running) return;
    int perPass = Manager_GetContactsPerPass(swarm->Owner);
    // A per-pass number of 0 means no cap: the loop ends only when a limit is reached or no
    // candidate could be contacted.
    for (int opened = 0; perPass == 0 || opened < perPass; opened++)
        if (!mayContact(swarm) || !contactNext(swarm)) return;
}

// Another attempt on a closed outgoing connection: the next flow after a
// refused handshake, else (or after a connect time-out) the next transport
// type with the flows from the first.
static void retryConnection(BitBase* swarm, BitBaseMember* entry, int nextFlowFirst) {
    BitPeer* peer = entry->Peer;
    // Only a failed outgoing connection of a running swarm is retried, and not when its candidate
    // is already marked closed.
    if (peer->Incoming || stateOf(peer) != BITPEER_FAILURE || !swarm->Running) return;
    IPListMember* member = nullptr;
    int memberState = 0;
    if (IPList_Find(swarm->Candidates, &member, IPLIST_PEER, entry->Address, entry->Port) &&
        IPList_GetState(swarm->Candidates, member, &memberState) && memberState == MemberClosed)
        return;
    int mask = outgoingFlows(swarm), closed = torrentClosed(swarm);
    char before[64], after[64];
    // After a refused handshake the next flow is tried on the same transport type. Once flows run
    // out, or after a connect time-out, the next transport type is taken and flows restart from
    // the first.
    int flow = nextFlowFirst ? BitPeer_NextFlow(peer->Flow, mask, closed) : 0;
    if (flow) {
        BitPeer_GetFlowNames(peer->Flow, before, sizeof before);
        BitPeer_GetFlowNames(flow, after, sizeof after);
    } else {
        int type = 0, next = 0;
        Transport_GetType(peer->Link, &type);
        // No further transport type means the entry stays failed and is removed on the next pass.
        if (!Transport_NextType(type, Manager_GetTransports(swarm->Owner), &next) || !next) return;
        flow = BitPeer_NextFlow(0, mask, closed);
        if (!flow || !Transport_SetType(peer->Link, next)) return;
        String_Copy(before, Transport_TypeName(type), sizeof before);
        String_Copy(after, Transport_TypeName(next), sizeof after);
    }
    Debug_Print("Failed to connect using [%s], trying [%s]\n", (const char*)before,
                (const char*)after);
    BitPeer_PrepareRetry(peer);
    BitPeer_SetFlow(peer, flow);
    // retry is 1 so the MaxPeers check does not stop a connection that is already counted.
    if (!startContact(swarm, peer->Link, entry->Address, entry->Port, 1)) return;
    // Returning to the contact state is what keeps the entry: the next pass removes only entries
    // whose peer is still closed, and checkTimers times the new attempt from here.
    BitPeer_SetState(peer, BITPEER_CONTACT);
    // The candidate is marked as connecting again, when it is in the list.
    if (member) IPList_SetState(swarm->Candidates, member, MemberConnecting);
    Manager_WatchTransport(swarm->Owner, peer->Link);
}

int BitBase_AddIncoming(BitBase* swarm, BitPeer* peer) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(peer);
    // MaxPeers below 1 means no limit.
    if (swarm->MaxPeers >= 1 && swarm->Count >= swarm->MaxPeers) {
        Debug_Print("Too many connected peers (%d >= %d)\n", swarm->Count, swarm->MaxPeers);
        return 0;
    }
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    if (peer->Link) Transport_GetPeerAddress(peer->Link, address, &port);
    BitBaseMember* existing = findByAddress(swarm, address, port);
    if (existing) {
        BitPeer* old = existing->Peer;
        int state = stateOf(old);
        // An existing connection that is handshaking or good is kept and the newcomer refused; one
        // in another state is closed, removed from the swarm and replaced.
        if (state >= BITPEER_SELECT && state <= BITPEER_GOOD) {
            Debug_Print("Already connected [%d.%d.%d.%d:%d] [%d:%s]\n", address[0], address[1],
                        address[2], address[3], port, state, (const char*)old->Status);
            BitBase_ReleaseMember(swarm, existing);
            return 0;
        }
        Debug_Print("Overriding existing connection [%d.%d.%d.%d:%d] [%d:%s]\n", address[0],
                    address[1], address[2], address[3], port, state, (const char*)old->Status);
        BitPeer_Close(old, "Connect override", 1);
        MUTEX_LOCK(swarm->Lock);
        removeEntry(swarm, existing);
        // Drops the hold findByAddress took; purge frees the old entry once no other holds remain.
        existing->References--;
        MUTEX_UNLOCK(swarm->Lock);
    }
    IPListMember* member = nullptr;
    // An address not yet in the candidate list is added with an incoming origin; when adding
    // fails, the connection proceeds without a list entry.
    if (!IPList_Find(swarm->Candidates, &member, IPLIST_PEER, address, port)) {
        if (IPList_Add(swarm->Candidates, &member, IPLIST_PEER, address, port))
            IPList_SetOrigin(swarm->Candidates, member, IPLIST_FROM_INCOMING);
        else
            member = nullptr;
    }
    int memberState = 0;
    // Filtered or blocked candidates are refused; the peer is not added, so it stays the caller's.
    if (member && IPList_GetState(swarm->Candidates, member, &memberState) &&
        (memberState == MemberFiltered || memberState == MemberBlocked)) {
        Debug_Print("This peer has been blocked or filtered\n");
        return 0;
    }
    if (member) IPList_SetState(swarm->Candidates, member, MemberConnecting);
    BitPeer_SetAddress(peer, address, port);
    // The peer takes ownership of the transport from here.
    BitPeer_SetTransportOwned(peer, 1);
    configure(swarm, peer);
    BitBaseMember* entry = addEntry(swarm, peer, nullptr, 0);
    BitBase_ReleaseMember(swarm, entry);
    return 1;
}

// ---- Have queue -----------------------------------------------------------------

int BitBase_QueueHave(BitBase* swarm, int index) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // A full queue is flushed as soon as it fills, so every call finds room. With a capacity of 1,
    // each have is announced at once.
    if (swarm->HaveLength < swarm->HaveCapacity)
        swarm->Haves[swarm->HaveLength++] = HaveEntry{index, now()};
    if (swarm->HaveLength >= swarm->HaveCapacity) BitBase_FlushHaves(swarm);
    return 1;
}

static void announceTo(BitBase* swarm, BitPeer* peer) {
    // Haves queued before the peer's current phase began are skipped. With suppression on, pieces
    // the peer already reports having are not sent; an index beyond the peer's field size is
    // always sent.
    for (int i = 0; i < swarm->HaveLength; i++) {
        const HaveEntry& have = swarm->Haves[i];
        if (have.QueuedAt < peer->PhaseStart) continue;
        if (swarm->HaveSuppression && have.Index < peer->PeerField->Size &&
            BitField_Get(peer->PeerField, have.Index)) {
            BitPeer_Message(peer, "Global Have supressed (%d)", have.Index);
            continue;
        }
        // A failed send closes the peer and ends its announcements; other peers still get theirs.
        if (!BitPeer_SendHave(peer, have.Index)) {
            BitPeer_Close(peer, "Tell Piece Have", 1);
            return;
        }
    }
}

int BitBase_FlushHaves(BitBase* swarm) {
    CHECK_HANDLE(swarm, BitBaseTag);
    if (swarm->HaveLength == 0) return 1;
    char text[BITBASE_STATUS_SIZE];
    // The logged list of indices is cut at the status buffer's size.
    String_Format(text, sizeof text, "Performing queued flush of %d members:", swarm->HaveLength);
    for (int i = 0; i < swarm->HaveLength; i++) {
        char number[16];
        String_Format(number, sizeof number, " %d", swarm->Haves[i].Index);
        String_AppendBounded(text, number, sizeof text);
    }
    Debug_Print("%s\n", (const char*)text);
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    // Only good connections hear the haves; the queue is emptied afterwards either way.
    for (BitBaseMember* e : entries)
        if (stateOf(e->Peer) == BITPEER_GOOD) announceTo(swarm, e->Peer);
    releaseAll(swarm, entries);
    swarm->HaveLength = 0;
    return 1;
}

// ---- Choking --------------------------------------------------------------------

// Is the candidate's score strictly better than the occupant's?
static int better(const BitBaseChokeCandidate& a, const BitBaseChokeCandidate& b, int complete) {
    // When our content is complete, an earlier UnchokingSince scores higher; otherwise more bytes
    // read from the peer does. A tie is not better, so an occupant is never replaced by an equal.
    if (complete) return a.UnchokingSince < b.UnchokingSince;
    return a.BytesRead > b.BytesRead;
}

int BitBase_ChooseSlots(const BitBaseChokeCandidate* candidates, int count, int slotCount,
                        int complete, uint32_t random, int* slots) {
    CHECK_POINTER(slots);
    if (count > 0) CHECK_POINTER(candidates);
    if (slotCount < 1) return 0;
    for (int i = 0; i < slotCount; i++)
        slots[i] = -1;
    int eligible = 0;
    for (int i = 0; i < count; i++)
        eligible += candidates[i].Eligible ? 1 : 0;
    // The random value picks the chosen-th eligible candidate for the last slot, and the rest
    // compete for the first slotCount - 1 slots. For example, 4 eligible candidates and random 5
    // give chosen 1: the second eligible candidate takes the last slot. With slotCount 1 only that
    // random pick is made.
    int chosen = eligible ? (int)(random % (uint32_t)eligible) : 0;
    int regular = slotCount - 1, number = 0;
    for (int i = 0; i < count; i++) {
        if (!candidates[i].Eligible) continue;
        if (number++ == chosen) {
            slots[slotCount - 1] = i;
            continue;
        }
        int empty = -1, worst = -1;
        // Slots fill in order, so the search stops at the first empty one; otherwise worst ends as
        // the lowest-scoring occupant, which the candidate replaces only if it beats it. For
        // example, with 3 slots and bytes read A 100, B 300, C 200, D 50, and B chosen: A and C
        // fill the first two, and D loses to A, giving A, C, B.
        for (int s = 0; s < regular && empty < 0; s++) {
            if (slots[s] < 0)
                empty = s;
            else if (worst < 0 || better(candidates[slots[worst]], candidates[slots[s]], complete))
                worst = s;
        }
        if (empty >= 0)
            slots[empty] = i;
        else if (worst >= 0 && better(candidates[i], candidates[slots[worst]], complete))
            slots[worst] = i;
    }
    return 1;
}

int BitBase_EvaluateChoking(BitBase* swarm, int force) {
    CHECK_HANDLE(swarm, BitBaseTag);
    double time = now();
    // Unless forced, runs only while running and once per ChokeInterval; a swarm without
    // connections is left as it is.
    if (!force && (!swarm->Running || time - swarm->LastChoke < swarm->ChokeInterval)) return 1;
    if (swarm->Count < 1) return 1;
    BitBase_Message(swarm, "Unchoke check (%.2f) %.2f %d : %d", time - swarm->LastChoke, time,
                    swarm->ChokeInterval, swarm->SlotCount);
    swarm->LastChoke = time;
    int complete = haveComplete(swarm);
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    std::vector<BitBaseChokeCandidate> candidates(entries.size());
    int eligible = 0, unchoked = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        BitPeer* peer = entries[i]->Peer;
        // Each evaluation clears the mark left by refillSlots, so a peer whose slot was taken back
        // for idleness can wait for a slot again.
        peer->SlotTakenBack = 0;
        int good = stateOf(peer) == BITPEER_GOOD;
        unchoked += good && !peer->Choking;
        // Eligible means good, interested in us, and BitPeer_IsInteresting true for the peer.
        candidates[i].Eligible = good && peer->PeerInterested && BitPeer_IsInteresting(peer);
        candidates[i].BytesRead = peer->BytesRead;
        candidates[i].UnchokingSince = peer->UnchokingSince;
        eligible += candidates[i].Eligible;
    }
    // The same random value goes to BitBase_ChooseSlots, which derives the same chosen index that
    // is logged here.
    uint32_t random = Random_Next(Base_GetRandom(swarm->Parent));
    int chosen = eligible ? (int)(random % (uint32_t)eligible) : 0;
    Debug_Print("Potentially %d members (%d total, %d unchoked, %d max) evaluated, "
                "opportunistically unchoking member %d\n",
                eligible, swarm->Count, unchoked, swarm->SlotCount, chosen);
    std::vector<int> slots(swarm->SlotCount);
    BitBase_ChooseSlots(candidates.data(), (int)candidates.size(), swarm->SlotCount, complete,
                        random, slots.data());
    // Maps slot contents back to entries: a candidate index equals its entry's index in the
    // snapshot.
    std::vector<char> inSlot(entries.size(), 0);
    for (int s : slots)
        if (s >= 0) inSlot[s] = 1;
    // All chokes are sent before any unchoke; good peers outside every slot are choked only when
    // they are unchoked now.
    for (size_t i = 0; i < entries.size(); i++) {
        BitPeer* peer = entries[i]->Peer;
        if (stateOf(peer) != BITPEER_GOOD || peer->Choking || inSlot[i]) continue;
        if (!BitPeer_SetFlag(peer, BITPEER_CHOKE)) BitPeer_Close(peer, "Choke Evaluation", 1);
    }
    for (size_t i = 0; i < entries.size(); i++) {
        BitPeer* peer = entries[i]->Peer;
        // Good peers in a slot get an unchoke even when already unchoked; a failed send closes the
        // peer with retry.
        if (!inSlot[i] || stateOf(peer) != BITPEER_GOOD) continue;
        if (!BitPeer_SetFlag(peer, BITPEER_UNCHOKE)) BitPeer_Close(peer, "Eval Unchoke", 1);
    }
    releaseAll(swarm, entries);
    return 1;
}

// ---- Slots between evaluations -------------------------------------------------

static int isWaiting(BitPeer* peer) {
    // A peer whose slot was taken back for idleness does not count as waiting until the next
    // evaluation clears its mark, so the slot does not go straight back to it.
    return stateOf(peer) == BITPEER_GOOD && peer->Choking && peer->PeerInterested &&
           !peer->SlotTakenBack && BitPeer_IsInteresting(peer);
}

// An unchoked peer that has asked for nothing for the idle time.
static int isIdle(BitPeer* peer, double time) {
    if (!SliceQueue_IsEmpty(peer->TheirRequests)) return 0;
    // Idle time runs from the later of the last request and the start of the unchoke; a pending
    // request means not idle, and an unset time means not idle. For example, unchoked at 100 and
    // last asked at 90 counts from 100.
    double since = Time_WasSet(peer->LastRequest) && peer->LastRequest > peer->UnchokingSince
                       ? peer->LastRequest
                       : peer->UnchokingSince;
    return Time_WasSet(since) && time - since >= BITBASE_IDLE_SLOT_SECONDS;
}

static void chokeFor(BitPeer* peer, int idle) {
    BitPeer_Message(peer, "Slot taken back (%s)", idle ? "idle" : "not interested");
    // Only an idle peer is marked; an uninterested peer cannot be waiting until it is interested
    // again anyway.
    peer->SlotTakenBack = idle;
    if (!BitPeer_SetFlag(peer, BITPEER_CHOKE)) BitPeer_Close(peer, "Slot Choke", 1);
}

// Between evaluations, slots go at once to waiting peers (interested and
// choked, by the rule of the Interested handler): a slot counts as free when
// its peer left or lost interest, and is taken back from a peer that asked
// for nothing for the idle time while others wait.
static void refillSlots(BitBase* swarm, double time) {
    if (!swarm->ImmediateUnchoke) return;
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    std::vector<BitPeer*> waiting, uninterested, idle;
    int holding = 0;
    for (BitBaseMember* e : entries) {
        BitPeer* peer = e->Peer;
        // Only good, unchoked peers are sorted: those not interested, those idle, and the rest,
        // which count as holding a slot.
        if (stateOf(peer) != BITPEER_GOOD || peer->Choking) continue;
        if (!peer->PeerInterested)
            uninterested.push_back(peer);
        else if (isIdle(peer, time))
            idle.push_back(peer);
        else
            holding++;
    }
    // The randomly given slot is left out, so only the regular slots are refilled between
    // evaluations.
    int slots = swarm->SlotCount - 1;
    // Most passes find every slot held: the waiting peers are looked for
    // only when one is not.
    if (holding < slots)
        for (BitBaseMember* e : entries)
            if (isWaiting(e->Peer)) waiting.push_back(e->Peer);
    // For example, 3 slots with 2 holding and 2 uninterested give 4 unchoked: the first waiting
    // peer makes one uninterested peer choked, then takes a slot, leaving 3 holding and 4
    // unchoked, which ends the loop.
    int unchoked = holding + (int)uninterested.size() + (int)idle.size();
    for (BitPeer* peer : waiting) {
        if (holding >= slots) break;
        // Unchoked peers beyond the slots make room first: those that want
        // nothing, then those that asked for nothing lately.
        if (unchoked >= slots) {
            std::vector<BitPeer*>& from = uninterested.empty() ? idle : uninterested;
            // With no one left to choke, no more slots are given this pass.
            if (from.empty()) break;
            // The pointer test tells which list the peer came from, so only idle peers are marked
            // as taken back.
            chokeFor(from.back(), &from == &idle);
            from.pop_back();
            unchoked--;
        }
        BitPeer_Message(peer, "Slot given between evaluations (%d of %d held)", holding, slots);
        // A failed unchoke closes the peer and the slot stays counted as free for the next waiting
        // peer.
        if (!BitPeer_SetFlag(peer, BITPEER_UNCHOKE)) {
            BitPeer_Close(peer, "Slot Unchoke", 1);
            continue;
        }
        holding++;
        unchoked++;
    }
    releaseAll(swarm, entries);
}

// ---- Seeding and keep-alives ----------------------------------------------------

static void seedTransition(BitBase* swarm) {
    // Runs once per run of the swarm: only while not yet seeding, with the content complete and
    // the torrent's completion time recorded.
    if (swarm->Seeding || !haveComplete(swarm) ||
        !Time_WasSet(Base_GetCompletionTime(swarm->Parent)))
        return;
    // Queued haves go out before the move, so peers learn of the last pieces.
    BitBase_FlushHaves(swarm);
    swarm->Seeding = 1;
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    // With CloseComplete set, connections to peers that are seeds themselves are closed without
    // retry.
    if (swarm->CloseComplete)
        for (BitBaseMember* e : entries)
            if (!isClosed(e->Peer) && BitPeer_IsSeed(e->Peer))
                BitPeer_Close(e->Peer, "Close all seeds", 0);
    // Without PureSource the torrent is asked to stop instead of seeding; the snapshot is released
    // first.
    if (!swarm->PureSource) {
        BitBase_Message(swarm, "Seed mode disabled, shutting down transfer.");
        releaseAll(swarm, entries);
        Base_RequestStop(swarm->Parent);
        return;
    }
    BitBase_Message(swarm, "Active as pure content source (seed mode).");
    for (BitBaseMember* e : entries) {
        BitPeer* peer = e->Peer;
        if (stateOf(peer) != BITPEER_GOOD) continue;
        // Cancelled, not just forgotten: blocks still on their way are then
        // late, not unasked for.
        if (!BitPeer_CancelAll(peer)) {
            BitPeer_Close(peer, "Seed Cancel", 1);
            continue;
        }
        // After cancelling, each good peer is told we are not interested; either failing send
        // closes the peer with retry.
        if (!BitPeer_SetFlag(peer, BITPEER_NOT_INTERESTED))
            BitPeer_Close(peer, "Seed Not Interested", 1);
    }
    releaseAll(swarm, entries);
}

static void keepAliveCheck(BitBase* swarm, double time) {
    // Runs once per KeepAlive seconds. A good peer silent for more than three times KeepAlive is
    // closed, and one silent for more than KeepAlive gets a keep-alive; with 120 seconds, 130
    // seconds of silence sends one and 400 closes.
    if (time - swarm->LastKeepAlive < swarm->KeepAlive) return;
    char name[16] = "";
    Base_GetShortName(swarm->Parent, name, sizeof name);
    Debug_Print("%10s: KeepAlive check (%.2f) %.2f %.2f\n", (const char*)name,
                time - swarm->LastKeepAlive, time, swarm->LastKeepAlive);
    swarm->LastKeepAlive = time;
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    for (BitBaseMember* e : entries) {
        BitPeer* peer = e->Peer;
        if (stateOf(peer) != BITPEER_GOOD) continue;
        double silent = time - peer->LastReceived;
        if (silent > 3.0 * swarm->KeepAlive)
            BitPeer_Close(peer, "KeepAlive timeout", 1);
        else if (silent > swarm->KeepAlive && !BitPeer_SendKeepAlive(peer))
            BitPeer_Close(peer, "KeepAlive Not OK", 1);
    }
    releaseAll(swarm, entries);
}

// ---- The pass -------------------------------------------------------------------

// Time-outs of one connection; 0 when it was closed.
static int checkTimers(BitBase* swarm, BitBaseMember* entry, double time) {
    BitPeer* peer = entry->Peer;
    double phase = time - peer->PhaseStart;
    int state = stateOf(peer);
    // An outgoing connect not done within ConnectTimeout is closed and retried on the next
    // transport type.
    if (state == BITPEER_CONTACT && !peer->Incoming && phase > swarm->ConnectTimeout) {
        BitPeer_Close(peer, "Connect timeout", 1);
        retryConnection(swarm, entry, 0);
        return 0;
    }
    // A handshake that stalls gives up after the connect time-out too.
    if (state != BITPEER_GOOD && state != BITPEER_CONTACT && phase > swarm->ConnectTimeout) {
        BitPeer_Close(peer, "Handshake Phase (Negotiate)", 1);
        // A stalled handshake retries with the next flow first.
        retryConnection(swarm, entry, 1);
        return 0;
    }
    // Good peers are checked only once ValueTimeout has passed since their phase began; earlier,
    // the pass leaves them be.
    if (state != BITPEER_GOOD || phase < swarm->ValueTimeout) return 1;
    int outstanding = 0, theirs = 0;
    SliceQueue_SentCount(peer->OurRequests, &outstanding);
    SliceQueue_Count(peer->TheirRequests, &theirs);
    // While seeding: pending requests from the peer with none new for SliceTimeout close it, and
    // so does an unchoked peer that asked for nothing for ValueTimeout.
    if (swarm->Seeding) {
        double idle = time - peer->LastRequest;
        if (theirs > 0 && idle > swarm->SliceTimeout) {
            BitPeer_Message(peer, "No slice activity (seed) in %d/%d secs (%d slices)", (int)phase,
                            (int)idle, theirs);
            BitPeer_Close(peer, "Slice timeout", 1);
            return 0;
        }
        if (Time_WasSet(peer->UnchokingSince) && idle > swarm->ValueTimeout) {
            BitPeer_Message(peer, "No actual transfer activity (seed) in %d/%d secs", (int)phase,
                            (int)idle);
            BitPeer_Close(peer, "Value timeout", 1);
            return 0;
        }
        return 1;
    }
    double sinceFill = time - peer->LastFill, sinceBlock = time - peer->LastBlock;
    // While downloading: sent requests unfilled for SliceTimeout close the peer, and with nothing
    // outstanding, no block for ValueTimeout closes it too.
    if (outstanding > 0 && sinceFill > swarm->SliceTimeout) {
        BitPeer_Message(peer, "No slice activity (client) in %d/%d secs (%d slices)", (int)phase,
                        (int)sinceFill, outstanding);
        BitPeer_Close(peer, "Slice timeout", 1);
        return 0;
    }
    if (outstanding == 0 && sinceBlock > swarm->ValueTimeout) {
        BitPeer_Message(peer, "No actual transfer activity (client) in %d/%d secs", (int)phase,
                        (int)sinceBlock);
        BitPeer_Close(peer, "Value timeout", 1);
        return 0;
    }
    return 1;
}

static void setLimits(BitBase* swarm, BitPeer* peer) {
    int receive = swarm->ReceiveCap, send = swarm->SendCap;
    // Integer division over all connections, whatever their state: a receive cap of 1000 with 4
    // connections gives 250 each.
    if (swarm->DivideLimits && swarm->Count > 0) {
        receive /= swarm->Count;
        send /= swarm->Count;
    }
    Transport_SetRateLimits(peer->Link, receive, send);
}

static void runConnection(BitBase* swarm, BitBaseMember* entry, int writable, double time) {
    BitPeer* peer = entry->Peer;
    // A stopped swarm closes each connection it runs, without retry.
    if (!swarm->Running) {
        BitPeer_Close(peer, "Paused", 0);
        return;
    }
    // Two or more pieces that failed with this peer as their sole supplier close it for good.
    if (peer->SoleFailures >= 2) {
        BitPeer_Close(peer, "Sent corrupt pieces", 0);
        return;
    }
    setLimits(swarm, peer);
    // A connection closed by its timers is not run further in this pass.
    if (!checkTimers(swarm, entry, time)) return;
    if (stateOf(peer) != BITPEER_GOOD) {
        const char* reason = nullptr;
        // Until good, the connection only advances its handshake; writable tells an outgoing
        // connect whether its transport became writable.
        if (!BitPeer_HandshakeStep(peer, writable, &reason)) {
            // The step may have closed the peer itself; otherwise it is closed with the step's
            // reason, and a retry follows with the next flow first.
            if (!isClosed(peer)) BitPeer_Close(peer, reason ? reason : "Handshake Phase (Read)", 1);
            retryConnection(swarm, entry, 1);
        }
        return;
    }
    if (!BitPeer_ReadHandler(peer)) {
        BitPeer_Close(peer, "Read Handler", 1);
        return;
    }
    // Writing runs only when reading left the peer good.
    if (stateOf(peer) == BITPEER_GOOD && !BitPeer_WriteHandler(peer))
        BitPeer_Close(peer, "Write Handler", 1);
}

static void processBatch(BitBase* swarm, const std::vector<BitBaseMember*>& batch, double time) {
    TransportSelect_Clear(swarm->WriteSet);
    int waiting = 0;
    for (BitBaseMember* e : batch) {
        BitPeer* peer = e->Peer;
        int type = 0;
        // Only outgoing connects on normal transports that are open are watched for writability,
        // which shows the connect has completed.
        if (stateOf(peer) == BITPEER_CONTACT && !peer->Incoming && peer->Link &&
            Transport_GetType(peer->Link, &type) && type == TRANSPORT_NORMAL &&
            Transport_IsOpen(peer->Link)) {
            TransportSelect_Add(swarm->WriteSet, peer->Link);
            waiting++;
        }
    }
    int ready = 0;
    // One wait over the whole set; with nothing to watch, no wait is made and no connection is
    // writable.
    if (waiting) Transport_Wait(nullptr, swarm->WriteSet, nullptr, nullptr, 0, &ready);
    for (BitBaseMember* e : batch) {
        BitPeer* peer = e->Peer;
        // Connections closed earlier in the pass are skipped.
        if (isClosed(peer)) continue;
        int writable =
            ready > 0 && peer->Link && TransportSelect_IsSet(swarm->WriteSet, peer->Link);
        runConnection(swarm, e, writable, time);
    }
}

static void sumRates(BitBase* swarm) {
    double read[3] = {0, 0, 0}, write[3] = {0, 0, 0};
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    for (BitBaseMember* e : entries) {
        Transport* link = e->Peer->Link;
        if (!link || isClosed(e->Peer)) continue;
        double r = 0, w = 0;
        Transport_GetCurrentRates(link, &r, &w);
        // Current and average rates are summed over open connections, negative readings counting
        // as 0; the peaks keep only the highest single connection.
        read[0] += std::max(r, 0.0);
        write[0] += std::max(w, 0.0);
        Transport_GetAverageRates(link, &r, &w);
        read[1] += std::max(r, 0.0);
        write[1] += std::max(w, 0.0);
        Transport_GetPeakRates(link, &r, &w);
        read[2] = std::max(read[2], r);
        write[2] = std::max(write[2], w);
    }
    releaseAll(swarm, entries);
    swarm->ReadRates[0] = read[0];
    swarm->ReadRates[1] = read[1];
    // The peak is kept across passes: it never falls, while current and average are replaced each
    // pass.
    swarm->ReadRates[2] = std::max(swarm->ReadRates[2], read[2]);
    swarm->WriteRates[0] = write[0];
    swarm->WriteRates[1] = write[1];
    swarm->WriteRates[2] = std::max(swarm->WriteRates[2], write[2]);
}

int BitBase_Process(BitBase* swarm) {
    CHECK_HANDLE(swarm, BitBaseTag);
    // Without a parent there is no engine or content to work with.
    if (!swarm->Parent) return 0;
    int capacity = 64;
    TransportSelect_Capacity(swarm->WriteSet, &capacity);
    // One select slot is kept free; a capacity of 64 gives batches of 63 connections, and a
    // capacity of 1 or less still gives 1.
    int batchSize = std::max(1, capacity - 1);
    MUTEX_LOCK(swarm->Lock);
    // The close-all request from another thread is read and cleared under the lock, so it is acted
    // on once, here on the engine thread.
    int closeAll = swarm->CloseAllPending, running = swarm->Running;
    swarm->CloseAllPending = 0;
    MUTEX_UNLOCK(swarm->Lock);
    if (closeAll) closeEveryConnection(swarm, "Close all", 0);
    double time = now();
    // The order matters: seeding may close peers and stop the torrent before contacts and choking,
    // and the slot refill follows the evaluation whose marks it reads.
    if (running) {
        seedTransition(swarm);
        contactPass(swarm, time);
        BitBase_EvaluateChoking(swarm, 0);
        refillSlots(swarm, time);
        keepAliveCheck(swarm, time);
    }
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    MUTEX_LOCK(swarm->Lock);
    // Peers already closed leave the swarm here but stay in the snapshot; processBatch skips them.
    // Ones closed during this pass are removed on the next, unless a retry reopened them.
    for (BitBaseMember* e : entries)
        if (isClosed(e->Peer)) removeEntry(swarm, e);
    MUTEX_UNLOCK(swarm->Lock);
    for (size_t start = 0; start < entries.size(); start += (size_t)batchSize) {
        size_t end = std::min(entries.size(), start + (size_t)batchSize);
        std::vector<BitBaseMember*> batch(entries.begin() + (long)start,
                                          entries.begin() + (long)end);
        processBatch(swarm, batch, time);
    }
    releaseAll(swarm, entries);
    sumRates(swarm);
    // Frees removed entries that no one holds any more, now that the snapshot's holds are gone.
    purge(swarm, 0);
    return 1;
}

// ---- Availability ---------------------------------------------------------------

int BitBase_HalveCounts(uint8_t* counts, int length) {
    CHECK_POINTER(counts);
    // Counts above 1 are halved, while 0 and 1 stay, so a piece some peer has never drops to 0:
    // 251 becomes 125, 3 becomes 1.
    for (int i = 0; i < length; i++)
        if (counts[i] > 1) counts[i] >>= 1;
    return 1;
}

int BitBase_CountAvailability(BitBase* swarm, int clear, uint8_t* counts, int pieceCount) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(counts);
    // Counts are cleared only on request, so a caller can add to earlier counts.
    if (clear) memset(counts, 0, (size_t)std::max(pieceCount, 0));
    int ok = 1;
    MUTEX_LOCK(swarm->Lock);
    for (BitBaseMember* e = swarm->Head; e && ok; e = e->Next) {
        if (e->Removed) continue;
        BitField* field = e->Peer->PeerField;
        // Every live peer's field must have the piece count; a mismatch ends the count and returns
        // 0, with counts left partly updated.
        if (field->Size != pieceCount) {
            Debug_Print("Scarcity failed on bit comparision (%d != %d)\n", field->Size, pieceCount);
            ok = 0;
            break;
        }
        // Empty fields add nothing; full fields count every piece without looking up each bit.
        if (field->Count == 0) continue;
        int full = BitField_IsFull(field), high = 0;
        for (int i = 0; i < pieceCount; i++)
            if (full || BitField_Get(field, i)) high |= ++counts[i] > 250;
        if (high) BitBase_HalveCounts(counts, pieceCount);
    }
    MUTEX_UNLOCK(swarm->Lock);
    return ok;
}

// ---- State line -----------------------------------------------------------------

int BitBase_FormatPeerLetters(BitPeer* peer, char* text, int capacity) {
    CHECK_POINTER(peer);
    CHECK_POINTER(text);
    // Needs room for up to six letters and the terminator.
    if (capacity < 7) return 0;
    int state = stateOf(peer);
    // Any state not listed shows as U.
    char letter = 'U';
    switch (state) {
    case BITPEER_INACTIVE:
        letter = 'I';
        break;
    case BITPEER_CONTACT:
        letter = 'C';
        break;
    case BITPEER_HANDOFF:
        letter = 'H';
        break;
    case BITPEER_SELECT:
        letter = 'S';
        break;
    case BITPEER_NEGOTIATE:
        letter = 'N';
        break;
    case BITPEER_GOOD:
        letter = peer->Incoming ? 'g' : 'G';
        break;
    case BITPEER_FAILURE:
        letter = 'F';
        break;
    case BITPEER_CLOSE:
        letter = 'D';
        break;
    default:
        break;
    }
    int at = 0;
    text[at++] = letter;
    if (state == BITPEER_GOOD) {
        BitField* field = peer->PeerField;
        // A seed shows X; other peers show tenths of their pieces, so 45 of 100 shows 4.
        if (BitPeer_IsSeed(peer))
            text[at++] = 'X';
        else
            text[at++] = (char)('0' + (field->Size ? 10 * field->Count / field->Size : 0));
        // R: interested and we unchoke them, r: interested but choked, -: not interested; the next
        // letter does the same for our interest, L meaning they unchoke us.
        char theirs = !peer->PeerInterested ? '-' : (peer->Choking ? 'r' : 'R');
        char ours = !peer->Interested ? '-' : (peer->PeerChoking ? 'l' : 'L');
        text[at++] = theirs;
        text[at++] = ours;
        // U when they are unchoked with requests pending, D when we are unchoked with requests
        // sent: an incoming good peer with 45 of 100 pieces, unchoked with requests while we are
        // not interested, shows g4R-U-.
        text[at++] = theirs == 'R' && !SliceQueue_IsEmpty(peer->TheirRequests) ? 'U' : '-';
        int outstanding = 0;
        SliceQueue_SentCount(peer->OurRequests, &outstanding);
        text[at++] = ours == 'L' && outstanding > 0 ? 'D' : '-';
    }
    text[at] = 0;
    return 1;
}

int BitBase_GetStateLetters(BitBase* swarm, char* text, int capacity) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(text);
    if (capacity < 1) return 0;
    text[0] = 0;
    MUTEX_LOCK(swarm->Lock);
    for (BitBaseMember* e = swarm->Head; e; e = e->Next) {
        if (e->Removed) continue;
        // Once the line exceeds BITBASE_STATE_LINE characters, three dots end it; all appends are
        // bounded by capacity.
        if (String_Length(text) > BITBASE_STATE_LINE) {
            String_AppendBounded(text, "...", capacity);
            break;
        }
        char letters[8];
        BitBase_FormatPeerLetters(e->Peer, letters, sizeof letters);
        if (text[0]) String_AppendBounded(text, " ", capacity);
        String_AppendBounded(text, letters, capacity);
    }
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_LogPeerStates(BitBase* swarm) {
    CHECK_HANDLE(swarm, BitBaseTag);
    char letters[BITBASE_STATE_LINE + 16];
    // The buffer leaves room past BITBASE_STATE_LINE for the last group and the dots.
    BitBase_GetStateLetters(swarm, letters, sizeof letters);
    char progress[32];
    BitField* have = nullptr;
    Content_GetHave(swarm->Data, &have);
    int seeds = 0;
    if (haveComplete(swarm)) {
        String_Copy(progress, "   Complete", sizeof progress);
    } else if (have) {
        // Progress is our piece count over the count in the union of ours and every good peer's
        // field of the same size.
        BitField_Copy(swarm->Union, have);
        std::vector<BitBaseMember*> entries = holdAll(swarm);
        for (BitBaseMember* e : entries)
            if (stateOf(e->Peer) == BITPEER_GOOD && e->Peer->PeerField->Size == have->Size)
                BitField_Combine(swarm->Union, e->Peer->PeerField);
        releaseAll(swarm, entries);
        String_Format(progress, sizeof progress, "%5d/%5d", have->Count, swarm->Union->Count);
    }
    std::vector<BitBaseMember*> entries = holdAll(swarm);
    for (BitBaseMember* e : entries)
        seeds += stateOf(e->Peer) == BITPEER_GOOD && BitPeer_IsSeed(e->Peer);
    releaseAll(swarm, entries);
    char name[16] = "";
    Base_GetShortName(swarm->Parent, name, sizeof name);
    // Rates are shown in KiB per second: average then current for download, then upload, followed
    // by the connection and seed counts and the letters.
    Debug_Print("%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]\n", (const char*)name,
                (const char*)progress, (int)(swarm->ReadRates[1] / 1024),
                (int)(swarm->ReadRates[0] / 1024), (int)(swarm->WriteRates[1] / 1024),
                (int)(swarm->WriteRates[0] / 1024), swarm->Count, seeds, (const char*)letters);
    return 1;
}

int BitBase_MessageList(BitBase* swarm, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(format);
    // The text is kept in Status for BitBase_GetStatus and logged; before the parent and content
    // are set, the log shows Unmapped.
    String_FormatList(swarm->Status, sizeof swarm->Status, format, args, count);
    char name[16] = "Unmapped";
    if (swarm->Parent && swarm->Data) Base_GetShortName(swarm->Parent, name, sizeof name);
    Debug_Print("%10s: %s\n", (const char*)name, (const char*)swarm->Status);
    return 1;
}

// ---- Figures --------------------------------------------------------------------

int BitBase_GetConnectionHistory(BitBase* swarm, uint64_t* accepted, uint64_t* made) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(accepted);
    CHECK_POINTER(made);
    // Counts since creation: starting the swarm does not reset them.
    MUTEX_LOCK(swarm->Lock);
    *accepted = swarm->Accepted;
    *made = swarm->Made;
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_GetActiveCounts(BitBase* swarm, uint64_t* incoming, uint64_t* outgoing) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(incoming);
    CHECK_POINTER(outgoing);
    *incoming = *outgoing = 0;
    MUTEX_LOCK(swarm->Lock);
    // Every live entry counts by direction, whatever its state.
    for (BitBaseMember* e = swarm->Head; e; e = e->Next)
        if (!e->Removed) (e->Peer->Incoming ? *incoming : *outgoing) += 1;
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_GetTotals(BitBase* swarm, uint64_t* read, uint64_t* sent, uint64_t* confirmed,
                      uint64_t* corrupt, uint64_t* discarded) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(read);
    CHECK_POINTER(sent);
    CHECK_POINTER(confirmed);
    CHECK_POINTER(corrupt);
    CHECK_POINTER(discarded);
    MUTEX_LOCK(swarm->Lock);
    *read = swarm->Read;
    *sent = swarm->Sent;
    *confirmed = swarm->Confirmed;
    *corrupt = swarm->Corrupt;
    *discarded = swarm->Discarded;
    // Live peers' figures are added to those of removed ones under the lock, where removeEntry
    // also works, so no connection counts twice or not at all.
    for (BitBaseMember* e = swarm->Head; e; e = e->Next) {
        if (e->Removed) continue;
        *read += e->Peer->BytesRead;
        *sent += e->Peer->BytesSent;
        *confirmed += e->Peer->Confirmed;
        *corrupt += e->Peer->CorruptBytes;
        *discarded += e->Peer->Discarded;
    }
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_GetReadRates(BitBase* swarm, double* current, double* average, double* peak) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(current);
    CHECK_POINTER(average);
    CHECK_POINTER(peak);
    *current = swarm->ReadRates[0];
    *average = swarm->ReadRates[1];
    *peak = swarm->ReadRates[2];
    return 1;
}

int BitBase_GetWriteRates(BitBase* swarm, double* current, double* average, double* peak) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(current);
    CHECK_POINTER(average);
    CHECK_POINTER(peak);
    *current = swarm->WriteRates[0];
    *average = swarm->WriteRates[1];
    *peak = swarm->WriteRates[2];
    return 1;
}

template <typename Test> static int countLive(BitBase* swarm, Test test) {
    int count = 0;
    // The test runs under the lock, over live entries only.
    MUTEX_LOCK(swarm->Lock);
    for (BitBaseMember* e = swarm->Head; e; e = e->Next)
        if (!e->Removed && test(e->Peer)) count++;
    MUTEX_UNLOCK(swarm->Lock);
    return count;
}

int BitBase_CountUnchoked(BitBase* swarm, int* count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(count);
    *count = countLive(swarm, [](BitPeer* p) { return !p->Choking; });
    return 1;
}

int BitBase_CountContacting(BitBase* swarm, int* count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(count);
    *count =
        countLive(swarm, [](BitPeer* p) { return p->State == BITPEER_CONTACT && !p->Incoming; });
    return 1;
}

int BitBase_CountDownloading(BitBase* swarm, int* count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(count);
    *count = countLive(swarm, [](BitPeer* p) { return !SliceQueue_IsEmpty(p->OurRequests); });
    return 1;
}

int BitBase_GetConnectionCount(BitBase* swarm, int* count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(count);
    MUTEX_LOCK(swarm->Lock);
    *count = swarm->Count;
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}

int BitBase_GetUploadSlots(BitBase* swarm, int* count) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(count);
    *count = swarm->SlotCount - 1;
    return 1;
}

int BitBase_GetImmediateUnchoke(BitBase* swarm, int* value) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(value);
    *value = swarm->ImmediateUnchoke;
    return 1;
}

int BitBase_GetCloseComplete(BitBase* swarm, int* value) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(value);
    *value = swarm->CloseComplete;
    return 1;
}

int BitBase_GetFastOffered(BitBase* swarm) {
    CHECK_HANDLE(swarm, BitBaseTag);
    return swarm->FastOffered;
}

int BitBase_GetStatus(BitBase* swarm, char* buffer, int size) {
    CHECK_HANDLE(swarm, BitBaseTag);
    CHECK_POINTER(buffer);
    // The result is String_Copy's.
    return String_Copy(buffer, swarm->Status, size);
}

// ---- The torrent's and the manager's tables -------------------------------------

static void partDestroy(void** part) {
    // Adapters from the torrent's untyped part pointer to this swarm's functions; each returns the
    // wrapped function's result.
    BitBase_Destroy((BitBase**)part);
}
static int partProcess(void* part) {
    return BitBase_Process((BitBase*)part);
}
static int partSetRunning(void* part, int on) {
    return BitBase_SetRunning((BitBase*)part, on);
}
static int partSetOrder(void* part, int order) {
    return BitBase_SetChunkSelection((BitBase*)part, order);
}
static int partSetRateLimit(void* part, int first, int second) {
    return BitBase_SetRateLimits((BitBase*)part, first, second);
}
static int partConnectionCounts(void* part, int64_t* incoming, int64_t* outgoing) {
    // The unsigned figures are handed on as signed 64-bit values.
    uint64_t in = 0, out = 0;
    BitBase_GetActiveCounts((BitBase*)part, &in, &out);
    *incoming = (int64_t)in;
    *outgoing = (int64_t)out;
    return 1;
}
static int partConnectionTotals(void* part, int64_t* accepted, int64_t* made) {
    uint64_t a = 0, m = 0;
    BitBase_GetConnectionHistory((BitBase*)part, &a, &m);
    *accepted = (int64_t)a;
    *made = (int64_t)m;
    return 1;
}
static int partCountConnecting(void* part, int* count) {
    return BitBase_CountContacting((BitBase*)part, count);
}
static int partTotals(void* part, BaseTotals* totals) {
    return BitBase_GetTotals((BitBase*)part, &totals->Read, &totals->Sent, &totals->Confirmed,
                             &totals->Corrupt, &totals->Discarded);
}
static int partReadRates(void* part, BaseRates* rates) {
    return BitBase_GetReadRates((BitBase*)part, &rates->Current, &rates->Overall, &rates->Maximum);
}
static int partWriteRates(void* part, BaseRates* rates) {
    return BitBase_GetWriteRates((BitBase*)part, &rates->Current, &rates->Overall, &rates->Maximum);
}
static int partAvailability(void* part, uint8_t* counts, int pieceCount) {
    // Always clears the counts first.
    return BitBase_CountAvailability((BitBase*)part, 1, counts, pieceCount);
}
static int partLogStates(void* part) {
    return BitBase_LogPeerStates((BitBase*)part);
}
static int partConnection(void* part, int position, BaseConnection* connection) {
    BitBase* swarm = (BitBase*)part;
    MUTEX_LOCK(swarm->Lock);
    BitBaseMember* e = swarm->Head;
    // position counts live entries only, newest first; past the end the result is 0 and connection
    // is not touched.
    for (int at = 0; e; e = e->Next) {
        if (e->Removed) continue;
        if (at++ == position) break;
    }
    if (e) {
        BitPeer* peer = e->Peer;
        // The handle is the peer itself; the cancel and close adapters below take it back as a
        // BitPeer.
        connection->Handle = peer;
        connection->Requests = peer->OurRequests;
        connection->Good = peer->State == BITPEER_GOOD;
        connection->MeanBlockInterval = peer->BlockInterval;
        connection->LastFillTime = peer->LastFill;
        connection->Transport = peer->Link;
    }
    MUTEX_UNLOCK(swarm->Lock);
    return e != nullptr;
}
static int partCancelAll(void*, void* connection) {
    return BitPeer_CancelAll((BitPeer*)connection);
}
static int partCancelPiece(void*, void* connection, int index) {
    return BitPeer_CancelPiece((BitPeer*)connection, index);
}
// The connections that wrote into a settled piece learn the outcome; one
// that alone filled a failing piece is held to account for it.
static void settleSuppliers(BitBase* swarm, int index, int result, int kind) {
    // Runs under the lock, called from partPieceVerified. Only live entries count as suppliers.
    int suppliers = 0;
    for (BitBaseMember* e = swarm->Head; e; e = e->Next) {
        int size = 0;
        BitField_GetSize(e->Peer->Supplied, &size);
        if (!e->Removed && index < size && BitField_Get(e->Peer->Supplied, index)) suppliers++;
    }
    int departed = 0, size = 0;
    // A departed writer makes the piece shared; its bit is cleared now that the piece is settled.
    if (BitField_GetSize(swarm->Departed, &size) && index < size) {
        departed = BitField_Get(swarm->Departed, index);
        BitField_Clear(swarm->Departed, index);
    }
    // Sole only with exactly one live supplier, no departed one, and a swarm result: one live
    // supplier plus a departed one is not sole.
    int sole = suppliers == 1 && !departed && kind == BASE_PART_SWARM;
    for (BitBaseMember* e = swarm->Head; e; e = e->Next)
        if (!e->Removed) BitPeer_NoteSupplied(e->Peer, index, result, sole);
}

static int partPieceVerified(void* part, int index, int result, int kind, uint64_t serial) {
    BitBase* swarm = (BitBase*)part;
    // Queued before the lock is taken, because a flush inside BitBase_QueueHave takes the lock
    // itself through holdAll.
    if (result == CONTENT_PIECE_VERIFIED) BitBase_QueueHave(swarm, index);
    MUTEX_LOCK(swarm->Lock);
    settleSuppliers(swarm, index, result, kind);
    for (BitBaseMember* e = swarm->Head; e; e = e->Next) {
        if (e->Removed) continue;
        // A piece to fetch again: connections that found nothing may ask now.
        if (result != CONTENT_PIECE_VERIFIED) e->Peer->NextPick = 0;
        // Only the connection whose serial matches, for a swarm result, hears the verification
        // itself.
        if (kind == BASE_PART_SWARM && e->Peer->Serial == serial)
            BitPeer_NoteVerified(e->Peer, index, result);
    }
    MUTEX_UNLOCK(swarm->Lock);
    return 1;
}
static int partCancelBlock(void*, void* connection, int index, int offset, int length) {
    return BitPeer_CancelBlock((BitPeer*)connection, index, offset, length);
}
static int partClose(void*, void* connection, const char* reason, int retry) {
    return BitPeer_Close((BitPeer*)connection, reason, retry);
}

static int partSetFastOffered(void* part, int on) {
    return BitBase_SetFastOffered((BitBase*)part, on);
}

// Filled by position, so the entries must stay in the order of the fields of BasePartOps.
static const BasePartOps PartOps = {
    partDestroy,      partProcess,          partSetRunning,       partSetOrder,
    partSetRateLimit, partConnectionCounts, partConnectionTotals, partCountConnecting,
    partTotals,       partReadRates,        partWriteRates,       partAvailability,
    partLogStates,    partConnection,       partCancelAll,        partCancelPiece,
    partClose,        partSetFastOffered,   partCancelBlock,      partPieceVerified,
};

const BasePartOps* BitBase_PartOps(void) {
    return &PartOps;
}

int BitBase_Attach(Base* base, BitBase** swarm) {
    CHECK_POINTER(base);
    BitBase* created = nullptr;
    BitBase_Create(&created);
    BitBase_SetParent(created, base);
    if (!Base_AttachPart(base, BASE_PART_SWARM, &PartOps, created)) {
        BitBase_Destroy(&created);
        return 0;
    }
    // The swarm is returned only when wanted; the torrent's part owns it either way, and a failed
    // attach destroys it.
    if (swarm) *swarm = created;
    return 1;
}

static void* incomingCreate(Manager* manager, Transport* transport) {
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetManager(peer, manager);
    // The transport is not owned yet: BitBase_AddIncoming hands it to the peer once a swarm takes
    // the connection.
    BitPeer_SetTransport(peer, transport, 0);
    return peer;
}
static int incomingIdentify(void* peer, ManagerObject** object) {
    BitPeer* p = (BitPeer*)peer;
    int result = BitPeer_AcceptHandshake(p, p->Owner, object);
    // Maps the handshake outcome onto the engine's codes: done matches, waiting waits, and
    // anything else fails.
    return result == BITPEER_HS_DONE   ? MANAGER_PEER_MATCHED
           : result == BITPEER_HS_WAIT ? MANAGER_PEER_WAITING
                                       : MANAGER_PEER_FAILED;
}
// The torrent's swarm, when it has one of ours.
static BitBase* swarmOf(Base* base) {
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    // Comparing the table pointer tells a part created by this file from any other.
    if (!Base_GetPart(base, BASE_PART_SWARM, &ops, &part) || ops != &PartOps) return nullptr;
    return (BitBase*)part;
}

static int incomingInherit(void* peer, Base* base) {
    BitBase* swarm = swarmOf(base);
    // Only a running swarm takes incoming connections; otherwise the peer stays the engine's.
    if (!swarm || !BitBase_IsRunning(swarm)) return 0;
    return BitBase_AddIncoming(swarm, (BitPeer*)peer);
}
static int incomingFlows(void* peer, char* text, int capacity) {
    return BitPeer_GetFlowNames(((BitPeer*)peer)->Flow, text, capacity);
}
static void incomingDestroy(void** peer) {
    BitPeer_Destroy((BitPeer**)peer);
}

// Filled by position, so the order must follow the fields of ManagerPeerOps.
static const ManagerPeerOps IncomingOps = {incomingCreate, incomingIdentify, incomingInherit,
                                           incomingFlows, incomingDestroy};

const ManagerPeerOps* BitBase_ManagerOps(void) {
    return &IncomingOps;
}
