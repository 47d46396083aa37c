// Piece picker: decides which piece a connection fetches next, and keeps the
// requests that no connection holds.
//
// A connection that wants work calls PiecePicker_ChooseNext with the pieces
// its peer has and its own request queue. The candidates are the wanted
// pieces the peer has and we lack, less every piece already in progress (in
// any connection's or HTTP source's queue, or in the partial list). Requests
// come first from the priority list (pieces asked for ahead of order by the
// streaming server), then from the partial list (requests left behind by
// connections that closed or were choked), and otherwise a whole piece is
// chosen in the connection's order: "Sequential" (from the sequential start),
// "Random", "Scarcity" (fewest sources first, counts 1 to 250, ties broken at
// random),
// "Backward" or "SequentialRanged" (sequential here; HTTP sources ask for
// ranges). With no candidate left a connection may take over the requests of
// a slower or stalled connection (hand-off).
//
// The picker reaches the torrent's content, connections and HTTP sources
// through its Base. It has no lock of its own: everything but
// PiecePicker_SetPriority runs on the engine thread; the two lists are slice
// queues with their own locks.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BitField;
struct PiecePicker;
struct SliceQueue;

enum PiecePickerOrder {
    PICKER_SEQUENTIAL = 0,
    PICKER_RANDOM = 1,
    PICKER_SCARCITY = 2,
    PICKER_BACKWARD = 3,
    PICKER_SCISSOR = 4, // resolved by the Base into one order per kind of source
    PICKER_SEQUENTIAL_RANGED = 5,
};

// A connection without requests for this long counts as stalled for hand-off.
const double PICKER_STALL_SECONDS = 30.0;

// ---- Create and delete ----------------------------------------------------------

int PiecePicker_Create(PiecePicker** picker);
void PiecePicker_Destroy(PiecePicker** picker);

// ---- Configure -------------------------------------------------------------------

// Once; gives the Base to both lists as well.
int PiecePicker_SetParent(PiecePicker* picker, Base* base);
int PiecePicker_SetEcho(PiecePicker* picker, int echo);
int PiecePicker_SetOrder(PiecePicker* picker, int order);
int PiecePicker_SetPriorityEnabled(PiecePicker* picker, int enabled);
int PiecePicker_SetPartialEnabled(PiecePicker* picker, int enabled);
int PiecePicker_SetSequentialStart(PiecePicker* picker, int index);

// ---- Operate ---------------------------------------------------------------------

// Adds the requests for the next piece to `queue`. `connection` is the
// asking connection's own record (as its part lists it; may be null),
// `peerHas` the pieces its peer has (null: any piece). *index receives the
// piece and *fromList 1 when the requests came from a list or a hand-off.
// 1 when something was added.
int PiecePicker_ChooseNext(PiecePicker* picker, void* connection, BitField* peerHas,
                           int allowPartial, int allowHandoff, SliceQueue* queue, int* index,
                           int* fromList);
// Moves a connection's requests into the partial list (when it is on) and
// empties the queue either way.
int PiecePicker_HandOff(PiecePicker* picker, SliceQueue* queue);
// The end game: when nothing is left to choose, adds to `queue` up to
// `room` blocks that other connections have asked for and the peer has, so
// that a slow peer does not hold up the last pieces. The blocks expected
// last go first, and only those expected here more than twice as soon (from
// each connection's block interval and queue position). *added receives the
// count; 1 when there was any.
int PiecePicker_EndGame(PiecePicker* picker, void* connection, BitField* peerHas, SliceQueue* queue,
                        int room, int* added);
// A block arrived on `connection`: once the end game has begun, the copies
// asked of other connections are cancelled.
int PiecePicker_BlockArrived(PiecePicker* picker, void* connection, int index, int offset,
                             int length);
// Counts the pieces a source (a peer) has: delta 1 when its field arrives or
// grows, -1 when it leaves. The scarcity order reads these counts, kept up to
// date as they change so that a choice costs the same for any piece count.
int PiecePicker_AddSourceField(PiecePicker* picker, const BitField* field, int delta);
int PiecePicker_AddSourcePiece(PiecePicker* picker, int index, int delta);
// Asks for a piece ahead of order.
int PiecePicker_SetPriority(PiecePicker* picker, int index);
int PiecePicker_MessageList(PiecePicker* picker, const char* format, const FormatArg* args,
                            int count);
template <typename... Values>
inline int PiecePicker_Message(PiecePicker* picker, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return PiecePicker_MessageList(picker, format, args, (int)sizeof...(Values));
}

// ---- Query -----------------------------------------------------------------------

// "Sequential", "Random", "Scarcity", "Backward", "Scissor",
// "SequentialRanged", else "Unknown".
const char* PiecePicker_OrderName(int order);
int PiecePicker_GetOrder(PiecePicker* picker, int* order);
int PiecePicker_GetPartialList(PiecePicker* picker, SliceQueue** list);
int PiecePicker_GetPriorityList(PiecePicker* picker, SliceQueue** list);
int PiecePicker_GetStatus(PiecePicker* picker, char* buffer, int size, int* count);
// The sources counted for a piece.
int PiecePicker_GetSources(PiecePicker* picker, int index, int* sources);
