// The torrent as its parts see it: the swarm, the HTTP sources and the piece
// picker reach their torrent (a Base) through these operations only, and
// the torrent reaches them only through their tables of operations. The
// owner's side of a torrent (create, start and stop, figures, the tracker)
// is in base.h.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct Content;
struct IPList;
struct Manager;
struct PiecePicker;
struct Random;
struct SliceQueue;
struct TrafficShape;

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

// ---- What a part may ask of its torrent -------------------------------------------

Manager* Base_GetManager(Base* base);
Content* Base_GetContent(Base* base);
IPList* Base_GetIPList(Base* base);
Random* Base_GetRandom(Base* base);
PiecePicker* Base_GetPiecePicker(Base* base);
TrafficShape* Base_GetTrafficShape(Base* base);
// Engine clock when the content became complete in this run, TIME_NEVER before.
double Base_GetCompletionTime(Base* base);
// The attached part of a kind; 0 and nulls when absent.
int Base_GetPart(Base* base, int kind, const BasePartOps** ops, void** part);
// Asks for a stop on the next Base_Process; safe under any lock.
int Base_RequestStop(Base* base);
int Base_IsRunning(Base* base, int* running);
// Attaches a part (once per kind); the Base owns it from then on and brings
// it to the torrent's running state at once.
int Base_AttachPart(Base* base, int kind, const BasePartOps* ops, void* part);
// The shaper handle for a peer (kind 1) or an HTTP source (kind 2) in one
// direction; 0 and handle 0 when no id applies.
int Base_GetShapeHandle(Base* base, int kind, int direction, const char* key, int* handle);
int Base_MessageList(Base* base, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int Base_Message(Base* base, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return Base_MessageList(base, format, args, (int)sizeof...(Values));
}
// The first 9 characters of the torrent's name, as status lines show it.
int Base_GetShortName(Base* base, char* buffer, int size);
// The name of a chunk selection mode, "Unknown" for others.
const char* Base_ChunkSelectionName(int mode);
// The piece order the kind of part uses under the current chunk selection.
int Base_GetPieceOrder(Base* base, int kind, int* order);
