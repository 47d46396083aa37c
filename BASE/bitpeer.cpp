#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "BASE/bitbase.h"
#include "BASE/cancels.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/iplist.h"
#include "BASE/keyxchg.h"
#include "BASE/piece.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/torrent.h"
#include "BASE/trafshap.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

static const char BitPeerTag[] = "bitpeer.cpp";
CLASS_HANDLE_FIRST(BitPeer);

// The encrypted flows go to the key exchange as they are.
static_assert((int)BITPEER_FLOW_PLAINTEXT == (int)KEYEXCHANGE_FLOW_PLAINTEXT &&
                  (int)BITPEER_FLOW_PE == (int)KEYEXCHANGE_FLOW_PE &&
                  (int)BITPEER_FLOW_PE_BOTH == (int)KEYEXCHANGE_FLOW_BOTH,
              "flow values differ");

// The standard handshake starts with the length byte 19 and then these 19 letters; checkNormal and
// BitPeer_AcceptHandshake compare against them byte by byte.
static const char Protocol[] = "BitTorrent protocol";
static const int ProtocolLength = 19;
static const uint8_t FastBit = 0x04; // reserved byte 7

// ---- Small helpers --------------------------------------------------------------

static double now() {
    return Time_Seconds();
}

// Returns 0 while no content is attached, so the checks that use it (validRequest,
// BitPeer_GenerateFastSet) treat an unparented peer as having no pieces.
static int pieceCount(BitPeer* peer) {
    int count = 0;
    if (peer->Data) Content_GetPieceCount(peer->Data, &count);
    return count;
}

static int pieceSize(BitPeer* peer, int index) {
    int size = 0;
    Content_GetPieceSize(peer->Data, index, &size);
    return size;
}

static BitField* haveSet(BitPeer* peer) {
    BitField* have = nullptr;
    Content_GetHave(peer->Data, &have);
    return have;
}

static int weHave(BitPeer* peer, int index) {
    BitField* have = haveSet(peer);
    return have && index >= 0 && index < have->Size && BitField_Get(have, index);
}

// A have field of size 0 never counts as complete, so a peer with no content set up is never taken
// for a seed of its own.
static int weAreComplete(BitPeer* peer) {
    BitField* have = haveSet(peer);
    return have && have->Size > 0 && BitField_IsFull(have);
}

static int peerIsComplete(BitPeer* peer) {
    return peer->PeerField->Size > 0 && BitField_IsFull(peer->PeerField);
}

static int closesCompletePeers(BitPeer* peer) {
    int value = 0;
    if (peer->Swarm) BitBase_GetCloseComplete(peer->Swarm, &value);
    return value;
}

static int offersFast(BitPeer* peer) {
    return peer->Owner && Manager_GetFastExtension(peer->Owner) && peer->Swarm &&
           BitBase_GetFastOffered(peer->Swarm);
}

static int queueCount(SliceQueue* queue) {
    int count = 0;
    SliceQueue_Count(queue, &count);
    return count;
}

// The content's slice size, with 16384 bytes used when there is no content or it reports a size of
// zero or less.
static int sliceSize(BitPeer* peer) {
    int size = 16384;
    if (peer->Data) Content_GetSliceSize(peer->Data, &size);
    return size > 0 ? size : 16384;
}

// The candidate entry in the torrent's IP list that matches this connection's address and port, or
// null when the peer has no parent or the address is not listed.
static IPListMember* findMember(BitPeer* peer) {
    if (!peer->Parent) return nullptr;
    IPListMember* member = nullptr;
    if (!IPList_Find(Base_GetIPList(peer->Parent), &member, IPLIST_PEER, peer->Address, peer->Port))
        return nullptr;
    return member;
}

static void streamReport(void* context, const char* text) {
    BitPeer_Message((BitPeer*)context, "%s", text);
}

// A request that comes from the peer, checked in 64 bits.
static int validRequest(BitPeer* peer, uint32_t index, uint32_t offset, uint32_t length) {
    // Example: offset 0xFFFFC000 with length 0x8000 would wrap to a small value in 32 bits; the
    // 64-bit sum rejects it. A zero length or one above PEER_MAX_BLOCK is refused before the piece
    // size is read.
    int count = pieceCount(peer);
    if (count <= 0 || index >= (uint32_t)count) return 0;
    if (length == 0 || length > (uint32_t)PEER_MAX_BLOCK) return 0;
    return (uint64_t)offset + length <= (uint64_t)pieceSize(peer, (int)index);
}

static void rememberCancel(BitPeer* peer, int index, int offset, int length) {
    // The cancel memory is created on first use and holds the last BITPEER_RECENT_CANCELS cancels,
    // so late blocks and rejects that answer them can be recognised.
    if (!peer->Cancelled) CancelMemory_Create(&peer->Cancelled, BITPEER_RECENT_CANCELS);
    CancelMemory_Add(peer->Cancelled, index, offset, length);
}

static int wasCancelled(BitPeer* peer, int index, int offset, int length) {
    return peer->Cancelled && CancelMemory_Has(peer->Cancelled, index, offset, length);
}

static int inOurFastSet(BitPeer* peer, int index) {
    for (int i = 0; i < peer->FastSetCount; i++)
        if (peer->FastSet[i] == index) return 1;
    return 0;
}

static int allowedByPeer(BitPeer* peer, int index) {
    for (int i = 0; i < peer->AllowedCount; i++)
        if (peer->Allowed[i].Index == index) return 1;
    return 0;
}

// The picker counts the pieces of every open peer, for the scarcity order:
// the whole field goes in or out, and a Have adds one piece.
static void countSources(BitPeer* peer, int delta) {
    // Keeps the peer's field in the picker at most once. Adding while already counted, or removing
    // while not counted, returns at once. The flag changes only when the picker accepts, so a
    // failed add is tried again on the next call.
    if ((delta > 0) == (peer->SourcesCounted != 0)) return;
    PiecePicker* picker = peer->Parent ? Base_GetPiecePicker(peer->Parent) : nullptr;
    if (picker && PiecePicker_AddSourceField(picker, peer->PeerField, delta))
        peer->SourcesCounted = delta > 0;
}

static void countSourcePiece(BitPeer* peer, int index) {
    // The Have handler sets the bit before calling this, so when the field is not yet counted,
    // adding the whole field covers the new piece as well.
    if (!peer->SourcesCounted) {
        countSources(peer, 1);
        return;
    }
    PiecePicker_AddSourcePiece(Base_GetPiecePicker(peer->Parent), index, 1);
}

// ---- Create and delete ----------------------------------------------------------

int BitPeer_Create(BitPeer** peer) {
    // A new peer starts in Contact, choked in both directions, with a window of one request.
    // Serials come from one atomic counter that starts at 1, so they stay distinct across threads;
    // BitPeer_NoteVerified results are matched back through them.
    CHECK_POINTER(peer);
    BitPeer* p = MEMORY_NEW(BitPeer);
    p->ClassHandle = BitPeerTag;
    p->PieceOrder = 2;
    p->MaxInFlight = p->Window = 1;
    static std::atomic<uint64_t> serials{0};
    p->Serial = ++serials;
    // Created, PhaseStart and LastReceived start at the same moment; every time that waits for a
    // first event starts as TIME_NEVER, so Time_WasSet tells whether that event has happened.
    p->Created = p->PhaseStart = p->LastReceived = now();
    p->LastFill = p->LastBlock = p->LastRequest = TIME_NEVER;
    p->UnchokedSince = p->UnchokingSince = p->FirstBlockAt = TIME_NEVER;
    p->State = BITPEER_CONTACT;
    p->PeerChoking = 1;
    p->Choking = 1;
    p->CurrentPiece = -1;
    String_Copy(p->Status, "Initialized", sizeof p->Status);
    PeerStream_Create(&p->Stream);
    PeerStream_SetParent(p->Stream, p, streamReport, p);
    SliceQueue_Create(&p->OurRequests);
    SliceQueue_Create(&p->TheirRequests);
    BitField_Create(&p->Work);
    BitField_Create(&p->Advertised);
    BitField_Create(&p->PeerField);
    BitField_Create(&p->Supplied);
    *peer = p;
    return 1;
}

void BitPeer_Destroy(BitPeer** peer) {
    // The peer leaves the manager's handshake count first and removes its field from the picker.
    // countSources reads PeerField, so it must run before the bit fields are deleted.
    CHECK_POINTER(peer);
    BitPeer* p = *peer;
    if (!p) return;
    CHECK_HANDLE(p, BitPeerTag);
    if (p->Counted && p->Owner) Manager_RemoveHandshake(p->Owner);
    p->Counted = 0;
    countSources(p, -1);
    // The stream closes the link only when this peer owns it; a link borrowed from the manager
    // stays open for its owner.
    if (p->OwnsLink) PeerStream_Close(p->Stream);
    PeerStream_Destroy(&p->Stream);
    if (p->Exchange) KeyExchange_Delete(&p->Exchange);
    BitField_Delete(&p->Work);
    BitField_Delete(&p->Advertised);
    BitField_Delete(&p->PeerField);
    BitField_Delete(&p->Supplied);
    if (p->Cancelled) CancelMemory_Destroy(&p->Cancelled);
    SliceQueue_Clear(p->OurRequests);
    SliceQueue_Clear(p->TheirRequests);
    SliceQueue_Destroy(&p->OurRequests);
    SliceQueue_Destroy(&p->TheirRequests);
    // Only an owned link is destroyed, and not one whose transport reports protocol 2. The
    // protocol defaults to 1 when the query fails, so such a link is destroyed.
    if (p->Link && p->OwnsLink) {
        int protocol = 1;
        Transport_GetProtocol(p->Link, &protocol);
        if (protocol != 2) Transport_Destroy(&p->Link);
    }
    MEMORY_FREE(p, sizeof(BitPeer));
    *peer = nullptr;
}

// ---- Configure ------------------------------------------------------------------

int BitPeer_SetParent(BitPeer* peer, Base* base) {
    // Binds the peer to its torrent only once (a second call is fatal). It takes the manager and
    // content from the torrent and sizes all four bit fields to the piece count. Every field check
    // in the handlers compares sizes, so a peer that was never parented has fields of size 0.
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(base);
    if (peer->Parent) FATAL("Parent handle already set\n");
    peer->Parent = base;
    peer->Owner = Base_GetManager(base);
    peer->Data = Base_GetContent(base);
    SliceQueue_SetParent(peer->OurRequests, base);
    SliceQueue_SetParent(peer->TheirRequests, base);
    int count = pieceCount(peer);
    BitField_SetSize(peer->Work, count);
    BitField_SetSize(peer->Advertised, count);
    BitField_SetSize(peer->PeerField, count);
    BitField_SetSize(peer->Supplied, count);
    if (peer->Owner) PeerStream_SetTrace(peer->Stream, Manager_GetMessageTrace(peer->Owner));
    return 1;
}

int BitPeer_SetManager(BitPeer* peer, Manager* manager) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(manager);
    peer->Owner = manager;
    PeerStream_SetTrace(peer->Stream, Manager_GetMessageTrace(manager));
    return 1;
}

// The direction comes from the transport. Only a connection that came in takes its address from
// the transport; an outgoing one gets it through BitPeer_SetAddress.
int BitPeer_SetTransport(BitPeer* peer, Transport* transport, int owned) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->Link = transport;
    peer->OwnsLink = transport && owned;
    PeerStream_SetTransport(peer->Stream, transport);
    if (transport) {
        peer->Incoming = Transport_IsIncoming(transport);
        if (peer->Incoming) Transport_GetPeerAddress(transport, peer->Address, &peer->Port);
    }
    return 1;
}

int BitPeer_SetTransportOwned(BitPeer* peer, int owned) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->OwnsLink = peer->Link && owned;
    return 1;
}

int BitPeer_GetTransport(BitPeer* peer, Transport** transport) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(transport);
    *transport = peer->Link;
    return 1;
}

int BitPeer_SetFlow(BitPeer* peer, int flow) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->Flow = flow;
    return 1;
}

int BitPeer_GetFlow(BitPeer* peer, int* flow) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(flow);
    *flow = peer->Flow;
    return 1;
}

static int isHandshakeState(int state) {
    return state == BITPEER_IDENTIFY || state == BITPEER_SELECT || state == BITPEER_KEYEXCHANGE;
}

// Keeps the manager's count of handshakes in progress. The count is taken on the move from Contact
// into Identify, Select or KeyExchange, and released on a move to Contact, Good, Failure or Close.
// Handoff and Negotiate keep it. A move to the current state does nothing and logs nothing.
int BitPeer_SetState(BitPeer* peer, int state) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (state == peer->State) return 1;
    if (!peer->Counted && peer->State == BITPEER_CONTACT && isHandshakeState(state) &&
        peer->Owner) {
        peer->Counted = 1;
        Manager_AddHandshake(peer->Owner);
    }
    // Releasing also clears HandshakeSent, so a connection that returns to Contact for a retry
    // sends its handshake again.
    if (peer->Counted && (state == BITPEER_CONTACT || state == BITPEER_GOOD ||
                          state == BITPEER_FAILURE || state == BITPEER_CLOSE)) {
        peer->Counted = 0;
        peer->HandshakeSent = 0;
        if (peer->Owner) Manager_RemoveHandshake(peer->Owner);
    }
    if (state == BITPEER_CONTACT) peer->PhaseStart = now();
    int old = peer->State;
    peer->State = state;
    BitPeer_Message(peer, "BitPeer State changed from (%s to %s)", BitPeer_GetStateName(old),
                    BitPeer_GetStateName(state));
    return 1;
}

int BitPeer_GetState(BitPeer* peer, int* state) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(state);
    *state = peer->State;
    return 1;
}

int BitPeer_SetAddress(BitPeer* peer, const uint8_t address[4], int port) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(address);
    memcpy(peer->Address, address, 4);
    peer->Port = port;
    return 1;
}

int BitPeer_SetEcho(BitPeer* peer, int on) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->Echo = on ? 1 : 0;
    return 1;
}

int BitPeer_SetPieceOrder(BitPeer* peer, int order) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->PieceOrder = order;
    return 1;
}

