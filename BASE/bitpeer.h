// Peer connections: one BitTorrent connection to one peer, outgoing or
// incoming, from the first byte of its handshake to its close.
//
// A connection goes through states: Contact (connecting, or accepted and
// waiting), Select (about to write our handshake), Negotiate (reading the
// peer's), Good (messages flow), and ends in Failure (the candidate may be
// tried again) or Close. Its flow names the handshake: "Normal" (the standard
// 68 bytes), "Munge" (48 bytes masked with the SHA-1 of the info hash),
// "PlainText" and "PE" (the encrypted key exchange, then a plain or an RC4
// stream), and "PEBoth", an outgoing exchange that offers both streams and
// takes the one the peer selects ("PlainText" or "PE" from then on). An
// incoming connection is matched to its torrent by the hash its
// handshake names, or for the encrypted flows by the key exchange.
//
// In Good the swarm runs the read handler (every complete message, bounded:
// lengths, indexes, offsets and counts that come from the peer are all
// checked) and the write handler (flush, serve the peer's requests, top up
// ours). Requests in flight follow the rate the peer gives us: enough to
// cover about 1.5 seconds of it, at least the swarm's floor and at most
// BITPEER_MAX_IN_FLIGHT (BITPEER_PLAIN_IN_FLIGHT without the fast
// extension, less once a peer rejects for a full queue). Ahead of the rate,
// which is measured over whole seconds, they grow as TCP's window does: one
// more for every block that arrives, so what is in flight doubles every round
// trip and a distant peer is not held to the floor for the first seconds.
// With the fast extension, rejects remove exactly the request they name
// (which is asked for again), requests from a choked peer are served only for
// the allowed-fast pieces we gave it, and choking the peer rejects what it
// had asked for.
//
// Each connection keeps a status text, optionally echoed to the debug log
// and to a per-peer log file, and writes a summary and a connection-log line
// when it closes. A BitPeer is used only by the engine thread; it has no lock.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BitBase;
struct BitField;
struct BitPeer;
struct CancelMemory;
struct Content;
struct KeyExchange;
struct Manager;
struct ManagerObject;
struct PeerStream;
struct SliceQueue;
struct Transport;

enum BitPeerState {
    BITPEER_INACTIVE = 0,
    BITPEER_CONTACT = 1,
    BITPEER_IDENTIFY = 2,
    BITPEER_HANDOFF = 3,
    BITPEER_SELECT = 4,
    BITPEER_KEYEXCHANGE = 5,
    BITPEER_NEGOTIATE = 6,
    BITPEER_GOOD = 7,
    BITPEER_FAILURE = 10,
    BITPEER_CLOSE = 11,
};

// Connection flows; a connection has exactly one.
enum BitPeerFlow {
    BITPEER_FLOW_NORMAL = 1,
    BITPEER_FLOW_MUNGE = 2,
    BITPEER_FLOW_PLAINTEXT = 4,
    BITPEER_FLOW_PE = 8,
    // Outgoing only: the key exchange providing plain text and RC4.
    BITPEER_FLOW_PE_BOTH = 16,
};

enum BitPeerSeedingMode {
    BITPEER_SEED_NORMAL = 0,
    BITPEER_SEED_SUPER = 1,
    BITPEER_SEED_STEALTH = 2
};

// Flags for BitPeer_SetFlag: the message ids.
enum BitPeerFlag {
    BITPEER_CHOKE = 0,
    BITPEER_UNCHOKE = 1,
    BITPEER_INTERESTED = 2,
    BITPEER_NOT_INTERESTED = 3,
};

enum {
    BITPEER_STATUS_SIZE = 320,
    BITPEER_ID_SIZE = 20,
    BITPEER_HANDSHAKE_SIZE = 68,
    BITPEER_MUNGE_SIZE = 48,
    BITPEER_RECEIVED_FAST = 15, // allowed-fast and suggested pieces kept from the peer
    BITPEER_FAST_SET_SIZE = 16, // allowed-fast pieces we give each peer
    BITPEER_MAX_ERRORS = 64,    // protocol errors before the read handler gives up
    BITPEER_MAX_THEIR_REQUESTS = 1000,
    // Requests in flight: a peer with the fast extension rejects what it
    // cannot queue, and its limit is learnt from that; a peer without it
    // drops them silently, so it gets no more than most clients queue.
    BITPEER_MAX_IN_FLIGHT = 1000,
    BITPEER_PLAIN_IN_FLIGHT = 500,
    // Cancelled requests whose late blocks are no error: a few times what
    // may be in flight, since a hand-off and the end game can each cancel
    // every one of them within a round trip.
    BITPEER_RECENT_CANCELS = 4 * BITPEER_MAX_IN_FLIGHT,
};

