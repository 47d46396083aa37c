// The swarm of one torrent: its BitTorrent peer connections.
//
// Each torrent's Base holds one BitBase as its swarm part. On every pass of
// the engine loop the swarm contacts new candidates (once per contact
// interval while connections exist; the engine sets how many per pass and
// caps the connections being set up), runs every connection's
// handshake phases, time-outs and message handlers in batches, re-evaluates
// every 30 seconds which peers are unchoked (four upload slots by score plus
// one chosen at random), announces verified pieces in batches (the have
// queue), switches to seeding once the content is complete, counts piece
// availability for the picker, and sums traffic and rates.
//
// Outgoing connections that fail in a handshake phase are tried again on the
// same entry with the next flow, then the next transport type. Connections
// that come in are taken over from the manager once their handshake named
// this torrent ("Already connected" refuses a second one from an address
// whose connection is established; "Connect override" replaces one still in
// contact).
//
// Entries are reference counted: walks hold the entry they are on, so a
// connection may be closed and removed while another walk holds it; a purge
// frees it once nobody does. The swarm mutex guards the list, the counts and
// the slot table; it is never held while a connection sends. Stopping from
// another thread only marks the swarm stopped: the engine thread closes the
// connections on its next pass ("Close all").
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BasePartOps;
struct BitBase;
struct BitBaseMember;
struct BitPeer;
struct ManagerPeerOps;

enum {
    BITBASE_STATUS_SIZE = 320,
    BITBASE_DEFAULT_SLOTS = 4,
    BITBASE_DEFAULT_HAVE_QUEUE = 16,
    BITBASE_STATE_LINE = 300, // letters kept before "..."
};

// An unchoked peer that asks for nothing this long gives its slot to a
// waiting one.
const double BITBASE_IDLE_SLOT_SECONDS = 10.0;

// One connection as the choke evaluation sees it.
struct BitBaseChokeCandidate {
    int Eligible;       // Good, the peer is interested, and it is interesting
    uint64_t BytesRead; // score while downloading: more is better
    double
        UnchokingSince; // score while seeding: when we last unchoked it, 0 never; earlier is better
};

// ---- Create and delete ----------------------------------------------------------

int BitBase_Create(BitBase** swarm);
void BitBase_Destroy(BitBase** swarm);
// Creates a swarm and attaches it to the torrent as its swarm part.
int BitBase_Attach(Base* base, BitBase** swarm);
// The operations the torrent calls on its swarm part.
const BasePartOps* BitBase_PartOps(void);
// The operations the manager calls for incoming connections.
const ManagerPeerOps* BitBase_ManagerOps(void);

// ---- Configure ------------------------------------------------------------------

int BitBase_SetParent(BitBase* swarm, Base* base);
int BitBase_SetRunning(BitBase* swarm, int running);
int BitBase_IsRunning(BitBase* swarm);
int BitBase_SetChunkSelection(BitBase* swarm, int order);
int BitBase_SetSeedingMode(BitBase* swarm, int mode);
int BitBase_SetSeedingValue(BitBase* swarm, int value);
int BitBase_SetHaveSuppression(BitBase* swarm, int on);
int BitBase_SetHandOffOnChoke(BitBase* swarm, int on);
int BitBase_SetPeerLogs(BitBase* swarm, int on);
int BitBase_SetPureSource(BitBase* swarm, int on);
int BitBase_SetMaxPeers(BitBase* swarm, int count);
int BitBase_SetKeepAlive(BitBase* swarm, int seconds);
int BitBase_SetConnectTimeout(BitBase* swarm, int seconds);
// Least time between contact passes while connections exist; -1 (the
// default) uses the engine's.
int BitBase_SetContactInterval(BitBase* swarm, int seconds);
int BitBase_SetCloseComplete(BitBase* swarm, int on);
int BitBase_SetMaxInFlight(BitBase* swarm, int count);
int BitBase_SetChokeInterval(BitBase* swarm, int seconds);
int BitBase_SetTimeouts(BitBase* swarm, int sliceSeconds, int valueSeconds);
// The tracker enabled the fast extension ("UseFast"); connections made
// afterwards offer it when the engine's setting allows.
int BitBase_SetFastOffered(BitBase* swarm, int on);
// The connection flows tried on outgoing connections; 0 (the default) uses
// the engine's.
int BitBase_SetOutgoingFlows(BitBase* swarm, int mask);
int BitBase_SetRateLimits(BitBase* swarm, int receiveCap, int sendCap);
int BitBase_SetDividedLimits(BitBase* swarm, int on);
int BitBase_SetHaveQueue(BitBase* swarm, int capacity);
int BitBase_SetUploadSlots(BitBase* swarm, int count);