int BitPeer_SetHaveSuppression(BitPeer* peer, int on) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->HaveSuppression = on ? 1 : 0;
    return 1;
}

int BitPeer_SetHandOffOnChoke(BitPeer* peer, int on) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->HandOffOnChoke = on ? 1 : 0;
    return 1;
}

int BitPeer_SetPeerLog(BitPeer* peer, int on) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->PeerLog = on ? 1 : 0;
    return 1;
}

int BitPeer_SetMaxInFlight(BitPeer* peer, int count) {
    CHECK_HANDLE(peer, BitPeerTag);
    // Clamped to the range 1 through BITPEER_MAX_IN_FLIGHT: 0 becomes 1. The window is raised to
    // at least the new floor but never lowered.
    peer->MaxInFlight =
        count < 1 ? 1 : (count > BITPEER_MAX_IN_FLIGHT ? BITPEER_MAX_IN_FLIGHT : count);
    if (peer->Window < peer->MaxInFlight) peer->Window = peer->MaxInFlight;
    return 1;
}

int BitPeer_SetSeedingMode(BitPeer* peer, int mode, int value) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->SeedingMode = mode;
    peer->SeedingValue = value;
    return 1;
}

// Resets what one attempt learnt (fast support, peer id, handshake sent, errors) and closes the
// stream before the same entry is tried again. Flow and state are left to the caller, and so is an
// existing key exchange.
int BitPeer_PrepareRetry(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->Closing = 0;
    peer->Fast = 0;
    peer->HandshakeSent = 0;
    peer->HasPeerID = 0;
    peer->Errors = 0;
    PeerStream_Close(peer->Stream);
    return 1;
}

// ---- Wire rules -----------------------------------------------------------------

int BitPeer_HasKeyExchange(void) {
    return 1;
}

// The three flows that go through the key exchange, matching the static_assert values shared with
// it.
static int needsKeyExchange(int flow) {
    return flow == BITPEER_FLOW_PLAINTEXT || flow == BITPEER_FLOW_PE ||
           flow == BITPEER_FLOW_PE_BOTH;
}

// Fixed order of attempts: none, Munge, PEBoth, PE, PlainText, Normal, and then 0 for "nothing
// left". A value outside the chain restarts at Munge.
static int flowSuccessor(int flow) {
    switch (flow) {
    case 0:
        return BITPEER_FLOW_MUNGE;
    case BITPEER_FLOW_MUNGE:
        return BITPEER_FLOW_PE_BOTH;
    // Before "PE": once the peer selected, the connection's flow is "PE" or
    // "PlainText", and a retry goes on from there.
    case BITPEER_FLOW_PE_BOTH:
        return BITPEER_FLOW_PE;
    case BITPEER_FLOW_PE:
        return BITPEER_FLOW_PLAINTEXT;
    case BITPEER_FLOW_PLAINTEXT:
        return BITPEER_FLOW_NORMAL;
    case BITPEER_FLOW_NORMAL:
        return 0;
    default:
        return BITPEER_FLOW_MUNGE;
    }
}

// A closed torrent is tried only with "PE", and only once: for a current flow of PE, or a mask
// without PE, the result is 0. Otherwise successors that the mask lacks are skipped. Example: mask
// Normal|PE with current Munge skips PEBoth and returns PE; after PE it skips PlainText and
// returns Normal; after Normal it returns 0.
int BitPeer_NextFlow(int current, int mask, int closedTorrent) {
    if (closedTorrent) {
        if (current == BITPEER_FLOW_PE || !(mask & BITPEER_FLOW_PE)) return 0;
        return BitPeer_HasKeyExchange() ? BITPEER_FLOW_PE : 0;
    }
    int candidate = flowSuccessor(current);
    while (candidate != 0 &&
           (!(mask & candidate) || (needsKeyExchange(candidate) && !BitPeer_HasKeyExchange())))
        candidate = flowSuccessor(candidate);
    return candidate;
}

int BitPeer_BuildHandshake(int flow, const uint8_t infoHash[20], const uint8_t mask[20],
                           const uint8_t peerID[20], int offerFast, uint8_t* out, int* length) {
    CHECK_POINTER(infoHash);
    CHECK_POINTER(mask);
    CHECK_POINTER(peerID);
    CHECK_POINTER(out);
    CHECK_POINTER(length);
    // Only the fast extension bit of the reserved bytes is ever set, in the last byte.
    uint8_t reserved[8] = {0, 0, 0, 0, 0, 0, 0, (uint8_t)(offerFast ? FastBit : 0)};
    // The masked form writes 48 bytes: the info hash, the reserved bytes and the peer id, each
    // XORed with the mask from its first byte. The protocol string is left out.
    if (flow == BITPEER_FLOW_MUNGE) {
        for (int i = 0; i < 20; i++)
            out[i] = infoHash[i] ^ mask[i];
        for (int i = 0; i < 8; i++)
            out[20 + i] = reserved[i] ^ mask[i];
        for (int i = 0; i < 20; i++)
            out[28 + i] = peerID[i] ^ mask[i];
        *length = BITPEER_MUNGE_SIZE;
        return 1;
    }
    // Standard layout, 68 bytes: the length byte at 0, the protocol at 1 to 19, reserved at 20 to
    // 27, the info hash at 28 to 47 and the peer id at 48 to 67.
    out[0] = (uint8_t)ProtocolLength;
    memcpy(out + 1, Protocol, ProtocolLength);
    memcpy(out + 20, reserved, 8);
    memcpy(out + 28, infoHash, 20);
    memcpy(out + 48, peerID, 20);
    *length = BITPEER_HANDSHAKE_SIZE;
    return 1;
}

static void failHandshake(BitPeerHandshake* result, const char* reason) {
    result->Result = BITPEER_HS_FAILED;
    result->Reason = reason;
}

static void checkMunge(const uint8_t* bytes, int count, const uint8_t infoHash[20],
                       const uint8_t mask[20], BitPeerHandshake* result) {
    // Checks a possibly partial masked handshake. Each hash byte that has arrived must match at
    // once, so a wrong torrent fails after one byte. Until all 48 bytes are there, the result
    // stays at Wait.
    result->Length = BITPEER_MUNGE_SIZE;
    for (int i = 0; i < count && i < 20; i++)
        if (bytes[i] != (uint8_t)(infoHash[i] ^ mask[i]))
            return failHandshake(result, "Handshake failed on hash");
    if (count < BITPEER_MUNGE_SIZE) return;
    result->ReservedSeen = 1;
    result->Fast = ((bytes[27] ^ mask[7]) & FastBit) != 0;
    for (int i = 0; i < 20; i++)
        result->PeerID[i] = bytes[28 + i] ^ mask[i];
    result->Result = BITPEER_HS_DONE;
}

// Checks a possibly partial standard handshake in the same way: the length byte, the protocol
// letters and the hash bytes are compared as far as they have arrived. The reserved bytes are read
// once 28 are in, and the result is Done only at the full size.
static void checkNormal(const uint8_t* bytes, int count, const uint8_t infoHash[20],
                        BitPeerHandshake* result) {
    result->Length = BITPEER_HANDSHAKE_SIZE;
    if (count < 1) return;
    result->ProtocolByte = bytes[0];
    // This reason carries two %d fields; BitPeer_ReadHandshake fills them with the flow and the
    // protocol byte.
    if (bytes[0] != ProtocolLength)
        return failHandshake(result, "Handshake failed on protocol length (%d:%d)");
    for (int i = 1; i < count && i < 20; i++)
        if (bytes[i] != (uint8_t)Protocol[i - 1])
            return failHandshake(result, "Handshake failed on protocol");
    if (count >= 28) {
        result->ReservedSeen = 1;
        result->Fast = (bytes[27] & FastBit) != 0;
    }
    for (int i = 28; i < count && i < 48; i++)
        if (bytes[i] != infoHash[i - 28]) return failHandshake(result, "Handshake failed on hash");
    if (count < BITPEER_HANDSHAKE_SIZE) return;
    memcpy(result->PeerID, bytes + 48, 20);
    result->Result = BITPEER_HS_DONE;
}

int BitPeer_CheckHandshake(int flow, const uint8_t* bytes, int count, const uint8_t infoHash[20],
                           const uint8_t mask[20], BitPeerHandshake* result) {
    CHECK_POINTER(infoHash);
    CHECK_POINTER(mask);
    CHECK_POINTER(result);
    if (count > 0) CHECK_POINTER(bytes);
    // The result is cleared and set to Wait first, so a call with no bytes returns Wait and a
    // zeroed peer id.
    memset(result, 0, sizeof *result);
    result->Result = BITPEER_HS_WAIT;
    if (flow == BITPEER_FLOW_MUNGE)
        checkMunge(bytes, count, infoHash, mask, result);
    else
        checkNormal(bytes, count, infoHash, result);
    return 1;
}

int BitPeer_ComputeFastSet(const uint8_t address[4], const uint8_t infoHash[20], int pieces, int k,
                           int* indexes, int capacity, int* count) {
    CHECK_POINTER(address);
    CHECK_POINTER(infoHash);
    CHECK_POINTER(indexes);
    CHECK_POINTER(count);
    *count = 0;
    // Fewer pieces than the set size: every piece index is allowed. Example: 3 pieces with k 10
    // gives 0, 1, 2.
    if (pieces <= 0 || k <= 0) return 0;
    if (k > capacity) k = capacity;
    if (pieces < k) {
        for (int i = 0; i < pieces && i < capacity; i++)
            indexes[(*count)++] = i;
        return 1;
    }
    // The seed is the first three address bytes with the fourth zeroed, so every address in the
    // same /24 gets the same set, followed by the info hash. The first round hashes those 24
    // bytes; later rounds hash the previous 20-byte digest.
    uint8_t x[24];
    memcpy(x, address, 3);
    x[3] = 0;
    memcpy(x + 4, infoHash, 20);
    int length = 24;
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    while (*count < k) {
        Sha1_Reset(sha);
        Sha1_Update(sha, x, length);
        Sha1_Final(sha);
        Sha1_GetDigest(sha, x, 20);
        length = 20;
        // Each digest gives five big-endian words, each taken modulo the piece count. An index
        // already in the set is skipped, so the loop runs until k distinct indexes are found.
        for (int word = 0; word < 5 && *count < k; word++) {
            uint32_t value = ((uint32_t)x[4 * word] << 24) | ((uint32_t)x[4 * word + 1] << 16) |
                             ((uint32_t)x[4 * word + 2] << 8) | x[4 * word + 3];
            int index = (int)(value % (uint32_t)pieces);
            int present = 0;
            for (int i = 0; i < *count; i++)
                present |= indexes[i] == index;
            if (!present) indexes[(*count)++] = index;
        }
    }
    Sha1_Delete(&sha);
    return 1;
}

// Enough requests to cover one and a half seconds at the given rate, never below the floor and
// never above BITPEER_MAX_IN_FLIGHT. Example: 163840 bytes/s with 16384-byte blocks gives
// ceil(15.0) = 15; with a floor of 4 the result is 15, and with a rate of 0 it is 4.
int BitPeer_DepthForRate(double bytesPerSecond, int blockLength, int floor) {
    if (blockLength <= 0) blockLength = 16384;
    if (floor < 1) floor = 1;
    if (floor > BITPEER_MAX_IN_FLIGHT) floor = BITPEER_MAX_IN_FLIGHT;
    double wanted = bytesPerSecond > 0 ? std::ceil(bytesPerSecond * 1.5 / blockLength) : 0;
    if (wanted > (double)BITPEER_MAX_IN_FLIGHT) return BITPEER_MAX_IN_FLIGHT;
    return wanted > floor ? (int)wanted : floor;
}

// Prints the printable prefix of the id (up to the first byte outside 32 to 126), a space, then
// all 20 bytes as uppercase hex. Output that does not fit in capacity is cut off and always ends
// with a terminating zero.
int BitPeer_FormatClientID(const uint8_t id[20], int hexOnly, char* text, int capacity) {
    CHECK_POINTER(id);
    CHECK_POINTER(text);
    if (capacity <= 0) return 0;
    int at = 0;
    if (!hexOnly) {
        for (int i = 0; i < 20 && at < capacity - 1 && id[i] >= 32 && id[i] <= 126; i++)
            text[at++] = (char)id[i];
        if (at < capacity - 1) text[at++] = ' ';
    }
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 20 && at < capacity - 1; i++) {
        text[at++] = digits[id[i] >> 4];
        if (at < capacity - 1) text[at++] = digits[id[i] & 15];
    }
    text[at] = 0;
    return 1;
}

const char* BitPeer_GetStateName(int state) {
    switch (state) {
    case BITPEER_INACTIVE:
        return "Inactive";
    case BITPEER_CONTACT:
        return "Contact";
    case BITPEER_IDENTIFY:
        return "Identify";
    case BITPEER_HANDOFF:
        return "Handoff";
    case BITPEER_SELECT:
        return "Select";
    case BITPEER_KEYEXCHANGE:
        return "KeyExchange";
    case BITPEER_NEGOTIATE:
        return "Negotiate";
    case BITPEER_GOOD:
        return "Good";
    case BITPEER_FAILURE:
        return "Failure";
    case BITPEER_CLOSE:
        return "Close";
    default:
        return "Unknown";
    }
}

// Joins the names of the set bits with "|". Example: Munge|PE gives "Munge|PE", and 0 gives
// "None". Text that does not fit is cut off by the bounded append.
int BitPeer_GetFlowNames(int flow, char* text, int capacity) {
    CHECK_POINTER(text);
    if (capacity <= 0) return 0;
    text[0] = 0;
    static const struct {
        int bit;
        const char* name;
    } names[] = {{BITPEER_FLOW_NORMAL, "Normal"},
                 {BITPEER_FLOW_MUNGE, "Munge"},
                 {BITPEER_FLOW_PLAINTEXT, "PlainText"},
                 {BITPEER_FLOW_PE, "PE"},
                 {BITPEER_FLOW_PE_BOTH, "PEBoth"}};
    for (const auto& n : names) {
        if (!(flow & n.bit)) continue;
        if (text[0]) String_AppendBounded(text, "|", capacity);
        String_AppendBounded(text, n.name, capacity);
    }
    if (!text[0]) String_Copy(text, "None", capacity);
    return 1;
}