// Results of the handshake checks and of identifying an incoming connection.
enum BitPeerHandshakeResult { BITPEER_HS_FAILED = -1, BITPEER_HS_WAIT = 0, BITPEER_HS_DONE = 1 };

// What a (possibly partial) handshake says so far.
struct BitPeerHandshake {
    int Result;         // BITPEER_HS_*
    const char* Reason; // the refusal, when failed
    int ProtocolByte;   // byte 0, for the refusal text
    int ReservedSeen;   // the reserved bytes have arrived
    int Fast;           // the peer offers the fast extension
    int Length;         // bytes the whole handshake takes
    uint8_t PeerID[BITPEER_ID_SIZE];
};

// ---- Create and delete ----------------------------------------------------------

int BitPeer_Create(BitPeer** peer);
// Gives back the handshake count, closes and destroys what the record owns
// (its transport included), frees it and clears the handle.
void BitPeer_Destroy(BitPeer** peer);

// ---- Configure ------------------------------------------------------------------

// Once: takes manager, content and swarm from the torrent, sizes the fields.
int BitPeer_SetParent(BitPeer* peer, Base* base);
// For a connection not yet matched to a torrent (incoming).
int BitPeer_SetManager(BitPeer* peer, Manager* manager);
// With `owned` the record closes and destroys the transport; an incoming
// connection is owned only once its torrent's swarm took it over.
int BitPeer_SetTransport(BitPeer* peer, Transport* transport, int owned);
int BitPeer_SetTransportOwned(BitPeer* peer, int owned);
int BitPeer_GetTransport(BitPeer* peer, Transport** transport);
int BitPeer_SetFlow(BitPeer* peer, int flow);
int BitPeer_GetFlow(BitPeer* peer, int* flow);
int BitPeer_SetState(BitPeer* peer, int state);
int BitPeer_GetState(BitPeer* peer, int* state);
int BitPeer_SetAddress(BitPeer* peer, const uint8_t address[4], int port);
int BitPeer_SetEcho(BitPeer* peer, int on);
int BitPeer_SetPieceOrder(BitPeer* peer, int order);
int BitPeer_SetHaveSuppression(BitPeer* peer, int on);
int BitPeer_SetHandOffOnChoke(BitPeer* peer, int on);
int BitPeer_SetPeerLog(BitPeer* peer, int on);
int BitPeer_SetMaxInFlight(BitPeer* peer, int count);
int BitPeer_SetSeedingMode(BitPeer* peer, int mode, int value);
// Makes a closed outgoing connection ready for another attempt on the same
// record (next flow or transport type).
int BitPeer_PrepareRetry(BitPeer* peer);

// ---- Handshake ------------------------------------------------------------------

// Identifies an incoming connection by the torrent its handshake names:
// BITPEER_HS_DONE with *object referenced, BITPEER_HS_WAIT, or
// BITPEER_HS_FAILED.
int BitPeer_AcceptHandshake(BitPeer* peer, Manager* manager, ManagerObject** object);
int BitPeer_WriteHandshake(BitPeer* peer);
// Reads the peer's handshake; BITPEER_HS_* (Good reached on DONE).
int BitPeer_ReadHandshake(BitPeer* peer, int nextState);
// Re-checks the start of an identified incoming handshake; BITPEER_HS_*.
int BitPeer_SyncHandshake(BitPeer* peer, int nextState);
// One step of the handshake phases for a connection not yet Good;
// `writable` says the transport's connect has completed. 0 with *reason set
// when the connection must close.
int BitPeer_HandshakeStep(BitPeer* peer, int writable, const char** reason);

// ---- Messages -------------------------------------------------------------------

