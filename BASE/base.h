// Base: one torrent and everything that belongs to it.
//
// The engine manager holds one Base per torrent. The Base owns the content
// (descriptor, files, have set), the piece picker, the candidate list, a
// random generator, an optional traffic shaper of its own and the parts that
// talk to the network: the peer swarm, the HTTP sources and the tracker
// client. Every part reaches its siblings through its Base, never directly.
//
// The network parts plug in through tables of operations (BasePartOps,
// BaseTrackerOps) with a record of their own, which the Base then owns. The
// tracker client and the HTTP sources join when the Base joins its manager;
// the swarm attaches when its module exists. A part that is not attached
// is simply absent: the Base works without it and its figures count as zero.
// The DHT registration has no slot until the DHT node exists.
//
// Start and stop: Base_SetRunning records the new state under the Base's
// state lock, which is only ever held briefly and never while calling out,
// then starts or stops the parts under a second lock that serialises
// transitions. Parts call Base_IsRunning, Base_Message and the accessors
// freely, but never Base_SetRunning or the enable setters while holding a
// lock of their own: a part that wants the torrent stopped (the swarm when
// seeding is off) calls Base_RequestStop, and the next Base_Process on the
// engine thread stops it.
//
// Base_Process runs once per pass of the engine loop: the parts' periodic
// work, the own shaper's refill and, on the first pass that finds every piece
// present, the completion lines and the switch to seeding.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BitBase;
struct Content;
struct Event;
struct IPList;
struct Manager;
struct PiecePicker;
struct Random;
struct SliceQueue;
struct Tracker;
struct TrafficShape;
struct WebBase;

enum BaseChunkSelection {
    BASE_CHUNK_SEQUENTIAL = 0,
    BASE_CHUNK_RANDOM = 1,
    BASE_CHUNK_SCARCITY = 2,
    BASE_CHUNK_BACKWARD = 3,
    BASE_CHUNK_SCISSOR = 4,
    BASE_CHUNK_SEQUENTIAL_RANGED = 5,
};

// Kinds of part, also the kinds of shaper id.
enum BasePartKind { BASE_PART_SWARM = 1, BASE_PART_WEB = 2 };

enum {
    BASE_STATUS_SIZE = 320,
    BASE_SHAPE_ID_SIZE = 80,
};

// Traffic of a part in bytes.
struct BaseTotals {
    uint64_t Read;
    uint64_t Sent;
    uint64_t Confirmed;
    uint64_t Corrupt;
    uint64_t Discarded;
};

// Rates of a part in one direction, bytes per second.
struct BaseRates {
    double Current;
    double Overall;
    double Maximum;
};

// One connection of a part, as the piece picker sees it.
struct BaseConnection {
    void* Handle;             // the part's own record of the connection
    SliceQueue* Requests;     // the blocks asked of the peer or server
    int Good;                 // handshake done: may hand requests over
    double MeanBlockInterval; // seconds between arriving blocks; 0 while unknown
    double LastFillTime;      // engine clock at the last top-up of the requests
    const void* Transport;    // names the connection in messages
};

// The swarm and the HTTP sources. Operations that a part does not offer are
// null; Destroy, Process and SetRunning are required.
struct BasePartOps {
    void (*Destroy)(void** part);
    int (*Process)(void* part);
    int (*SetRunning)(void* part, int on);
    int (*SetOrder)(void* part, int order);
    int (*SetRateLimit)(void* part, int first, int second);
    int (*GetConnectionCounts)(void* part, int64_t* incoming, int64_t* outgoing);
    // Connections accepted and made since the start, for the report.
    int (*GetConnectionTotals)(void* part, int64_t* accepted, int64_t* made);
    // Connections still making contact (outgoing attempts in progress).
    int (*CountConnecting)(void* part, int* count);
    int (*GetTotals)(void* part, BaseTotals* totals);
    int (*GetReadRates)(void* part, BaseRates* rates);
    int (*GetWriteRates)(void* part, BaseRates* rates);
    // One count per piece of the sources that have it (at most 255).
    int (*CountAvailability)(void* part, uint8_t* counts, int pieceCount);
    int (*LogPeerStates)(void* part);
    // The connection at a position from 0; 0 past the last.
    int (*GetConnection)(void* part, int position, BaseConnection* connection);
    int (*CancelAll)(void* part, void* connection);
    int (*CancelPiece)(void* part, void* connection, int index);
    int (*Close)(void* part, void* connection, const char* reason, int retry);
    // Whether the tracker enabled the fast extension for new connections.
    int (*SetFastOffered)(void* part, int on);
    // Drops one block from a connection's requests, cancelling it if sent.
    int (*CancelBlock)(void* part, void* connection, int index, int offset, int length);
    // A piece handed to the content for checking is settled (a
    // ContentPieceResult); `kind` and `serial` name the part and the
    // connection that delivered it.
    int (*PieceVerified)(void* part, int index, int result, int kind, uint64_t serial);
};