// ---- Status ---------------------------------------------------------------------

static void appendPeerLog(BitPeer* peer) {
    // The log file is opened, appended to and closed again for every message, one line each:
    // seconds since the peer was created, then the current status text.
    char folder[FILE_PATH_SIZE], path[FILE_PATH_SIZE];
    if (!System_GetProgramFolder(folder, sizeof folder)) return;
    if (String_Format(path, sizeof path, "%speers/%.8X.log", folder, peer->Link) <= 0) return;
    File* file = nullptr;
    File_Create(&file);
    File_SetCreateFolders(file, 1);
    File_SetAttempts(file, 1);
    if (File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_END | FILE_MODE_SHARE_WRITE)) {
        const FormatArg args[3] = {FormatArg_Make(now() - peer->Created),
                                   FormatArg_Make((const char*)peer->Status), FormatArg{}};
        File_PrintList(file, "%10.3f : %s\n", args, 2);
        File_Close(file);
    }
    File_Delete(&file);
}

// Status always holds the last message only; MessageCount counts every message. Echo prints it to
// the debug output and PeerLog appends it to the per-link log file.
int BitPeer_MessageList(BitPeer* peer, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(format);
    String_FormatList(peer->Status, sizeof peer->Status, format, args, count);
    peer->MessageCount++;
    if (peer->Echo) Debug_Print("%.8X: %s\n", peer->Link, (const char*)peer->Status);
    if (peer->PeerLog) appendPeerLog(peer);
    return 1;
}

// ---- Handshake ------------------------------------------------------------------

static int contentHashes(Content* content, uint8_t infoHash[20], uint8_t mask[20]) {
    return Content_GetInfoHash(content, infoHash, 20) && Content_GetMungeMask(content, mask, 20);
}

static void exchangeReport(void* context, const char* text) {
    BitPeer_Message((BitPeer*)context, "%s", text);
}

// The key exchange is created on first use, and its reports go to this peer's status like any
// other message.
static KeyExchange* exchangeOf(BitPeer* peer) {
    if (!peer->Exchange) {
        KeyExchange_Create(&peer->Exchange);
        KeyExchange_SetMessageHook(peer->Exchange, exchangeReport, peer);
    }
    return peer->Exchange;
}

// Our handshake as the flow sends it ("Munge" masked, else the standard one).
static int buildOurHandshake(BitPeer* peer, uint8_t* out, int* length, int* fast) {
    uint8_t infoHash[20], mask[20], id[20];
    if (!peer->Data || !peer->Owner || !contentHashes(peer->Data, infoHash, mask)) return 0;
    if (!Manager_GetPeerID(peer->Owner, id, sizeof id)) return 0;
    *fast = offersFast(peer);
    return BitPeer_BuildHandshake(peer->Flow, infoHash, mask, id, *fast, out, length);
}

// HandshakeSent stops BitPeer_WriteHandshake from sending a second one, and SetState clears it
// again on a return to Contact.
static void noteHandshakeSent(BitPeer* peer, int fast) {
    char names[64], detail[64];
    BitPeer_GetFlowNames(peer->Flow, names, sizeof names);
    BitPeer_Message(peer, "Handshake Sent (%s)", names);
    String_Format(detail, sizeof detail, "Handshake sent: FastExtension(%d)", fast);
    PeerStream_Trace(peer->Stream, "U", PEER_HANDSHAKE, detail);
    peer->HandshakeSent = 1;
}

// Starts the initiator's exchange, our handshake riding in it as its
// initial payload.
static int startInitiator(BitPeer* peer) {
    // With the encrypted flows the handshake is not written directly: it goes to the initiator's
    // exchange as its initial payload, so it counts as sent once the exchange has started.
    uint8_t handshake[BITPEER_HANDSHAKE_SIZE], infoHash[20];
    int length = 0, fast = 0;
    if (!buildOurHandshake(peer, handshake, &length, &fast) ||
        !Content_GetInfoHash(peer->Data, infoHash, sizeof infoHash))
        return 0;
    if (!KeyExchange_StartInitiator(exchangeOf(peer), peer->Flow, infoHash, handshake, length))
        return 0;
    noteHandshakeSent(peer, fast);
    return 1;
}

// Runs the exchange's steps while they make progress; 0 when it failed.
static int runExchange(BitPeer* peer) {
    // At most KEYEXCHANGE_DONE steps per call. The loop stops early when a step leaves the step
    // number unchanged, which happens when it waits for more bytes, so the engine pass is never
    // blocked.
    for (int i = 0; i < KEYEXCHANGE_DONE && !KeyExchange_IsDone(peer->Exchange); i++) {
        int before = 0, after = 0;
        KeyExchange_GetStep(peer->Exchange, &before);
        if (!PeerStream_KeyExchangeStep(peer->Stream, peer->Exchange)) return 0;
        KeyExchange_GetStep(peer->Exchange, &after);
        if (after == before) break;
    }
    return 1;
}

int BitPeer_WriteHandshake(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (peer->HandshakeSent) return 1;
    uint8_t out[BITPEER_HANDSHAKE_SIZE];
    int length = 0, fast = 0;
    if (!buildOurHandshake(peer, out, &length, &fast)) return 0;
    if (!PeerStream_SendBuffer(peer->Stream, out, length)) return 0;
    noteHandshakeSent(peer, fast);
    return 1;
}

// Used on a connection that came in and is still in Contact or Handoff. It checks only the hash
// part of the bytes already buffered and consumes none of them, so BitPeer_ReadHandshake later
// reads the same handshake in full.
int BitPeer_SyncHandshake(BitPeer* peer, int nextState) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (!PeerStream_Fill(peer->Stream)) {
        BitPeer_Message(peer, "Sync failed - connection closed");
        return BITPEER_HS_FAILED;
    }
    const uint8_t* bytes = nullptr;
    int count = 0;
    PeerStream_Peek(peer->Stream, &bytes, &count);
    if (count == 0) return BITPEER_HS_WAIT;
    uint8_t infoHash[20], mask[20];
    if (!contentHashes(peer->Data, infoHash, mask)) return BITPEER_HS_FAILED;
    int mismatch = 0;
    // Masked handshakes carry the hash in bytes 0 to 19, standard ones in bytes 28 to 47.
    if (peer->Flow == BITPEER_FLOW_MUNGE) {
        for (int i = 0; i < count && i < 20; i++)
            mismatch |= bytes[i] != (uint8_t)(infoHash[i] ^ mask[i]);
    } else {
        for (int i = 28; i < count && i < 48; i++)
            mismatch |= bytes[i] != infoHash[i - 28];
    }
    if (mismatch) {
        BitPeer_Message(peer, "Sync failed on hash");
        return BITPEER_HS_FAILED;
    }
    // 48 bytes cover the whole hash in both forms (the full masked message, or the standard one up
    // to the end of its hash), so the state advances only after the hash has been fully checked.
    if (count < BITPEER_MUNGE_SIZE) return BITPEER_HS_WAIT;
    BitPeer_SetState(peer, nextState);
    char names[64];
    BitPeer_GetFlowNames(peer->Flow, names, sizeof names);
    BitPeer_Message(peer, "Handshake Sync (%s)", names);
    return BITPEER_HS_DONE;
}

// The peer id checks after a complete handshake; 0 refuses the connection.
static int acceptPeerID(BitPeer* peer, const uint8_t id[20]) {
    // Checked in this order: our own id closes the candidate for good; an id that the IP list
    // holds as connected refuses this second connection. Only an accepted id is stored, on the
    // peer and on its candidate entry.
    uint8_t ours[20];
    if (peer->Owner && Manager_GetPeerID(peer->Owner, ours, sizeof ours) &&
        memcmp(ours, id, 20) == 0) {
        // Never tried again: the candidate is closed for good.
        BitPeer_Close(peer, "Connected to ourselves", 0);
        return 0;
    }
    IPList* list = Base_GetIPList(peer->Parent);
    IPListMember* member = nullptr;
    int state = 0;
    if (IPList_FindByPeerID(list, &member, id) && IPList_GetState(list, member, &state) &&
        state == MemberConnected) {
        BitPeer_Message(peer, "BitPeer already connected");
        return 0;
    }
    memcpy(peer->PeerID, id, 20);
    peer->HasPeerID = 1;
    char client[80];
    BitPeer_FormatClientID(id, 0, client, sizeof client);
    BitPeer_Message(peer, "Client type [%s]", client);
    member = findMember(peer);
    if (member) IPList_SetPeerID(list, member, id, 20);
    return 1;
}

int BitPeer_ReadHandshake(BitPeer* peer, int nextState) {
    CHECK_HANDLE(peer, BitPeerTag);
    // A handshake that arrived whole is read even if the peer closed after it.
    int open = PeerStream_Fill(peer->Stream);
    const uint8_t* bytes = nullptr;
    int count = 0;
    PeerStream_Peek(peer->Stream, &bytes, &count);
    uint8_t infoHash[20], mask[20];
    if (!contentHashes(peer->Data, infoHash, mask)) return BITPEER_HS_FAILED;
    BitPeerHandshake check;
    BitPeer_CheckHandshake(peer->Flow, bytes, count, infoHash, mask, &check);
    if (check.Result == BITPEER_HS_FAILED) {
        BitPeer_Message(peer, check.Reason, peer->Flow, check.ProtocolByte);
        return BITPEER_HS_FAILED;
    }
    if (check.Result == BITPEER_HS_WAIT && !open) {
        BitPeer_Message(peer, "Handshake failed - connection closed");
        return BITPEER_HS_FAILED;
    }
    // Once the handshake checks out: the peer id is accepted, fast is on only when both sides
    // offered it, the handshake bytes are consumed, and our bit field follows at once. Any failure
    // here returns Failed before the state moves on.
    if (check.Result == BITPEER_HS_WAIT) return BITPEER_HS_WAIT;
    if (!acceptPeerID(peer, check.PeerID)) return BITPEER_HS_FAILED;
    peer->Fast = offersFast(peer) && check.Fast;
    char detail[64];
    String_Format(detail, sizeof detail, "Handshake received: FastExtension(%d)", check.Fast);
    PeerStream_Trace(peer->Stream, "U", PEER_HANDSHAKE, detail);
    if (!PeerStream_Consume(peer->Stream, check.Length)) {
        BitPeer_Message(peer, "Handshake failed on pickup");
        return BITPEER_HS_FAILED;
    }
    if (!BitPeer_SendBitField(peer)) return BITPEER_HS_FAILED;
    if (peer->Fast) BitPeer_Message(peer, "Fast extension support detected");
    BitPeer_SetState(peer, nextState);
    char names[64];
    BitPeer_GetFlowNames(peer->Flow, names, sizeof names);
    BitPeer_Message(peer, "Handshake Verified (%s)", names);
    return BITPEER_HS_DONE;
}

// Walks the manager's torrents for the one whose hash (or masked hash) the
// bytes carry; the match stays referenced.
static ManagerObject* findTorrent(Manager* manager, const uint8_t* bytes, int masked,
                                  Content** found) {
    // Returns the first torrent whose hash, raw or masked, equals the first 20 bytes given. The
    // matching object stays referenced and must be released by the caller with
    // Manager_ReleaseObject, as BitPeer_AcceptHandshake does for a closed torrent.
    ManagerObject* object = nullptr;
    if (!Manager_FirstObject(manager, &object)) return nullptr;
    do {
        Base* base = nullptr;
        uint8_t infoHash[20], mask[20];
        if (Manager_GetObjectBase(manager, object, &base) && base) {
            Content* content = Base_GetContent(base);
            if (content && contentHashes(content, infoHash, mask)) {
                int match = 1;
                for (int i = 0; i < 20; i++)
                    match &= bytes[i] == (uint8_t)(masked ? infoHash[i] ^ mask[i] : infoHash[i]);
                if (match) {
                    *found = content;
                    return object;
                }
            }
        }
    } while (Manager_NextObject(manager, object, &object));
    return nullptr;
}

// The info hash of the manager's torrent at a position, for the receiver's
// exchange.
static int torrentHash(void* context, int index, uint8_t infoHash[20]) {
    // Called by the receiver's exchange with a position; the manager's objects are counted in walk
    // order until that position. The object found is released before returning, and a position
    // past the end gives 0.
    Manager* manager = (Manager*)context;
    ManagerObject* object = nullptr;
    int at = 0;
    for (int more = Manager_FirstObject(manager, &object); more && object;
         more = Manager_NextObject(manager, object, &object), at++) {
        if (at < index) continue;
        Base* base = nullptr;
        Content* content = nullptr;
        if (Manager_GetObjectBase(manager, object, &base) && base) content = Base_GetContent(base);
        int found = content && Content_GetInfoHash(content, infoHash, 20);
        Manager_ReleaseObject(manager, &object);
        return found;
    }
    return 0;
}

// The receiver's side of the key exchange: the torrent is the one whose
// hash the initiator proved.
static int identifyEncrypted(BitPeer* peer, Manager* manager, ManagerObject** object) {
    // Fails when there is no exchange or a step failed, waits while the exchange has not finished,
    // and on completion looks up the torrent by the hash the initiator proved. The flow the
    // exchange settled on (PE or PlainText) replaces the peer's.
    if (!peer->Exchange || !runExchange(peer)) {
        BitPeer_Message(peer, "Key Exchange failed - connection closed");
        return BITPEER_HS_FAILED;
    }
    if (!KeyExchange_IsDone(peer->Exchange)) return BITPEER_HS_WAIT;
    int index = 0, flow = 0;
    uint8_t infoHash[20];
    Content* content = nullptr;
    ManagerObject* match = nullptr;
    if (KeyExchange_GetTorrent(peer->Exchange, &index, infoHash) &&
        KeyExchange_GetFlow(peer->Exchange, &flow))
        match = findTorrent(manager, infoHash, 0, &content);
    if (!match) {
        BitPeer_Message(peer, "Unable to find content match - connection closed");
        return BITPEER_HS_FAILED;
    }
    peer->Flow = flow;
    *object = match;
    return BITPEER_HS_DONE;
}

