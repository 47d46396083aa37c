/*
 * Holds block requests as a doubly linked list of pooled entries, with a hash map from request to
 * entry and a set of live entries beside it. Every change goes through addLocked and unlink, which
 * update the list, the counts and both indexes together under the queue's mutex. Entries handed to
 * callers are opaque handles; each function taking one first checks it against the live set, so a
 * handle to a removed entry yields 0 or null. SetParent gives the queue its Base, which AddPiece
 * and IsValidRequest need for piece sizes; without it both return 0.
 */
#include "BASE/slice.h"

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/torrent.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

#include <unordered_map>
#include <unordered_set>

static const char SliceQueueTag[] = "slice.cpp";

// Entries come from the queue's pool in chunks of this many.
static const int ENTRY_GROWTH = 10;

// Sent is kept at 0 or 1 and summed into the queue's SentCount; Next and Previous link the queue
// in order.
struct SliceQueueEntry {
    int Sent;
    int Index;
    int Offset;
    int Length;
    SliceQueueEntry* Next;
    SliceQueueEntry* Previous;
};

// A request as a lookup key.
struct SliceKey {
    int Index;
    int Offset;
    int Length;
    bool operator==(const SliceKey& other) const {
        return Index == other.Index && Offset == other.Offset && Length == other.Length;
    }
};

struct SliceKeyHash {
    size_t operator()(const SliceKey& key) const {
        // Index fills the high 32 bits and Offset the low ones, then Length is multiplied by a
        // constant and folded in, so requests differing in any field usually land apart.
        uint64_t mixed = ((uint64_t)(uint32_t)key.Index << 32) ^ (uint32_t)key.Offset;
        mixed ^= (uint64_t)(uint32_t)key.Length * 0x9E3779B97F4A7C15ull;
        return std::hash<uint64_t>()(mixed);
    }
};

// Lookups that would otherwise walk the chain: a connection's queue holds
// hundreds of requests and every block received or sent asks about one, so
// the walks grew with the square of the pipeline depth. The handles handed
// out are checked against the set of live entries without being read, so a
// stale handle stays harmless.
struct SliceIndex {
    std::unordered_map<SliceKey, SliceQueueEntry*, SliceKeyHash> ByRequest;
    std::unordered_set<const SliceQueueEntry*> Live;
};

// Count and SentCount are kept by insert, unlink and SetSent, so reading them needs no walk. The
// chain from Head to Tail holds the same entries as Lookup->Live.
struct SliceQueue {
    const char* ClassHandle;
    Mutex* Lock;
    SliceQueueEntry* Head;
    SliceQueueEntry* Tail;
    int Count;
    int SentCount;
    Base* Parent;
    Pool* Entries;
    SliceIndex* Lookup;
};
CLASS_HANDLE_FIRST(SliceQueue);

// ---- Helpers -------------------------------------------------------------------------

static void lock(SliceQueue* queue) {
    MUTEX_LOCK(queue->Lock);
}

static void unlock(SliceQueue* queue) {
    MUTEX_UNLOCK(queue->Lock);
}

static SliceQueueEntry* findExact(SliceQueue* queue, int index, int offset, int length) {
    auto found = queue->Lookup->ByRequest.find({index, offset, length});
    return found == queue->Lookup->ByRequest.end() ? nullptr : found->second;
}

static SliceQueueEntry* findPiece(SliceQueue* queue, int index) {
    // A linear walk returning the piece's entry nearest the head; there is no index by piece
    // alone.
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        if (entry->Index == index) return entry;
    return nullptr;
}

static int contains(SliceQueue* queue, const SliceQueueEntry* target) {
    return queue->Lookup->Live.count(target) ? 1 : 0;
}

static void linkAfter(SliceQueue* queue, SliceQueueEntry* after, SliceQueueEntry* fresh) {
    // A null `after` puts the entry at the head; a null Next afterwards makes it the new tail.
    fresh->Previous = after;
    fresh->Next = after ? after->Next : queue->Head;
    if (fresh->Next)
        fresh->Next->Previous = fresh;
    else
        queue->Tail = fresh;
    if (after)
        after->Next = fresh;
    else
        queue->Head = fresh;
}

