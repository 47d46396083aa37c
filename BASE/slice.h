// Slice queues: the block requests of one connection, or of one of the piece
// picker's lists.
//
// A slice is one request block (piece index, offset, length), at most the
// content's slice size long; the last slice of a piece is the remainder.
// Every peer connection keeps two queues (what it asked its peer for, what the
// peer asked it for) and every HTTP source one; the picker keeps its partial
// and priority lists as queues too.
//
// Entries stay in piece order as they arrive: a new entry goes after the last
// entry of the same piece with a smaller offset, or else at the end. An entry
// equal to one already present (same index, offset and length) is refused.
// Each entry carries a sent flag, and the queue counts the sent entries.
//
// Piece geometry (piece count, piece and slice sizes) comes from the torrent
// the queue belongs to, set once with SliceQueue_SetParent.
//
// Each queue has its own mutex, because the picker reads the queues of every
// connection while it chooses. Entry handles stay valid until their entry is
// removed; whoever removes entries from another thread hands out copies
// (SliceQueue_CopyEntries) instead.
#pragma once
#include <cstdint>

struct Base;
struct SliceQueue;
struct SliceQueueEntry;

// One request, by value.
struct SliceRequest {
    int Index;
    int Offset;
    int Length;
};

// Longest request a peer may make of us.
const int SLICE_MAX_REQUEST = 131072;

// ---- Create and delete ----------------------------------------------------------

int SliceQueue_Create(SliceQueue** queue);
// Empties the queue ("Member list count not empty" when it was not) and frees it.
void SliceQueue_Destroy(SliceQueue** queue);

// ---- Configure -------------------------------------------------------------------

// Once; a second parent is a programming error.
int SliceQueue_SetParent(SliceQueue* queue, Base* base);

// ---- Operate ---------------------------------------------------------------------

// 0 with "Duplicate request made [i:o:l]" for an entry already present.
int SliceQueue_Add(SliceQueue* queue, int index, int offset, int length);
// Every slice of the piece (those already present are skipped silently),
// but those wholly in pad files when the piece holds other bytes too; 0 when
// the torrent's geometry is unknown or the index is outside it.
int SliceQueue_AddPiece(SliceQueue* queue, int index);
// Removes that exact entry; 0 when absent.
int SliceQueue_Remove(SliceQueue* queue, int index, int offset, int length);
// 0 when the entry is not (or no longer) in the queue.
int SliceQueue_RemoveEntry(SliceQueue* queue, SliceQueueEntry* entry);
// Removes every entry of the piece; *removed counts them (may be null).
int SliceQueue_RemovePiece(SliceQueue* queue, int index, int* removed);
int SliceQueue_SetSent(SliceQueue* queue, SliceQueueEntry* entry, int sent);
int SliceQueue_MarkAllUnsent(SliceQueue* queue);
int SliceQueue_Clear(SliceQueue* queue);

// ---- Query -----------------------------------------------------------------------

int SliceQueue_FindPiece(SliceQueue* queue, int index, SliceQueueEntry** entry);
int SliceQueue_Find(SliceQueue* queue, int index, int offset, int length, SliceQueueEntry** entry);
int SliceQueue_ContainsPiece(SliceQueue* queue, int index);
int SliceQueue_First(SliceQueue* queue, SliceQueueEntry** entry);
int SliceQueue_Next(SliceQueue* queue, SliceQueueEntry* entry, SliceQueueEntry** next);
int SliceQueue_Get(SliceQueue* queue, SliceQueueEntry* entry, int* index, int* offset, int* length);
int SliceQueue_IsSent(SliceQueue* queue, SliceQueueEntry* entry);
// The first entry not yet sent after `after` (from the head when `after` is
// null), in one walk under the lock; 0 when there is none or `after` is no
// longer in the queue.
int SliceQueue_NextUnsent(SliceQueue* queue, SliceQueueEntry* after, SliceQueueEntry** entry);
int SliceQueue_Count(SliceQueue* queue, int* count);
int SliceQueue_SentCount(SliceQueue* queue, int* count);
int SliceQueue_Bytes(SliceQueue* queue, int64_t* bytes);
// Runs of consecutive entries of one piece; also marks every entry unsent.
int SliceQueue_CountPieces(SliceQueue* queue, int* count);
// The piece of the first entry; 0 when empty.
int SliceQueue_FirstPiece(SliceQueue* queue, int* index);
int SliceQueue_IsEmpty(SliceQueue* queue);
// Copies up to `capacity` entries in queue order; *count receives the number
// copied.
int SliceQueue_CopyEntries(SliceQueue* queue, SliceRequest* entries, int capacity, int* count);
// 1 when the request fits the torrent: 0 <= index < piece count, offset >= 0,
// 0 < length <= SLICE_MAX_REQUEST and offset + length <= the piece's size.
int SliceQueue_IsValidRequest(SliceQueue* queue, int index, int offset, int length);