int BitPeer_AcceptHandshake(BitPeer* peer, Manager* manager, ManagerObject** object) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(manager);
    CHECK_POINTER(object);
    *object = nullptr;
    // A connection already in Identify is partway through a key exchange and only continues it.
    if (peer->State == BITPEER_IDENTIFY) return identifyEncrypted(peer, manager, object);
    if (!PeerStream_Fill(peer->Stream)) {
        BitPeer_Message(peer, "Scan failed - connection closed");
        return BITPEER_HS_FAILED;
    }
    const uint8_t* bytes = nullptr;
    int count = 0;
    PeerStream_Peek(peer->Stream, &bytes, &count);
    // No decision is made before 48 bytes have arrived: fewer than that cannot tell a masked
    // handshake from the start of a standard one or of a key exchange.
    if (count < BITPEER_MUNGE_SIZE) return BITPEER_HS_WAIT;
    int flows = Manager_GetIncomingFlows(manager);
    Content* content = nullptr;
    // A standard header is accepted only when the manager takes Normal connections. A standard
    // header for a torrent that is not listed falls through to the masked check below rather than
    // failing here.
    if (bytes[0] == ProtocolLength && memcmp(bytes + 1, Protocol, ProtocolLength) == 0) {
        if (!(flows & BITPEER_FLOW_NORMAL)) {
            Debug_Print("%.8X: Identified as normal connection - not currently acceptable type\n",
                        peer->Link);
            return BITPEER_HS_FAILED;
        }
        ManagerObject* match = findTorrent(manager, bytes + 28, 0, &content);
        if (match) {
            int closed = 0;
            Content_IsClosed(content, &closed);
            // A closed torrent refuses the standard handshake; the peer is moved to Failure and
            // the object is released here because it will not be handed on.
            if (closed) {
                char name[CONTENT_TEXT_SIZE];
                Content_GetName(content, name, sizeof name);
                Debug_Print("Closed torrent '%s' - client rejected - attempting to contact as a "
                            "non-secure connection\n",
                            (const char*)name);
                Manager_ReleaseObject(manager, &match);
                BitPeer_SetState(peer, BITPEER_FAILURE);
                return BITPEER_HS_FAILED;
            }
            peer->Flow = BITPEER_FLOW_NORMAL;
            *object = match;
            return BITPEER_HS_DONE;
        }
    }
    ManagerObject* masked = findTorrent(manager, bytes, 1, &content);
    if (masked) {
        if (!(flows & BITPEER_FLOW_MUNGE)) {
            Debug_Print("%.8X: Identified as munge connection - not currently acceptable type\n",
                        peer->Link);
            Manager_ReleaseObject(manager, &masked);
            return BITPEER_HS_FAILED;
        }
        peer->Flow = BITPEER_FLOW_MUNGE;
        *object = masked;
        return BITPEER_HS_DONE;
    }
    // Anything else is taken as the start of a key exchange, when the manager accepts PlainText or
    // PE. The receiver may select only those same flows, and the first exchange steps run at once
    // on the bytes already buffered.
    int encrypted = flows & (BITPEER_FLOW_PLAINTEXT | BITPEER_FLOW_PE);
    if (encrypted && BitPeer_HasKeyExchange()) {
        KeyExchangeTorrents torrents = {manager, torrentHash};
        // The streams we may select follow the same setting.
        if (!KeyExchange_SetReceiverFlows(exchangeOf(peer), encrypted) ||
            !KeyExchange_StartReceiver(peer->Exchange, &torrents))
            return BITPEER_HS_FAILED;
        BitPeer_SetState(peer, BITPEER_IDENTIFY);
        return identifyEncrypted(peer, manager, object);
    }
    Debug_Print("%.8X: Unable to identify acceptable connection type\n", peer->Link);
    return BITPEER_HS_FAILED;
}

// Stores the phase text as the failure reason when the fill reports the connection closed.
static int handshakeFill(BitPeer* peer, const char** reason, const char* text) {
    if (PeerStream_Fill(peer->Stream)) return 1;
    *reason = text;
    return 0;
}

static int bufferedCount(BitPeer* peer) {
    const uint8_t* bytes = nullptr;
    int count = 0;
    PeerStream_Peek(peer->Stream, &bytes, &count);
    return count;
}

// An outgoing connection waits until its socket is writable, meaning the connect has finished,
// then goes to KeyExchange for the encrypted flows or to Select for the others. Nothing is read
// from it here.
static int stepContact(BitPeer* peer, int writable, const char** reason) {
    if (!BitPeer_IsIncoming(peer)) {
        if (!writable) return 1;
        BitPeer_SetState(peer, needsKeyExchange(peer->Flow) ? BITPEER_KEYEXCHANGE : BITPEER_SELECT);
        return 1;
    }
    // A connection that came in reads only when nothing is buffered yet; a failed fill ends it
    // only then, since bytes already buffered can still be checked.
    if (bufferedCount(peer) == 0 && !handshakeFill(peer, reason, "Handshake Phase (Sync)"))
        return 0;
    if (bufferedCount(peer) == 0) return 1;
    // An encrypted connection that came in finished its exchange while it was
    // identified: its handshake follows as in the clear.
    if (needsKeyExchange(peer->Flow) && !(peer->Exchange && KeyExchange_IsDone(peer->Exchange))) {
        BitPeer_SetState(peer, BITPEER_KEYEXCHANGE);
        return 1;
    }
    if (BitPeer_SyncHandshake(peer, BITPEER_SELECT) == BITPEER_HS_FAILED) {
        *reason = "Handshake Phase (Sync)";
        return 0;
    }
    return 1;
}

// A closed connection is ended only when nothing is buffered, so a handshake sent just before the
// close is still read.
static int stepNegotiate(BitPeer* peer, const char** reason) {
    if (bufferedCount(peer) == 0 && !handshakeFill(peer, reason, "Handshake Phase (Negotiate)") &&
        bufferedCount(peer) == 0)
        return 0;
    if (bufferedCount(peer) == 0) return 1;
    *reason = nullptr;
    int result = BitPeer_ReadHandshake(peer, BITPEER_GOOD);
    if (result == BITPEER_HS_FAILED) {
        *reason = "Handshake Phase (Read)";
        return 0;
    }
    // Only a verified handshake marks the candidate as connected in the IP list;
    // BitPeer_ReadHandshake has then already moved the state to Good.
    if (result == BITPEER_HS_DONE) {
        IPListMember* member = findMember(peer);
        if (member) IPList_MarkConnected(Base_GetIPList(peer->Parent), member);
    }
    return 1;
}

// The initiator's exchange; its last step leaves our handshake sent and the
// peer's to be read.
static int stepKeyExchange(BitPeer* peer, const char** reason) {
    // The initiator's exchange is started once; HandshakeSent then shows that the handshake went
    // out inside it. Each call runs the steps that make progress.
    if ((!peer->HandshakeSent && !startInitiator(peer)) || !runExchange(peer)) {
        *reason = "Handshake Phase (KeyExchange)";
        return 0;
    }
    if (!KeyExchange_IsDone(peer->Exchange)) return 1;
    // "PEBoth" becomes the stream the peer selected.
    KeyExchange_GetFlow(peer->Exchange, &peer->Flow);
    BitPeer_SetState(peer, BITPEER_NEGOTIATE);
    // Set again because our handshake rode in the exchange; this stops the Select path from
    // writing a second one.
    peer->HandshakeSent = 1;
    return stepNegotiate(peer, reason);
}

// Runs at most one phase's work per call and returns 0 with a reason when the connection should
// close. Calls after Good, or in any state outside these, do nothing and return 1.
int BitPeer_HandshakeStep(BitPeer* peer, int writable, const char** reason) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(reason);
    *reason = nullptr;
    switch (peer->State) {
    case BITPEER_CONTACT:
    case BITPEER_HANDOFF:
        return stepContact(peer, writable, reason);
    case BITPEER_SELECT:
        // Output still pending from an earlier pass is flushed first; the handshake is written
        // only once nothing remains to send, so the order of bytes on the wire is kept.
        if (!PeerStream_Flush(peer->Stream)) {
            *reason = "Handshake Phase (Write)";
            return 0;
        }
        if (!PeerStream_HasOutput(peer->Stream)) {
            if (!BitPeer_WriteHandshake(peer)) {
                *reason = "Handshake Phase (Write)";
                return 0;
            }
            BitPeer_SetState(peer, BITPEER_NEGOTIATE);
        }
        if (!handshakeFill(peer, reason, "Handshake Phase (Select)")) return 0;
        if (peer->State == BITPEER_NEGOTIATE && bufferedCount(peer) > 0)
            return stepNegotiate(peer, reason);
        return 1;
    case BITPEER_KEYEXCHANGE:
        return stepKeyExchange(peer, reason);
    case BITPEER_NEGOTIATE:
        return stepNegotiate(peer, reason);
    default:
        return 1;
    }
}

// ---- Flags, interest and requests -----------------------------------------------

int BitPeer_IsIncoming(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    return peer->Incoming;
}

int BitPeer_IsSeed(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    return peerIsComplete(peer);
}

// Whether the peer has a piece we lack and want. Uses the Work field as scratch, so Work holds
// this result afterwards. An empty peer field or mismatched sizes give 0, and a wanted field of
// another size is ignored.
int BitPeer_IsInterested(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    BitField* have = haveSet(peer);
    BitField* wanted = nullptr;
    if (!have || have->Size != peer->PeerField->Size || peer->PeerField->Count == 0) return 0;
    BitField_Copy(peer->Work, peer->PeerField);
    BitField_Except(peer->Work, have);
    if (Content_GetWanted(peer->Data, &wanted) && wanted && wanted->Size == peer->Work->Size)
        BitField_Intersect(peer->Work, wanted);
    return !BitField_IsEmpty(peer->Work);
}

// Whether we have something the peer lacks: never for a complete peer, always when we are
// complete, otherwise our pieces minus the peer's. Also overwrites Work.
int BitPeer_IsInteresting(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (peerIsComplete(peer)) return 0;
    if (weAreComplete(peer)) return 1;
    BitField* have = haveSet(peer);
    if (!have || have->Size != peer->PeerField->Size) return 0;
    BitField_Copy(peer->Work, have);
    BitField_Except(peer->Work, peer->PeerField);
    return !BitField_IsEmpty(peer->Work);
}

// The larger of the current and the average receive rates of the link; send rates are read but not
// used. Without a link the rate is 0.
static double measuredRate(BitPeer* peer) {
    double current = 0, sent = 0, average = 0;
    if (peer->Link) {
        Transport_GetCurrentRates(peer->Link, &current, &sent);
        Transport_GetAverageRates(peer->Link, &average, &sent);
    }
    return current > average ? current : average;
}

// What the peer will queue: learnt from its rejects, else the default of
// its kind.
static int queueCap(BitPeer* peer) {
    if (!peer->Fast) return BITPEER_PLAIN_IN_FLIGHT;
    return peer->QueueLimit > 0 ? peer->QueueLimit : BITPEER_MAX_IN_FLIGHT;
}

// The larger of the rate-based depth and the window, capped by what the peer queues. MaxInFlight
// still wins over the cap. Example: rate depth 20, window 8, plain cap BITPEER_PLAIN_IN_FLIGHT
// smaller than 20 gives that cap, unless MaxInFlight is larger.
int BitPeer_GetRequestDepth(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    int byRate = BitPeer_DepthForRate(measuredRate(peer), sliceSize(peer), peer->MaxInFlight);
    int depth = byRate > peer->Window ? byRate : peer->Window;
    int cap = queueCap(peer);
    return depth < cap ? depth : (cap > peer->MaxInFlight ? cap : peer->MaxInFlight);
}

// The slow start: each block that arrives lets one more request go out, so
// what is in flight doubles every round trip: freely for the first seconds
// of blocks (the rate, measured over whole seconds, lags behind), then as
// long as the window stays within twice what the measured rate asks for, so
// that a peer that limits its rate holds the window near the floor.
static const double SlowStartSeconds = 2.0;

// The window stops growing at BITPEER_MAX_IN_FLIGHT. FirstBlockAt is set on the first block that
// arrives, and starts the two free seconds.
static void growWindow(BitPeer* peer) {
    if (peer->Window >= BITPEER_MAX_IN_FLIGHT) return;
    double t = now();
    if (!Time_WasSet(peer->FirstBlockAt)) peer->FirstBlockAt = t;
    double rate = measuredRate(peer);
    if (t - peer->FirstBlockAt < SlowStartSeconds || rate <= 0 ||
        peer->Window < 2 * BitPeer_DepthForRate(rate, sliceSize(peer), peer->MaxInFlight))
        peer->Window++;
}

// Rejects (with the fast extension) and forgets every request the peer has queued.
static int dropTheirRequests(BitPeer* peer) {
    // A failed reject stops the loop, but the queue is cleared in every case, so nothing the peer
    // asked for is served once it is choked.
    int ok = 1;
    if (peer->Fast) {
        SliceQueueEntry* entry = nullptr;
        for (int more = SliceQueue_First(peer->TheirRequests, &entry); more && entry;
             more = SliceQueue_Next(peer->TheirRequests, entry, &entry)) {
            int index = 0, offset = 0, length = 0;
            SliceQueue_Get(peer->TheirRequests, entry, &index, &offset, &length);
            ok &= PeerStream_SendReject(peer->Stream, index, offset, length);
            if (!ok) break;
        }
    }
    SliceQueue_Clear(peer->TheirRequests);
    return ok;
}