int BitPeer_ReadHandler(BitPeer* peer);
int BitPeer_WriteHandler(BitPeer* peer);
int BitPeer_SendKeepAlive(BitPeer* peer);
int BitPeer_SetFlag(BitPeer* peer, int flag);
int BitPeer_UpdateInterest(BitPeer* peer);
int BitPeer_TopUpRequests(BitPeer* peer, int onlyUnchoked);
int BitPeer_FillRequests(BitPeer* peer);
int BitPeer_SendBitField(BitPeer* peer);
int BitPeer_GenerateFastSet(BitPeer* peer);
int BitPeer_SendHave(BitPeer* peer, int index);
int BitPeer_CancelAll(BitPeer* peer);
int BitPeer_CancelPiece(BitPeer* peer, int index);
// A piece this connection delivered was checked (a ContentPieceResult): its
// counters, and a corrupt piece from a list asked for again in full.
int BitPeer_NoteVerified(BitPeer* peer, int index, int result);
// The outcome of a settled piece for a connection that wrote into it; `sole`
// when it was the piece's only supplier. 0 when it wrote none of it.
int BitPeer_NoteSupplied(BitPeer* peer, int index, int result, int sole);
// 1 when the connection sent corrupt data often enough to be blocked.
int BitPeer_IsLiar(BitPeer* peer);
// Drops one block from our requests, sending a cancel when it went out.
int BitPeer_CancelBlock(BitPeer* peer, int index, int offset, int length);
int BitPeer_HandOff(BitPeer* peer);

// ---- Close ----------------------------------------------------------------------

// Summary, connection log, hand-off, candidate update; Failure with retry,
// else Close. Nothing when already closed.
int BitPeer_Close(BitPeer* peer, const char* reason, int retry);

// ---- Status ---------------------------------------------------------------------

int BitPeer_MessageList(BitPeer* peer, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int BitPeer_Message(BitPeer* peer, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return BitPeer_MessageList(peer, format, args, (int)sizeof...(Values));
}

// ---- Query ----------------------------------------------------------------------

int BitPeer_IsIncoming(BitPeer* peer);
// We want a piece the peer has.
int BitPeer_IsInterested(BitPeer* peer);
// The peer is no seed and lacks a piece we have (any piece once we are complete).
int BitPeer_IsInteresting(BitPeer* peer);
// The peer has every piece.
int BitPeer_IsSeed(BitPeer* peer);
// Requests allowed in flight now, from the floor and the measured rate.
int BitPeer_GetRequestDepth(BitPeer* peer);
const char* BitPeer_GetStateName(int state);
// "Normal", "Munge", "PlainText", "PE", "PEBoth" joined by "|", or "None".
int BitPeer_GetFlowNames(int flow, char* text, int capacity);

// ---- Wire rules (pure) ----------------------------------------------------------

// The flow to try after `current` (0: the first attempt) within the mask; 0
// when none is left. Flows that need the key exchange are passed over while
// it is not available.
int BitPeer_NextFlow(int current, int mask, int closedTorrent);
// 1 while the encrypted flows can be used.
int BitPeer_HasKeyExchange(void);
// Our handshake for a flow ("Munge" for BITPEER_FLOW_MUNGE, else "Normal"):
// *length is 68 or 48.
int BitPeer_BuildHandshake(int flow, const uint8_t infoHash[20], const uint8_t mask[20],
                           const uint8_t peerID[20], int offerFast, uint8_t* out, int* length);
// Checks what has arrived of the peer's handshake for a flow.
int BitPeer_CheckHandshake(int flow, const uint8_t* bytes, int count, const uint8_t infoHash[20],
                           const uint8_t mask[20], BitPeerHandshake* result);
// The allowed-fast set for a peer address: every piece below k pieces, else
// k distinct indexes from the SHA-1 chain over the address's /24 and the
// info hash.
int BitPeer_ComputeFastSet(const uint8_t address[4], const uint8_t infoHash[20], int pieceCount,
                           int k, int* indexes, int capacity, int* count);
// Requests in flight for a measured rate: enough for about 1.5 s of it,
// between `floor` and BITPEER_MAX_IN_FLIGHT.
int BitPeer_DepthForRate(double bytesPerSecond, int blockLength, int floor);
// Printable leading characters, one space, then 40 hexadecimal digits.
int BitPeer_FormatClientID(const uint8_t id[20], int hexOnly, char* text, int capacity);