// After the last entry of the same piece with a smaller offset, else at the end.
// Searched from the end, where the piece being added usually sits.
static void insert(SliceQueue* queue, SliceQueueEntry* fresh) {
    // Example: with 5:0, 5:32768, 7:0 queued, adding 5:16384 passes 7:0 and 5:32768 and stops at
    // 5:0, giving 5:0, 5:16384, 5:32768, 7:0. With no match the entry is appended after the tail.
    SliceQueueEntry* after = queue->Tail;
    for (SliceQueueEntry* entry = queue->Tail; entry; entry = entry->Previous) {
        if (entry->Index == fresh->Index && entry->Offset < fresh->Offset) {
            after = entry;
            break;
        }
    }
    linkAfter(queue, after, fresh);
    queue->Count++;
}

static int addLocked(SliceQueue* queue, int index, int offset, int length, int reportDuplicate) {
    // A request is added once per exact index, offset and length; a duplicate is refused with 0,
    // so adding a piece again adds only its missing slices.
    if (findExact(queue, index, offset, length)) {
        if (reportDuplicate)
            Debug_Print("Duplicate request made [%d:%d:%d]\n", index, offset, length);
        return 0;
    }
    SliceQueueEntry* fresh =
        (SliceQueueEntry*)POOL_ALLOC(queue->Entries, (int)sizeof(SliceQueueEntry));
    fresh->Sent = 0;
    fresh->Index = index;
    fresh->Offset = offset;
    fresh->Length = length;
    insert(queue, fresh);
    queue->Lookup->ByRequest[{index, offset, length}] = fresh;
    queue->Lookup->Live.insert(fresh);
    return 1;
}

// The entry leaves both indexes before the pool takes it back, so its handle no longer passes
// contains. SentCount drops only when the entry was marked sent.
static void unlink(SliceQueue* queue, SliceQueueEntry* entry) {
    if (entry->Previous)
        entry->Previous->Next = entry->Next;
    else
        queue->Head = entry->Next;
    if (entry->Next)
        entry->Next->Previous = entry->Previous;
    else
        queue->Tail = entry->Previous;
    queue->Count--;
    if (entry->Sent) queue->SentCount--;
    queue->Lookup->ByRequest.erase({entry->Index, entry->Offset, entry->Length});
    queue->Lookup->Live.erase(entry);
    POOL_FREE(queue->Entries, &entry, (int)sizeof(SliceQueueEntry));
}

static void clearLocked(SliceQueue* queue) {
    while (queue->Head)
        unlink(queue, queue->Head);
}

// The torrent's content, when the queue knows its torrent.
static Content* contentOf(SliceQueue* queue) {
    if (!queue->Parent) return nullptr;
    return Base_GetContent(queue->Parent);
}

// ---- Create and delete ---------------------------------------------------------------

int SliceQueue_Create(SliceQueue** queue) {
    CHECK_POINTER(queue);
    SliceQueue* created = MEMORY_NEW(SliceQueue);
    created->ClassHandle = SliceQueueTag;
    Mutex_Create(&created->Lock);
    POOL_CREATE(&created->Entries);
    Pool_SetMemberSize(created->Entries, (int)sizeof(SliceQueueEntry));
    Pool_SetGrowCount(created->Entries, ENTRY_GROWTH);
    created->Lookup = new SliceIndex();
    *queue = created;
    return 1;
}

void SliceQueue_Destroy(SliceQueue** queue) {
    CHECK_POINTER(queue);
    CHECK_HANDLE(*queue, SliceQueueTag);
    SliceQueue* doomed = *queue;
    if (doomed->Count) Debug_Print("Member list count not empty (%d)\n", doomed->Count);
    // Entries still queued are reported, then returned to the pool before the pool and the mutex
    // are deleted.
    clearLocked(doomed);
    delete doomed->Lookup;
    Pool_Delete(&doomed->Entries);
    Mutex_Delete(&doomed->Lock);
    *queue = (SliceQueue*)MEMORY_FREE(doomed, sizeof(SliceQueue));
}