int BitPeer_SetFlag(BitPeer* peer, int flag) {
    CHECK_HANDLE(peer, BitPeerTag);
    // Each flag is sent only when its state changes; a repeat returns 1 without sending anything.
    switch (flag) {
    case BITPEER_CHOKE:
        if (peer->Choking) return 1;
        peer->Choking = 1;
        // The time spent unchoked is added to UnchokingTotal. UnchokingSince itself is kept,
        // because the choke evaluation scores seeding peers by when they were last unchoked.
        if (Time_WasSet(peer->UnchokingSince)) peer->UnchokingTotal += now() - peer->UnchokingSince;
        if (!PeerStream_SendFlow(peer->Stream, BITPEER_CHOKE)) return 0;
        return dropTheirRequests(peer);
    case BITPEER_UNCHOKE:
        if (!peer->Choking) return 1;
        peer->UnchokingSince = now();
        peer->Choking = 0;
        return PeerStream_SendFlow(peer->Stream, BITPEER_UNCHOKE);
    case BITPEER_INTERESTED:
        if (peer->Interested) return 1;
        peer->Interested = 1;
        return PeerStream_SendFlow(peer->Stream, BITPEER_INTERESTED);
    case BITPEER_NOT_INTERESTED:
        if (!peer->Interested) return 1;
        peer->Interested = 0;
        return PeerStream_SendFlow(peer->Stream, BITPEER_NOT_INTERESTED);
    default:
        BitPeer_Message(peer, "Unknown flow [%d]\n", flag);
        return 0;
    }
}

// The torrent's shaper is used, else the manager's. Without a shaper, or without a handle for this
// direction, every send is allowed. The overdraft is raised to at least the length so a block
// larger than the current burst can be allowed.
static int shaperAllows(BitPeer* peer, int direction, int length) {
    if (!peer->Parent) return 1;
    TrafficShape* shaper = Base_GetTrafficShape(peer->Parent);
    if (!shaper && peer->Owner) shaper = Manager_GetTrafficShape(peer->Owner);
    int handle = 0;
    if (!shaper || !Base_GetShapeHandle(peer->Parent, BASE_PART_SWARM, direction, "", &handle) ||
        handle == 0)
        return 1;
    int64_t burst = 0;
    if (TrafficShape_GetOverdraft(shaper, handle, direction, &burst) && burst < length)
        TrafficShape_SetOverdraft(shaper, handle, direction, length);
    return TrafficShape_AllowSend(shaper, handle, direction, length);
}

// Asks the picker for one more piece; 1 when requests were added.
// A picker that found nothing is asked again only after this long, or once
// the peer announces more pieces or unchokes us.
static const double PickRetrySeconds = 1.0;
// An idle peer in the end game looks again sooner: blocks fall behind on
// other connections all the time.
static const double IdleRetrySeconds = 0.25;

// Nothing left to choose: this peer also asks for blocks that others have
// been asked for, up to its pipeline.
static int joinEndGame(BitPeer* peer, PiecePicker* picker) {
    // Room counts every entry queued, sent or not, against the request depth. A peer that chokes
    // us takes no end-game requests.
    int outstanding = 0, added = 0;
    SliceQueue_Count(peer->OurRequests, &outstanding);
    int room = BitPeer_GetRequestDepth(peer) - outstanding;
    if (room <= 0 || peer->PeerChoking) return 0;
    if (!PiecePicker_EndGame(picker, peer, peer->PeerField, peer->OurRequests, room, &added))
        return 0;
    peer->EndGameRequests += (uint64_t)added;
    BitPeer_Message(peer, "End game: asking for %d blocks that others were asked for", added);
    return 1;
}

static int pickPiece(BitPeer* peer) {
    // A failed pick sets NextPick; until that time passes, no pick is tried. readHave,
    // readBitField, readHaveAll and readUnchoke reset NextPick to 0, so new information leads to a
    // pick at once.
    if (!peer->Parent || !peer->Interested || now() < peer->NextPick) return 0;
    PiecePicker* picker = Base_GetPiecePicker(peer->Parent);
    if (!picker) return 0;
    PiecePicker_SetOrder(picker, peer->PieceOrder);
    int index = -1, fromList = 0;
    // Nothing fresh: blocks that wait on slower peers are asked here too,
    // before a slower peer's whole queue is taken over (which drops what it
    // has already sent).
    if (!PiecePicker_ChooseNext(picker, peer, peer->PeerField, 1, 0, peer->OurRequests, &index,
                                &fromList)) {
        if (joinEndGame(peer, picker)) return 1;
        // Tried only after the end game found nothing to add. When this also fails, an empty queue
        // retries after a quarter second and a busy one after a full second.
        if (!PiecePicker_ChooseNext(picker, peer, peer->PeerField, 1, 1, peer->OurRequests, &index,
                                    &fromList)) {
            int idle = SliceQueue_IsEmpty(peer->OurRequests);
            peer->NextPick = now() + (idle ? IdleRetrySeconds : PickRetrySeconds);
            return 0;
        }
    }
    // FullRequestMade belongs to the current piece, so a new piece lets BitPeer_NoteVerified queue
    // a full request for it once again.
    if (index != peer->CurrentPiece) peer->FullRequestMade = 0;
    peer->CurrentPiece = index;
    peer->FromList = fromList;
    return 1;
}

// While the peer chokes us only its allowed-fast pieces may be asked for.
static int mayRequest(BitPeer* peer, int index) {
    // While choked without the fast extension nothing may be requested; with it, only pieces in
    // the peer's allowed-fast list.
    if (!peer->PeerChoking) return 1;
    return peer->Fast && allowedByPeer(peer, index);
}

// Sends requests for queued entries until the pipeline holds `depth`, asking
// the picker for more pieces when the queue runs dry. Only the unsent entries
// are visited: the sent ones fill most of a deep queue.
static int topUp(BitPeer* peer, int onlyUnchoked, int flush) {
    // Returns early while choked when only unchoked sending was asked for, or when choked with
    // nothing queued, since no piece is picked while choked.
    if (onlyUnchoked && peer->PeerChoking) return 1;
    if (peer->PeerChoking && SliceQueue_IsEmpty(peer->OurRequests)) return 1;
    int depth = BitPeer_GetRequestDepth(peer), outstanding = 0;
    SliceQueue_SentCount(peer->OurRequests, &outstanding);
    // Only sent entries count towards the depth, so entries left unsent after a choke go out again
    // here.
    if (outstanding >= depth) return flush ? PeerStream_Flush(peer->Stream) : 1;
    SliceQueueEntry* last = nullptr;
    SliceQueueEntry* entry = nullptr;
    SliceQueue_NextUnsent(peer->OurRequests, nullptr, &entry);
    int sentAny = 0, ok = 1;
    while (outstanding < depth) {
        // The queue ran out of unsent entries: a picked piece adds its blocks at the end, and the
        // walk goes on after the last entry seen so that entries already skipped are not visited
        // twice.
        if (!entry) {
            if (peer->PeerChoking || !pickPiece(peer)) break;
            SliceQueue_NextUnsent(peer->OurRequests, last, &entry);
            if (!entry) break;
            continue;
        }
        int index = 0, offset = 0, length = 0;
        SliceQueue_Get(peer->OurRequests, entry, &index, &offset, &length);
        // An entry that may not be asked for now is skipped and stays unsent for a later pass. A
        // shaper refusal ends the pass without counting as a failure.
        if (mayRequest(peer, index)) {
            if (!shaperAllows(peer, TRAFFICSHAPE_INCOMING, length)) break;
            if (!PeerStream_SendRequest(peer->Stream, index, offset, length)) {
                ok = 0;
                break;
            }
            SliceQueue_SetSent(peer->OurRequests, entry, 1);
            outstanding++;
            sentAny = 1;
        }
        last = entry;
        SliceQueue_NextUnsent(peer->OurRequests, entry, &entry);
    }
    // LastFill marks the last time requests went out; noteBlockTimes measures block intervals from
    // it.
    if (sentAny) peer->LastFill = now();
    if (!flush) return ok;
    return PeerStream_Flush(peer->Stream) && ok;
}

int BitPeer_TopUpRequests(BitPeer* peer, int onlyUnchoked) {
    CHECK_HANDLE(peer, BitPeerTag);
    return topUp(peer, onlyUnchoked, 1);
}

int BitPeer_FillRequests(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    peer->LastFill = now();
    pickPiece(peer);
    return BitPeer_TopUpRequests(peer, 1);
}

// With the fast extension and the peer choking us: ask for the allowed-fast
// pieces the peer has and we lack.
static void requestAllowedFast(BitPeer* peer) {
    // Allowed pieces that are already queued are marked as no longer pending, so they are not
    // added twice.
    for (int i = 0; i < peer->AllowedCount; i++)
        if (SliceQueue_ContainsPiece(peer->OurRequests, peer->Allowed[i].Index))
            peer->Allowed[i].Pending = 0;
    double rate = 0, average = 0, peak = 0;
    if (peer->Swarm) BitBase_GetReadRates(peer->Swarm, &rate, &average, &peak);
    int slice = sliceSize(peer);
    // The number of queued entries allowed, scaled by the swarm's average read rate. Example: an
    // average of 0 gives 2, raised to 10 while this peer has sent fewer than four slices; 1048576
    // bytes/s with 16384-byte slices gives 258, which becomes max(50, 19) = 50.
    double depth = 4 * average / slice + 2;
    if (peer->BytesRead < (uint64_t)(4 * slice) && depth <= 10) depth = 10;
    if (depth > 50) depth = std::max(50.0, std::floor(0.075 * depth));
    int limit = (int)depth, queued = queueCount(peer->OurRequests);
    // Only pieces that the peer has and we lack are added, each as a whole piece, until the queue
    // reaches the limit.
    for (int i = 0; i < peer->AllowedCount && queued < limit; i++) {
        BitPeerAllowed* allowed = &peer->Allowed[i];
        if (!allowed->Pending) continue;
        if (!BitField_Get(peer->PeerField, allowed->Index) || weHave(peer, allowed->Index))
            continue;
        if (SliceQueue_AddPiece(peer->OurRequests, allowed->Index)) {
            allowed->Pending = 0;
            queued = queueCount(peer->OurRequests);
        }
    }
}

// Requests made here go out with the next flush: after a block they wait
// for the end of the read, so a pass sends its requests in one write rather
// than one per block received.
static int updateInterest(BitPeer* peer, int flush) {
    // With our content complete we are never interested. When both sides are complete and the
    // swarm closes complete peers, the 0 result makes the caller close the connection.
    if (weAreComplete(peer)) {
        if (closesCompletePeers(peer) && peerIsComplete(peer)) return 0;
        return BitPeer_SetFlag(peer, BITPEER_NOT_INTERESTED);
    }
    if (!BitPeer_IsInterested(peer)) return BitPeer_SetFlag(peer, BITPEER_NOT_INTERESTED);
    // Allowed-fast pieces are queued before Interested is sent, so they are ready for the top-up
    // that follows.
    if (peer->Fast && peer->PeerChoking) requestAllowedFast(peer);
    if (!BitPeer_SetFlag(peer, BITPEER_INTERESTED)) return 0;
    // With queued requests only a top-up is needed; with the fast extension it may also send
    // allowed-fast requests while choked. Only an unchoked peer with an empty queue gets a new
    // pick.
    if (!SliceQueue_IsEmpty(peer->OurRequests)) return topUp(peer, !peer->Fast, flush);
    if (!peer->PeerChoking) {
        peer->LastFill = now();
        pickPiece(peer);
        return topUp(peer, 1, flush);
    }
    return 1;
}

int BitPeer_UpdateInterest(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    return updateInterest(peer, 1);
}

// ---- Bit field and the allowed-fast set -----------------------------------------

static const char* seedingModeName(int mode) {
    switch (mode) {
    case BITPEER_SEED_NORMAL:
        return "Normal";
    case BITPEER_SEED_SUPER:
        return "Super";
    case BITPEER_SEED_STEALTH:
        return "Stealth";
    default:
        return "Unknown";
    }
}

// What our bit field shows. A download in progress shows exactly what we have, with no message. A
// seed in Super mode shows about 5 percent of its pieces, one in Stealth about 80 percent, any
// other mode other than Normal about 90 percent, each piece chosen at random.
static void chooseAdvertised(BitPeer* peer, BitField* have) {
    BitField_Copy(peer->Advertised, have);
    if (!BitField_IsFull(have)) return;
    if (peer->SeedingMode != BITPEER_SEED_NORMAL) {
        int percent = peer->SeedingMode == BITPEER_SEED_SUPER     ? 5
                      : peer->SeedingMode == BITPEER_SEED_STEALTH ? 80
                                                                  : 90;
        Random* random = Base_GetRandom(peer->Parent);
        BitField_ClearAll(peer->Advertised);
        for (int i = 0; i < have->Size; i++)
            if (Random_Next(random) % 100 < (uint32_t)percent) BitField_Set(peer->Advertised, i);
    }
    int shown = peer->Advertised->Count, total = have->Size;
    BitPeer_Message(peer, "Seeding mode (%s) - %d of %d (%.2f%%)",
                    seedingModeName(peer->SeedingMode), shown, total,
                    total ? 100.0 * shown / total : 0.0);
    peer->AdvertisedAt = now();
}

int BitPeer_SendBitField(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    BitField* have = haveSet(peer);
    // Requires SetParent to have sized Advertised to our piece count, since sizes must match for
    // the copy.
    if (!have || have->Size != peer->Advertised->Size) return 0;
    chooseAdvertised(peer, have);
    int ok;
    // With the fast extension a full or empty field goes as HaveAll or HaveNone; otherwise the bit
    // field bytes are sent as they are. The allowed-fast set follows only when the field was sent.
    if (peer->Fast && BitField_IsFull(peer->Advertised))
        ok = PeerStream_SendHaveAll(peer->Stream);
    else if (peer->Fast && BitField_IsEmpty(peer->Advertised))
        ok = PeerStream_SendHaveNone(peer->Stream);
    else
        ok = PeerStream_SendBitField(peer->Stream, peer->Advertised->Bytes,
                                     peer->Advertised->ByteLength);
    if (!ok) BitPeer_Message(peer, "Unable to send our bit field");
    if (ok && peer->Fast) ok = BitPeer_GenerateFastSet(peer);
    // PhaseStart is set to the moment our field went out.
    peer->PhaseStart = now();
    return ok;
}