// ---- Connections ----------------------------------------------------------------

// Takes over a connection whose handshake named this torrent; 0 when refused
// (the caller keeps and destroys the peer).
int BitBase_AddIncoming(BitBase* swarm, BitPeer* peer);
int BitBase_FirstMember(BitBase* swarm, BitBaseMember** member);
int BitBase_NextMember(BitBase* swarm, BitBaseMember* member, BitBaseMember** next);
int BitBase_HoldMember(BitBase* swarm, BitBaseMember* member);
int BitBase_ReleaseMember(BitBase* swarm, BitBaseMember* member);
int BitBase_GetMemberPeer(BitBase* swarm, BitBaseMember* member, BitPeer** peer);
int BitBase_QueueHave(BitBase* swarm, int index);
int BitBase_FlushHaves(BitBase* swarm);
int BitBase_CountAvailability(BitBase* swarm, int clear, uint8_t* counts, int pieceCount);
int BitBase_HalveCounts(uint8_t* counts, int length);
int BitBase_Process(BitBase* swarm);
int BitBase_EvaluateChoking(BitBase* swarm, int force);
int BitBase_LogPeerStates(BitBase* swarm);
int BitBase_MessageList(BitBase* swarm, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int BitBase_Message(BitBase* swarm, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return BitBase_MessageList(swarm, format, args, (int)sizeof...(Values));
}

// ---- Figures --------------------------------------------------------------------

int BitBase_GetConnectionHistory(BitBase* swarm, uint64_t* accepted, uint64_t* made);
int BitBase_GetActiveCounts(BitBase* swarm, uint64_t* incoming, uint64_t* outgoing);
int BitBase_GetTotals(BitBase* swarm, uint64_t* read, uint64_t* sent, uint64_t* confirmed,
                      uint64_t* corrupt, uint64_t* discarded);
int BitBase_GetReadRates(BitBase* swarm, double* current, double* average, double* peak);
int BitBase_GetWriteRates(BitBase* swarm, double* current, double* average, double* peak);
int BitBase_CountUnchoked(BitBase* swarm, int* count);
int BitBase_CountContacting(BitBase* swarm, int* count);
int BitBase_CountDownloading(BitBase* swarm, int* count);
int BitBase_GetConnectionCount(BitBase* swarm, int* count);
int BitBase_GetUploadSlots(BitBase* swarm, int* count);
int BitBase_GetImmediateUnchoke(BitBase* swarm, int* value);
int BitBase_GetCloseComplete(BitBase* swarm, int* value);
int BitBase_GetFastOffered(BitBase* swarm);
int BitBase_GetStatus(BitBase* swarm, char* buffer, int size);
// The state line's letters for the connections (without the figures).
int BitBase_GetStateLetters(BitBase* swarm, char* text, int capacity);

// ---- Policies (pure) ------------------------------------------------------------

// Fills `slots` (slotCount entries, the last the opportunistic one) with
// candidate positions or -1: the `random`-th eligible candidate (modulo their
// number) takes the last slot, every other eligible one competes for the
// regular slots by its score, ties keeping the earlier occupant.
int BitBase_ChooseSlots(const BitBaseChokeCandidate* candidates, int count, int slotCount,
                        int complete, uint32_t random, int* slots);
// The state letters of one connection in Good: seed mark or tenths of the
// pieces it has, then its interest and ours with the choke states.
int BitBase_FormatPeerLetters(BitPeer* peer, char* text, int capacity);