// ---- Configure -----------------------------------------------------------------------

int SliceQueue_SetParent(SliceQueue* queue, Base* base) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(base);
    // The parent can be set once; a second call is fatal.
    if (queue->Parent) FATAL("Parent handle already set\n");
    queue->Parent = base;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

int SliceQueue_Add(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    int added = addLocked(queue, index, offset, length, 1);
    unlock(queue);
    return added;
}

int SliceQueue_AddPiece(SliceQueue* queue, int index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    Content* content = contentOf(queue);
    int pieceSize = 0, sliceSize = 0;
    if (!content || !Content_GetPieceSize(content, index, &pieceSize) ||
        !Content_GetSliceSize(content, &sliceSize) || sliceSize <= 0 || pieceSize <= 0)
        return 0;
    // Rounds up: a 40000-byte piece with 16384-byte slices gives 3 slices, at offsets 0, 16384 and
    // 32768, the last 7232 bytes long.
    int slices = (pieceSize + sliceSize - 1) / sliceSize;
    // Slices lying wholly in pad files are zeros known without asking, unless
    // the whole piece is padding: it is then fetched like any other.
    FileList* files = nullptr;
    int pieceLength = 0;
    Content_GetFileList(content, &files);
    Content_GetPieceLength(content, &pieceLength);
    // The piece's byte offset in the torrent is widened to 64 bits before the multiply, so a large
    // torrent cannot overflow it.
    int64_t start = (int64_t)index * pieceLength;
    int allPadding = files && FileList_IsPadding(files, start, pieceSize);
    // The content is read before the lock is taken and only the adds run under it. The result is 1
    // even when every slice was skipped or already queued.
    lock(queue);
    for (int i = 0; i < slices; i++) {
        int offset = i * sliceSize;
        int length = i == slices - 1 ? pieceSize - offset : sliceSize;
        if (!allPadding && files && FileList_IsPadding(files, start + offset, length)) continue;
        // Duplicates are not reported here, since re-adding a piece is expected.
        addLocked(queue, index, offset, length, 0);
    }
    unlock(queue);
    return 1;
}

int SliceQueue_Remove(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    SliceQueueEntry* entry = findExact(queue, index, offset, length);
    if (entry) unlink(queue, entry);
    unlock(queue);
    return entry ? 1 : 0;
}

int SliceQueue_RemoveEntry(SliceQueue* queue, SliceQueueEntry* entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    // The handle is checked against the live set first, so a removed or foreign entry returns 0
    // without being touched.
    int found = contains(queue, entry);
    if (found) unlink(queue, entry);
    unlock(queue);
    return found;
}

int SliceQueue_RemovePiece(SliceQueue* queue, int index, int* removed) {
    CHECK_HANDLE(queue, SliceQueueTag);
    int count = 0;
    lock(queue);
    SliceQueueEntry* entry = queue->Head;
    while (entry) {
        // Next is saved before unlink, which hands the entry back to the pool.
        SliceQueueEntry* next = entry->Next;
        if (entry->Index == index) {
            unlink(queue, entry);
            count++;
        }
        entry = next;
    }
    unlock(queue);
    if (removed) *removed = count;
    return 1;
}

int SliceQueue_SetSent(SliceQueue* queue, SliceQueueEntry* entry, int sent) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    int found = contains(queue, entry);
    if (found) {
        // Sent is normalised to 0 or 1 and only the difference is added to SentCount, so setting
        // the same value twice changes nothing.
        sent = sent ? 1 : 0;
        queue->SentCount += sent - entry->Sent;
        entry->Sent = sent;
    }
    unlock(queue);
    return found;
}

static void markAllUnsent(SliceQueue* queue) {
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        entry->Sent = 0;
    queue->SentCount = 0;
}

int SliceQueue_MarkAllUnsent(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    markAllUnsent(queue);
    unlock(queue);
    return 1;
}