// The count is fatal only when negative; with 0 pieces BitPeer_ComputeFastSet gives an empty set
// and nothing is sent.
int BitPeer_GenerateFastSet(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (!peer->Owner) FATAL("BitPeer_GenerateFastSet() ManagerHandle not initialized\n");
    int count = pieceCount(peer);
    if (count < 0) FATAL("BitPeer_GenerateFastSet() NumPiecesTorrent < 0\n");
    uint8_t infoHash[20];
    if (!Content_GetInfoHash(peer->Data, infoHash, sizeof infoHash)) return 0;
    // The set is computed from the peer's address and our info hash, and the peer may then ask for
    // these pieces while we choke it.
    BitPeer_ComputeFastSet(peer->Address, infoHash, count, BITPEER_FAST_SET_SIZE, peer->FastSet,
                           BITPEER_FAST_SET_SIZE, &peer->FastSetCount);
    for (int i = 0; i < peer->FastSetCount; i++)
        if (!PeerStream_SendAllowFast(peer->Stream, peer->FastSet[i])) return 0;
    // Of the allowed pieces, those that our field shows are also suggested.
    for (int i = 0; i < peer->FastSetCount; i++)
        if (BitField_Get(peer->Advertised, peer->FastSet[i]) &&
            !PeerStream_SendSuggest(peer->Stream, peer->FastSet[i]))
            return 0;
    return 1;
}

int BitPeer_SendHave(BitPeer* peer, int index) {
    CHECK_HANDLE(peer, BitPeerTag);
    return PeerStream_SendHave(peer->Stream, index);
}

int BitPeer_SendKeepAlive(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    // Marks that we sent a keep-alive, so the next one from the peer is not answered with another.
    peer->KeepAliveSent = 1;
    return PeerStream_SendKeepAlive(peer->Stream);
}

// ---- Cancelling and handing off -------------------------------------------------

int BitPeer_CancelAll(BitPeer* peer) {
    // Only sent entries get a Cancel, and each is remembered so that a late block or reject for it
    // is recognised. Unsent ones are dropped quietly. A failed send returns 0 with the queue left
    // as it is.
    CHECK_HANDLE(peer, BitPeerTag);
    SliceQueueEntry* entry = nullptr;
    for (int more = SliceQueue_First(peer->OurRequests, &entry); more && entry;
         more = SliceQueue_Next(peer->OurRequests, entry, &entry)) {
        if (!SliceQueue_IsSent(peer->OurRequests, entry)) continue;
        int index = 0, offset = 0, length = 0;
        SliceQueue_Get(peer->OurRequests, entry, &index, &offset, &length);
        if (!PeerStream_SendCancel(peer->Stream, index, offset, length)) {
            BitPeer_Message(peer, "Failed to cancel request (%d:%d:%d)", index, offset, length);
            return 0;
        }
        rememberCancel(peer, index, offset, length);
    }
    SliceQueue_Clear(peer->OurRequests);
    return PeerStream_Flush(peer->Stream);
}

int BitPeer_CancelPiece(BitPeer* peer, int index) {
    CHECK_HANDLE(peer, BitPeerTag);
    SliceQueueEntry* entry = nullptr;
    int ok = 1;
    // Walks forward from the piece's first entry and stops at the first entry of another index, so
    // it relies on a piece's entries lying together in the queue.
    for (int more = SliceQueue_FindPiece(peer->OurRequests, index, &entry); more && entry;
         more = SliceQueue_Next(peer->OurRequests, entry, &entry)) {
        int at = 0, offset = 0, length = 0;
        SliceQueue_Get(peer->OurRequests, entry, &at, &offset, &length);
        if (at != index) break;
        if (!SliceQueue_IsSent(peer->OurRequests, entry)) continue;
        ok &= PeerStream_SendCancel(peer->Stream, at, offset, length);
        rememberCancel(peer, at, offset, length);
    }
    SliceQueue_RemovePiece(peer->OurRequests, index, nullptr);
    return PeerStream_Flush(peer->Stream) && ok;
}

int BitPeer_CancelBlock(BitPeer* peer, int index, int offset, int length) {
    CHECK_HANDLE(peer, BitPeerTag);
    SliceQueueEntry* entry = nullptr;
    // Returns 0 when the block is not queued. A sent block counts as an end-game cancel, because
    // the block arrived or will arrive elsewhere.
    if (!SliceQueue_Find(peer->OurRequests, index, offset, length, &entry)) return 0;
    int ok = 1;
    if (SliceQueue_IsSent(peer->OurRequests, entry)) {
        ok = PeerStream_SendCancel(peer->Stream, index, offset, length);
        rememberCancel(peer, index, offset, length);
        peer->EndGameCancels++;
    }
    SliceQueue_RemoveEntry(peer->OurRequests, entry);
    return PeerStream_Flush(peer->Stream) && ok;
}

// The queued requests go back to the picker so that other peers can ask for them; without a picker
// they are dropped.
int BitPeer_HandOff(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    if (SliceQueue_IsEmpty(peer->OurRequests)) return 1;
    BitPeer_Message(peer, "Handing off slice queue [%d]", peer->CurrentPiece);
    PiecePicker* picker = peer->Parent ? Base_GetPiecePicker(peer->Parent) : nullptr;
    if (picker) return PiecePicker_HandOff(picker, peer->OurRequests);
    return SliceQueue_Clear(peer->OurRequests);
}

// ---- Receiving blocks -----------------------------------------------------------

static void noteBlockTimes(BitPeer* peer, int index, int offset, int length) {
    double t = now();
    double since = Time_WasSet(peer->LastFill) ? t - peer->LastFill : 0;
    BitPeer_Message(peer, "Received %d:%d:%d in %.2f secs", index, offset, length, since);
    peer->BytesRead += (uint64_t)length;
    // A running average that weights the newest interval by half. Example: 0.4 seconds before and
    // 0.2 seconds now give 0.3.
    if (Time_WasSet(peer->LastFill)) peer->BlockInterval = (since + peer->BlockInterval) / 2;
    peer->LastFill = peer->LastBlock = t;
}

// Once its last block is in, a piece goes to be checked beside the engine
// thread; the outcome comes back through BitPeer_NoteVerified.
static int checkPiece(BitPeer* peer, int index) {
    // The serial goes with the piece so the verification result can be traced back to this
    // connection.
    return Content_SubmitPiece(peer->Data, index, BASE_PART_SWARM, peer->Serial);
}

int BitPeer_NoteVerified(BitPeer* peer, int index, int result) {
    CHECK_HANDLE(peer, BitPeerTag);
    int size = pieceSize(peer, index);
    // A verified piece counts as good and its bytes as confirmed; a discarded one counts as bad,
    // and a corrupt one as corrupt; both failing cases add an error.
    if (result == CONTENT_PIECE_VERIFIED) {
        peer->GoodPieces++;
        peer->Confirmed += (uint64_t)size;
        return 1;
    }
    peer->Errors++;
    if (result == CONTENT_PIECE_DISCARDED) {
        peer->Discarded += (uint64_t)size;
        peer->BadPieces++;
        return 1;
    }
    peer->CorruptPieces++;
    peer->CorruptBytes += (uint64_t)size;
    peer->CurrentPiece = index;
    // A corrupt piece that came from the list has all its blocks queued again once;
    // FullRequestMade stops a second full request until pickPiece moves to another piece.
    if (peer->FromList && !peer->FullRequestMade) {
        BitPeer_Message(peer, "Building full (3) request off index (%d) on corrupt content", index);
        if (!SliceQueue_AddPiece(peer->OurRequests, index)) return 0;
        peer->FullRequestMade = 1;
    }
    return 1;
}

static int receiveBlock(BitPeer* peer, int index, int offset, const uint8_t* data, int length) {
    // A block that was not asked for is counted as discarded. It counts as an error unless it
    // answers a cancel remembered from before.
    if (!SliceQueue_Remove(peer->OurRequests, index, offset, length)) {
        if (wasCancelled(peer, index, offset, length)) {
            BitPeer_Message(peer, "Receiver discarding cancelled %d:%d:%d", index, offset, length);
        } else {
            peer->Errors++;
            BitPeer_Message(peer, "Receiver unable to remove from queue (%d)", peer->Errors);
        }
        peer->Discarded += (uint64_t)length;
        return 1;
    }
    // A piece we already have is counted as read for the timing but not written.
    if (weHave(peer, index)) {
        noteBlockTimes(peer, index, offset, length);
        BitPeer_Message(peer, "Receiver discarding %d bytes", length);
        peer->Discarded += (uint64_t)length;
        return 1;
    }
    if (!Content_WriteBlock(peer->Data, data, index, offset, length)) {
        peer->Errors++;
        BitPeer_Message(peer, "Receiver unable to write (%d)", peer->Errors);
        // Asked for again: the piece is not the peer's fault.
        SliceQueue_Add(peer->OurRequests, index, offset, length);
        return 1;
    }
    // Supplied marks the pieces this peer wrote to, so BitPeer_NoteSupplied can blame it when the
    // check fails.
    BitField_Set(peer->Supplied, index);
    noteBlockTimes(peer, index, offset, length);
    growWindow(peer);
    PiecePicker* picker = peer->Parent ? Base_GetPiecePicker(peer->Parent) : nullptr;
    if (picker) PiecePicker_BlockArrived(picker, peer, index, offset, length);
    // The piece is submitted only once no more of its blocks are queued from this peer.
    if (SliceQueue_ContainsPiece(peer->OurRequests, index)) return 1;
    return checkPiece(peer, index);
}

// ---- Read handler ---------------------------------------------------------------

static int lengthIs(BitPeer* peer, const PeerMessage* m, uint32_t wanted, const char* text) {
    // The message length includes the id byte: 1 for flag messages, 5 for Have, 13 for Request,
    // Cancel and Reject.
    if (m->Length == wanted) return 1;
    BitPeer_Message(peer, text, (int)m->Length, (int)wanted);
    return 0;
}

static int readChoke(BitPeer* peer, const PeerMessage* m) {
    if (!lengthIs(peer, m, 1, "[Read]  Choke (Failed; Message length (%d != %d)")) return 0;
    peer->PeerChoking = 1;
    // With the fast extension the peer answers each request it drops with a reject, so the queue
    // stays as it is. Without it, everything is marked unsent to be asked for again.
    if (peer->Fast) return 1;
    SliceQueue_MarkAllUnsent(peer->OurRequests);
    // LastReceived was set to the arrival of this choke by handleMessage, so the unchoked time
    // ends there.
    if (Time_WasSet(peer->UnchokedSince))
        peer->UnchokedTotal += peer->LastReceived - peer->UnchokedSince;
    BitPeer_Message(peer,
                    "[Read]  Choke (Successful, %d slices in queue, %d received, unchoked total "
                    "%d secs)",
                    queueCount(peer->OurRequests), peer->BlocksSinceUnchoke,
                    (int)peer->UnchokedTotal);
    if (peer->HandOffOnChoke) BitPeer_HandOff(peer);
    return 1;
}

static int readUnchoke(BitPeer* peer, const PeerMessage* m) {
    // NextPick is cleared before the length check, so a pick happens on the next chance even if
    // this message fails.
    peer->NextPick = 0;
    if (!lengthIs(peer, m, 1, "[Read]  Unchoke (Failed; Message length (%d != %d)")) return 0;
    peer->PeerChoking = 0;
    peer->BlocksSinceUnchoke = 0;
    peer->UnchokedSince = now();
    BitPeer_Message(peer, "[Read]  Unchoke (Successful, %d slices in queue)",
                    queueCount(peer->OurRequests));
    if (SliceQueue_IsEmpty(peer->OurRequests)) return BitPeer_UpdateInterest(peer);
    // Without the fast extension the peer dropped what we had asked for.
    if (!peer->Fast) SliceQueue_MarkAllUnsent(peer->OurRequests);
    return BitPeer_TopUpRequests(peer, 1);
}

static int readInterested(BitPeer* peer, const PeerMessage* m) {
    if (!lengthIs(peer, m, 1, "[Read]  Interested (Failed; Message length (%d != %d)")) return 0;
    peer->PeerInterested = 1;
    int immediate = 0, unchoked = 0, slots = 0;
    if (peer->Swarm) {
        BitBase_GetImmediateUnchoke(peer->Swarm, &immediate);
        BitBase_CountUnchoked(peer->Swarm, &unchoked);
        BitBase_GetUploadSlots(peer->Swarm, &slots);
    }
    BitPeer_Message(peer, "[Read]  Interested (Successful %d:%d:%d)", immediate, unchoked, slots);
    // With immediate unchoke set and a free upload slot, an interested peer is unchoked at once,
    // without waiting for the next evaluation.
    if (immediate && unchoked < slots && !BitPeer_SetFlag(peer, BITPEER_UNCHOKE)) {
        BitPeer_Message(peer, "[Read]  Interested (Failed; available unchoke)");
        return 0;
    }
    return 1;
}

static int readNotInterested(BitPeer* peer, const PeerMessage* m) {
    if (!lengthIs(peer, m, 1, "[Read]  Not Interested (Failed; Message length (%d != %d)"))
        return 0;
    peer->PeerInterested = 0;
    // Requests it queued are forgotten without rejects.
    if (peer->Fast) SliceQueue_Clear(peer->TheirRequests);
    BitPeer_Message(peer, "[Read]  Not Interested (Successful)");
    return 1;
}

static int bothComplete(BitPeer* peer) {
    return peerIsComplete(peer) && weAreComplete(peer) && closesCompletePeers(peer);
}

static int readHave(BitPeer* peer, const PeerMessage* m) {
    peer->NextPick = 0;
    if (!lengthIs(peer, m, 5, "[Read]  Have (Failed; Message length (%d != %d)")) return 0;
    uint32_t count = (uint32_t)peer->PeerField->Size;
    // The index is compared unsigned, so a value that would be negative as an int is also refused,
    // and the connection closes.
    if (m->Index >= count) {
        BitPeer_Message(peer, "[Read]  Have (Failed; Index invalid (%d >= %d)", (int64_t)m->Index,
                        (int)count);
        return 0;
    }
    int index = (int)m->Index;
    // PeerFieldSent is set even for a Have that repeats a piece.
    peer->PeerFieldSent = 1;
    if (BitField_Get(peer->PeerField, index)) {
        BitPeer_Message(peer, "[Read]  Have (Index already set as having (%d))", index);
        return 1;
    }
    BitField_Set(peer->PeerField, index);
    countSourcePiece(peer, index);
    if (bothComplete(peer)) {
        BitPeer_Message(peer, "[Read]  Have (Disconnect; Both peers complete %d)", index);
        return 0;
    }
    int missing = 0;
    BitField_GetMissing(peer->PeerField, &missing);
    BitPeer_Message(peer, "[Read]  Have (Successful %d, %d left)", index, missing);
    return BitPeer_UpdateInterest(peer);
}