// The tracker client.
struct BaseTrackerOps {
    void (*Destroy)(void** tracker);
    int (*SetRunning)(void* tracker, int on);
    // 1 while its running state is set: the "stopped" announce is still to go.
    int (*IsActive)(void* tracker);
    int (*Process)(void* tracker);
    // The download completed: in the downloading phase, announce at once.
    int (*NoteCompletion)(void* tracker);
    // 1 when the last reply enabled the fast extension ("UseFast").
    int (*UseFast)(void* tracker);
    // 1 while an announce is under way; may be null (never under way).
    int (*IsAnnouncing)(void* tracker);
};

// ---- Create and delete ----------------------------------------------------------

int Base_Create(Base** base);
// Once; a second parent is a programming error.
int Base_SetParent(Base* base, Manager* manager);
// Stops the torrent, then frees it and everything it owns.
void Base_Destroy(Base** base);

// Attaches a part (once per kind); the Base owns it from then on and brings
// it to the torrent's running state at once.
int Base_AttachPart(Base* base, int kind, const BasePartOps* ops, void* part);
// The tracker client joins with the manager (Base_SetParent); a tracker
// attached while the torrent is stopped takes its place.
int Base_AttachTracker(Base* base, const BaseTrackerOps* ops, void* tracker);

// ---- Control ---------------------------------------------------------------------

int Base_IsRunning(Base* base, int* running);
int Base_SetRunning(Base* base, int running);
// Asks for a stop on the next Base_Process; safe under any lock.
int Base_RequestStop(Base* base);
int Base_SetBitPeerEnable(Base* base, int enabled);
int Base_SetWebPeerEnable(Base* base, int enabled);
int Base_SetRateLimit(Base* base, int on, double first, double second);
int Base_SetChunkSelection(Base* base, int mode);
int Base_SetSequentialStart(Base* base, int index);
int Base_SetEcho(Base* base, int echo);
// Once per pass of the engine loop.
int Base_Process(Base* base);

// ---- Traffic shaping -------------------------------------------------------------

int Base_CreateTrafficShape(Base* base);
// Kind 1: the id all peers of the torrent are charged to (79 characters at
// most); kind 2: the id of the HTTP source `key`.
int Base_SetShapeID(Base* base, int kind, const char* key, const char* id);
// The shaper handle for a peer (kind 1) or an HTTP source (kind 2) in one
// direction; 0 and handle 0 when no id applies.
int Base_GetShapeHandle(Base* base, int kind, int direction, const char* key, int* handle);

// ---- Figures ---------------------------------------------------------------------

int Base_GetConnectionCounts(Base* base, int64_t* incoming, int64_t* outgoing);
int Base_GetDetailedTotals(Base* base, BaseTotals* totals);
int Base_GetReadRates(Base* base, BaseRates* rates);
int Base_GetWriteRates(Base* base, BaseRates* rates);
// Outgoing attempts in progress over the torrent's parts.
int Base_CountConnecting(Base* base, int* count);
// One byte per piece: sources that have it, swarm and HTTP sources together,
// held at 255.
int Base_CountAvailability(Base* base, uint8_t* counts, int pieceCount);
int Base_LogPeerStates(Base* base);
// The summary written when the torrent stops.
int Base_Report(Base* base);

// ---- Status ----------------------------------------------------------------------

int Base_MessageList(Base* base, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int Base_Message(Base* base, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return Base_MessageList(base, format, args, (int)sizeof...(Values));
}
int Base_GetStatus(Base* base, char* buffer, int size, int* count);
// The first 9 characters of the torrent's name, as status lines show it.
int Base_GetShortName(Base* base, char* buffer, int size);
// The name of a chunk selection mode, "Unknown" for others.
const char* Base_ChunkSelectionName(int mode);
// The piece order the kind of part uses under the current chunk selection.
int Base_GetPieceOrder(Base* base, int kind, int* order);

// ---- Accessors (no lock; fixed from creation to destruction) ---------------------

Manager* Base_GetManager(Base* base);
Content* Base_GetContent(Base* base);
IPList* Base_GetIPList(Base* base);
BitBase* Base_GetBitBase(Base* base);
WebBase* Base_GetWebBase(Base* base);
Tracker* Base_GetTracker(Base* base);
Random* Base_GetRandom(Base* base);
PiecePicker* Base_GetPiecePicker(Base* base);
Event* Base_GetStopEvent(Base* base);
TrafficShape* Base_GetTrafficShape(Base* base);
// Engine clock when the content became complete in this run, TIME_NEVER before.
double Base_GetCompletionTime(Base* base);
// The attached part of a kind; 0 and nulls when absent.
int Base_GetPart(Base* base, int kind, const BasePartOps** ops, void** part);
// 1 while the tracker still has its "stopped" announce to send.
int Base_IsTrackerActive(Base* base);
// 1 while network work of the torrent moves on with every pass of the engine
// loop: a connection of a part (open, being made or closing) or an announce
// under way. Otherwise only its timers (whole seconds) are due.
int Base_IsBusy(Base* base);
// The tracker's periodic work; a change of its "UseFast" goes on to the swarm.
int Base_ProcessTracker(Base* base);