int SliceQueue_Clear(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    clearLocked(queue);
    unlock(queue);
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

int SliceQueue_FindPiece(SliceQueue* queue, int index, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = findPiece(queue, index);
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_Find(SliceQueue* queue, int index, int offset, int length, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = findExact(queue, index, offset, length);
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_ContainsPiece(SliceQueue* queue, int index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    int found = findPiece(queue, index) ? 1 : 0;
    unlock(queue);
    return found;
}

int SliceQueue_First(SliceQueue* queue, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = queue->Head;
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_Next(SliceQueue* queue, SliceQueueEntry* entry, SliceQueueEntry** next) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    lock(queue);
    *next = contains(queue, entry) ? entry->Next : nullptr;
    unlock(queue);
    return *next ? 1 : 0;
}

int SliceQueue_Get(SliceQueue* queue, SliceQueueEntry* entry, int* index, int* offset,
                   int* length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(index);
    CHECK_POINTER(offset);
    CHECK_POINTER(length);
    *index = *offset = *length = 0;
    lock(queue);
    int found = contains(queue, entry);
    if (found) {
        *index = entry->Index;
        *offset = entry->Offset;
        *length = entry->Length;
    }
    unlock(queue);
    return found;
}

int SliceQueue_IsSent(SliceQueue* queue, SliceQueueEntry* entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    int sent = contains(queue, entry) ? entry->Sent : 0;
    unlock(queue);
    return sent;
}

int SliceQueue_NextUnsent(SliceQueue* queue, SliceQueueEntry* after, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    *entry = nullptr;
    lock(queue);
    // A null `after` starts at the head; an `after` no longer live gives no entry rather than
    // following its links.
    if (!after || contains(queue, after)) {
        SliceQueueEntry* next = after ? after->Next : queue->Head;
        while (next && next->Sent)
            next = next->Next;
        *entry = next;
    }
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_Count(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = queue->Count;
    return 1;
}

int SliceQueue_SentCount(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = queue->SentCount;
    return 1;
}

int SliceQueue_Bytes(SliceQueue* queue, int64_t* bytes) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(bytes);
    // Summed in 64 bits, so many long requests cannot overflow.
    int64_t sum = 0;
    lock(queue);
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        sum += entry->Length;
    unlock(queue);
    *bytes = sum;
    return 1;
}

int SliceQueue_CountPieces(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    int runs = 0;
    lock(queue);
    int previous = -1;
    // Counts runs of consecutive entries sharing a piece, e.g. pieces 5, 5, 7, 5 give 3. insert
    // groups a piece's entries only after one with a smaller offset, so runs can outnumber pieces.
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next) {
        if (entry == queue->Head || entry->Index != previous) runs++;
        previous = entry->Index;
    }
    markAllUnsent(queue);
    unlock(queue);
    *count = runs;
    return 1;
}

int SliceQueue_FirstPiece(SliceQueue* queue, int* index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(index);
    lock(queue);
    *index = queue->Head ? queue->Head->Index : 0;
    unlock(queue);
    return 1;
}

int SliceQueue_IsEmpty(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    return queue->Count == 0;
}

int SliceQueue_CopyEntries(SliceQueue* queue, SliceRequest* entries, int capacity, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = 0;
    // With capacity 0 or less nothing is copied and `entries` may be null; otherwise up to
    // capacity requests are copied in queue order.
    if (capacity > 0) CHECK_POINTER(entries);
    lock(queue);
    for (SliceQueueEntry* entry = queue->Head; entry && *count < capacity; entry = entry->Next)
        entries[(*count)++] = {entry->Index, entry->Offset, entry->Length};
    unlock(queue);
    return 1;
}

int SliceQueue_IsValidRequest(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    Content* content = contentOf(queue);
    int pieceSize = 0;
    if (!content || !Content_GetPieceSize(content, index, &pieceSize)) return 0;
    // Offset must be non-negative, length from 1 to SLICE_MAX_REQUEST, and the sum is taken in 64
    // bits: a 40000-byte piece accepts offset 32768 with length 7232 but not with length 16384.
    if (offset < 0 || length <= 0 || length > SLICE_MAX_REQUEST) return 0;
    return (int64_t)offset + length <= pieceSize ? 1 : 0;
}