static int readBitField(BitPeer* peer, const PeerMessage* m) {
    peer->NextPick = 0;
    // The payload must be exactly the byte length of our field; a bit field of another size closes
    // the connection.
    int byteLength = peer->PeerField->ByteLength;
    if (m->PayloadLength != byteLength) {
        BitPeer_Message(peer, "[Read]  BitField (Failed; Message length (%d != %d)",
                        m->PayloadLength, byteLength);
        return 0;
    }
    // The old field leaves the picker's counts before loading and the new one enters after, so
    // each piece is counted once.
    countSources(peer, -1);
    // Loading keeps the spare bits of the last byte at zero.
    if (peer->PeerField->Count > 0) {
        // Some clients send a later bit field in place of several Have
        // messages when it is shorter: its pieces are added as Haves would
        // be, and none that the peer announced before is taken away.
        BitField_Load(peer->Work, m->Payload, byteLength);
        BitField_Combine(peer->PeerField, peer->Work);
        BitPeer_Message(peer, "[Read]  BitField (Added to the pieces announced before)");
    } else {
        BitField_Load(peer->PeerField, m->Payload, byteLength);
    }
    countSources(peer, 1);
    peer->PeerFieldSent = 1;
    if (bothComplete(peer)) {
        BitPeer_Message(peer, "[Read]  BitField (Disconnect; Both peers complete)");
        return 0;
    }
    int missing = 0;
    BitField_GetMissing(peer->PeerField, &missing);
    BitPeer_Message(peer, "[Read]  BitField (Successful; needs %d pieces)", missing);
    return BitPeer_UpdateInterest(peer);
}

static int rejectIfFast(BitPeer* peer, uint32_t index, uint32_t offset, uint32_t length) {
    if (!peer->Fast) return 1;
    return PeerStream_SendReject(peer->Stream, (int)index, (int)offset, (int)length);
}

static int readRequest(BitPeer* peer, const PeerMessage* m) {
    if (!lengthIs(peer, m, 13, "[Read]  Request (Failed; Message length (%d != %d)")) return 0;
    uint32_t index = m->Index, offset = m->Offset, length = m->BlockLength;
    const int64_t i = index, o = offset, l = length;
    // Checks in order: interest, range, whether we have the piece, choke, duplicate, queue room.
    // The first three close the connection after rejecting with the fast extension.
    if (!peer->PeerInterested) {
        BitPeer_Message(peer, "[Read]  Request (Failed; BitPeer not interested %d:%d:%d)", i, o, l);
        rejectIfFast(peer, index, offset, length);
        return 0;
    }
    if (!validRequest(peer, index, offset, length)) {
        BitPeer_Message(peer, "[Read]  Request (Failed; Not valid %d:%d:%d)", i, o, l);
        rejectIfFast(peer, index, offset, length);
        return 0;
    }
    if (!weHave(peer, (int)index)) {
        BitPeer_Message(peer, "[Read]  Request (Failed; Not available %d:%d:%d)", i, o, l);
        rejectIfFast(peer, index, offset, length);
        return 0;
    }
    SliceQueueEntry* entry = nullptr;
    int duplicate =
        SliceQueue_Find(peer->TheirRequests, (int)index, (int)offset, (int)length, &entry);
    // While we choke the peer, only pieces in our allowed-fast set are served. Other requests are
    // rejected with the fast extension, and without it they count as an error and are dropped.
    if (peer->Choking && !(peer->Fast && inOurFastSet(peer, (int)index))) {
        if (peer->Fast) return rejectIfFast(peer, index, offset, length);
        peer->Errors++;
        BitPeer_Message(peer, "[Read]  Request (Failed; BitPeer is choked %d:%d:%d)", i, o, l);
        return 1;
    }
    if (duplicate) {
        // The request already queued answers it: a reject would tell the peer
        // that the block is not coming, and it is.
        peer->Errors++;
        BitPeer_Message(peer, "[Read]  Request (Failed; Duplicate %d:%d:%d)", i, o, l);
        return 1;
    }
    // A full queue rejects with the fast extension; without it the request is dropped and the
    // connection stays open.
    if (queueCount(peer->TheirRequests) >= BITPEER_MAX_THEIR_REQUESTS) {
        BitPeer_Message(peer, "[Read]  Request (Failed; Queue full %d:%d:%d)", i, o, l);
        return rejectIfFast(peer, index, offset, length);
    }
    if (!SliceQueue_Add(peer->TheirRequests, (int)index, (int)offset, (int)length)) {
        BitPeer_Message(peer, "[Read]  Request (Failed; Unable to add %d:%d:%d)", i, o, l);
        return 0;
    }
    // LastRequest is the start time of serveBlock's response-interval average.
    peer->LastRequest = now();
    BitPeer_Message(peer, "[Read]  Request (Successful %d:%d:%d)", i, o, l);
    return 1;
}

static int readPiece(BitPeer* peer, const PeerMessage* m) {
    // The payload holds the index and offset, 8 bytes, before the block, so the block length is
    // the payload length minus 8.
    if (m->PayloadLength < 8) {
        BitPeer_Message(peer, "[Read]  Piece (Failed; Message length (%d != %d)", m->PayloadLength,
                        8);
        return 0;
    }
    int length = m->PayloadLength - 8;
    int64_t index = m->Index, offset = m->Offset;
    // With nothing queued, a block is an error unless it answers a remembered cancel; the case
    // where the queue is not empty is left to receiveBlock.
    if (SliceQueue_IsEmpty(peer->OurRequests) &&
        !wasCancelled(peer, (int)m->Index, (int)m->Offset, length)) {
        peer->Errors++;
        peer->Discarded += (uint64_t)length;
        BitPeer_Message(peer, "[Read]  Piece (Failed; Nothing in queue %d %d:%d:%d)", peer->Errors,
                        index, offset, length);
        return 1;
    }
    if (!peer->Interested) {
        peer->Discarded += (uint64_t)length;
        BitPeer_Message(peer, "[Read]  Piece (Failed; BitPeer not interested %d %d:%d:%d)",
                        peer->Errors, index, offset, length);
        return 1;
    }
    peer->BlocksSinceUnchoke++;
    int outstanding = 0;
    SliceQueue_SentCount(peer->OurRequests, &outstanding);
    BitPeer_Message(peer, "[Read]  Piece (Successful %d:%d:%d  Left %d:%d)", index, offset, length,
                    queueCount(peer->OurRequests) - 1, outstanding);
    if (!receiveBlock(peer, (int)m->Index, (int)m->Offset, m->Payload + 8, length)) return 0;
    // receiveBlock can lead to the connection closing; once the state has left Good nothing more
    // is sent.
    if (peer->State != BITPEER_GOOD) return 1;
    // Flush 0: the requests made here go out with the read handler's next flush.
    return updateInterest(peer, 0);
}

static int readCancel(BitPeer* peer, const PeerMessage* m) {
    if (!lengthIs(peer, m, 13, "[Read]  Cancel (Failed; Message length (%d != %d)")) return 0;
    const int64_t i = m->Index, o = m->Offset, l = m->BlockLength;
    if (SliceQueue_Remove(peer->TheirRequests, (int)m->Index, (int)m->Offset,
                          (int)m->BlockLength)) {
        BitPeer_Message(peer, "[Read]  Cancel (Success %d:%d:%d)", i, o, l);
        // With the fast extension a cancelled request is answered with a reject.
        return rejectIfFast(peer, m->Index, m->Offset, m->BlockLength);
    }
    BitPeer_Message(peer, "[Read]  Cancel (Failed; Unable to remove %d:%d:%d %d [%d])", i, o, l,
                    peer->Errors, queueCount(peer->TheirRequests));
    return 1;
}

static int fastOnly(BitPeer* peer, const char* name) {
    if (peer->Fast) return 1;
    BitPeer_Message(peer,
                    "[Read] Fast-%s message received when FastExtension is not enabled on "
                    "the connection",
                    name);
    return 0;
}

static int indexInRange(BitPeer* peer, uint32_t index, const char* name) {
    if (index < (uint32_t)peer->PeerField->Size) return 1;
    BitPeer_Message(peer, "[Read] Fast-%s (Failed; Index invalid (%d >= %d)", name, (int64_t)index,
                    peer->PeerField->Size);
    return 0;
}

static int readSuggest(BitPeer* peer, const PeerMessage* m) {
    if (!fastOnly(peer, "Suggest")) return 0;
    if (!lengthIs(peer, m, 5, "[Read] Fast-Suggest (Failed; Message length (%d != %d)")) return 0;
    if (!indexInRange(peer, m->Index, "Suggest")) return 0;
    int index = (int)m->Index, listed = 0;
    for (int i = 0; i < peer->SuggestedCount; i++)
        listed |= peer->Suggested[i] == index;
    // A suggestion is kept only once, not for a piece already queued, and only while the list has
    // room for BITPEER_RECEIVED_FAST entries.
    if (!listed && !SliceQueue_ContainsPiece(peer->OurRequests, index) &&
        peer->SuggestedCount < BITPEER_RECEIVED_FAST)
        peer->Suggested[peer->SuggestedCount++] = index;
    return BitPeer_UpdateInterest(peer);
}

static int readHaveAll(BitPeer* peer, const PeerMessage* m) {
    peer->NextPick = 0;
    if (!fastOnly(peer, "HaveAll")) return 0;
    if (!lengthIs(peer, m, 1, "[Read] Fast-HaveAll (Failed; Message length (%d != %d)")) return 0;
    countSources(peer, -1);
    BitField_SetAll(peer->PeerField);
    countSources(peer, 1);
    peer->PeerFieldSent = 1;
    if (bothComplete(peer)) {
        BitPeer_Message(peer, "[Read]  BitField (Disconnect; Both peers complete)");
        return 0;
    }
    BitPeer_Message(peer, "[Read]  HaveAll (Successful; needs 0 pieces)");
    return BitPeer_UpdateInterest(peer);
}

static int readHaveNone(BitPeer* peer, const PeerMessage* m) {
    if (!fastOnly(peer, "HaveNone")) return 0;
    if (!lengthIs(peer, m, 1, "[Read] Fast-HaveNone (Failed; Message length (%d != %d)")) return 0;
    countSources(peer, -1);
    // The emptied field is not added back; the next Have counts the whole field through
    // countSourcePiece.
    BitField_ClearAll(peer->PeerField);
    peer->PeerFieldSent = 1;
    BitPeer_Message(peer, "[Read]  HaveNone (Successful; needs %d pieces)", peer->PeerField->Size);
    return BitPeer_UpdateInterest(peer);
}

// A reject while the peer unchokes us and many requests are out: its queue
// is full, so no more than it holds now go out from here on.
static void noteQueueLimit(BitPeer* peer) {
    int outstanding = 0;
    SliceQueue_SentCount(peer->OurRequests, &outstanding);
    // Only a reject while unchoked, with at least half of BITPEER_PLAIN_IN_FLIGHT still out after
    // this one was removed, counts. The limit is only ever lowered. Example: 40 out sets 40; a
    // later reject with 50 out keeps 40.
    if (peer->PeerChoking || outstanding < BITPEER_PLAIN_IN_FLIGHT / 2) return;
    int limit = outstanding > 1 ? outstanding : 1;
    if (peer->QueueLimit > 0 && peer->QueueLimit <= limit) return;
    peer->QueueLimit = limit;
    BitPeer_Message(peer, "Peer queues at most %d requests", limit);
}

static int readReject(BitPeer* peer, const PeerMessage* m) {
    if (!fastOnly(peer, "Reject")) return 0;
    if (!lengthIs(peer, m, 13, "[Read] Fast-HaveReject (Failed; Message length (%d != %d)"))
        return 0;
    const int64_t i = m->Index, o = m->Offset, l = m->BlockLength;
    int index = (int)m->Index, offset = (int)m->Offset, length = (int)m->BlockLength;
    // A cancel is answered with a reject, and the peer answers in order: the
    // first reject of a block cancelled and then asked for again answers the
    // cancel, not the new request.
    SliceQueueEntry* entry = nullptr;
    // A block that is queued again and has a cancel remembered takes the cancel, and the new
    // request stays queued.
    if (peer->Cancelled && SliceQueue_Find(peer->OurRequests, index, offset, length, &entry) &&
        CancelMemory_Take(peer->Cancelled, index, offset, length)) {
        BitPeer_Message(peer, "[Read] Fast-Reject (Answers a cancel %d:%d:%d)", i, o, l);
        return 1;
    }
    if (!SliceQueue_Remove(peer->OurRequests, index, offset, length)) {
        // Also the answer to a request we cancelled: nothing to do.
        BitPeer_Message(peer, "[Read] Fast-Reject (Ignored; not requested %d:%d:%d)", i, o, l);
        return 1;
    }
    BitPeer_Message(peer, "[Read] Fast-Reject (Successful %d:%d:%d)", i, o, l);
    noteQueueLimit(peer);
    // The block is asked for again, from this peer once it allows it.
    if (weHave(peer, index) || !SliceQueue_Add(peer->OurRequests, index, offset, length)) return 1;
    return BitPeer_TopUpRequests(peer, 0);
}

static int readAllowFast(BitPeer* peer, const PeerMessage* m) {
    if (!fastOnly(peer, "AllowFast")) return 0;
    if (!lengthIs(peer, m, 5, "[Read] Fast-HaveAllowFast (Failed; Message length (%d != %d)"))
        return 0;
    if (!indexInRange(peer, m->Index, "AllowFast")) return 0;
    int index = (int)m->Index;
    // An allowed piece is recorded once, pending, unless it is already queued or the list of
    // BITPEER_RECEIVED_FAST entries is full.
    if (!SliceQueue_ContainsPiece(peer->OurRequests, index) && !allowedByPeer(peer, index) &&
        peer->AllowedCount < BITPEER_RECEIVED_FAST)
        peer->Allowed[peer->AllowedCount++] = BitPeerAllowed{index, 1};
    return BitPeer_UpdateInterest(peer);
}

static int readKeepAlive(BitPeer* peer) {
    int ok = 1;
    // A keep-alive is answered only when we did not send one since the last; with an empty queue
    // it is also a chance to pick pieces.
    if (!peer->KeepAliveSent) ok = PeerStream_SendKeepAlive(peer->Stream);
    peer->KeepAliveSent = 0;
    if (ok && SliceQueue_IsEmpty(peer->OurRequests)) ok = BitPeer_UpdateInterest(peer);
    return ok;
}

static void traceRead(BitPeer* peer, const PeerMessage* m) {
    char detail[96] = "";
    if (m->Id == PEER_REQUEST || m->Id == PEER_CANCEL)
        String_Format(detail, sizeof detail, "Index/Offset/Length %u/%u/%u", m->Index, m->Offset,
                      m->BlockLength);
    else if (m->Id == PEER_PIECE)
        String_Format(detail, sizeof detail, "Index/Offset %u/%u", m->Index, m->Offset);
    else if (m->Id == PEER_REJECT)
        String_Format(detail, sizeof detail, "%u/%u", m->Index, m->Offset);
    else if (m->Id == PEER_ALLOW_FAST)
        String_Format(detail, sizeof detail, "%u", m->Index);
    else if (m->Id == PEER_HAVE || m->Id == PEER_SUGGEST)
        String_Format(detail, sizeof detail, "Index %u", m->Index);
    else if (m->Id == PEER_PORT && m->PayloadLength >= 2)
        String_Format(detail, sizeof detail, "Port %d", (m->Payload[0] << 8) | m->Payload[1]);
    PeerStream_Trace(peer->Stream, "R", m->Id, detail);
}

static int handleMessage(BitPeer* peer, const PeerMessage* m) {
    // A keep-alive leaves LastReceived as it was, so only other messages count as activity.
    if (m->Id != PEER_KEEPALIVE) peer->LastReceived = now();
    peer->MessagesReceived++;
    traceRead(peer, m);
    switch (m->Id) {
    case PEER_KEEPALIVE:
        return readKeepAlive(peer);
    case PEER_CHOKE:
        return readChoke(peer, m);
    case PEER_UNCHOKE:
        return readUnchoke(peer, m);
    case PEER_INTERESTED:
        return readInterested(peer, m);
    case PEER_NOT_INTERESTED:
        return readNotInterested(peer, m);
    case PEER_HAVE:
        return readHave(peer, m);
    case PEER_BITFIELD:
        return readBitField(peer, m);
    case PEER_REQUEST:
        return readRequest(peer, m);
    case PEER_PIECE:
        return readPiece(peer, m);
    case PEER_CANCEL:
        return readCancel(peer, m);
    case PEER_PORT:
        BitPeer_Message(peer, "[Read]  Port (Successful %d)",
                        m->PayloadLength >= 2 ? (m->Payload[0] << 8) | m->Payload[1] : 0);
        return 1;
    case PEER_SUGGEST:
        return readSuggest(peer, m);
    case PEER_HAVE_ALL:
        return readHaveAll(peer, m);
    case PEER_HAVE_NONE:
        return readHaveNone(peer, m);
    case PEER_REJECT:
        return readReject(peer, m);
    case PEER_ALLOW_FAST:
        return readAllowFast(peer, m);
    default:
        BitPeer_Message(peer, "[Read]  Unknown [%d]", m->Id);
        return 0;
    }
}

// Rounds of one input buffer each in one pass: enough to drain a loopback
// socket's buffer, bounded so that one fast connection cannot hold the pass
// from the others.
static const int ReadRounds = 32;

int BitPeer_ReadHandler(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    // More than BITPEER_MAX_ERRORS protocol errors end the connection before anything more is
    // read.
    if (peer->Errors > BITPEER_MAX_ERRORS) {
        BitPeer_Message(peer, "Too many protocol errors (%d)", peer->Errors);
        return 0;
    }
    // Rounds while the input was the limit, so that a fast peer's stream is
    // not held to one buffer per pass.
    for (int round = 0; round < ReadRounds; round++) {
        int full = 0, tooLong = 0;
        int filled = PeerStream_FillAll(peer->Stream, &full);
        while (PeerStream_HasMessage(peer->Stream, &tooLong)) {
            PeerMessage message;
            PeerStream_GetMessage(peer->Stream, &message);
            // A handler that returns 0 closes the connection. After a message that moved the state
            // away from Good, the pass ends without skipping the message.
            if (!handleMessage(peer, &message)) return 0;
            if (peer->State != BITPEER_GOOD) return 1;
            PeerStream_Skip(peer->Stream);
        }
        // An oversized message or a failed fill ends the connection; input that did not fill the
        // buffer means it is drained.
        if (tooLong || !filled) return 0;
        if (!full) return 1;
    }
    // Bytes are still waiting, and readiness is reported only when more
    // arrive: a peer whose socket buffer is full sends no more, so the next
    // pass must not wait for it.
    if (peer->Owner) Manager_Wake(peer->Owner);
    return 1;
}

// ---- Write handler --------------------------------------------------------------

// Keeps the output below the buffer's limit whatever block size is asked for.
static const int SendBudget = PEER_MAX_MESSAGE + 4096;
static const int BlocksPerPass = 32;

// 1 when a block was sent, 0 when none could be now, -1 on failure.
static int serveBlock(BitPeer* peer) {
    SliceQueueEntry* entry = nullptr;
    if (!SliceQueue_First(peer->TheirRequests, &entry) || !entry) return 0;
    int index = 0, offset = 0, length = 0, pending = 0;
    SliceQueue_Get(peer->TheirRequests, entry, &index, &offset, &length);
    PeerStream_GetOutputLength(peer->Stream, &pending);
    if (pending + 13 + length > SendBudget) return 0;
    if (!shaperAllows(peer, TRAFFICSHAPE_OUTGOING, length)) return 0;
    uint8_t* buffer = nullptr;
    // The manager's shared buffer is unlocked on every path after it is locked, including the read
    // and send failures.
    if (!Manager_LockSharedBuffer(peer->Owner, &buffer, length)) return 0;
    if (!Content_ReadBlock(peer->Data, buffer, index, offset, length)) {
        BitPeer_Message(peer, "Response unable to read piece (%d:%d)", index, offset);
        Manager_UnlockSharedBuffer(peer->Owner);
        return -1;
    }
    int sent = PeerStream_SendPiece(peer->Stream, index, offset, buffer, length);
    Manager_UnlockSharedBuffer(peer->Owner);
    if (!sent) {
        BitPeer_Message(peer, "Response unable to send piece (%d:%d)", index, offset);
        return -1;
    }
    if (!SliceQueue_RemoveEntry(peer->TheirRequests, entry))
        BitPeer_Message(peer, "Response unable to remove from queue (%d)", ++peer->Errors);
    double t = now();
    // Averages the time between requests served, weighting the newest by half, like BlockInterval.
    if (Time_WasSet(peer->LastRequest))
        peer->ResponseInterval = ((t - peer->LastRequest) + peer->ResponseInterval) / 2;
    peer->LastRequest = t;
    peer->BytesSent += (uint64_t)length;
    return 1;
}

int BitPeer_WriteHandler(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    // Pending output goes first, so that new blocks queue behind it; at most BlocksPerPass blocks
    // are served per pass.
    if (!PeerStream_Flush(peer->Stream)) return 0;
    for (int i = 0; i < BlocksPerPass; i++) {
        int served = serveBlock(peer);
        if (served < 0) return 0;
        if (served == 0) break;
    }
    // With the fast extension allowed-fast pieces are asked for while choked.
    return BitPeer_TopUpRequests(peer, !peer->Fast);
}

int BitPeer_NoteSupplied(BitPeer* peer, int index, int result, int sole) {
    CHECK_HANDLE(peer, BitPeerTag);
    int size = 0;
    BitField_GetSize(peer->Supplied, &size);
    // Only pieces this peer wrote to are judged, and each only once, because the bit is cleared
    // here.
    if (index < 0 || index >= size || !BitField_Get(peer->Supplied, index)) return 0;
    BitField_Clear(peer->Supplied, index);
    if (result != CONTENT_PIECE_VERIFIED && sole) {
        peer->SoleFailures++;
        BitPeer_Message(peer, "Sole supplier of failed piece %d (%d so far)", index,
                        peer->SoleFailures);
    }
    return 1;
}

// A second failed piece that only this peer filled blocks it at once; among
// pieces several filled, only one that fails more than it succeeds is blocked.
int BitPeer_IsLiar(BitPeer* peer) {
    CHECK_HANDLE(peer, BitPeerTag);
    // Example: one sole failure is not enough; with several suppliers, 2 corrupt and 1 good pieces
    // block the peer, and 1 corrupt and 0 good do not.
    if (peer->SoleFailures >= 2) return 1;
    return peer->CorruptPieces > peer->GoodPieces && peer->CorruptPieces > 1;
}

// ---- Close ----------------------------------------------------------------------

static void writeSummary(BitPeer* peer, int blocked) {
    double averageRead = 0, averageWrite = 0, peakRead = 0, peakWrite = 0;
    if (peer->Link) {
        Transport_GetAverageRates(peer->Link, &averageRead, &averageWrite);
        Transport_GetPeakRates(peer->Link, &peakRead, &peakWrite);
    }
    BitPeer_Message(peer, "Bit Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]",
                    averageRead / 1024, averageWrite / 1024, peakRead / 1024, peakWrite / 1024);
    BitPeer_Message(peer, "Time [T:%d R%d:%d (%d) W%d:%d (%d)]", (int)(now() - peer->Created),
                    peer->PeerChoking, (int)peer->UnchokedTotal, (int)peer->BlockInterval,
                    peer->Choking, (int)peer->UnchokingTotal, (int)peer->ResponseInterval);
    BitPeer_Message(peer, "Piece results [Good:%d Corrupt:%d Bad:%d] Errors=%d%s", peer->GoodPieces,
                    peer->CorruptPieces, peer->BadPieces, peer->Errors,
                    blocked ? " *Blocked*" : "");
    BitPeer_Message(peer, "Total [R:%I64dk W:%I64dk] [SR:%d SW:%d]", peer->BytesRead / 1024,
                    peer->BytesSent / 1024, queueCount(peer->OurRequests),
                    queueCount(peer->TheirRequests));
}

// One line per connection that moved data, with the hash, client, direction, address and byte
// totals, to the manager's log.
static void writeConnectionLog(BitPeer* peer) {
    Log* log = peer->Owner ? Manager_GetLog(peer->Owner) : nullptr;
    if (!log || !peer->Data) return;
    char hash[48] = "", client[80] = "";
    Content_GetInfoHashText(peer->Data, hash, sizeof hash);
    BitPeer_FormatClientID(peer->PeerID, 0, client, sizeof client);
    Log_Write(log, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %I64d %I64d %I64d %d", (const char*)hash,
              (const char*)client, peer->Incoming ? "In" : "Out", peer->Address[0],
              peer->Address[1], peer->Address[2], peer->Address[3], peer->Port, peer->BytesRead,
              peer->BytesSent, peer->Confirmed, peer->CorruptBytes, peer->Discarded,
              (int)(now() - peer->Created));
}

// A liar is blocked; a retry otherwise leaves the candidate for another try, and anything else
// closes it. The peer's byte totals are added to the candidate's.
static void updateCandidate(BitPeer* peer, int blocked, int retry) {
    IPListMember* member = findMember(peer);
    if (!member) return;
    IPList* list = Base_GetIPList(peer->Parent);
    int state = blocked ? MemberBlocked : (retry ? MemberRetry : MemberClosed), current = 0;
    // A candidate closed for good (one that turned out to be ourselves) stays closed.
    if (!(IPList_GetState(list, member, &current) && current == MemberClosed && retry))
        IPList_SetState(list, member, state);
    uint64_t received = 0, sent = 0;
    IPList_GetTotals(list, member, &received, &sent);
    IPList_SetTotals(list, member, received + peer->BytesRead, sent + peer->BytesSent);
}

int BitPeer_Close(BitPeer* peer, const char* reason, int retry) {
    CHECK_HANDLE(peer, BitPeerTag);
    CHECK_POINTER(reason);
    // Closing twice does nothing, since both end states return at once.
    if (peer->State == BITPEER_FAILURE || peer->State == BITPEER_CLOSE) return 1;
    peer->Closing = 1;
    uint64_t received = 0, sent = 0;
    // BytesRead becomes the transport's total; received bytes beyond the blocks counted so far are
    // added to Discarded.
    if (peer->Link && Transport_GetTotals(peer->Link, &received, &sent)) {
        if (received > peer->BytesRead) peer->Discarded += received - peer->BytesRead;
        peer->BytesRead = received;
    }
    Debug_Print("Closing [%d.%d.%d.%d:%d] at [%s] after [%s]\n", peer->Address[0], peer->Address[1],
                peer->Address[2], peer->Address[3], peer->Port, reason, (const char*)peer->Status);
    int blocked = BitPeer_IsLiar(peer);
    // The summary comes before the hand-off and the clear, so its queue counts show what was still
    // pending.
    if (peer->MessagesReceived > 0) writeSummary(peer, blocked);
    BitPeer_Message(peer, "Closing at [%s]", reason);
    if (peer->BytesRead > 0 || peer->BytesSent > 0) writeConnectionLog(peer);
    // Pending requests go back to the picker, the field leaves the source counts and the peer's
    // requests are dropped before the state change releases the handshake count.
    BitPeer_HandOff(peer);
    countSources(peer, -1);
    SliceQueue_Clear(peer->TheirRequests);
    updateCandidate(peer, blocked, retry);
    // Failure marks a connection that may be tried again on the same entry; Close is final.
    BitPeer_SetState(peer, retry ? BITPEER_FAILURE : BITPEER_CLOSE);
    PeerStream_Close(peer->Stream);
    return 1;
}
